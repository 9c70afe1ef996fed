/*
 * Builds a fixed demo catalogue of tracks from a track count and options, then serves it as paged
 * JSON and keeps play counts. MakeTrack hashes the index into two values and combines them with
 * residues of the index. Each awkward case (markup titles, odd slugs, missing categories, lyrics
 * or durations) therefore lands at a predictable position. The Catalogue constructor makes ids
 * unique, may append the big track, and then indexes tracks by id and slug; tracks_ and both
 * indexes are not changed after that. Page, ReportPlay and StatsJSON share the play tallies and
 * the page cache under mu_, and a counted play empties the cache so later pages show the new
 * counters.
 */
#include "catalogue.hpp"

#include <array>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http_bits.hpp"

namespace onyx::demo {
namespace {

// Rendered pages are kept up to this many bytes in all; beyond it pages are rendered anew.
constexpr std::size_t kPageCacheLimit = 64u << 20;

// MakeTrack uses this to derive h and h2 from the track index, and Base36 uses it to refill its
// value once the digits run out.
std::uint64_t Mix(std::uint64_t x) {  // splitmix64: cheap, well spread, deterministic
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Indexes by h modulo the list size. Callers pass h shifted by different amounts, so one hash
// yields several separate picks: Pick(kNouns, h >> 8) depends only on bits 8 to 11 of h, because
// kNouns has 16 entries.
template <class T, std::size_t N>
const T& Pick(const std::array<T, N>& list, std::uint64_t h) {
  return list[h % N];
}

constexpr std::array<std::string_view, 12> kAdjectives = {
    "Schwarze", "Vergessene", "Kalte",     "Brennende", "Stille",  "Ewige",
    "Dunkle",   "Gläserne",   "Verlorene", "Blasse",    "Goldene", "Müde"};
constexpr std::array<std::string_view, 16> kNouns = {
    "Rosen",   "Schatten", "Glocken", "Spiegel", "Raben", "Kathedralen", "Nebel",   "Stunden",
    "Flammen", "Träume",   "Gräber",  "Sterne",  "Wölfe", "Lichter",     "Schwüre", "Tränen"};
constexpr std::array<std::string_view, 10> kTails = {
    "der Ewigkeit", "des Mondes",    "aus Eisen",     "im Nebel",   "ohne Namen",
    "am Abgrund",   "der Dämmerung", "über dem Meer", "unter Glas", "aus Asche"};
constexpr std::array<std::string_view, 9> kUmlautTitles = {"Über die Straße ins Märchenland",
                                                           "Größenwahn und Fußnoten",
                                                           "Ärger im Öl",
                                                           "Süße Grüße aus Düsseldorf",
                                                           "Weiß wie Schnee, schwarz wie Ruß",
                                                           "Übermaß",
                                                           "Straßenköter",
                                                           "Mädchen aus Glas",
                                                           "ÄÖÜ äöü ß"};
// Text that looks like markup: a page that renders titles as text shows it literally.
constexpr std::array<std::string_view, 8> kMarkupTitles = {"<b>x</b>",
                                                           "<img src=x onerror=alert(1)>",
                                                           "<script>alert(\"xss\")</script>",
                                                           "Tom & Jerry &amp; Co.",
                                                           "</div><h1>Groß</h1>",
                                                           "a < b > c",
                                                           "\"Zitat\" und 'Apostroph'",
                                                           "<i>Kursiv</i> & <u>unterstrichen</u>"};
// Same title in different case: equal under a case-blind collation.
constexpr std::array<std::string_view, 3> kCaseTwins = {"Schwarze Rosen", "schwarze rosen",
                                                        "SCHWARZE ROSEN"};
// Lyrics are made of these couplets; one verse holds one or two of them.
constexpr std::array<std::array<std::string_view, 2>, 7> kCouplets = {{
    {"Im Nebel steht ein altes Haus,", "die Fenster blind, das Licht ist aus."},
    {"Ich zähle Schritte, Stund' um Stund',", "ein kalter Wind an meinem Mund."},
    {"Und wenn die Glocke Mitternacht schlägt,", "wird alles, was mich trägt, bewegt."},
    {"Schwarze Rosen auf dem Stein,", "wir werden nie mehr sein."},
    {"Über Straßen aus Glas", "geh' ich, weiß nicht was."},
    {"<b>Dies ist kein Fettdruck</b>", "<i>und das keine Schräge</i> & kein &amp;"},
    {"Refrain: oh-oh-oh,", "Äther und Ruß, Größe und Gruß."},
}};

// Name is what a listing shows; Slug is its ASCII form without blanks.
struct Category {
  std::string_view Name;
  std::string_view Slug;
};
constexpr std::array<Category, 8> kCategories = {{{"Dark Ambient", "dark-ambient"},
                                                  {"Gothic Rock", "gothic-rock"},
                                                  {"Neoklassik", "neoklassik"},
                                                  {"Düsterpop", "duesterpop"},
                                                  {"Industrial", "industrial"},
                                                  {"Märchen & Sagen", "maerchen-und-sagen"},
                                                  {"Synthwave", "synthwave"},
                                                  {"Chöre", "choere"}}};

// Base frequencies in Hz; MakeTrack adds an index-dependent offset to them.
constexpr std::array<int, 16> kTones = {220, 247, 262, 294, 330, 349, 392, 440,
                                        494, 523, 587, 659, 698, 784, 880, 988};

// The last digit of i chooses a family of special titles, and slot = i / 10 walks through that
// family, so index 3 gets the first markup title and index 13 the second. Other digits, and i % 10
// == 1 outside i % 20 == 1, fall through to a title assembled from h.
std::string Title(int i, std::uint64_t h) {
  const auto slot = i / 10;
  switch (i % 10) {
    case 1:
      // Only i = 1, 21, 41, … reach this. i / 20 cycles through the three spellings, so 1, 21 and
      // 41 each get one and 61 starts again.
      if (i % 20 == 1) return std::string(Pick(kCaseTwins, static_cast<std::uint64_t>(i / 20)));
      break;
    case 3:
      return std::string(Pick(kMarkupTitles, static_cast<std::uint64_t>(slot)));
    case 5:
      return std::string(Pick(kUmlautTitles, static_cast<std::uint64_t>(slot)));
    case 7: {
      // Separate shifts of h choose each word, and slot + 1 numbers the part, so index 47 says
      // "Teil 5".
      std::string t = fmt::format(
          "{} {} {} – eine sehr lange Ballade über {} {}, die niemals "
          "endet, Teil {}",
          Pick(kAdjectives, h), Pick(kNouns, h >> 8), Pick(kTails, h >> 16), Pick(kNouns, h >> 24),
          Pick(kTails, h >> 32), slot + 1);
      // Indexes 47, 147, 247, … get four more clauses appended to an already long title.
      if (i % 100 == 47) {
        for (int k = 0; k < 4; ++k) t += " – und noch einmal von vorn, weil es so schön war";
      }
      return t;
    }
    case 9:
      return fmt::format("Nachtstück Nr. {}", slot + 1);  // numeric collation: 2 < 10
    default:
      break;
  }
  // h % 3 chooses one of three word patterns; each word comes from h shifted by 8, 16 or 24 bits.
  switch (h % 3) {
    case 0:
      return fmt::format("{} {}", Pick(kAdjectives, h >> 8), Pick(kNouns, h >> 16));
    case 1:
      return fmt::format("{} {}", Pick(kNouns, h >> 8), Pick(kTails, h >> 16));
    default:
      return fmt::format("{} {} {}", Pick(kAdjectives, h >> 8), Pick(kNouns, h >> 16),
                         Pick(kTails, h >> 24));
  }
}

// Lower-cased words of a title joined by sep; umlauts are kept (lower-cased), other
// punctuation dropped.
std::string Words(std::string_view title, char sep) {
  std::string out;
  // pending records that a blank or hyphen has been seen since the last kept piece, so a separator
  // is written only between two pieces, never first or last.
  bool pending = false;
  for (std::size_t k = 0; k < title.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(title[k]);
    std::string piece;
    // ASCII letters and digits are kept, with capitals lowered. Every other single byte, including
    // the bytes of other multi-byte characters such as the dash in long titles, is dropped without
    // setting pending, so "<b>x</b>" becomes "bxb".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      piece.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      piece.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0xC3 && k + 1 < title.size()) {
      unsigned char d = static_cast<unsigned char>(title[k + 1]);
      ++k;
      // Ä Ö Ü (0x84 0x96 0x9C) become ä ö ü; ä ö ü ß stay.
      if (d == 0x84 || d == 0x96 || d == 0x9C) d = static_cast<unsigned char>(d + 0x20);
      // Only ä ö ü ß survive; any other character after 0xC3 yields an empty piece and vanishes.
      if (d == 0xA4 || d == 0xB6 || d == 0xBC || d == 0x9F) {
        piece.push_back(static_cast<char>(0xC3));
        piece.push_back(static_cast<char>(d));
      }
    } else if (c == ' ' || c == '-') {
      // A blank before the first piece sets nothing, and a run of blanks or hyphens still gives
      // one separator: "  a -- b " becomes "a-b" with sep '-'.
      pending = !out.empty();
      continue;
    }
    if (piece.empty()) continue;
    if (pending) out.push_back(sep);
    pending = false;
    out += piece;
  }
  // A title with no kept character, such as one made only of punctuation, still gets a non-empty
  // word.
  return out.empty() ? std::string("lied") : out;
}

// Slugs as sites really have them, blanks, slashes and umlauts included. The index keeps
// them unique.
std::string Slug(int i, std::string_view title) {
  // i % 5 picks one of five shapes, all ending in the index: index 3 with title "<b>x</b>" gives
  // "bxb / teil 3".
  switch (i % 5) {
    case 0:
      return fmt::format("{}-{}", Words(title, '-'), i);
    case 1:
      return fmt::format("{} {}", Words(title, ' '), i);
    case 2:
      return fmt::format("alben/{}-{}", Words(title, '-'), i);
    case 3:
      return fmt::format("{} / teil {}", Words(title, ' '), i);
    default:
      // Indexes 4, 54, 104, … get '?', '#' and '%', which carry meaning in a URL, so a client must
      // percent-escape this slug to request its page.
      if (i % 50 == 4) return fmt::format("frage?antwort#{} 100% {}", Words(title, '-'), i);
      return fmt::format("{}_{}", Words(title, '_'), i);
  }
}

// i % 12 places empty, missing and blank-only lyrics at fixed indexes; every other index builds
// text from the hash it is given, which MakeTrack passes as h2.
std::optional<std::string> Lyrics(int i, std::uint64_t h) {
  switch (i % 12) {
    case 4:
      return std::string();
    case 8:
      return std::nullopt;
    case 11:
      return std::string(" \n\t \n");  // white space only: shows as "no lyrics"
    default:
      break;
  }
  std::string text;
  if (i % 12 == 2) text = "\n\n";  // leading blank lines, trimmed by a reader
  // Two to four verses; verse v draws from its own byte of h, starting at bit 8v.
  const int verses = 2 + static_cast<int>(h % 3);
  for (int v = 0; v < verses; ++v) {
    // Verses are separated by one blank line, and couplets within a verse by a plain newline.
    if (v > 0) text += "\n\n";
    const std::uint64_t bits = h >> (8 * v);
    // Bit 0 of that byte chooses one or two couplets, and the bits above it choose which. The
    // second couplet is three places further along the seven, so it never repeats the first: bits
    // >> 1 = 5 gives couplets 5 and 1.
    const int couplets = 1 + static_cast<int>(bits % 2);
    for (int k = 0; k < couplets; ++k) {
      const auto& c = Pick(kCouplets, (bits >> 1) + static_cast<std::uint64_t>(3 * k));
      if (k > 0) text += "\n";
      text += fmt::format("{}\n{}", c[0], c[1]);
    }
  }
  return text;
}

// Writes exactly len digits, least significant first. Once v is used up it is refilled with Mix(k
// + 1), so short inputs still fill the length: v = 35 with len 3 starts with 'z' and continues
// with digits of Mix(1).
std::string Base36(std::uint64_t v, std::size_t len) {
  static constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  for (std::size_t k = 0; k < len; ++k) {
    out.push_back(kDigits[v % 36]);
    v /= 36;
    if (v == 0) v = Mix(k + 1);
  }
  return out;
}

// Every key is always written: an empty optional becomes JSON null rather than being left out, and
// ordered_json keeps the keys in this order. playCount adds the plays counted in this process to
// the generated base count.
nlohmann::ordered_json TrackJSON(const Track& t, std::int64_t extraPlays) {
  auto opt = [](const auto& v) -> nlohmann::ordered_json {
    if (v) return *v;
    return nullptr;
  };
  nlohmann::ordered_json j;
  j["id"] = t.Id;
  j["title"] = t.Title;
  j["slug"] = t.Slug;
  j["lyrics"] = opt(t.Lyrics);
  j["categoryName"] = opt(t.CategoryName);
  j["categorySlug"] = opt(t.CategorySlug);
  j["hasCover"] = t.HasCover;
  j["duration"] = opt(t.Duration);
  j["downloadCount"] = t.DownloadCount;
  j["playCount"] = t.PlayCount + extraPlays;
  j["likeCount"] = t.LikeCount;
  return j;
}

// Compact output with ensure_ascii off, so umlauts stay raw UTF-8. The replace handler puts U+FFFD
// in place of invalid UTF-8 instead of throwing.
std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Depends only on i and opts, so the same index always gives the same track. h drives the title,
// category, downloads and likes; h2 = Mix(h) drives the id, lyrics and play count.
Track MakeTrack(int i, const CatalogueOptions& opts) {
  const auto u = static_cast<std::uint64_t>(i);
  const std::uint64_t h = Mix(u * 0x100000001b3ULL + 0x6f6e7978ULL);
  const std::uint64_t h2 = Mix(h);
  Track t;
  // Every fifth index gets a base-36 id of 6 to 15 characters; the others get 12 hex digits from
  // the low 48 bits of h2. The constructor extends any id that collides.
  t.Id = i % 5 == 0 ? Base36(h2, 6 + h2 % 10) : fmt::format("{:012x}", h2 & 0xffffffffffffULL);
  t.Title = Title(i, h);
  // Built from the final title, so the slug follows Words' markup-stripping and umlaut rules.
  t.Slug = Slug(i, t.Title);
  t.Lyrics = Lyrics(i, h2);

  // The first matching residue wins. Index 10 has no category, 16 only a slug, 18 only a name and
  // 22 two empty strings. Index 5 gets the lower-case name, since it fails the four tests before
  // it.
  if (i % 11 == 10) {
    // no category at all
  } else if (i % 17 == 16) {
    t.CategorySlug = "unbenannt";  // a slug whose tracks carry no name
  } else if (i % 19 == 18) {
    t.CategoryName = "Verschollen";  // a name without a slug
  } else if (i % 23 == 22) {
    // Empty strings, unlike the missing values above, appear in JSON as "" rather than null.
    t.CategoryName = "";
    t.CategorySlug = "";
  } else if (i % 29 == 5) {
    t.CategoryName = "düsterpop";  // differs from "Düsterpop" only in case
    t.CategorySlug = "duesterpop-live";
  } else {
    const auto& c = Pick(kCategories, h >> 40);
    t.CategoryName = std::string(c.Name);
    t.CategorySlug = std::string(c.Slug);
  }

  // Indexes 8, 17, 26, … have no cover.
  t.HasCover = i % 9 != 8;
  // Base tone by i modulo 16, plus an offset that grows by 1 every 16 indexes and wraps after 50:
  // index 17 gets 247 + 1 = 248 Hz.
  t.ToneHz = kTones[u % kTones.size()] + static_cast<int>((u / kTones.size()) % 50);
  const auto base = static_cast<std::uint64_t>(std::llround(opts.AudioSeconds * kSampleRate));
  // By i modulo 4, tracks get 0, 0.5, 1 or 1.5 seconds beyond AudioSeconds, and never fewer than
  // one sample: with AudioSeconds 2, index 1 has 44100 + 11025 = 55125 samples.
  t.AudioSamples = std::max<std::uint64_t>(1, base + (u % 4) * kSampleRate / 2);
  // Indexes 6, 14, … have no duration and 36, 73, … a zero one. The others round to whole seconds,
  // so 55125 samples give llround(2.5) = 3.
  if (i % 8 == 6) {
    t.Duration = std::nullopt;
  } else if (i % 37 == 36) {
    t.Duration = 0;
  } else {
    t.Duration = std::llround(static_cast<double>(t.AudioSamples) / kSampleRate);
  }

  t.PlayCount = i % 13 == 0 ? 0 : static_cast<std::int64_t>((h2 >> 8) % 400) * 5;
  // Ordinary counts are multiples of 5 below 2000. This million-range override runs afterwards and
  // wins even where i % 13 == 0, for example index 156.
  if (i % 17 == 3) t.PlayCount = 1'000'000 + static_cast<std::int64_t>((h2 >> 8) % 9'000'000);
  t.DownloadCount = static_cast<std::int64_t>((h >> 20) % 2000);
  // Indexes 2, 9, 16, … have no likes.
  t.LikeCount = i % 7 == 2 ? 0 : static_cast<std::int64_t>((h >> 36) % 800);
  // With UncountedEvery 7, indexes 6, 13, 20, … (the 7th, 14th, … track) do not count plays; zero
  // or a negative value counts all.
  t.CountsPlays = !(opts.UncountedEvery > 0 && (i + 1) % opts.UncountedEvery == 0);
  return t;
}

Catalogue::Catalogue(const CatalogueOptions& opts) : pageSize_(opts.PageSize) {
  std::unordered_set<std::string> ids;
  // The big track's id is reserved first, so no generated track can take it.
  if (opts.BigMb > 0) ids.insert(std::string(kBigTrackID));
  // One extra slot for the big track.
  tracks_.reserve(static_cast<std::size_t>(opts.Tracks) + 1);
  for (int i = 0; i < opts.Tracks; ++i) {
    Track t = MakeTrack(i, opts);
    while (!ids.insert(t.Id).second) t.Id += Base36(static_cast<std::uint64_t>(i), 2);
    tracks_.push_back(std::move(t));
  }
  if (opts.BigMb > 0) {
    Track t;
    t.Id = std::string(kBigTrackID);
    t.Title = fmt::format("Großes Finale ({} MB)", opts.BigMb);
    t.Slug = "grosses-finale";
    t.CategoryName = "Benchmark";
    t.CategorySlug = "benchmark";
    t.HasCover = true;
    t.ToneHz = 110;
    // Sized so the WAV file, with its 44-byte header and 2 bytes per sample, is exactly BigMb MiB.
    // 16 MiB gives (16777216 − 44) / 2 = 8388586 samples, and the duration truncates to 380
    // seconds.
    t.AudioSamples = (static_cast<std::uint64_t>(opts.BigMb) * (1u << 20) - 44) / 2;
    t.Duration = static_cast<std::int64_t>(t.AudioSamples / kSampleRate);
    tracks_.push_back(std::move(t));
  }
  // The indexes are filled after all tracks are in place, so the stored positions stay valid;
  // emplace keeps the first track for a repeated id or slug.
  for (std::size_t k = 0; k < tracks_.size(); ++k) {
    byId_.emplace(tracks_[k].Id, k);
    bySlug_.emplace(tracks_[k].Slug, k);
  }
}

// byId_ is only written in the constructor, so the lookup takes no lock; the pointer refers into
// tracks_, which also stays unchanged.
const Track* Catalogue::Find(std::string_view id) const {
  auto it = byId_.find(std::string(id));
  return it == byId_.end() ? nullptr : &tracks_[it->second];
}

const Track* Catalogue::FindBySlug(std::string_view slug) const {
  auto it = bySlug_.find(std::string(slug));
  return it == bySlug_.end() ? nullptr : &tracks_[it->second];
}

// The caller must hold mu_, since plays_ is read. Pages start at 1: with 30 tracks of size 7, page
// 5 covers indexes 28 and 29. Page 0 or below starts at a negative begin, which ends the loop at
// once.
std::string Catalogue::pageJsonLocked(std::int64_t page) const {
  const auto total = static_cast<std::int64_t>(tracks_.size());
  const std::int64_t size = pageSize_;
  nlohmann::ordered_json doc;
  doc["tracks"] = nlohmann::ordered_json::array();
  const std::int64_t begin = (page - 1) * size;  // page <= 10^9 and size <= 10^6: no overflow
  for (std::int64_t k = begin; k >= 0 && k < total && k < begin + size; ++k) {
    const Track& t = tracks_[static_cast<std::size_t>(k)];
    // Only counted plays enter playCount; received but uncounted reports do not.
    auto it = plays_.find(t.Id);
    doc["tracks"].push_back(TrackJSON(t, it == plays_.end() ? 0 : it->second.Counted));
  }
  doc["total"] = total;
  // With 500 tracks of 50 per page, page 10 reports false because 500 < 500 fails.
  doc["hasMore"] = page * size < total;
  doc["page"] = page;
  return Dump(doc);
}

// Returns a shared page, so a caller keeps valid data after ReportPlay drops the cache.
std::shared_ptr<const Catalogue::RenderedPage> Catalogue::Page(std::int64_t page) {
  std::lock_guard lock(mu_);
  // The lock stays held through rendering, as pageJsonLocked reads plays_.
  if (auto it = pageCache_.find(page); it != pageCache_.end()) return it->second;
  auto rendered = std::make_shared<RenderedPage>();
  rendered->Json = pageJsonLocked(page);
  auto gz = Gzip(rendered->Json);
  // Gzip only fails when zlib cannot allocate; the plain body still serves then.
  if (gz) rendered->Gzip = std::move(*gz);
  const std::size_t bytes = rendered->Json.size() + rendered->Gzip.size();
  // Only pages with a gzip body are cached, so a later request retries compression. Once adding a
  // page would pass kPageCacheLimit, further pages are rendered per request until a counted play
  // empties the cache.
  if (gz && pageCacheBytes_ + bytes <= kPageCacheLimit) {
    pageCache_.emplace(page, rendered);
    pageCacheBytes_ += bytes;
  }
  return rendered;
}

// Find runs before the lock, since it reads only data fixed at construction.
PlayResult Catalogue::ReportPlay(std::string_view id) {
  const Track* t = Find(id);
  if (t == nullptr) return PlayResult::kUnknownTrack;
  std::lock_guard lock(mu_);
  // operator[] creates a zero tally on the first report, so StatsJSON lists only tracks that were
  // reported.
  PlayTally& tally = plays_[t->Id];
  ++tally.Received;
  ++received_;
  // An uncounted report changes no playCount, so the cache stays.
  if (!t->CountsPlays) return PlayResult::kNotCounted;
  ++tally.Counted;
  ++counted_;
  pageCache_.clear();  // play counters changed
  pageCacheBytes_ = 0;
  return PlayResult::kCounted;
}

// plays_ is a std::map, so ids appear in ascending order under "tracks".
std::string Catalogue::StatsJSON() const {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json doc;
  doc["received"] = received_;
  doc["counted"] = counted_;
  doc["tracks"] = nlohmann::ordered_json::object();
  for (const auto& [id, tally] : plays_) {
    doc["tracks"][id] = {{"received", tally.Received}, {"counted", tally.Counted}};
  }
  return Dump(doc);
}

}  // namespace onyx::demo
