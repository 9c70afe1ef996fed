// Unit tests of the demo site's parts: ranges, content coding, query strings, WAV and PNG
// encoding, the generated catalogue and the command line.
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include "catalogue.hpp"
#include "http_bits.hpp"
#include "media.hpp"
#include "options.hpp"
#include "tests/support/inflate.hpp"

namespace onyx::demo {
namespace {

using test::Inflate;

// Reads four bytes at `at` as a big-endian number, the byte order PNG uses for chunk lengths,
// dimensions and CRCs.
std::uint32_t BE32(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// Builds the value from the highest byte down, so s[at] ends up in the low bits. For example,
// bytes 0x44 0xAC give 0xAC44, which is 44100.
std::uint32_t LE(std::string_view s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(s[at + k]);
  return v;
}

// Sizes the buffer from Size() and reads everything in one call from offset 0. Later tests compare
// piecewise reads against this single read.
std::string ReadAll(const ByteSource& src) {
  std::string out(src.Size(), '\0');
  src.Read(0, std::span(out.data(), out.size()));
  return out;
}

// --- HTTP pieces ----------------------------------------------------------------------

TEST(AcceptsGzip, Table) {
  // Each row pairs a header value with the expected verdict. "x-gzip" counts as gzip, "*" stands
  // in for any coding, and an unreadable q such as "abc" counts as a refusal.
  struct Case {
    std::string_view Value;
    bool Gzip;
  } cases[] = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"deflate, GZIP;q=0.5", true},
      {"x-gzip", true},
      {"*", true},
      {"identity", false},
      {"", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"*;q=0", false},
      {"gzip;q=0, *", false},  // an explicit refusal beats the wildcard
      {"br, *;q=0.1", true},
      {"gzip;q=abc", false},
  };
  for (const auto& c : cases) {
    // Tags any failure with the header value, because the loop would otherwise report every
    // failure at the same line.
    SCOPED_TRACE(c.Value);
    EXPECT_EQ(AcceptsGzip(c.Value), c.Gzip);
  }
}

// The input has 5000 similar lines containing non-ASCII text, so it compresses well and still
// tests multibyte bytes. Inflate with windowBits 15 + 16 accepts only a gzip wrapper.
TEST(Gzip, RoundTrips) {
  std::string text;
  for (int k = 0; k < 5000; ++k) text += "Größe " + std::to_string(k) + "\n";
  auto gz = Gzip(text);
  ASSERT_TRUE(gz);
  ASSERT_GE(gz->size(), 2u);
  // 0x1f 0x8b is the gzip magic number.
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  EXPECT_LT(gz->size(), text.size());
  EXPECT_EQ(Inflate(*gz, 15 + 16), text);
  // Empty input must still give a complete gzip stream that inflates to nothing.
  auto empty = Gzip("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(Inflate(*empty, 15 + 16), "");
}

// The rows show that the first duplicate wins, that a bare key gives "", that both key and value
// are percent-decoded, that "+" becomes a blank, and that a broken or truncated escape in the
// value gives nullopt.
TEST(QueryParam, Table) {
  struct Case {
    std::string_view Query, Key;
    std::optional<std::string> Want;
  } cases[] = {
      {"sort=newest&page=3", "page", "3"},   {"sort=newest&page=3", "sort", "newest"},
      {"page=1&page=2", "page", "1"},        {"page", "page", ""},
      {"p%61ge=%32", "page", "2"},           {"q=a+b%20c", "q", "a b c"},
      {"page=%zz", "page", std::nullopt},    {"page=%4", "page", std::nullopt},
      {"sort=newest", "page", std::nullopt}, {"", "page", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Query);
    EXPECT_EQ(QueryParam(c.Query, c.Key), c.Want);
  }
}

TEST(ParsePositive, Table) {
  EXPECT_EQ(ParsePositive("1", 10), 1);
  EXPECT_EQ(ParsePositive("10", 10), 10);
  EXPECT_EQ(ParsePositive("007", 10), 7);
  // With max 10, these inputs are out of range, signed, padded, not decimal, empty, or longer than
  // 18 digits. The last one is rejected before it could overflow.
  for (std::string_view bad :
       {"0", "11", "-1", "+1", " 1", "1 ", "1.0", "1e2", "", "abc", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParsePositive(bad, 10), std::nullopt);
  }
}

TEST(HtmlEscape, EscapesMarkup) {
  // Both kinds of quote are escaped, so the result can go inside either kind of attribute quoting.
  EXPECT_EQ(HtmlEscape("<img src=x onerror=\"alert(1)\"> & 'x'"),
            "&lt;img src=x onerror=&quot;alert(1)&quot;&gt; &amp; &#39;x&#39;");
}

// --- media -----------------------------------------------------------------------------

TEST(WavTone, HeaderDescribesPcmMono16) {
  // Three seconds at 22050 Hz is 66150 samples. At 2 bytes each plus the 44-byte header, that is
  // 132344 bytes.
  WavTone wav(440, 22050 * 3, 22050);
  std::string all = ReadAll(wav);
  ASSERT_EQ(all.size(), 44u + 2 * 22050 * 3);
  EXPECT_EQ(all.substr(0, 4), "RIFF");
  // The RIFF size counts everything after its own 8 bytes.
  EXPECT_EQ(LE(all, 4, 4), all.size() - 8);
  EXPECT_EQ(all.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(LE(all, 16, 4), 16u);
  EXPECT_EQ(LE(all, 20, 2), 1u);  // PCM
  EXPECT_EQ(LE(all, 22, 2), 1u);  // mono
  EXPECT_EQ(LE(all, 24, 4), 22050u);
  // The byte rate is 22050 samples × 2 bytes.
  EXPECT_EQ(LE(all, 28, 4), 44100u);
  EXPECT_EQ(LE(all, 32, 2), 2u);
  EXPECT_EQ(LE(all, 34, 2), 16u);
  EXPECT_EQ(all.substr(36, 4), "data");
  EXPECT_EQ(LE(all, 40, 4), all.size() - 44);
}

TEST(WavTone, FadesInAndOutAndIsAudible) {
  WavTone wav(440, 22050 * 2, 22050);
  std::string all = ReadAll(wav);
  // Reads sample n as a signed 16-bit value that follows the 44-byte header.
  auto sample = [&](std::size_t n) { return static_cast<std::int16_t>(LE(all, 44 + 2 * n, 2)); };
  const std::size_t count = (all.size() - 44) / 2;
  // The fade envelope is 0 at the first sample and at the last sample.
  EXPECT_EQ(sample(0), 0);
  EXPECT_EQ(sample(count - 1), 0);
  int peak = 0;
  // count/4 is 11025 samples into a 44100-sample file, well past the 882-sample fade-in, so these
  // samples have full amplitude.
  for (std::size_t n = count / 4; n < count / 4 + 200; ++n)
    peak = std::max(peak, std::abs(sample(n)));
  EXPECT_GT(peak, 10000);  // a real tone, not silence
}

TEST(WavTone, ReadAtAnyOffsetMatchesTheWholeFile) {
  // Pieces of odd sizes that straddle the header, the fade and the one-second repetition.
  WavTone wav(523, 22050 * 2 + 7, 22050);
  // The 7 extra samples mean the data does not end on a whole second.
  const std::string all = ReadAll(wav);
  // Piece sizes of 1, 3, 43 and 45 split the 44-byte header at different points. 4097 and 44101
  // cross the fade and the 44100-byte one-second boundary of the tone data.
  for (std::uint64_t piece : {1u, 3u, 43u, 45u, 4097u, 44101u}) {
    SCOPED_TRACE(piece);
    std::string joined;
    for (std::uint64_t off = 0; off < all.size(); off += piece) {
      // The last piece shrinks to whatever remains, so no read goes past Size().
      std::string part(std::min<std::uint64_t>(piece, all.size() - off), '\0');
      wav.Read(off, std::span(part.data(), part.size()));
      joined += part;
    }
    EXPECT_EQ(joined, all);
  }
}

TEST(WavTone, TonesDiffer) {
  WavTone a(440, 22050, 22050), b(441, 22050, 22050);
  // Only the sample data is compared, because the headers of the two tones are identical.
  EXPECT_NE(ReadAll(a).substr(44), ReadAll(b).substr(44));
}

TEST(WavTone, LargeFileHasExactSize) {
  const std::uint64_t mib = 1u << 20;
  // 300 MiB minus the 44-byte header is even, so the chosen sample count gives exactly 300 MiB.
  WavTone wav(110, (300 * mib - 44) / 2, 22050);
  EXPECT_EQ(wav.Size(), 300 * mib);
  std::string tail(10, '\0');
  wav.Read(wav.Size() - 10, std::span(tail.data(), tail.size()));  // near the end, cheaply
  // Offset 8 of the 10-byte tail is the last sample, which the fade brings to 0.
  EXPECT_EQ(LE(tail, 8, 2), 0u);                                   // faded out
}

// Walks the chunks. Each chunk is a 4-byte length, a 4-byte type, its data and a 4-byte CRC over
// type and data, which is why every step advances by 12 + len.
TEST(CoverPNG, IsAValidPng) {
  auto png = CoverPNG("abc123");
  ASSERT_TRUE(png);
  const std::string& p = *png;
  ASSERT_EQ(p.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::size_t at = 8;
  std::vector<std::string> types;
  std::string idat;
  while (at < p.size()) {
    ASSERT_LE(at + 12, p.size());
    const std::uint32_t len = BE32(p, at);
    ASSERT_LE(at + 12 + len, p.size());
    const std::string type = p.substr(at + 4, 4);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(p.data() + at + 4), len + 4);
    EXPECT_EQ(BE32(p, at + 8 + len), static_cast<std::uint32_t>(crc)) << type;
    if (type == "IHDR") {
      EXPECT_EQ(BE32(p, at + 8), kCoverSize);
      EXPECT_EQ(BE32(p, at + 12), kCoverSize);
      EXPECT_EQ(p[at + 16], 8);  // bit depth
      EXPECT_EQ(p[at + 17], 2);  // RGB
    }
    // IDAT data may be split over several chunks, so the pieces are concatenated before inflating.
    if (type == "IDAT") idat += p.substr(at + 8, len);
    types.push_back(type);
    at += 12 + len;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  // windowBits 15 expects the zlib wrapper that PNG uses. Each row then holds one filter byte plus
  // 3 bytes per pixel, and the filter byte must be 0.
  std::string raw = Inflate(idat, 15);
  ASSERT_EQ(raw.size(), (1 + 3 * kCoverSize) * kCoverSize);
  for (std::uint32_t y = 0; y < kCoverSize; ++y) EXPECT_EQ(raw[y * (1 + 3 * kCoverSize)], 0);
}

TEST(CoverPNG, DependsOnTheId) {
  // The cover depends only on the id. Equal ids give equal bytes and different ids give different
  // images.
  EXPECT_EQ(*CoverPNG("a1"), *CoverPNG("a1"));
  EXPECT_NE(*CoverPNG("a1"), *CoverPNG("a2"));
}

TEST(EncodePNG, RefusesWrongPixelCount) {
  // The buffer is one byte short of 2 × 2 RGB pixels.
  std::vector<unsigned char> rgb(2 * 2 * 3 - 1);
  EXPECT_FALSE(EncodePNG(2, 2, rgb));
}

// --- catalogue ---------------------------------------------------------------------------

nlohmann::json PageDoc(Catalogue& c, std::int64_t page) {
  // Checks that the gzip copy of a page decodes to the same JSON as the plain text.
  auto p = c.Page(page);
  auto doc = nlohmann::json::parse(p->Json);
  EXPECT_EQ(nlohmann::json::parse(Inflate(p->Gzip, 15 + 16)), doc);
  return doc;
}

// 237 tracks at 25 per page gives 9 full pages (225 tracks) and a tenth page of 12. The loop must
// stop on page 10, and page 11 must be empty.
TEST(Catalogue, PagesCoverEveryTrackOnceWithUniqueValidIds) {
  CatalogueOptions o;
  o.Tracks = 237;
  o.PageSize = 25;
  Catalogue c(o);
  // Ids must be 1 to 64 lowercase letters or digits, and no id may appear on two pages.
  const std::regex idRule("^[a-z0-9]{1,64}$");
  std::set<std::string> ids;
  std::int64_t page = 1;
  for (; page <= 100; ++page) {
    auto doc = PageDoc(c, page);
    EXPECT_EQ(doc["total"], 237);
    EXPECT_EQ(doc["page"], page);
    for (const auto& t : doc["tracks"]) {
      const auto id = t["id"].get<std::string>();
      EXPECT_TRUE(std::regex_match(id, idRule)) << id;
      EXPECT_TRUE(ids.insert(id).second) << "duplicate " << id;
    }
    if (!doc["hasMore"].get<bool>()) {
      EXPECT_EQ(doc["tracks"].size(), 237u - 25u * 9u);
      break;
    }
    EXPECT_EQ(doc["tracks"].size(), 25u);
  }
  EXPECT_EQ(page, 10);
  EXPECT_EQ(ids.size(), 237u);
  auto past = PageDoc(c, 11);
  EXPECT_TRUE(past["tracks"].empty());
  EXPECT_FALSE(past["hasMore"].get<bool>());
}

TEST(Catalogue, RecordsHaveTheSiteShape) {
  CatalogueOptions o;
  o.Tracks = 3;
  Catalogue c(o);
  auto doc = PageDoc(c, 1);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc["tracks"][0].items()) keys.push_back(k);
  // nlohmann::json sorts keys; the order on the wire is checked below on the raw text.
  EXPECT_EQ(keys.size(), 11u);
  const std::string raw = c.Page(1)->Json;
  std::size_t at = 0;
  // Each search starts where the previous key was found, so a key that appears out of order, or is
  // missing, fails the test.
  for (std::string_view key :
       {"\"id\"", "\"title\"", "\"slug\"", "\"lyrics\"", "\"categoryName\"", "\"categorySlug\"",
        "\"hasCover\"", "\"duration\"", "\"downloadCount\"", "\"playCount\"", "\"likeCount\""}) {
    auto pos = raw.find(key, at);
    ASSERT_NE(pos, std::string::npos) << key;
    at = pos;
  }
  // The fields after the list must come in this exact order.
  EXPECT_TRUE(raw.ends_with(R"(],"total":3,"hasMore":false,"page":1})")) << raw;
}

TEST(Catalogue, HasTheAwkwardDataClientsMustHandle) {
  CatalogueOptions o;
  o.Tracks = 200;
  Catalogue c(o);
  // Each counter tallies one kind of awkward record. Every kind must occur at least once among 200
  // tracks.
  int nullLyrics = 0, emptyLyrics = 0, multiline = 0, nullDuration = 0, zeroDuration = 0,
      noName = 0, noSlug = 0, noCategory = 0, noCover = 0, umlautTitle = 0, longTitle = 0,
      oddSlug = 0, bigCount = 0;
  std::set<std::string> titles, categories;
  for (const Track& t : c.Tracks()) {
    titles.insert(t.Title);
    if (!t.Lyrics) ++nullLyrics;
    if (t.Lyrics && t.Lyrics->empty()) ++emptyLyrics;
    if (t.Lyrics && t.Lyrics->find('\n') != std::string::npos) ++multiline;
    if (!t.Duration) ++nullDuration;
    // An optional that holds no value never equals 0, so this counts only a duration that is
    // present and zero.
    if (t.Duration == 0) ++zeroDuration;
    if (!t.CategoryName && t.CategorySlug) ++noName;
    if (t.CategoryName && !t.CategorySlug) ++noSlug;
    if (!t.CategoryName && !t.CategorySlug) ++noCategory;
    if (t.CategorySlug && !t.CategorySlug->empty()) categories.insert(*t.CategorySlug);
    if (!t.HasCover) ++noCover;
    if (t.Title.find("ß") != std::string::npos || t.Title.find("Ü") != std::string::npos)
      ++umlautTitle;
    if (t.Title.size() > 100) ++longTitle;
    if (t.Slug.find(' ') != std::string::npos && t.Slug.find('/') != std::string::npos) ++oddSlug;
    if (t.PlayCount >= 1'000'000) ++bigCount;
  }
  EXPECT_TRUE(titles.contains("<b>x</b>"));
  EXPECT_TRUE(titles.contains("<img src=x onerror=alert(1)>"));
  for (int n : {nullLyrics, emptyLyrics, multiline, nullDuration, zeroDuration, noName, noSlug,
                noCategory, noCover, umlautTitle, longTitle, oddSlug, bigCount}) {
    EXPECT_GT(n, 0);
  }
  EXPECT_GE(categories.size(), 8u);
  // More than three quarters of the tracks, which is over 150 of 200, must have a cover.
  EXPECT_GT(c.Tracks().size() - static_cast<std::size_t>(noCover), c.Tracks().size() * 3 / 4);
  bool umlautSlug = false;
  for (const Track& t : c.Tracks()) umlautSlug |= t.Slug.find("ü") != std::string::npos;
  EXPECT_TRUE(umlautSlug);
}

TEST(Catalogue, IsDeterministic) {
  CatalogueOptions o;
  o.Tracks = 120;
  // Two catalogues built from equal options must produce identical pages.
  Catalogue a(o), b(o);
  for (std::int64_t p = 1; p <= 3; ++p) EXPECT_EQ(a.Page(p)->Json, b.Page(p)->Json);
}

TEST(Catalogue, BigTrackIsListedLastWithItsSize) {
  CatalogueOptions o;
  o.Tracks = 10;
  o.PageSize = 4;
  o.BigMb = 3;
  Catalogue c(o);
  // The 10 regular tracks plus the big track make 11.
  ASSERT_EQ(c.Tracks().size(), 11u);
  const Track& big = c.Tracks().back();
  EXPECT_EQ(big.Id, kBigTrackID);
  EXPECT_EQ(WavTone(big.ToneHz, big.AudioSamples, kSampleRate).Size(), 3u << 20);
  // With 4 per page, pages 1 and 2 hold 8 tracks and page 3 holds the last 3, ending with the big
  // track.
  auto last = PageDoc(c, 3);
  EXPECT_EQ(last["tracks"].back()["id"], "bigtrack");
  EXPECT_EQ(last["total"], 11);
  EXPECT_FALSE(last["hasMore"].get<bool>());
}

TEST(Catalogue, CountsPlaysAndShowsThemInTheList) {
  CatalogueOptions o;
  o.Tracks = 14;
  o.UncountedEvery = 7;  // tracks 6 and 13 answer "counted": false
  Catalogue c(o);
  // With UncountedEvery 7, index 0 is counted and index 6 is not.
  const std::string counted = c.Tracks()[0].Id, uncounted = c.Tracks()[6].Id;
  const auto before = PageDoc(c, 1)["tracks"][0]["playCount"].get<std::int64_t>();
  EXPECT_EQ(c.ReportPlay(counted), PlayResult::kCounted);
  EXPECT_EQ(c.ReportPlay(counted), PlayResult::kCounted);
  EXPECT_EQ(c.ReportPlay(uncounted), PlayResult::kNotCounted);
  EXPECT_EQ(c.ReportPlay(c.Tracks()[13].Id), PlayResult::kNotCounted);
  EXPECT_EQ(c.ReportPlay("nosuchtrack"), PlayResult::kUnknownTrack);
  auto doc = PageDoc(c, 1);
  // Only counted plays raise the listed playCount: two reports give +2, while track 6 keeps its
  // original value.
  EXPECT_EQ(doc["tracks"][0]["playCount"].get<std::int64_t>(), before + 2);
  EXPECT_EQ(doc["tracks"][6]["playCount"], c.Tracks()[6].PlayCount);

  auto stats = nlohmann::json::parse(c.StatsJSON());
  // received is 4: two reports for track 0 plus one each for tracks 6 and 13. The unknown id
  // counts nowhere.
  EXPECT_EQ(stats["received"], 4);
  EXPECT_EQ(stats["counted"], 2);
  EXPECT_EQ(stats["tracks"][counted]["received"], 2);
  EXPECT_EQ(stats["tracks"][counted]["counted"], 2);
  EXPECT_EQ(stats["tracks"][uncounted]["counted"], 0);
  EXPECT_FALSE(stats["tracks"].contains("nosuchtrack"));
}

TEST(Catalogue, EverythingCountedWhenAsked) {
  CatalogueOptions o;
  o.Tracks = 20;
  // 0 disables uncounted tracks, so every report counts.
  o.UncountedEvery = 0;
  Catalogue c(o);
  for (const Track& t : c.Tracks()) EXPECT_EQ(c.ReportPlay(t.Id), PlayResult::kCounted);
}

TEST(Catalogue, FindsTracksBySlug) {
  Catalogue c(CatalogueOptions{});
  // The lookup must return the address of the same element that Tracks() holds, not a copy.
  for (const Track& t : c.Tracks()) EXPECT_EQ(c.FindBySlug(t.Slug), &t);
  EXPECT_EQ(c.FindBySlug("nope"), nullptr);
}

TEST(Catalogue, EmptyCatalogue) {
  CatalogueOptions o;
  o.Tracks = 0;
  Catalogue c(o);
  // A catalogue with no tracks still serves page 1, with an empty list and total 0.
  auto doc = PageDoc(c, 1);
  EXPECT_TRUE(doc["tracks"].empty());
  EXPECT_EQ(doc["total"], 0);
  EXPECT_FALSE(doc["hasMore"].get<bool>());
}

// --- command line -----------------------------------------------------------------------

core::Result<Options> Parse(std::vector<const char*> args) {
  // Puts a program name in front as argv[0], because ParseOptions skips the first argument.
  args.insert(args.begin(), "onyx-demo-site");
  return ParseOptions(static_cast<int>(args.size()), args.data());
}

TEST(ParseOptions, AcceptsEveryOption) {
  // Mixes the "--name=value" and "--name value" forms. "--verbose" takes no value.
  auto o = Parse({"--port", "8080", "--tracks=500", "--page-size", "100", "--audio-seconds", "0.5",
                  "--big-mb", "64", "--latency-ms", "20", "--uncounted-every", "0", "--fail-every",
                  "5", "--verbose"});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->Site.Port, 8080);
  EXPECT_EQ(o->Catalogue.Tracks, 500);
  EXPECT_EQ(o->Catalogue.PageSize, 100);
  EXPECT_DOUBLE_EQ(o->Catalogue.AudioSeconds, 0.5);
  EXPECT_EQ(o->Catalogue.BigMb, 64);
  EXPECT_EQ(o->Site.LatencyMs, 20);
  EXPECT_EQ(o->Catalogue.UncountedEvery, 0);
  EXPECT_EQ(o->Site.FailEvery, 5);
  EXPECT_TRUE(o->Site.Verbose);
  // With no arguments the defaults apply: port 0, 60 tracks and 50 per page.
  auto d = Parse({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Site.Port, 0);
  EXPECT_EQ(d->Catalogue.Tracks, 60);
  EXPECT_EQ(d->Catalogue.PageSize, 50);
}

TEST(ParseOptions, RefusesBadInput) {
  struct Case {
    std::vector<const char*> Args;
    std::string_view Message;
  } cases[] = {
      {{"--port", "65536"}, "--port: want a whole number from 0 to 65535, got \"65536\""},
      {{"--port", "-1"}, "--port: want a whole number from 0 to 65535, got \"-1\""},
      {{"--tracks", "12abc"}, "--tracks: want a whole number from 0 to 1000000, got \"12abc\""},
      {{"--page-size", "0"}, "--page-size: want a whole number from 1 to 1000000, got \"0\""},
      {{"--audio-seconds", "nan"}, "--audio-seconds: want a number from 0.05 to 600, got \"nan\""},
      {{"--big-mb", "5000"}, "--big-mb: want a whole number from 0 to 4000, got \"5000\""},
      {{"--tracks"}, "--tracks needs a value"},
      {{"--colour", "red"}, "unknown option --colour"},
      {{"extra"}, "unexpected argument \"extra\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    auto o = Parse(c.Args);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Message(), c.Message);
  }
}

}  // namespace
}  // namespace onyx::demo
