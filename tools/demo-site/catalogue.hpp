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
  int Tracks = 60;
  int PageSize = 50;
  double AudioSeconds = 6.0;
  int BigMb = 0;           // > 0 adds the "bigtrack" of that many MiB, listed last
  int UncountedEvery = 7;  // every Nth track answers "counted": false; 0: all are counted
};

struct Track {
  std::string Id;
  std::string Title;
  std::string Slug;
  std::optional<std::string> Lyrics;
  std::optional<std::string> CategoryName;
  std::optional<std::string> CategorySlug;
  bool HasCover = false;
  std::optional<std::int64_t> Duration;
  std::int64_t DownloadCount = 0;
  std::int64_t PlayCount = 0;  // the count before any play reported to this process
  std::int64_t LikeCount = 0;

  // What the stream serves.
  int ToneHz = 440;
  std::uint64_t AudioSamples = 0;  // mono 16-bit at kSampleRate
  bool CountsPlays = true;
};

struct PlayTally {
  std::int64_t Received = 0;
  std::int64_t Counted = 0;
};

// Answer of one play report.
enum class PlayResult { kUnknownTrack, kCounted, kNotCounted };

class Catalogue {
 public:
  explicit Catalogue(const CatalogueOptions& opts);

  const std::vector<Track>& Tracks() const { return tracks_; }
  const Track* Find(std::string_view id) const;
  const Track* FindBySlug(std::string_view slug) const;
  int PageSize() const { return pageSize_; }

  // One list page (pages from 1; a page past the end has no tracks), as JSON and gzipped.
  // Counters include the plays counted so far. Thread-safe; the answer stays valid after
  // later plays change the counters.
  struct RenderedPage {
    std::string Json;
    std::string Gzip;
  };
  std::shared_ptr<const RenderedPage> Page(std::int64_t page);

  // Counts a play report. Thread-safe.
  PlayResult ReportPlay(std::string_view id);

  // {"received":R,"counted":C,"tracks":{"<id>":{"received":r,"counted":c},...}}
  std::string StatsJSON() const;

 private:
  std::string pageJsonLocked(std::int64_t page) const;

  std::vector<Track> tracks_;
  std::unordered_map<std::string, std::size_t> byId_;
  std::unordered_map<std::string, std::size_t> bySlug_;
  int pageSize_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, PlayTally> plays_;
  std::int64_t received_ = 0;
  std::int64_t counted_ = 0;
  // Rendered pages, dropped whenever a counted play changes a counter.
  std::unordered_map<std::int64_t, std::shared_ptr<const RenderedPage>> pageCache_;
  std::size_t pageCacheBytes_ = 0;
};

// Exposed for tests: the generator of track i of a catalogue.
Track MakeTrack(int index, const CatalogueOptions& opts);

}  // namespace onyx::demo
