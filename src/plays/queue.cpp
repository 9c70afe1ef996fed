#include "plays/queue.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/ranges.h>

#include "api/client.hpp"
#include "api/track.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "fsutil/fsutil.hpp"

namespace onyx::plays {

namespace fs = std::filesystem;

namespace {

class SiteReporter final : public Reporter {
 public:
  explicit SiteReporter(std::shared_ptr<const api::Client> c) : client_(std::move(c)) {}
  core::Result<bool> ReportPlay(const core::Context& ctx, std::string_view trackID) override {
    return client_->ReportPlay(ctx, trackID);
  }

 private:
  std::shared_ptr<const api::Client> client_;
};

// Moves the damaged file aside (see fsutil::SetAside) and says so.
core::Status SetAside(const fs::path& path, const core::Error& why) {
  auto moved = fsutil::SetAside(path, [&](const fs::path& to) {
    log::Printf("plays: {}; moving it to {} and starting empty", why.Message(), to.string());
  });
  if (!moved) return core::Fail(moved.error());
  return {};
}

// One entry as it stands inside the file's "entries" array, four spaces in: the document
// encoding of the entry alone, indented two levels. Strings never hold a raw line feed,
// so every line feed of the text starts a new line. Empty when the entry cannot be
// encoded.
std::string EncodeEntry(const Entry& e) {
  auto flat = json::Encode(e);
  if (!flat) return {};
  std::string out;
  out.reserve(flat->size() + 32);
  out += "    ";
  for (char c : *flat) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

std::shared_ptr<Reporter> ClientReporter(std::shared_ptr<const api::Client> client) {
  return std::make_shared<SiteReporter>(std::move(client));
}

Queue::Queue(fs::path path, std::shared_ptr<Reporter> reporter, OnChange onChange, Options opts)
    : path_(std::move(path)),
      reporter_(std::move(reporter)),
      onChange_(std::move(onChange)),
      opts_(opts) {}

Queue::~Queue() = default;

core::Result<std::unique_ptr<Queue>> Queue::Open(const fs::path& path,
                                                 std::shared_ptr<Reporter> reporter,
                                                 OnChange onChange, Options opts) {
  std::unique_ptr<Queue> q(new Queue(path, std::move(reporter), std::move(onChange), opts));
  FileFormat file;
  auto found = fsutil::ReadJSON(path, file);
  if (!found) {
    if (auto st = SetAside(path, found.error()); !st) return core::Fail(st.error());
    file = FileFormat{};
  }
  // An identifier no request can carry (an old or hand-edited file) can never be counted.
  std::vector<std::string> shown;  // the first few, for the log line
  size_t invalid = std::erase_if(file.Entries, [&](const Entry& e) {
    if (api::ValidID(e.TrackID)) return false;
    if (shown.size() < 3) shown.push_back(core::Quote(e.TrackID));
    return true;
  });
  if (invalid > 0) {
    log::Printf("plays: dropped {} play(s) with an invalid track id from {}: {}{}", invalid,
                path.string(), fmt::join(shown, ", "), invalid > shown.size() ? ", ..." : "");
  }
  q->entries_ = std::move(file.Entries);
  q->encoded_.reserve(q->entries_.size());
  for (const auto& e : q->entries_) q->encoded_.push_back(EncodeEntry(e));
  if (!q->entries_.empty()) {
    std::uint64_t top = 0;
    for (const auto& e : q->entries_) top = std::max(top, e.Seq);
    q->nextSeq_ = top + 1;
  }
  return q;
}

core::Status Queue::Add(std::string_view trackID) {
  // The queue holds only plays that a request can carry.
  if (!api::ValidID(trackID))
    return core::Fail(core::Errorf("invalid track id {}", core::Quote(trackID)));
  core::Status st;
  {
    std::lock_guard lk(mu_);
    entries_.push_back(Entry{nextSeq_++, std::string(trackID), core::Time::Now()});
    encoded_.push_back(EncodeEntry(entries_.back()));
    if (entries_.size() > maxEntries_) {
      auto n = entries_.size() - maxEntries_;
      log::Printf("plays: queue full, dropping {} oldest play(s)", n);
      entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(n));
      encoded_.erase(encoded_.begin(), encoded_.begin() + static_cast<std::ptrdiff_t>(n));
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
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.Seq == seq; });
    if (it != entries_.end()) {
      encoded_.erase(encoded_.begin() + (it - entries_.begin()));
      entries_.erase(it);
    }
    lastSent_ = core::Time::Now();
    if (auto st = persistLocked(); !st)
      log::Printf("plays: persist after send: {}", st.error().Message());
  }
  notify();
}

size_t Queue::dropTrack(const std::string& trackID) {
  size_t n = 0;
  {
    std::lock_guard lk(mu_);
    for (size_t i = entries_.size(); i-- > 0;) {
      if (entries_[i].TrackID != trackID) continue;
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      encoded_.erase(encoded_.begin() + static_cast<std::ptrdiff_t>(i));
      ++n;
    }
    if (n == 0) return 0;
    if (auto st = persistLocked(); !st)
      log::Printf("plays: persist after drop: {}", st.error().Message());
  }
  notify();
  return n;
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

// Writes the document WriteJSONAtomic would write for FileFormat{1, entries_}, byte for
// byte, from the kept entry texts: a play costs one small encoding, not one of the whole
// list (up to a megabyte at the cap).
core::Status Queue::persistLocked() {
  size_t size = 64;
  for (const auto& f : encoded_) {
    if (f.empty()) {
      return core::Fail(core::Error::Wrap("encode " + path_.filename().string(),
                                          core::Error("an entry cannot be encoded")));
    }
    size += f.size() + 2;
  }
  std::string& text = scratch_;
  text.clear();
  text.reserve(size);
  text += "{\n  \"version\": 1,\n  \"entries\": ";
  if (encoded_.empty()) {
    text += "[]";
  } else {
    text += "[\n";
    for (size_t i = 0; i < encoded_.size(); ++i) {
      if (i > 0) text += ",\n";
      text += encoded_[i];
    }
    text += "\n  ]";
  }
  text += "\n}";
  return fsutil::WriteFileAtomic(path_, text, 0644);
}

void Queue::notify() {
  if (onChange_) onChange_(Status());
}

}  // namespace onyx::plays
