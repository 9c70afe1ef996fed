// The demo site's generated catalogue: the same options always give the same tracks, so
// tests and screenshots can rely on what is listed where. The data is deliberately awkward
// (markup in titles, umlauts, blanks and slashes in slugs, missing categories and lyrics,
// null durations) so that every rendering and reading path of a client gets exercised.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace onyx::demo {

inline constexpr std::string_view kBigTrackID = "bigtrack";
inline constexpr std::uint32_t kSampleRate = 22050;

struct CatalogueOptions {
  int tracks = 60;
  int page_size = 50;
  double audio_seconds = 6.0;
  int big_mb = 0;           // > 0 adds the "bigtrack" of that many MiB, listed last
  int uncounted_every = 7;  // every Nth track answers "counted": false; 0: all are counted
};

struct Track {
  std::string id;
  std::string title;
  std::string slug;
  std::optional<std::string> lyrics;
  std::optional<std::string> category_name;
  std::optional<std::string> category_slug;
  bool has_cover = false;
  std::optional<std::int64_t> duration;
  std::int64_t download_count = 0;
  std::int64_t play_count = 0;  // the count before any play reported to this process
  std::int64_t like_count = 0;

  // What the stream serves.
  int tone_hz = 440;
  std::uint64_t audio_samples = 0;  // mono 16-bit at kSampleRate
  bool counts_plays = true;
};

struct PlayTally {
  std::int64_t received = 0;
  std::int64_t counted = 0;
};

// Answer of one play report.
enum class PlayResult { kUnknownTrack, kCounted, kNotCounted };

class Catalogue {
 public:
  explicit Catalogue(const CatalogueOptions& opts);

  const std::vector<Track>& Tracks() const { return tracks_; }
  const Track* Find(std::string_view id) const;
  const Track* FindBySlug(std::string_view slug) const;
  int PageSize() const { return page_size_; }

  // One list page (pages from 1; a page past the end has no tracks), as JSON and gzipped.
  // Counters include the plays counted so far. Thread-safe; the answer stays valid after
  // later plays change the counters.
  struct RenderedPage {
    std::string json;
    std::string gzip;
  };
  std::shared_ptr<const RenderedPage> Page(std::int64_t page);

  // Counts a play report. Thread-safe.
  PlayResult ReportPlay(std::string_view id);

  // {"received":R,"counted":C,"tracks":{"<id>":{"received":r,"counted":c},...}}
  std::string StatsJSON() const;

 private:
  std::string PageJSONLocked(std::int64_t page) const;

  std::vector<Track> tracks_;
  std::unordered_map<std::string, std::size_t> by_id_;
  std::unordered_map<std::string, std::size_t> by_slug_;
  int page_size_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, PlayTally> plays_;
  std::int64_t received_ = 0;
  std::int64_t counted_ = 0;
  // Rendered pages, dropped whenever a counted play changes a counter.
  std::unordered_map<std::int64_t, std::shared_ptr<const RenderedPage>> page_cache_;
  std::size_t page_cache_bytes_ = 0;
};

// Exposed for tests: the generator of track i of a catalogue.
Track MakeTrack(int index, const CatalogueOptions& opts);

}  // namespace onyx::demo
