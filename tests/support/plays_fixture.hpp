// Shared pieces of the queue's unit tests: a temporary folder, a scripted Reporter, a
// recorder of change notifications, and access to the queue's internal operations.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "fsutil/fsutil.hpp"
#include "plays/queue.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/temp_dir.hpp"

namespace onyx::plays {

struct QueueTestPeer {
  static void remove(Queue& q, std::uint64_t seq) { q.remove(seq); }
  static void setError(Queue& q, const std::string& m) { q.setError(m); }
  static std::vector<Entry> entries(Queue& q) {
    std::lock_guard lk(q.mu_);
    return q.entries_;
  }
};

namespace testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using TempDir = support::TempDir;

using support::ReadFile;
using support::WriteFile;

using support::FileNames;

// The queue's file in dir, written with text.
inline fs::path QueueFileWith(const TempDir& dir, std::string_view text) {
  auto path = dir / "plays-queue.json";
  WriteFile(path, text);
  return path;
}

// A Reporter whose answer a test scripts. Every call is recorded before the answer is
// computed, so a test can wait for a call that is still blocked inside.
class FakeReporter : public Reporter {
 public:
  using Answer = std::function<core::Result<bool>(const core::Context&, std::string_view)>;

  explicit FakeReporter(Answer a = nullptr) : answer_(std::move(a)) {}

  void SetAnswer(Answer a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }

  core::Result<bool> ReportPlay(const core::Context& ctx, std::string_view id) override {
    Answer a;
    {
      std::lock_guard lk(mu_);
      calls_.emplace_back(id);
      times_.push_back(std::chrono::steady_clock::now());
      a = answer_;
    }
    cv_.notify_all();
    if (!a) return true;
    return a(ctx, id);
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::chrono::steady_clock::time_point> Times() const {
    std::lock_guard lk(mu_);
    return times_;
  }
  // Waits (generously) until at least n calls were made.
  bool WaitCalls(size_t n, std::chrono::milliseconds timeout = 20s) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return calls_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Answer answer_;
  std::vector<std::string> calls_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

using support::Gate;

// Collects every status the queue announces.
class Recorder {
 public:
  Queue::OnChange Callback() {
    return [this](const Status& s) {
      {
        std::lock_guard lk(mu_);
        seen_.push_back(s);
      }
      cv_.notify_all();
    };
  }
  std::vector<Status> Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }
  bool WaitFor(std::function<bool(const Status&)> pred,
               std::chrono::milliseconds timeout = 20s) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return !seen_.empty() && pred(seen_.back()); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Status> seen_;
};

// Runs Run on its own thread and stops it (cancel, join) on the way out.
class Runner {
 public:
  explicit Runner(Queue& q) : cc_(core::WithCancel(core::Context::Background())) {
    t_ = std::jthread([&q, ctx = cc_.ctx] { q.Run(ctx); });
  }
  ~Runner() { Stop(); }
  void Stop() {
    cc_.cancel();
    if (t_.joinable()) t_.join();
  }
  const core::Context& Ctx() const { return cc_.ctx; }

 private:
  core::WithCancelResult cc_;
  std::jthread t_;
};

// The entries of a queue file, which must exist and decode.
inline std::vector<Entry> MustReadFile(const fs::path& p) {
  FileFormat f;
  auto found = fsutil::ReadJSON(p, f);
  EXPECT_TRUE(found.has_value() && *found)
      << p << ": " << (found ? "missing" : found.error().Message());
  return f.Entries;
}

inline std::vector<std::string> TrackIDs(const std::vector<Entry>& es) {
  std::vector<std::string> ids;
  for (const auto& e : es) ids.push_back(e.TrackID);
  return ids;
}

inline std::vector<std::uint64_t> Seqs(const std::vector<Entry>& es) {
  std::vector<std::uint64_t> s;
  for (const auto& e : es) s.push_back(e.Seq);
  return s;
}

}  // namespace testing
}  // namespace onyx::plays
