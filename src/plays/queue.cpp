#include "plays/queue.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "api/client.hpp"
#include "core/log.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::plays {

namespace fs = std::filesystem;

namespace {

class clientReporter final : public Reporter {
 public:
  explicit clientReporter(std::shared_ptr<const api::Client> c) : client_(std::move(c)) {}
  core::Result<bool> ReportPlay(const core::Context& ctx, std::string_view trackID) override {
    return client_->ReportPlay(ctx, trackID);
  }

 private:
  std::shared_ptr<const api::Client> client_;
};

// "<path>.corrupt-YYYYMMDD-hhmmss" in local time.
fs::path corruptName(const fs::path& path) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return fs::path(path.string() + ".corrupt-" + stamp);
}

// Moves the damaged file aside without replacing anything already there: an earlier
// set-aside copy is as much the user's data as this one. When the name is taken (two
// damaged files within one second), "-2", "-3", ... is appended.
core::Status setAside(const fs::path& path, const core::Error& why) {
  const std::string base = corruptName(path).string();
  int err = EEXIST;
  fs::path to = base;
  for (int n = 1; n <= 1000; ++n) {
    to = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec))) continue;
    log::Printf("plays: {}; moving it to {} and starting empty", why.Message(), to.string());
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    err = errno;
    if (err == EEXIST) continue;
    if (err == EINVAL || err == ENOSYS) {
      // This file system cannot refuse to replace; the name was free a moment ago.
      if (::rename(path.c_str(), to.c_str()) == 0) return {};
      err = errno;
    }
    break;
  }
  return core::Fail(core::Errorf("rename {} {}: {}", path.string(), to.string(), std::strerror(err)));
}

}  // namespace

std::shared_ptr<Reporter> ClientReporter(std::shared_ptr<const api::Client> client) {
  return std::make_shared<clientReporter>(std::move(client));
}

Queue::Queue(fs::path path, std::shared_ptr<Reporter> reporter, OnChange onChange, Options opts)
    : path_(std::move(path)), reporter_(std::move(reporter)), onChange_(std::move(onChange)), opts_(opts) {}

Queue::~Queue() = default;

core::Result<std::unique_ptr<Queue>> Queue::Open(const fs::path& path, std::shared_ptr<Reporter> reporter,
                                                 OnChange onChange, Options opts) {
  std::unique_ptr<Queue> q(new Queue(path, std::move(reporter), std::move(onChange), opts));
  fileFormat file;
  auto found = fsutil::ReadJSON(path, file);
  if (!found) {
    if (auto st = setAside(path, found.error()); !st) return core::Fail(st.error());
    file = fileFormat{};
  }
  q->entries_ = std::move(file.Entries);
  if (!q->entries_.empty()) {
    std::uint64_t top = 0;
    for (const auto& e : q->entries_) top = std::max(top, e.Seq);
    q->nextSeq_ = top + 1;
  }
  return q;
}

core::Status Queue::Add(std::string_view trackID) {
  core::Status st;
  {
    std::lock_guard lk(mu_);
    entries_.push_back(Entry{nextSeq_++, std::string(trackID), core::Time::Now()});
    if (entries_.size() > maxEntries_) {
      auto n = entries_.size() - maxEntries_;
      log::Printf("plays: queue full, dropping {} oldest play(s)", n);
      entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    st = persistLocked();
  }
  notify();
  Kick();
  return st;
}

plays::Status Queue::Status() const {
  std::lock_guard lk(mu_);
  return plays::Status{static_cast<int>(entries_.size()), lastError_, lastSent_};
}

void Queue::remove(std::uint64_t seq) {
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.Seq == seq; });
    if (it != entries_.end()) entries_.erase(it);
    lastSent_ = core::Time::Now();
    if (auto st = persistLocked(); !st) log::Printf("plays: persist after send: {}", st.error().Message());
  }
  notify();
}

void Queue::setError(const std::string& message) {
  {
    std::lock_guard lk(mu_);
    if (message == lastError_) return;
    lastError_ = message;
  }
  if (!message.empty()) log::Printf("plays: send failed, will retry: {}", message);
  notify();
}

core::Status Queue::persistLocked() { return fsutil::WriteJSONAtomic(path_, fileFormat{1, entries_}); }

void Queue::notify() {
  if (onChange_) onChange_(Status());
}

}  // namespace onyx::plays
