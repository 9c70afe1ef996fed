// Crash safety for real: a child process adds plays in a loop and is killed (SIGKILL;
// TerminateProcess on Windows) at random moments, many times, on the same queue file. After
// every kill the file must open without being set aside and hold every play whose Add had
// returned, in order, with unique increasing numbers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "plays/queue.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/plays_fixture.hpp"

namespace onyx::plays {
namespace {

using namespace testing;

// The acknowledgements the child has written so far: 4 bytes each, native order.
class AckReader {
 public:
  void Append(const char* p, size_t n) {
    pending_.append(p, n);
    while (pending_.size() >= 4) {
      std::uint32_t v;
      std::memcpy(&v, pending_.data(), 4);
      acks_.push_back(v);
      pending_.erase(0, 4);
    }
  }
  const std::vector<std::uint32_t>& All() const { return acks_; }

 private:
  std::string pending_;
  std::vector<std::uint32_t> acks_;
};

// The child, its acknowledgements read from its standard output as they come.
class Child {
 public:
  Child(const fs::path& queue, int run) {
    auto p =
        support::ChildProcess::Start(ONYX_PLAYS_CRASH_CHILD, {queue.string(), std::to_string(run)});
    if (!p) throw std::runtime_error(p.error().Message());
    process_ = std::move(*p);
  }

  // Reads acknowledgements until at least n arrived; false on end of stream or timeout.
  bool WaitAcks(size_t n) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (acks_.All().size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto got = process_->Read(left);
      if (!got) return false;
      acks_.Append(got->data(), got->size());
    }
    return true;
  }

  // Kills the child, collects every acknowledgement it managed to write, and answers
  // whether the kill is what ended it.
  bool Kill() {
    bool killed = process_->Kill();
    std::string rest = process_->Rest();
    acks_.Append(rest.data(), rest.size());
    return killed;
  }

  const std::vector<std::uint32_t>& Acks() const { return acks_.All(); }

 private:
  std::unique_ptr<support::ChildProcess> process_;
  AckReader acks_;
};

TEST(QueueCrash, KilledWhileAddingLosesNoPlayWhoseAddReturned) {
#ifdef _WIN32
  constexpr int kRuns = 20;  // a process start costs a good part of a second there
#else
  constexpr int kRuns = 60;
#endif
  TempDir dir;
  auto path = dir / "plays-queue.json";
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::vector<Entry> known;  // the file's plays after the previous kill
  size_t extras = 0;         // plays whose Add was cut short but reached the file anyway
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Child child(path, run);
    // Let it get through a random number of plays, then kill it somewhere in the next
    // write: before, during or after the temporary file, the flush or the rename.
    size_t waitFor = std::uniform_int_distribution<size_t>(0, 12)(rng);
    ASSERT_TRUE(child.WaitAcks(waitFor)) << "the child stopped early";
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(rng)));
    ASSERT_TRUE(child.Kill()) << "the child ended some other way";
    const auto& acks = child.Acks();
    for (size_t i = 0; i < acks.size(); ++i) ASSERT_EQ(acks[i], i);

    log::Capture cap;
    auto q = Queue::Open(path, std::make_shared<FakeReporter>(), nullptr);
    ASSERT_TRUE(q) << q.error().Message();
    EXPECT_TRUE(cap.Lines().empty()) << cap.Lines().front();
    for (const auto& name : FileNames(dir.Path()))
      ASSERT_EQ(name.find(".corrupt-"), std::string::npos) << name;

    auto now = QueueTestPeer::entries(**q);
    if (now.empty() && known.empty() && acks.empty()) continue;  // killed before its first write
    ASSERT_GE(now.size(), known.size());
    ASSERT_TRUE(std::equal(known.begin(), known.end(), now.begin())) << "earlier plays changed";
    size_t added = now.size() - known.size();
    ASSERT_TRUE(added == acks.size() || added == acks.size() + 1)
        << added << " new plays in the file, " << acks.size() << " acknowledged";
    extras += added - acks.size();
    for (size_t i = known.size(); i < now.size(); ++i) {
      EXPECT_EQ(now[i].TrackID, "r" + std::to_string(run) + "i" + std::to_string(i - known.size()));
      if (i > 0) {
        EXPECT_GT(now[i].Seq, now[i - 1].Seq) << "numbers must be unique and in order";
      }
    }
    known = std::move(now);
  }
  std::printf(
      "crash test: %d kills, %zu plays kept, %zu cut-short Adds that had reached the file\n", kRuns,
      known.size(), extras);
}

}  // namespace
}  // namespace onyx::plays
