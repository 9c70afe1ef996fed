#include "core/log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

namespace onyx::log {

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

// Writes each formatted line with a single write(2), so concurrent writers never
// interleave inside a line; failures are swallowed so the other sinks still get it.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // The log file is a regular file; standard error may be a pipe.
    std::optional<SigpipeHold> hold;
    if (!owned_) hold.emplace();
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
  bool owned_;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Snapshot() {
    std::lock_guard lk(linesMu_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lk(linesMu_);
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::mutex linesMu_;
  std::vector<std::string> lines_;
};

constexpr const char* kPlainPattern = "%Y/%m/%d %H:%M:%S %v";
constexpr const char* kMicroPattern = "%Y/%m/%d %H:%M:%S.%f %v";

struct Global {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<FdSink> stderrSink;
  std::shared_ptr<FdSink> fileSink;

  Global() {
    stderrSink = std::make_shared<FdSink>(2, false);
    stderrSink->set_pattern(kPlainPattern);
    logger = std::make_shared<spdlog::logger>("onyx", stderrSink);
    logger->set_level(spdlog::level::trace);
    logger->set_error_handler([](const std::string&) {});
  }
};

Global& G() {
  static Global* g = new Global();  // used until the last line of the process
  return *g;
}

}  // namespace

struct Capture::State {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

void Line(std::string_view message) {
  // A line feed is added only when missing, so drop the one the message brings.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  auto& g = G();
  std::shared_ptr<spdlog::logger> l;
  {
    std::lock_guard lk(g.mu);
    l = g.logger;
  }
  l->info("{}", message);
}

core::Status EnableFile(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO in the log's place fails at once (no reader) instead of
  // holding start-up until one comes; writes block as usual afterwards.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                  0644);
  if (fd < 0) return core::Fail(core::Errorf("open {}: {}", path.string(), std::strerror(errno)));
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  auto& g = G();
  std::lock_guard lk(g.mu);
  // A second call moves the log to the new file rather than writing to both.
  std::vector<spdlog::sink_ptr> sinks;
  for (auto& s : g.logger->sinks()) {
    if (s != g.fileSink) sinks.push_back(s);
  }
  g.fileSink = std::make_shared<FdSink>(fd, true);
  sinks.push_back(g.fileSink);
  auto l = std::make_shared<spdlog::logger>("onyx", sinks.begin(), sinks.end());
  l->set_level(spdlog::level::trace);
  l->set_error_handler([](const std::string&) {});
  g.stderrSink->set_pattern(kMicroPattern);
  g.fileSink->set_pattern(kMicroPattern);
  g.logger = l;
  return {};
}

void ResetForTest() {
  auto& g = G();
  std::lock_guard lk(g.mu);
  std::vector<spdlog::sink_ptr> keep;
  for (auto& s : g.logger->sinks()) {
    if (s != g.fileSink) keep.push_back(s);
  }
  g.fileSink.reset();
  g.stderrSink->set_pattern(kPlainPattern);
  auto l = std::make_shared<spdlog::logger>("onyx", keep.begin(), keep.end());
  l->set_level(spdlog::level::trace);
  l->set_error_handler([](const std::string&) {});
  g.logger = l;
}

Capture::Capture() : s_(std::make_shared<State>()) {
  auto& g = G();
  std::lock_guard lk(g.mu);
  auto sinks = g.logger->sinks();
  sinks.push_back(s_->sink);
  auto l = std::make_shared<spdlog::logger>("onyx", sinks.begin(), sinks.end());
  l->set_level(spdlog::level::trace);
  l->set_error_handler([](const std::string&) {});
  g.logger = l;
}

Capture::~Capture() {
  auto& g = G();
  std::lock_guard lk(g.mu);
  std::vector<spdlog::sink_ptr> keep;
  for (auto& s : g.logger->sinks()) {
    if (s != s_->sink) keep.push_back(s);
  }
  auto l = std::make_shared<spdlog::logger>("onyx", keep.begin(), keep.end());
  l->set_level(spdlog::level::trace);
  l->set_error_handler([](const std::string&) {});
  g.logger = l;
}

std::vector<std::string> Capture::Lines() const { return s_->sink->Snapshot(); }

bool Capture::Contains(std::string_view needle) const { return Count(needle) > 0; }

size_t Capture::Count(std::string_view needle) const {
  size_t n = 0;
  for (auto& l : Lines()) {
    if (l.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace onyx::log
