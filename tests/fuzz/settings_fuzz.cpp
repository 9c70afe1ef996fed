// The settings reader on whatever "settings.json" holds: defaults or the file's flag,
// never a crash. The document goes through a real file, as at start-up.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "app/settings.hpp"
#include "fuzz_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static onyx::fuzz::Scratch dir("settings");
  auto path = dir.Write("settings.json", data, size);
  (void)onyx::app::loadSettings(path);
  dir.Empty();
  return 0;
}
