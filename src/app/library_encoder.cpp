#include "app/library_encoder.hpp"

#include <string_view>

#include "core/json.hpp"

namespace onyx::app {

namespace {

// A track's compact JSON ends with its cached flag, the last member, and the brace.
constexpr std::string_view kNotCachedEnd = "false}";

}  // namespace

LibraryTrack ToLibraryTrack(const api::Track& t, std::int64_t order, bool cached) {
  LibraryTrack lt;
  lt.ID = t.ID;
  lt.Title = t.Title;
  lt.Slug = t.Slug;
  lt.Lyrics = t.Lyrics.value_or("");
  lt.CategoryName = t.CategoryName.value_or("");
  lt.CategorySlug = t.CategorySlug.value_or("");
  lt.HasCover = t.HasCover;
  lt.Duration = t.Duration.value_or(0);
  lt.PlayCount = t.PlayCount;
  lt.LikeCount = t.LikeCount;
  lt.Order = order;
  lt.Cached = cached;
  return lt;
}

LibraryEncoder::LibraryEncoder(bool answer, std::filesystem::path snapshot, std::string siteURL)
    : answer_(answer),
      snapshot_(std::move(snapshot), std::move(siteURL)),
      thread_([this] { run(); }) {}

LibraryEncoder::~LibraryEncoder() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

void LibraryEncoder::Add(std::span<const api::Track> tracks) {
  std::vector<api::Track> page(tracks.begin(), tracks.end());
  {
    std::lock_guard lk(mu_);
    pending_.push_back(std::move(page));
  }
  cv_.notify_all();
}

void LibraryEncoder::Finish() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return pending_.empty() && !busy_; });
}

void LibraryEncoder::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stop_ || !pending_.empty(); });
    if (stop_) return;
    std::vector<api::Track> page = std::move(pending_.front());
    pending_.pop_front();
    busy_ = true;
    lk.unlock();
    encode(page);
    lk.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

// One writer per page: the tracks as a list one level deep, whose elements then sit where
// the snapshot's list has them; and the page's view as a compact list, cut into the tracks'
// parts before their cached flags.
void LibraryEncoder::encode(const std::vector<api::Track>& page) {
  constexpr size_t kTrackDepth = SnapshotWriter::kTrackDepth;
  json::Writer snap(true, kTrackDepth - 1);
  snap.BeginArray();
  for (const auto& t : page) {
    ids_.insert(t.ID);
    json::WriteValue(snap, t);
  }
  snap.EndArray();
  auto text = std::move(snap).Finish();
  if (!text) {
    snapshot_.Fail(text.error());
  } else if (!page.empty()) {
    // "[" + line feed and indentation before the first element; line feed, indentation
    // and "]" after the last.
    constexpr size_t kOpen = 2 + 2 * kTrackDepth, kClose = 2 + 2 * (kTrackDepth - 1);
    snapshot_.AddTracks(std::string_view(*text).substr(kOpen, text->size() - kOpen - kClose));
  }

  if (answer_) {
    json::Writer view(false);
    view.BeginArray();
    std::vector<size_t> ends;
    ends.reserve(page.size());
    for (const auto& t : page) {
      json::WriteValue(view,
                       ToLibraryTrack(t, count_ + static_cast<std::int64_t>(ends.size()), false));
      ends.push_back(view.Size() - kNotCachedEnd.size());
    }
    view.EndArray();
    std::string list = std::move(view).Finish().value_or("");
    size_t start = 1;  // after "["
    for (size_t end : ends) {
      answerTracks_.append(list, start, end - start);
      answerEnds_.push_back(answerTracks_.size());
      start = end + kNotCachedEnd.size() + 1;  // past "false}" and the comma
    }
  }
  count_ += static_cast<std::int64_t>(page.size());
}

std::string LibraryEncoder::Answer(const std::vector<api::Track>& tracks,
                                   const cache::IDSet& cached, const std::string& fetchedAt) const {
  std::string out;
  out.reserve(answerTracks_.size() + tracks.size() * 8 + 128);
  out += "{\"tracks\":[";
  size_t start = 0;
  for (size_t i = 0; i < answerEnds_.size() && i < tracks.size(); ++i) {
    if (i > 0) out += ',';
    out.append(answerTracks_, start, answerEnds_[i] - start);
    out += cached.contains(tracks[i].ID) ? "true}" : "false}";
    start = answerEnds_[i];
  }
  out += "],\"online\":true,\"fetchedAt\":";
  out += json::EncodeCompact(fetchedAt);
  out += ",\"error\":\"\"}";
  return out;
}

}  // namespace onyx::app
