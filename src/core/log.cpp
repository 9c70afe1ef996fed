/*
 * Sends log lines through one process-wide spdlog logger whose sinks change at runtime: standard
 * error always, at most one appended file, and any number of in-memory captures. Each change
 * builds a new logger from the current sink list under the global mutex and swaps the pointer in.
 * Line copies that pointer under the mutex and logs outside it, so a line already in flight keeps
 * the old logger and its sinks alive. Enabling a file adds microseconds to the timestamps of both
 * file and standard error; ResetForTest drops the file and restores plain seconds.
 */
#include "core/log.hpp"

#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "core/sys.hpp"

namespace onyx::log {

namespace {

// Writes each formatted line with a single write, so concurrent writers never
// interleave inside a line; failures are swallowed so the other sinks still get it.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // owned says whether the destructor closes f; the standard error sink is built unowned, so it is
  // never closed.
  FdSink(core::sys::OutFile f, bool owned) : f_(f), owned_(owned) {}
  ~FdSink() override {
    if (owned_) core::sys::Close(f_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    core::sys::WriteAll(f_, std::string_view(buf.data(), buf.size()));
  }
  void flush_() override {}

 private:
  core::sys::OutFile f_;
  bool owned_;
};

// Keeps only each message's payload, without the timestamp pattern, so tests match on the message
// text alone.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Snapshot() {
    // linesMu_ is needed besides base_sink's own mutex because Snapshot is called directly, not
    // through spdlog's locked log path.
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

// Lines end in a bare line feed on every platform (spdlog's own default on Windows is CRLF).
void SetPattern(spdlog::sinks::sink& sink, const char* pattern) {
  sink.set_formatter(
      std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, "\n"));
}

constexpr const char* kPlainPattern = "%Y/%m/%d %H:%M:%S %v";
constexpr const char* kMicroPattern = "%Y/%m/%d %H:%M:%S.%f %v";

struct Global {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<FdSink> stderrSink;
  std::shared_ptr<FdSink> fileSink;

  Global() {
    stderrSink = std::make_shared<FdSink>(core::sys::StandardError(), false);
    SetPattern(*stderrSink, kPlainPattern);
    logger = std::make_shared<spdlog::logger>("onyx", stderrSink);
    logger->set_level(spdlog::level::trace);
    // Errors raised inside spdlog, from formatting or a sink, are dropped rather than printed or
    // thrown.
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
  // The local shared_ptr keeps this logger alive even if EnableFile or a Capture swaps g.logger
  // meanwhile.
  l->info("{}", message);
}

core::Status EnableFile(const std::filesystem::path& path) {
  auto fd = core::sys::OpenAppend(path);
  if (!fd) return core::Fail(fd.error());
  auto& g = G();
  std::lock_guard lk(g.mu);
  // A second call moves the log to the new file rather than writing to both.
  std::vector<spdlog::sink_ptr> sinks;
  // The old file sink closes its descriptor once the last logger holding it is gone.
  for (auto& s : g.logger->sinks()) {
    if (s != g.fileSink) sinks.push_back(s);
  }
  g.fileSink = std::make_shared<FdSink>(*fd, true);
  sinks.push_back(g.fileSink);
  auto l = std::make_shared<spdlog::logger>("onyx", sinks.begin(), sinks.end());
  l->set_level(spdlog::level::trace);
  l->set_error_handler([](const std::string&) {});
  SetPattern(*g.stderrSink, kMicroPattern);
  SetPattern(*g.fileSink, kMicroPattern);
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
  SetPattern(*g.stderrSink, kPlainPattern);
  auto l = std::make_shared<spdlog::logger>("onyx", keep.begin(), keep.end());
  l->set_level(spdlog::level::trace);
  l->set_error_handler([](const std::string&) {});
  g.logger = l;
}

// The new sink is appended to whatever sinks are current, and the destructor removes only this
// one, so overlapping captures each keep receiving lines until they end.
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
  // Counts matching lines, not occurrences: a line holding the needle twice adds one.
  size_t n = 0;
  for (auto& l : Lines()) {
    if (l.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace onyx::log
