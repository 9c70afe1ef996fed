#include "app/library_snapshot.hpp"

#include <system_error>
#include <utility>

#include "core/json.hpp"

namespace onyx::app {

namespace {

// What follows the last track, and what an empty catalogue has instead of the list.
constexpr std::string_view kListEnd = "\n  ]\n}";
constexpr std::string_view kNoList = "null\n}";
// An instant as the document writes it when its fraction has all nine digits.
constexpr std::string_view kFullInstant = "\"2006-01-02T15:04:05.999999999Z\"";
// The tracks go to disk in parts of at least this size.
constexpr size_t kPartSize = 256 * 1024;

// The document up to where its list's first element starts; at is the instant's JSON.
std::string Header(std::string_view siteURL, std::string_view at, bool list) {
  std::string out = "{\n  \"siteURL\": ";
  out += json::EncodeCompact(std::string(siteURL));
  out += ",\n  \"fetchedAt\": ";
  out += at;
  out += ",\n  \"tracks\": ";
  if (list) out += "[\n    ";
  return out;
}

// A temporary file for the document, when its folder is there already.
std::optional<fsutil::AtomicFile> OpenStream(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path.parent_path(), ec)) return std::nullopt;
  auto file = fsutil::AtomicFile::Create(path, false);
  if (!file) return std::nullopt;  // Save writes the text whole and reports why that fails
  return std::move(*file);
}

}  // namespace

SnapshotWriter::SnapshotWriter(std::filesystem::path path, std::string siteURL)
    : path_(std::move(path)),
      siteURL_(std::move(siteURL)),
      headerRoom_(Header(siteURL_, kFullInstant, true).size()),
      file_(OpenStream(path_)) {
  if (file_) thread_ = std::jthread([this] { run(); });
}

SnapshotWriter::~SnapshotWriter() {
  stopWriter();
  // An unsaved document's temporary file goes with file_.
}

void SnapshotWriter::AddTracks(std::string_view elements) {
  if (elements.empty()) return;
  if (!empty_) current_ += kElementSeparator;
  current_ += elements;
  empty_ = false;
  if (current_.size() >= kPartSize) seal();
}

void SnapshotWriter::Fail(core::Error cause) {
  if (encodeErr_) return;
  encodeErr_ = std::move(cause);
  // The document cannot be written: its temporary file and its space go now.
  stopWriter();
  file_.reset();
}

// Hands the part being filled to the writing thread.
void SnapshotWriter::seal() {
  auto part = std::make_shared<const std::string>(std::move(current_));
  current_.clear();
  off_t offset = static_cast<off_t>(headerRoom_ + sealed_);
  sealed_ += part->size();
  parts_.push_back(part);
  if (!thread_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    if (stop_ || streamErr_) return;
    queue_.push_back({offset, std::move(part)});
  }
  cv_.notify_all();
}

// Writes parts as they come and starts their way to the disk at once; whenever nothing is
// waiting to be written, flushes what was written meanwhile. The first failure ends it and
// deletes the temporary file, which gives its space back.
void SnapshotWriter::run() {
  std::unique_lock lk(mu_);
  auto fail = [&](core::Error e) {
    streamErr_ = std::move(e);
    queue_.clear();
    file_.reset();
  };
  for (;;) {
    cv_.wait(lk, [this] { return stop_ || flushDue_ || !queue_.empty(); });
    if (stop_) return;
    if (!queue_.empty()) {
      Part part = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      auto st = file_->WriteAt(*part.text, part.offset);
      if (st) st = file_->StartWriteback();
      lk.lock();
      if (!st) return fail(st.error());
      flushDue_ = true;
      continue;
    }
    flushDue_ = false;
    lk.unlock();
    auto st = file_->Flush();
    lk.lock();
    if (!st) return fail(st.error());
  }
}

// Ends the writing thread after the step it is in; parts still queued are left to Save.
void SnapshotWriter::stopWriter() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::string SnapshotWriter::header(std::string_view at) const {
  return Header(siteURL_, at, !empty_);
}

std::string SnapshotWriter::text(std::string_view at) const {
  std::string out = header(at);
  if (empty_) {
    out += kNoList;  // an empty catalogue is written as null
    return out;
  }
  out.reserve(out.size() + sealed_ + current_.size() + kListEnd.size());
  for (const auto& p : parts_) out += *p;
  out += current_;
  out += kListEnd;
  return out;
}

core::Status SnapshotWriter::Save(core::Time fetchedAt) {
  stopWriter();
  // Whatever happens below, the temporary file is renamed or gone when Save returns.
  std::optional<fsutil::AtomicFile> file = std::move(file_);
  file_.reset();

  std::optional<core::Error> encodeErr = encodeErr_;
  auto at = json::TryEncode(fetchedAt);
  if (!encodeErr && !at) encodeErr = at.error();
  if (encodeErr)
    return core::Fail(core::Error::Wrap("encode " + path_.filename().string(), *encodeErr));
  if (streamErr_) return core::Fail(*streamErr_);
  if (!file) return fsutil::WriteFileAtomic(path_, text(*at), 0644);

  std::string head = header(*at);
  core::Status st;
  if (!empty_ && head.size() == headerRoom_) {
    // The tracks lie where they belong: the parts the thread did not take, the rest and
    // the end after them, then the header in front.
    for (const auto& part : queue_) {
      if (st) st = file->WriteAt(*part.text, part.offset);
    }
    std::string rest = current_;
    rest += kListEnd;
    if (st) st = file->WriteAt(rest, static_cast<off_t>(headerRoom_ + sealed_));
    if (st) st = file->WriteAt(head, 0);
  } else {
    // A shorter instant or no list at all moves every byte: the whole text again.
    std::string whole = text(*at);
    st = file->WriteAt(whole, 0);
    if (st && file->Size() > static_cast<off_t>(whole.size()))
      st = file->Truncate(static_cast<off_t>(whole.size()));
  }
  if (st) st = file->Commit(0644);
  return st;
}

}  // namespace onyx::app
