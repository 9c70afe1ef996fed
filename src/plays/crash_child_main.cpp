// Helper of the crash test: adds plays to the queue at <path> as fast as it can and, after
// each Add that returned without error, writes the play's number (4 bytes, native order)
// to standard output. The test kills it with SIGKILL at random moments.
//
// Usage: onyx_plays_crash_child <queue file> <run number>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "plays/queue.hpp"

namespace {

class NoReporter : public onyx::plays::Reporter {
 public:
  onyx::core::Result<bool> ReportPlay(const onyx::core::Context&, std::string_view) override {
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(1, _O_BINARY);  // the numbers go out as raw bytes, no line-end translation
#endif
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <queue file> <run number>\n", argv[0]);
    return 2;
  }
  auto q = onyx::plays::Queue::Open(argv[1], std::make_shared<NoReporter>(), nullptr);
  if (!q) {
    std::fprintf(stderr, "open: %s\n", q.error().Message().c_str());
    return 3;
  }
  const std::string run = argv[2];
  for (std::uint32_t i = 0;; ++i) {
    if (auto st = (*q)->Add("r" + run + "i" + std::to_string(i)); !st) {
      std::fprintf(stderr, "add: %s\n", st.error().Message().c_str());
      return 4;
    }
    if (::write(1, &i, sizeof i) != static_cast<ssize_t>(sizeof i)) return 5;
  }
}
