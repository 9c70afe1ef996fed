/*
 * Tests for the GTK shell's helpers. NoGpuReason is checked against fake dev and sys folders built
 * in a temporary directory, with LIBGL_ALWAYS_SOFTWARE set or cleared through ScopedEnv so the
 * host's environment cannot change the answer. OnMainThread is checked two ways: work posted from
 * a worker thread runs on the thread running the GLib loop, and work posted while no loop runs
 * waits until DrainMainThread.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "shell/gtk/gpu.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/page.hpp"
#include "tests/support/temp_dir.hpp"

namespace onyx::shell::gtk {
namespace {

// Sets an environment variable for one test and puts back what was there.
class ScopedEnv {
 public:
  // The old value is copied into old_ before setenv or unsetenv runs, because the pointer getenv
  // returned may not outlive that change. A null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // Copies are deleted so that two destructors never restore the same variable.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(NoGpuReason, AcceleratesOnlyWithARenderNodeOfARealDriver) {
  namespace fs = std::filesystem;
  // Cleared so every case reaches the device checks instead of stopping at the software-GL reason.
  ScopedEnv software("LIBGL_ALWAYS_SOFTWARE", nullptr);
  struct Node {
    const char* name;
    const char* driver;  // nullptr: no driver link in sysfs
  };
  struct Case {
    const char* what;
    std::vector<Node> nodes;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"no device folder at all", {}, "no DRM render node in DEV"},
      {"a card but no render node", {{"card0", "i915"}}, "no DRM render node in DEV"},
      {"a GPU's render node", {{"card0", "amdgpu"}, {"renderD128", "amdgpu"}}, std::nullopt},
      {"only a virtual render node",
       {{"renderD128", "vgem"}},
       "only a virtual DRM render node (vgem)"},
      {"a virtual node beside a real one",
       {{"renderD128", "vkms"}, {"renderD129", "i915"}},
       std::nullopt},
      {"a node whose driver cannot be read", {{"renderD128", nullptr}}, std::nullopt},
  };
  for (const auto& c : cases) {
    support::TempDir dir;
    fs::path dev = dir.Path() / "dev", sys = dir.Path() / "sys";
    for (const auto& n : c.nodes) {
      fs::create_directories(dev);
      std::ofstream(dev / n.name).put('\n');
      // Each node gets a sysfs device folder. The driver link ends in the driver's name, for
      // example vgem for the virtual case, and a null driver leaves the link out.
      fs::create_directories(sys / n.name / "device");
      if (n.driver)
        fs::create_directory_symlink(fs::path("../../bus/pci/drivers") / n.driver,
                                     sys / n.name / "device" / "driver");
    }
    std::optional<std::string> want = c.reason;
    // The dev path exists only once the temporary folder does, so "DEV" in the table is swapped
    // for it here.
    if (want && want->ends_with("DEV")) *want = "no DRM render node in " + dev.string();
    EXPECT_EQ(NoGpuReason(dev, sys), want) << c.what;
  }
}

TEST(NoGpuReason, SoftwareGLAskedForInTheEnvironment) {
  support::TempDir dir;
  std::filesystem::create_directories(dir.Path() / "dev");
  std::ofstream(dir.Path() / "dev" / "renderD128").put('\n');
  {
    ScopedEnv software("LIBGL_ALWAYS_SOFTWARE", "1");
    EXPECT_EQ(NoGpuReason(dir.Path() / "dev", dir.Path() / "sys"),
              "software GL requested (LIBGL_ALWAYS_SOFTWARE)");
  }
  // "0" does not ask for software GL, so the render node alone gives no reason.
  ScopedEnv hardware("LIBGL_ALWAYS_SOFTWARE", "0");
  EXPECT_EQ(NoGpuReason(dir.Path() / "dev", dir.Path() / "sys"), std::nullopt);
}

TEST(OnMainThread, WorkFromOtherThreadsRunsOnTheLoopsThread) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const auto mainID = std::this_thread::get_id();
  std::atomic<int> onMain = 0;
  std::atomic<int> elsewhere = 0;
  constexpr int kTasks = 50;
  std::jthread worker([&] {
    for (int i = 0; i < kTasks; ++i) {
      // Each task records which thread ran it. The task that brings the total to kTasks stops the
      // loop.
      OnMainThread([&] {
        (std::this_thread::get_id() == mainID ? onMain : elsewhere)++;
        if (onMain + elsewhere == kTasks) g_main_loop_quit(loop);
      });
    }
  });
  // If tasks never arrive, this 60-second guard ends the loop, so the test fails its expectations
  // instead of hanging.
  guint guard = g_timeout_add_seconds(
      60,
      +[](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  // The guard is removed after the loop ends so it cannot fire later.
  g_source_remove(guard);
  worker.join();
  EXPECT_EQ(onMain.load(), kTasks);
  EXPECT_EQ(elsewhere.load(), 0);
  g_main_loop_unref(loop);
}

TEST(OnMainThread, WorkQueuedAfterTheLoopEndedRunsWhenDrained) {
  const auto mainID = std::this_thread::get_id();
  std::atomic<bool> ran = false;
  std::atomic<bool> ranOnMain = false;
  // No loop runs now: the worker must queue rather than run the work itself.
  std::jthread([&] {
    OnMainThread([&] {
      ran = true;
      ranOnMain = std::this_thread::get_id() == mainID;
    });
  }).join();
  // Nothing has run yet: the work stays queued until DrainMainThread runs it on this thread.
  EXPECT_FALSE(ran.load());
  DrainMainThread();
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(ranOnMain.load());
}

}  // namespace
}  // namespace onyx::shell::gtk
