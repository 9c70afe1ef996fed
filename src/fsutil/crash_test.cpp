// A writer process killed at random moments never leaves a broken document behind.
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <regex>
#include <thread>

#include "core/text.hpp"
#include "fsutil/fsutil.hpp"
#include "tests/support/file_system.hpp"

using namespace onyx;
using namespace onyx::fsutil::testing;
namespace fs = std::filesystem;

namespace {

struct Version {
  std::int64_t Number = 0;
  std::vector<std::string> Lines;
};

}  // namespace

template <>
inline constexpr auto onyx::json::kFields<Version> = std::tuple{
    json::F("number", &Version::Number),
    json::F("lines", &Version::Lines),
};

namespace {

// Version n of the document; sizes vary from a few bytes to ~150 KB so that a kill lands
// in every step of a write: creating, writing, flushing, renaming.
Version MakeVersion(std::int64_t n) {
  Version v;
  v.Number = n;
  size_t lines = static_cast<size_t>((n * 7919) % 64) * 25;
  for (size_t i = 0; i < lines; ++i)
    v.Lines.push_back(std::to_string(n) + ":" + std::string(90, static_cast<char>('a' + i % 26)));
  return v;
}

// The child: rewrites the document with versions first, first+1, ... until it is killed.
[[noreturn]] void WriteForever(const fs::path& target, std::int64_t first) {
  for (std::int64_t n = first; n < first + 1000000; ++n) {
    if (!fsutil::WriteJSONAtomic(target, MakeVersion(n))) std::_Exit(3);
  }
  std::_Exit(0);
}

#ifdef _WIN32
// Windows has no fork: the writer is this program started again with the job in its
// environment, taken up before main.
constexpr const char* kWriterVar = "ONYX_FSUTIL_CRASH_WRITER";
const bool kIsWriter = [] {
  const char* job = std::getenv(kWriterVar);
  if (!job) return false;
  std::string s = job;
  auto bar = s.find('|');
  WriteForever(fs::path(s.substr(bar + 1)), std::stoll(s.substr(0, bar)));
}();

struct Writer {
  HANDLE process = nullptr;
  bool started() const { return process != nullptr; }
};

Writer StartWriter(const fs::path& target, std::int64_t first) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string job = std::to_string(first) + "|" + target.string();
  _putenv_s(kWriterVar, job.c_str());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"\"" + std::wstring(self) + L"\"";
  BOOL ok =
      CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  _putenv_s(kWriterVar, "");
  if (!ok) return {};
  CloseHandle(pi.hThread);
  // A process takes a good part of a second to start (more under Wine): wait for the
  // writer's first document, so that the kill lands while it writes, not while it starts.
  for (int i = 0; i < 1000; ++i) {
    Version v;
    if (auto found = fsutil::ReadJSON(target, v); found && *found && v.Number >= first) break;
    Sleep(5);
  }
  return {pi.hProcess};
}

// Kills the writer and answers whether the kill ended it (not an exit of its own).
bool KillWriter(Writer& w) {
  constexpr UINT kKilled = 137;
  if (!TerminateProcess(w.process, kKilled)) return false;
  WaitForSingleObject(w.process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(w.process, &code);
  CloseHandle(w.process);
  return code == kKilled;
}
#else
struct Writer {
  pid_t pid = -1;
  bool started() const { return pid > 0; }
};

Writer StartWriter(const fs::path& target, std::int64_t first) {
  pid_t pid = ::fork();
  if (pid == 0) WriteForever(target, first);
  return {pid};
}

bool KillWriter(Writer& w) {
  if (::kill(w.pid, SIGKILL) != 0) return false;
  int status = 0;
  if (::waitpid(w.pid, &status, 0) != w.pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}
#endif

TEST(CrashSafety, KilledWriterLeavesAWholeDocumentAndAtMostOneTemporaryFile) {
  TempDir tmp;
  fs::path target = tmp.Path() / "doc.json";
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, MakeVersion(0)));

  std::uint32_t seed = core::RandomU32();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delayMicros(0, 25000);
  const std::regex tempName(R"(\.doc\.json\.(\d+)\.tmp)");

#ifdef _WIN32
  // Each round starts a process, which takes a good part of a second on Windows.
  constexpr int kRounds = 30, kMinRounds = 8;
  const auto budget = std::chrono::seconds(60);
#else
  constexpr int kRounds = 300, kMinRounds = 50;
  const auto budget = std::chrono::seconds(20);  // bounds the run on a slow machine
#endif
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0, progressed = 0, leftovers = 0;
  std::int64_t last = 0;
  for (int round = 1; round <= kRounds && std::chrono::steady_clock::now() - start < budget;
       ++round) {
    std::int64_t first = static_cast<std::int64_t>(round) * 1000000;
    Writer writer = StartWriter(target, first);
    ASSERT_TRUE(writer.started());
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(rng)));
    ASSERT_TRUE(KillWriter(writer)) << "writer ended by itself";
    ++rounds;

    // The document is one of the complete versions, byte for byte.
    std::string text = ReadFile(target);
    Version got;
    auto found = fsutil::ReadJSON(target, got);
    ASSERT_TRUE(found.has_value()) << "round " << round << ": " << found.error().Message();
    ASSERT_TRUE(*found);
    ASSERT_EQ(text, json::Encode(MakeVersion(got.Number)).value()) << "round " << round;
    ASSERT_GE(got.Number, last) << "an older version came back";
    if (got.Number >= first) ++progressed;
    last = got.Number;

    // Beside it, at most the one temporary file that was in flight.
    int temps = 0;
    for (const auto& name : Names(tmp.Path())) {
      if (name == "doc.json") continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(name, m, tempName)) << "unexpected file " << name;
      EXPECT_LE(std::stoull(m[1]), 4294967295ull);
      ++temps;
      fs::remove(tmp.Path() /
                 name);  // leftovers stay otherwise; clear it so the next round counts afresh
    }
    ASSERT_LE(temps, 1) << "round " << round;
    leftovers += temps;
  }
  // Kills landed both after completed writes and in the middle of one.
  EXPECT_GE(rounds, kMinRounds);
  EXPECT_GT(progressed, 0);
  EXPECT_GT(leftovers, 0);
  std::printf("crash safety: %d kills, %d after a completed write, %d left a temporary file\n",
              rounds, progressed, leftovers);
}

}  // namespace
