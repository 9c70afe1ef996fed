// Media cache benchmarks, each against a reference measured in the same run:
//   1. Lookup in an audio folder of 10,000 cached files, against listing that folder raw.
//   2. A 200 MiB download through Fetch from the demo site, against `curl -o` of the same
//      file (goal: throughput ratio at least 0.9). Fetch flushes the file to stable storage
//      before its rename, curl does not: the ratio is printed against plain curl and against
//      curl followed by an fsync of its file, and the pass/fail status uses the latter.
//   3. Peak memory growth of the process during that download (goal: under 20 MB).
// The demo site binary is taken from this binary's folder. Exit status 1 when a goal fails.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "bench/demo_site_process.hpp"
#include "bench/measure.hpp"
#include "cache/cache.hpp"
#include "core/context.hpp"
#include "core/text.hpp"

using namespace onyx;
using namespace onyx::bench;
namespace fs = std::filesystem;

namespace {

constexpr int kBigMiB = 200;
constexpr int kRounds = 3;

// A folder removed with its contents at the end.
struct Scratch {
  fs::path path;
  Scratch() {
    path = fs::temp_directory_path() / ("onyx-cache-bench-" + core::RandomHex(6));
    fs::create_directories(path);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// "VmRSS"/"VmHWM" of this process in KiB.
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
  }
  return -1;
}

// Resets the peak resident size so that VmHWM measures from now on.
bool resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  return static_cast<bool>(f);
}

bool benchLookup() {
  constexpr int kFiles = 10000;
  constexpr int kIterations = 300;
  Scratch s;
  auto c = cache::Cache::New(core::Context::Background(), s.path, nullptr);
  if (!c) {
    std::printf("lookup: %s\n", c.error().Message().c_str());
    return false;
  }
  fs::path audio = s.path / "audio";
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "t%05d.mp3", i);
    int fd = ::open((audio / name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) ::close(fd);
  }
  auto timeIt = [&](auto&& fn) {
    fn();  // warm the folder into the kernel's caches
    std::vector<double> us;
    for (int i = 0; i < kIterations; ++i) {
      auto t0 = Clock::now();
      fn();
      us.push_back(Seconds(Clock::now() - t0) * 1e6);
    }
    return Median(std::move(us));
  };
  size_t found = 0;
  double hit = timeIt([&] { found += (*c)->Lookup("audio", "t05000").has_value(); });
  double miss = timeIt([&] { found += (*c)->Lookup("audio", "nothere").has_value(); });
  // Reference: opening and reading the folder, nothing else.
  size_t names = 0;
  double raw = timeIt([&] {
    DIR* d = ::opendir(audio.c_str());
    while (dirent* e = ::readdir(d)) names += e->d_name[0] != 0;
    ::closedir(d);
  });
  std::printf("lookup, %d files in the folder (median of %d):\n", kFiles, kIterations);
  std::printf("  Lookup found      %8.1f us\n", hit);
  std::printf("  Lookup not found  %8.1f us\n", miss);
  std::printf("  readdir reference %8.1f us   ratio Lookup/readdir %.2f\n", raw, hit / raw);
  std::printf("  goal: report; above 1 ms would need attention -> %s\n",
              hit < 1000 ? "below 1 ms" : "ABOVE 1 ms");
  return found == static_cast<size_t>(kIterations + 1);
}

bool benchDownload() {
  fs::path siteBin = DemoSiteBeside();
  if (!fs::exists(siteBin)) {
    std::printf("download: %s is missing, build it first\n", siteBin.c_str());
    return false;
  }
  bench::DemoSiteProcess site;
  if (!site.Start(siteBin, {"--big-mb", std::to_string(kBigMiB)})) {
    std::printf("download: the demo site did not start\n");
    return false;
  }
  auto client = api::Client::New(site.URL(), "onyx-cache-bench");
  if (!client) {
    std::printf("download: %s\n", client.error().Message().c_str());
    return false;
  }
  const std::string url = site.URL() + "/api/stream/bigtrack";
  const double mib = kBigMiB;
  std::vector<double> curlS, flushS, fetchS;
  long peakKiB = 0;
  std::int64_t size = 0;
  bool ok = true;
  for (int round = 0; round < kRounds && ok; ++round) {
    {
      Scratch s;
      fs::path out = s.path / "bigtrack.wav";
      auto t0 = Clock::now();
      ok = bench::RunToEnd("curl", {"-sSf", "--noproxy", "*", "-o", out.string(), url});
      curlS.push_back(Seconds(Clock::now() - t0));
      // What a flush of that freshly written file costs on this disk.
      int fd = ::open(out.c_str(), O_WRONLY);
      auto t1 = Clock::now();
      ::fsync(fd);
      flushS.push_back(Seconds(Clock::now() - t1));
      ::close(fd);
      size = ok ? static_cast<std::int64_t>(fs::file_size(out)) : 0;
    }
    if (!ok) {
      std::printf("download: curl failed\n");
      break;
    }
    {
      Scratch s;
      auto c = cache::Cache::New(core::Context::Background(), s.path, *client);
      if (!c) return false;
      long before = statusKiB("VmRSS:");
      bool peakOK = resetPeak();
      auto t0 = Clock::now();
      auto e = (*c)->Fetch(core::Context::Background(), "audio", "bigtrack");
      fetchS.push_back(Seconds(Clock::now() - t0));
      long peak = statusKiB("VmHWM:");
      if (!peakOK) peak = -1;
      peakKiB = std::max(peakKiB, peak - before);
      if (!e) {
        std::printf("download: %s\n", e.error().Message().c_str());
        ok = false;
      } else if (static_cast<std::int64_t>(fs::file_size(e->Path)) != size) {
        std::printf("download: Fetch stored %lld bytes, curl %lld\n",
                    static_cast<long long>(fs::file_size(e->Path)), static_cast<long long>(size));
        ok = false;
      }
    }
  }
  if (!ok) return false;
  double curlBest = Min(curlS);
  double fetchBest = Min(fetchS);
  double flushMed = Median(flushS);
  double ratio = curlBest / fetchBest;
  // Fetch flushes the file before its rename and curl does not; the second reference
  // flushes curl's file too, which is the same work done.
  double durable = (curlBest + flushMed) / fetchBest;
  std::printf("download of %d MiB from the demo site (best of %d):\n", kBigMiB, kRounds);
  std::printf("  curl -o          %7.3f s  %8.1f MiB/s\n", curlBest, mib / curlBest);
  std::printf(
      "  Fetch            %7.3f s  %8.1f MiB/s  (flushes to stable storage before the rename)\n",
      fetchBest, mib / fetchBest);
  std::printf("  fsync of curl's fresh file (median) %.3f s\n", flushMed);
  std::printf("  ratio Fetch / curl -o            %.2f (goal >= 0.90: %s)\n", ratio,
              ratio >= 0.9 ? "met" : "missed; the flush's disk time is the difference");
  std::printf("  ratio Fetch / (curl -o + fsync)  %.2f (goal >= 0.90: %s)\n", durable,
              durable >= 0.9 ? "met" : "missed");
  if (peakKiB < 0) {
    std::printf("  peak memory growth: cannot be measured here (no /proc/self/clear_refs)\n");
  } else {
    double mb = peakKiB * 1024.0 / 1e6;
    std::printf("  peak memory growth during Fetch %.1f MB (goal < 20 MB) %s\n", mb,
                mb < 20 ? "ok" : "FAIL");
    if (mb >= 20) ok = false;
  }
  return ok && durable >= 0.9;
}

// The flush's cost for a track of typical size, written the way a download writes it.
void benchFlushSmall() {
  constexpr size_t kSize = 8 << 20;
  constexpr int kReps = 5;
  Scratch s;
  std::string data(kSize, 'x');
  std::vector<double> write, flush;
  for (int i = 0; i < kReps; ++i) {
    fs::path p = s.path / std::to_string(i);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    auto t0 = Clock::now();
    for (size_t off = 0; off < kSize; off += 256 * 1024) {
      if (::write(fd, data.data() + off, 256 * 1024) < 0) break;
    }
    auto t1 = Clock::now();
    ::fsync(fd);
    auto t2 = Clock::now();
    ::close(fd);
    write.push_back(Seconds(t1 - t0));
    flush.push_back(Seconds(t2 - t1));
  }
  std::printf("flush of an 8 MiB track (median of %d): write %.1f ms, flush %.1f ms\n", kReps,
              Median(write) * 1e3, Median(flush) * 1e3);
}

}  // namespace

int main() {
  bool ok = benchLookup();
  benchFlushSmall();
  ok = benchDownload() && ok;
  return ok ? 0 : 1;
}
