// A writer process killed at random moments never leaves a broken document behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <regex>
#include <thread>

#include "core/text.hpp"
#include "fsutil/fsutil.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/file_system.hpp"
#include "tests/support/wait.hpp"

using namespace onyx;
using namespace onyx::fsutil::testing;
namespace fs = std::filesystem;

namespace {

struct Version {
  std::int64_t Number = 0;
  std::vector<std::string> Lines;

  static constexpr auto kFields = std::tuple{
      json::F("number", &Version::Number),
      json::F("lines", &Version::Lines),
  };
};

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

// The writer is this program started again with the job in its environment, taken up
// before main (Windows has no fork, and one way serves both).
constexpr const char* kWriterVar = "ONYX_FSUTIL_CRASH_WRITER";
const bool kIsWriter = [] {
  const char* job = std::getenv(kWriterVar);
  if (!job || !*job) return false;
  std::string s = job;
  auto bar = s.find('|');
  WriteForever(fs::path(s.substr(bar + 1)), std::stoll(s.substr(0, bar)));
}();

// Starts a writer of versions first, first+1, ... and waits for its first document, so
// that the kill lands while it writes, not while it starts.
std::unique_ptr<support::ChildProcess> StartWriter(const fs::path& target, std::int64_t first) {
  auto p = support::ChildProcess::Start(
      support::ChildProcess::Self(), {},
      {.env = {{kWriterVar, std::to_string(first) + "|" + target.string()}}});
  if (!p) return nullptr;
  support::Eventually([&] {
    Version v;
    auto found = fsutil::ReadJSON(target, v);
    return found && *found && v.Number >= first;
  });
  return std::move(*p);
}

TEST(CrashSafety, KilledWriterLeavesAWholeDocumentAndAtMostOneTemporaryFile) {
  TempDir tmp;
  fs::path target = tmp.Path() / "doc.json";
  ASSERT_TRUE(fsutil::WriteJSONAtomic(target, MakeVersion(0)));

  std::uint32_t seed = core::RandomU32();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delayMicros(0, 25000);
  const std::regex tempName(R"(\.doc\.json\.(\d+)\.tmp)");

  // Each round starts a process: about 0.2 s in a sanitizer build, a good part of a second
  // on Windows. The budget bounds a normal run on a slow machine; a run that has not yet
  // seen both kinds of kill goes on until it has, and only four budgets end it without.
#ifdef _WIN32
  constexpr int kRounds = 30, kMinRounds = 8;
  const auto budget = std::chrono::seconds(60);
#else
  constexpr int kRounds = 300, kMinRounds = 20;
  const auto budget = std::chrono::seconds(20);
#endif
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0, progressed = 0, leftovers = 0;
  std::int64_t last = 0;
  const auto seenEnough = [&] { return rounds >= kMinRounds && progressed > 0 && leftovers > 0; };
  for (int round = 1;; ++round) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= 4 * budget) break;
    if ((round > kRounds || elapsed >= budget) && seenEnough()) break;
    std::int64_t first = static_cast<std::int64_t>(round) * 1000000;
    auto writer = StartWriter(target, first);
    ASSERT_TRUE(writer);
    if (round % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(rng)));
    } else {
      // Most of a writer's time goes to making the next version, so a kill at a random
      // moment seldom lands in a write: every other one is aimed at it, as soon as a
      // temporary file is seen (the write may still end before the kill lands).
      support::Eventually([&] {
        for (const auto& name : FileNames(tmp.Path()))
          if (name != "doc.json") return true;
        return false;
      });
    }
    ASSERT_TRUE(writer->Kill()) << "writer ended by itself";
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
    for (const auto& name : FileNames(tmp.Path())) {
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
