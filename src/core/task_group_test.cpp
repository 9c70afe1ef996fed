#include "core/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/support/gate.hpp"

using namespace onyx;

TEST(TaskGroup, RunsTasksAtTheSameTimeAndJoinsThemAll) {
  core::TaskGroup tasks;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  constexpr int kTasks = 8;
  std::atomic<int> finished = 0;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(tasks.Start([&] {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      // Returns only once every task is under way: tasks run one after another would time out.
      if (cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == kTasks; }))
        ++finished;
    }));
  }
  tasks.JoinAll();
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_EQ(tasks.Running(), 0u);
}

TEST(TaskGroup, EndedTasksLeaveTheGroupAndStartDoesNotWaitForRunningOnes) {
  core::TaskGroup tasks;
  support::Gate gate;
  ASSERT_TRUE(tasks.Start([&] { gate.Wait(); }));
  std::atomic<int> quick = 0;
  ASSERT_TRUE(tasks.Start([&] { ++quick; }));
  // The quick task ends while the first still waits; reaping it must not wait for that one.
  while (tasks.Running() > 1) std::this_thread::yield();
  tasks.Reap();
  EXPECT_EQ(quick.load(), 1);
  EXPECT_EQ(tasks.Running(), 1u);
  gate.Open();
  tasks.JoinAll();
  EXPECT_EQ(tasks.Running(), 0u);
}

TEST(TaskGroup, JoinAllWaitsForTasksThatOtherTasksStart) {
  std::atomic<int> ran = 0;
  {
    core::TaskGroup tasks;
    ASSERT_TRUE(tasks.Start([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)tasks.Start([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++ran;
      });
      ++ran;
    }));
  }  // the destructor joins both
  EXPECT_EQ(ran.load(), 2);
}

TEST(TaskGroup, JoinAllForGivesUpOnATaskThatRunsOnAndJoinsOneThatEnds) {
  core::TaskGroup tasks;
  support::Gate gate;
  ASSERT_TRUE(tasks.Start([&] { gate.Wait(); }));
  EXPECT_FALSE(tasks.JoinAllFor(std::chrono::milliseconds(50)));
  EXPECT_EQ(tasks.Running(), 1u);
  gate.Open();
  EXPECT_TRUE(tasks.JoinAllFor(std::chrono::seconds(30)));
  EXPECT_EQ(tasks.Running(), 0u);
  EXPECT_TRUE(tasks.JoinAllFor(std::chrono::seconds(0)));  // nothing left: at once
}
