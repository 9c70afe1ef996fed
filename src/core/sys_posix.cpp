#include <fcntl.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/sys.hpp"

namespace onyx::core::sys {

void RandomBytes(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < len) {
    ssize_t n = getrandom(p + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no safe fallback for a missing kernel random source
    }
    got += static_cast<size_t>(n);
  }
}

int IsGraphic(std::int32_t r) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (loc == locale_t(0)) return -1;
  return iswgraph_l(static_cast<wint_t>(r), loc) != 0 ? 1 : 0;
}

namespace {

// A write to a pipe whose reader has gone raises SIGPIPE, which would end the process
// over a log line. While it lives, SIGPIPE is held back on this thread and one that the
// write raised is taken off again, so the write just fails with EPIPE.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHold() {
    if (!pendingBefore_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t pipe_, old_;
  bool pendingBefore_ = false;
};

}  // namespace

OutFile StandardError() { return 2; }

Result<OutFile> OpenAppend(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO in the log's place fails at once (no reader) instead of
  // holding start-up until one comes; writes block as usual afterwards.
  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return Fail(Errorf("open {}: {}", path.string(), std::strerror(errno)));
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void WriteAll(OutFile f, std::string_view data) {
  int fd = static_cast<int>(f);
  // The log file is a regular file; standard error may be a pipe.
  SigpipeHold hold;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Close(OutFile f) {
  if (f >= 0) ::close(static_cast<int>(f));
}

}  // namespace onyx::core::sys
