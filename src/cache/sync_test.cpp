// A download reaches stable storage before it takes its final name: when the flush fails,
// the download fails and nothing is renamed into place. The flush failure is made real by
// a seccomp filter that answers fsync with EIO, in a child process of its own.
#include <gtest/gtest.h>
#ifdef __linux__
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <regex>

#include "api/client.hpp"
#include "cache/cache.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_site.hpp"

using namespace onyx;
namespace fs = std::filesystem;

namespace {

#ifdef __linux__
// Every thread of the process gets EIO from fsync and fdatasync from now on.
bool FailFlushes() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])),
                            filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
}

// Runs in the child: 0 when the download failed with the flush error and left nothing.
int FetchWithFailingFlush() {
  support::TestSite site;
  support::Reply reply;
  reply.body = "a whole song";
  reply.headers.emplace_back("Content-Type", "audio/mpeg");
  site.On("GET", "/api/stream/abc", reply);
  support::TempDir dir;
  auto client = api::Client::New(site.URL(), "onyx-test");
  if (!client) return 10;
  auto c = cache::Cache::New(core::Context::Background(), dir.Path(), *client);
  if (!c) return 11;
  if (!FailFlushes()) {
    std::fprintf(stderr, "cannot install the seccomp filter\n");
    return 12;
  }
  auto r = (*c)->Fetch(core::Context::Background(), "audio", "abc");
  if (r) {
    std::fprintf(stderr, "download succeeded although its flush failed\n");
    return 13;
  }
  fs::path audio = dir.Path() / "audio";
  std::regex want("sync " + audio.string() + R"(/\.abc\.[0-9]+\.tmp: Input/output error)");
  if (!std::regex_match(r.error().Message(), want)) {
    std::fprintf(stderr, "unexpected error: %s\n", r.error().Message().c_str());
    return 14;
  }
  if (!fs::is_empty(audio)) {
    std::fprintf(stderr, "files left in the audio folder\n");
    return 15;
  }
  std::fprintf(stderr, "flush failure reported\n");
  return 0;
}
#endif

}  // namespace

TEST(SyncBeforeRename, FailedFlushFailsTheDownloadAndKeepsNothing) {
#ifndef __linux__
  GTEST_SKIP() << "a failing flush is made with a Linux seccomp filter; there is no such "
                  "fault injection on this system";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(FetchWithFailingFlush()), ::testing::ExitedWithCode(0),
              "flush failure reported");
#endif
}
