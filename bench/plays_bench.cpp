// Add latency of the play queue against the floor it cannot beat: writing the same bytes
// to a file and flushing them to stable storage, measured in the same run, sample by
// sample interleaved so both see the same disk.
//
// Usage: onyx_plays_bench [samples] [folder]   (folder: where the files go; default a
// fresh folder under the temporary directory, which should be on the disk under test)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/measure.hpp"
#include "core/text.hpp"
#include "fsutil/fsutil.hpp"
#include "plays/queue.hpp"

namespace {

namespace fs = std::filesystem;
using namespace onyx;
using bench::Clock;

class NoReporter : public plays::Reporter {
 public:
  core::Result<bool> ReportPlay(const core::Context&, std::string_view) override { return true; }
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The reference: open, write, fsync, close.
bool writeAndSync(const fs::path& p, const std::string& data) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* b = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, b, left);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    b += n;
    left -= static_cast<size_t>(n);
  }
  bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// Points standard error at /dev/null while it lives.
class Quiet {
 public:
  Quiet() : saved_(::dup(2)) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 2);
    ::close(null);
  }
  ~Quiet() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int saved_;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int samples = argc > 1 ? std::atoi(argv[1]) : 300;
  fs::path root = argc > 2 ? fs::path(argv[2])
                           : fs::temp_directory_path() / ("onyx-plays-bench-" + core::RandomHex(6));
  fs::create_directories(root);
  constexpr double kGoal = 1.3;
  bool met = true;

  std::printf("plays: Add latency vs write+fsync of the same bytes (%d samples each, folder %s)\n",
              samples, root.c_str());
  std::printf("%8s %10s %12s %12s %12s %12s %8s %8s\n", "queued", "file", "Add p50", "Add p99",
              "ref p50", "ref p99", "p50 x", "p99 x");
  for (size_t queued : {size_t{0}, size_t{1000}, size_t{10000}}) {
    // The file holds one play fewer; an untimed Add brings the queue to its size, as a
    // queue that has been running for a while would be (its buffers in use).
    const size_t stored0 = queued > 0 ? queued - 1 : 0;
    plays::FileFormat f;
    for (size_t i = 0; i < stored0; ++i)
      f.Entries.push_back(plays::Entry{i, "track" + std::to_string(i % 997), core::Time::Now()});
    fs::path path = root / "plays-queue.json";
    fs::path ref = root / "reference.json";
    std::string stored = json::Encode(f).value();

    std::vector<double> add, raw;
    size_t bytes = 0;
    for (int s = 0; s < samples; ++s) {
      // The queue finds its file as it left it: complete and on stable storage.
      if (auto w = fsutil::WriteFileAtomic(path, stored, 0644); !w) {
        std::fprintf(stderr, "prepare: %s\n", w.error().Message().c_str());
        return 1;
      }
      auto q = plays::Queue::Open(path, std::make_shared<NoReporter>(), nullptr);
      if (!q) {
        std::fprintf(stderr, "open: %s\n", q.error().Message().c_str());
        return 1;
      }
      if (queued > 0) {
        Quiet quiet;
        if (auto w = (*q)->Add("warmup"); !w) {
          std::fprintf(stderr, "add: %s\n", w.error().Message().c_str());
          return 1;
        }
      }
      core::Status st;
      Clock::duration took;
      {
        // At the cap every Add logs the dropped play; that line stays inside the
        // measurement, as it is part of the call, but goes to /dev/null, not the terminal.
        Quiet quiet;
        auto t0 = Clock::now();
        st = (*q)->Add("benchtrack");
        took = Clock::now() - t0;
      }
      if (!st) {
        std::fprintf(stderr, "add: %s\n", st.error().Message().c_str());
        return 1;
      }
      add.push_back(micros(took));

      std::string same = readFile(path);
      bytes = same.size();
      auto t0 = Clock::now();
      if (!writeAndSync(ref, same)) {
        std::perror("reference write");
        return 1;
      }
      raw.push_back(micros(Clock::now() - t0));
    }
    double a50 = percentile(add, 0.50), a99 = percentile(add, 0.99);
    double r50 = percentile(raw, 0.50), r99 = percentile(raw, 0.99);
    std::printf("%8zu %9zuB %10.0fus %10.0fus %10.0fus %10.0fus %8.2f %8.2f\n", queued, bytes, a50,
                a99, r50, r99, a50 / r50, a99 / r99);
    met = met && a50 / r50 <= kGoal && a99 / r99 <= kGoal;
  }
  std::printf("goal: ratio <= %.2f at p50 and p99: %s\n", kGoal, met ? "met" : "MISSED");
  std::error_code ec;
  if (argc <= 2) fs::remove_all(root, ec);
  return met ? 0 : 1;
}
