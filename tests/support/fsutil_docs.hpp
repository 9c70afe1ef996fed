// Documents and the fixture that the file tests share.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "tests/support/file_system.hpp"

namespace onyx::fsutil::testing {

// Holds the one setting that the fixture's autoCache toggle mirrors, listed in kFields under the
// JSON key "autoCache".
struct Settings {
  bool AutoCache = true;

  static constexpr auto kFields = std::tuple{json::F("autoCache", &Settings::AutoCache)};
};

struct Doc {
  std::string Name;
  std::vector<std::string> Lines;
  double Weight = 0;  // NaN makes the document unencodable
  // Equality looks only at Name and Lines, so two documents that differ in Weight compare equal,
  // and so do two that both carry a NaN weight.
  friend bool operator==(const Doc& a, const Doc& b) {
    return a.Name == b.Name && a.Lines == b.Lines;
  }

  static constexpr auto kFields = std::tuple{
      json::F("name", &Doc::Name),
      json::F("lines", &Doc::Lines),
      json::F("weight", &Doc::Weight),
  };
};

#ifdef _WIN32
// Windows keeps no permission bits: nothing to check.
inline void ExpectMode(const fs::path&, unsigned) {}
#else
inline mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission bits along with the setuid, setgid and sticky bits, and drops the
  // file-type bits, so a plain 0644 file compares equal to 0644.
  return st.st_mode & 07777;
}
inline void ExpectMode(const fs::path& p, mode_t want) { EXPECT_EQ(ModeOf(p), want) << p; }
#endif

inline Doc BigDoc(const std::string& name, size_t lines) {
  Doc d;
  d.Name = name;
  for (size_t i = 0; i < lines; ++i)
    d.Lines.push_back(std::string(100, static_cast<char>('a' + i % 26)));
  return d;
}

class FsutilTest : public ::testing::Test {
 protected:
  // With the umask fixed, creation modes are predictable whatever the environment has set, for
  // example a requested 0666 lands as 0644.
  void SetUp() override { ::umask(022); }
  TempDir tmp;
  fs::path dir() const { return tmp.Path(); }
};

}  // namespace onyx::fsutil::testing
