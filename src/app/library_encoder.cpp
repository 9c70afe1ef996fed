#include "app/library_encoder.hpp"

#include <algorithm>
#include <memory>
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
    : answer_(answer), snapshot_(std::move(snapshot), std::move(siteURL)) {}

LibraryEncoder::~LibraryEncoder() = default;

void LibraryEncoder::Add(std::span<const api::Track> tracks) {
  auto page = std::make_shared<const std::vector<api::Track>>(tracks.begin(), tracks.end());
  const std::int64_t first = added_;
  added_ += static_cast<std::int64_t>(page->size());
  snapshotLane_.Post([this, page] { encodeSnapshot(*page); }, kMaxWaiting);
  if (answer_) answerLane_.Post([this, page, first] { encodeAnswer(*page, first); }, kMaxWaiting);
}

void LibraryEncoder::Finish() {
  snapshotLane_.Drain();
  answerLane_.Drain();
}

// One writer per page: the tracks as a list one level deep, whose elements then sit where
// the snapshot's list has them.
void LibraryEncoder::encodeSnapshot(const std::vector<api::Track>& page) {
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
}

// The page's view as one compact list, kept whole and cut into the tracks' parts before
// their cached flags; first is the order of the page's first track.
void LibraryEncoder::encodeAnswer(const std::vector<api::Track>& page, std::int64_t first) {
  json::Writer view(false);
  view.BeginArray();
  std::vector<size_t> ends;
  ends.reserve(page.size());
  for (const auto& t : page) {
    json::WriteValue(view,
                     ToLibraryTrack(t, first + static_cast<std::int64_t>(ends.size()), false));
    ends.push_back(view.Size() - kNotCachedEnd.size());
  }
  view.EndArray();
  const std::string& list = answerPages_.emplace_back(std::move(view).Finish().value_or(""));
  size_t start = 1;  // after "["
  for (size_t end : ends) {
    answerTracks_.push_back(std::string_view(list).substr(start, end - start));
    start = end + kNotCachedEnd.size() + 1;  // past "false}" and the comma
  }
}

std::vector<std::string_view> LibraryEncoder::AnswerParts(const std::vector<api::Track>& tracks,
                                                          const cache::IDSet& cached,
                                                          const std::string& fetchedAt) {
  const size_t n = std::min(answerTracks_.size(), tracks.size());
  std::vector<std::string_view> parts;
  parts.reserve(2 * n + 2);
  parts.push_back("{\"tracks\":[");
  for (size_t i = 0; i < n; ++i) {
    parts.push_back(answerTracks_[i]);
    const bool last = i + 1 == n;
    if (cached.contains(tracks[i].ID)) {
      parts.push_back(last ? "true}" : "true},");
    } else {
      parts.push_back(last ? "false}" : "false},");
    }
  }
  answerTail_ =
      "],\"online\":true,\"fetchedAt\":" + json::EncodeCompact(fetchedAt) + ",\"error\":\"\"}";
  parts.push_back(answerTail_);
  return parts;
}

}  // namespace onyx::app
