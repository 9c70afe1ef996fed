// Cost of the JSON rules against the plain library, on the largest document the program
// keeps: an offline snapshot of 10,000 tracks.
//
// Rules:      json::Encode / json::DecodeDocument (escapes, strict types, case-insensitive
//             names, document-order members).
// Reference:  nlohmann::ordered_json with to_json/from_json for the same records, then
//             dump(2) / parse. Both produce the same text for this data (checked below).
// Also shown: the library's DOM alone (dump of a ready DOM, parse into a DOM), the floor
//             no record mapping can beat.
//
// Prints MB/s for each and the ratios rules / reference. Goal: at most 1.5.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "api/track.hpp"
#include "core/json.hpp"

using namespace onyx;

namespace {

// Each record type lists its JSON members in kFields as name and member pointer; json::Encode and
// json::DecodeDocument walk this tuple, and the nlohmann to_json below writes the members in this
// same order so both texts can be compared byte for byte.
struct Snapshot {
  std::string SiteURL;
  core::Time FetchedAt;
  std::optional<std::vector<api::Track>> Tracks;

  static constexpr auto kFields = std::tuple{
      json::F("siteURL", &Snapshot::SiteURL),
      json::F("fetchedAt", &Snapshot::FetchedAt),
      json::F("tracks", &Snapshot::Tracks),
  };
};

}  // namespace

namespace onyx::api {

// The idiomatic nlohmann mapping of the same records.
template <class J, class T>
void putOpt(J& j, const char* k, const std::optional<T>& v) {
  // An empty optional still writes its key, with null, rather than leaving the key out.
  if (v) {
    j[k] = *v;
  } else {
    j[k] = nullptr;
  }
}
template <class J, class T>
void getOpt(const J& j, const char* k, std::optional<T>& v) {
  // A missing key and an explicit null both come back as an empty optional.
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) {
    v.reset();
  } else {
    v = it->template get<T>();
  }
}

// ordered_json keeps members in insertion order, so the order of these assignments is the member
// order of the dumped text that main compares with json::Encode's.
void to_json(nlohmann::ordered_json& j, const Track& t) {
  j["id"] = t.ID;
  j["title"] = t.Title;
  j["slug"] = t.Slug;
  putOpt(j, "lyrics", t.Lyrics);
  putOpt(j, "categoryName", t.CategoryName);
  putOpt(j, "categorySlug", t.CategorySlug);
  j["hasCover"] = t.HasCover;
  putOpt(j, "duration", t.Duration);
  j["downloadCount"] = t.DownloadCount;
  j["playCount"] = t.PlayCount;
  j["likeCount"] = t.LikeCount;
}

// Required members go through at(), which throws when the key is absent; the optional ones go
// through getOpt.
void from_json(const nlohmann::ordered_json& j, Track& t) {
  j.at("id").get_to(t.ID);
  j.at("title").get_to(t.Title);
  j.at("slug").get_to(t.Slug);
  getOpt(j, "lyrics", t.Lyrics);
  getOpt(j, "categoryName", t.CategoryName);
  getOpt(j, "categorySlug", t.CategorySlug);
  j.at("hasCover").get_to(t.HasCover);
  getOpt(j, "duration", t.Duration);
  j.at("downloadCount").get_to(t.DownloadCount);
  j.at("playCount").get_to(t.PlayCount);
  j.at("likeCount").get_to(t.LikeCount);
}

}  // namespace onyx::api

namespace {

void to_json(nlohmann::ordered_json& j, const Snapshot& s) {
  j["siteURL"] = s.SiteURL;
  j["fetchedAt"] = s.FetchedAt.FormatNano();
  if (s.Tracks) {
    j["tracks"] = *s.Tracks;
  } else {
    j["tracks"] = nullptr;
  }
}

void from_json(const nlohmann::ordered_json& j, Snapshot& s) {
  j.at("siteURL").get_to(s.SiteURL);
  // The time is parsed back from the nanosecond text written by to_json; the result is
  // dereferenced without a check.
  s.FetchedAt = *core::Time::Parse(j.at("fetchedAt").get<std::string>());
  if (j.at("tracks").is_null()) {
    s.Tracks.reset();
  } else {
    s.Tracks = j.at("tracks").get<std::vector<api::Track>>();
  }
}

// Sixteen words, so the index taken modulo 16 below covers every entry.
const char* kWords[] = {"Nacht", "Schatten", "über", "Glut", "Sturm", "Flüstern", "Meer",  "Asche",
                        "Licht", "Stimme",   "fern", "Weg",  "Herz",  "Träume",   "Stein", "Wind"};

// A linear congruential step makes the text depend only on seed, so every run and every benchmark
// sees the same document; a newline replaces the space before words 9, 18 and so on, giving
// escaped characters as well as non-ASCII ones.
std::string Words(std::uint32_t seed, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += (i % 9 == 0) ? "\n" : " ";
    seed = seed * 1103515245u + 12345u;
    s += kWords[(seed >> 16) % 16];
  }
  return s;
}

// Built once on first use and shared by all benchmarks. Optional members are left empty on a fixed
// pattern: no lyrics when i % 5 == 0, no category when i % 7 == 0, no duration when i % 11 == 0,
// so nulls appear throughout. For i = 0 the id is "00000000" "00000000" "ffffffff", 24 hex digits.
const Snapshot& Data() {
  static const Snapshot snap = [] {
    Snapshot s;
    s.SiteURL = "https://onyxveil.com";
    s.FetchedAt = *core::Time::Parse("2025-03-14T21:07:42.123456789Z");
    s.Tracks.emplace();
    for (std::uint32_t i = 0; i < 10000; ++i) {
      api::Track t;
      char id[32];
      std::snprintf(id, sizeof id, "%08x%08x%08x", i * 2654435761u, i, ~i);
      t.ID = id;
      t.Title = Words(i, 4);
      t.Slug = "track-" + std::to_string(i);
      if (i % 5 != 0) t.Lyrics = Words(i * 7, 100);
      if (i % 7 != 0) {
        t.CategoryName = Words(i % 12, 2);
        t.CategorySlug = "kategorie-" + std::to_string(i % 12);
      }
      t.HasCover = i % 3 != 0;
      if (i % 11 != 0) t.Duration = 120 + i % 300;
      t.DownloadCount = i * 3;
      t.PlayCount = i * 17;
      t.LikeCount = i % 97;
      s.Tracks->push_back(std::move(t));
    }
    return s;
  }();
  return snap;
}

// Encoded once; it is both the input of the read benchmarks and the byte count used by every
// benchmark.
const std::string& Text() {
  static const std::string text = json::Encode(Data()).value();
  return text;
}

// Reads and writes are charged the same byte count, the size of Text(), so their MB/s figures
// compare directly.
void Bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Text().size()));
}

void BM_Write_Rules(benchmark::State& state) {
  for (auto _ : state) {
    auto text = json::Encode(Data());
    benchmark::DoNotOptimize(text);
  }
  Bytes(state);
}

void BM_Write_Nlohmann(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::ordered_json j = Data();
    auto text = j.dump(2);
    benchmark::DoNotOptimize(text);
  }
  Bytes(state);
}

// The DOM is built before the loop, so only dump(2) is timed.
void BM_Write_NlohmannDOMOnly(benchmark::State& state) {
  nlohmann::ordered_json j = Data();
  for (auto _ : state) {
    auto text = j.dump(2);
    benchmark::DoNotOptimize(text);
  }
  Bytes(state);
}

// A fresh Snapshot each iteration, so decoding always fills empty records.
void BM_Read_Rules(benchmark::State& state) {
  for (auto _ : state) {
    Snapshot s;
    auto st = json::DecodeDocument(Text(), s);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(s);
  }
  Bytes(state);
}

void BM_Read_Nlohmann(benchmark::State& state) {
  for (auto _ : state) {
    Snapshot s = nlohmann::ordered_json::parse(Text()).get<Snapshot>();
    benchmark::DoNotOptimize(s);
  }
  Bytes(state);
}

void BM_Read_NlohmannDOMOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::ordered_json::parse(Text());
    benchmark::DoNotOptimize(j);
  }
  Bytes(state);
}

// Each benchmark runs for at least one second of iterations.
BENCHMARK(BM_Write_Rules)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Write_Nlohmann)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Write_NlohmannDOMOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Read_Rules)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Read_Nlohmann)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Read_NlohmannDOMOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps each benchmark's time per iteration for the summary.
class Collect : public benchmark::ConsoleReporter {
 public:
  // Colour is used only when standard output is a terminal.
  Collect() : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Only plain iteration runs without error are kept, not aggregates; times arrive in
      // milliseconds because of Unit(kMillisecond) and are stored in seconds under the function's
      // name.
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        seconds[r.run_name.function_name] = r.GetAdjustedRealTime() / 1e3;  // reported in ms
      }
    }
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  nlohmann::ordered_json reference = Data();
  // The ratios below only mean something if both sides produce the same text for this data.
  bool same = reference.dump(2) == Text();
  Snapshot back;
  bool roundTrip = json::DecodeDocument(Text(), back) && json::Encode(back) == Text();
  std::printf("document: %zu tracks, %.2f MB; rules text == nlohmann text: %s; round trip: %s\n",
              Data().Tracks->size(), Text().size() / 1e6, same ? "yes" : "NO",
              roundTrip ? "yes" : "NO");
  // Flushed so this line is printed before the reporter's table.
  std::fflush(stdout);
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  auto mbps = [&](const std::string& n) { return Text().size() / 1e6 / rep.seconds[n]; };
  bool ok = same && roundTrip;
  for (const char* op : {"Write", "Read"}) {
    std::string rules = std::string("BM_") + op + "_Rules",
                ref = std::string("BM_") + op + "_Nlohmann",
                dom = std::string("BM_") + op + "_NlohmannDOMOnly";
    // A benchmark left out, for example by a filter, or one that failed, skips its operation's
    // line without failing the goal.
    if (!rep.seconds.contains(rules) || !rep.seconds.contains(ref)) continue;
    // A ratio of times, rules over reference: 30 ms against 25 ms gives 1.20, within the goal of
    // 1.5.
    double ratio = rep.seconds[rules] / rep.seconds[ref];
    std::printf(
        "%-5s rules %7.1f MB/s | nlohmann records %7.1f MB/s | nlohmann DOM only %7.1f MB/s | "
        "ratio rules/nlohmann %.2f (goal <= 1.50) %s\n",
        op, mbps(rules), mbps(ref), rep.seconds.contains(dom) ? mbps(dom) : 0.0, ratio,
        ratio <= 1.5 ? "ok" : "OVER");
    ok = ok && ratio <= 1.5;
  }
  // Exit 1 when the texts differ, the round trip fails or either ratio is above 1.5.
  return ok ? 0 : 1;
}
