// Real folders for the file tests: the shared temporary folder, a small tmpfs to fill, and a
// read-only folder that even root cannot write to.
#pragma once

#ifdef __linux__
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace onyx::fsutil::testing {

namespace fs = std::filesystem;

using TempDir = support::TempDir;

using support::ReadFile;
using support::WriteFile;

using support::FileNames;

#ifdef __linux__
// Mounts made by this thread live in a mount namespace of its own, so they vanish with the
// test process whatever happens to it. Needs root (CAP_SYS_ADMIN).
inline bool PrivateMountNamespace() {
  static const bool ok = [] {
    if (::geteuid() != 0) return false;
    if (::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return ok;
}

// A tmpfs of the given size on dir; unmounted when the object goes.
class Tmpfs {
 public:
  static std::optional<Tmpfs> Mount(const fs::path& dir, size_t bytes) {
    if (!PrivateMountNamespace()) return std::nullopt;
    fs::create_directories(dir);
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) return std::nullopt;
    return Tmpfs(dir);
  }
  Tmpfs(Tmpfs&& o) noexcept : dir_(std::move(o.dir_)) { o.dir_.clear(); }
  ~Tmpfs() {
    if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool RemountReadOnly() {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  explicit Tmpfs(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

// While it lives, this thread has no capability that overrides file permissions, so a
// folder without write permission refuses root too.
class NoPermissionOverride {
 public:
  NoPermissionOverride() {
    hdr_.version = _LINUX_CAPABILITY_VERSION_3;
    hdr_.pid = 0;
    if (::syscall(SYS_capget, &hdr_, saved_) != 0) return;
    __user_cap_data_struct data[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      data[0].effective &= ~(1u << cap);
    active_ = ::syscall(SYS_capset, &hdr_, data) == 0;
  }
  ~NoPermissionOverride() {
    if (active_) ::syscall(SYS_capset, &hdr_, saved_);
  }
  NoPermissionOverride(const NoPermissionOverride&) = delete;
  NoPermissionOverride& operator=(const NoPermissionOverride&) = delete;

 private:
  __user_cap_header_struct hdr_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

#else
// Only Linux mounts a tmpfs: Mount answers nothing here, and the tests that need one skip.
class Tmpfs {
 public:
  static std::optional<Tmpfs> Mount(const fs::path&, size_t) { return std::nullopt; }
  bool RemountReadOnly() { return false; }
};
#endif  // __linux__

}  // namespace onyx::fsutil::testing
