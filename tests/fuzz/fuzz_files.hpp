// A private folder for targets whose reader takes a file: each input is written there,
// read, and the folder emptied again (set-aside copies included).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace onyx::fuzz {

class Scratch {
 public:
  explicit Scratch(const std::string& name) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("onyx-fuzz-" + name + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path Write(const std::string& name, const std::uint8_t* data, size_t size) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return p;
  }

  void Empty() {
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::error_code ec;
      std::filesystem::remove_all(e.path(), ec);
    }
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace onyx::fuzz
