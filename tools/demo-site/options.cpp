/*
 * Turns argv into Options. Each "--name value" or "--name=value" pair is split into a name and a
 * value, the name selects a field, and Integer or Real checks the value against that field's
 * inclusive range. The first bad, unknown or value-less option fails the whole parse. --help, -h
 * and --verbose are bare flags, and Usage returns the matching help text.
 */
#include "options.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "core/text.hpp"

namespace onyx::demo {
namespace {

// The whole of v must be consumed, so "12x" fails because ptr stops at 'x'. from_chars also
// rejects a leading '+' or blank. The range is inclusive at both ends.
core::Result<std::int64_t> Integer(std::string_view name, std::string_view v, std::int64_t lo,
                                   std::int64_t hi) {
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc{} || ptr != v.data() + v.size() || n < lo || n > hi) {
    return core::Fail(core::Errorf("--{}: want a whole number from {} to {}, got {}", name, lo, hi,
                                   core::Quote(v)));
  }
  return n;
}

core::Result<double> Real(std::string_view name, std::string_view v, double lo, double hi) {
  double x = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  // from_chars accepts "inf" and "nan", so isfinite rejects them before the range check; NaN would
  // otherwise pass both comparisons.
  if (v.empty() || ec != std::errc{} || ptr != v.data() + v.size() || !std::isfinite(x) || x < lo ||
      x > hi) {
    return core::Fail(
        core::Errorf("--{}: want a number from {} to {}, got {}", name, lo, hi, core::Quote(v)));
  }
  return x;
}

}  // namespace

std::string Usage() {
  return "usage: onyx-demo-site [options]\n"
         "  --port N             listen on 127.0.0.1:N (default 0: any free port)\n"
         "  --tracks N           tracks in the catalogue (default 60)\n"
         "  --page-size N        tracks per list page (default 50)\n"
         "  --audio-seconds X    length of the shortest audio, seconds (default 6)\n"
         "  --big-mb N           add the track \"bigtrack\" with N MiB of audio (default 0: none)\n"
         "  --latency-ms N       wait N ms before answering each /api/ request (default 0)\n"
         "  --uncounted-every N  every Nth track answers \"counted\": false (default 7; 0: none)\n"
         "  --fail-every N       every Nth /api/ request answers 503 (default 0: never)\n"
         "  --verbose            one line per request on standard error\n"
         "  --help               this text\n"
         "Prints its base URL on standard output; stops on SIGINT or SIGTERM.\n";
}

core::Result<Options> ParseOptions(int argc, const char* const* argv) {
  Options o;
  // Starts at 1 to skip the program name. The flags are matched whole, so "--verbose=1" reaches
  // the name lookup as "verbose" and fails as an unknown option.
  for (int k = 1; k < argc; ++k) {
    std::string_view arg = argv[k];
    if (arg == "--help" || arg == "-h") {
      o.Help = true;
      continue;
    }
    if (arg == "--verbose") {
      o.Site.Verbose = true;
      continue;
    }
    if (!arg.starts_with("--"))
      return core::Fail(core::Errorf("unexpected argument {}", core::Quote(arg)));
    std::string_view name = arg.substr(2);
    std::string_view value;
    // "--port=8080" gives name "port" and value "8080". "--port=" gives an empty value, which
    // Integer then rejects.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else {
      if (k + 1 >= argc) return core::Fail(core::Errorf("--{} needs a value", name));
      // k is advanced so the value is not read again as an option; the value may itself begin with
      // "--".
      value = argv[++k];
    }

    // The range check comes before the cast, so narrowing into a smaller field such as the 16-bit
    // Port cannot wrap.
    auto setInt = [&](auto& field, std::int64_t lo, std::int64_t hi) -> core::Status {
      auto n = Integer(name, value, lo, hi);
      if (!n) return core::Fail(n.error());
      field = static_cast<std::remove_reference_t<decltype(field)>>(*n);
      return {};
    };
    core::Status st;
    if (name == "port") {
      st = setInt(o.Site.Port, 0, 65535);
    } else if (name == "tracks") {
      st = setInt(o.Catalogue.Tracks, 0, 1'000'000);
    } else if (name == "page-size") {
      st = setInt(o.Catalogue.PageSize, 1, 1'000'000);
    } else if (name == "audio-seconds") {
      auto x = Real(name, value, 0.05, 600);
      if (x)
        o.Catalogue.AudioSeconds = *x;
      else
        st = core::Fail(x.error());
    } else if (name == "big-mb") {
      st = setInt(o.Catalogue.BigMb, 0, 4000);  // a WAV file's sizes are 32-bit
    } else if (name == "latency-ms") {
      st = setInt(o.Site.LatencyMs, 0, 600'000);
    } else if (name == "uncounted-every") {
      st = setInt(o.Catalogue.UncountedEvery, 0, 1'000'000);
    } else if (name == "fail-every") {
      st = setInt(o.Site.FailEvery, 0, 1'000'000);
    } else {
      // Returns at once, so arguments after an unknown option are never looked at.
      return core::Fail(core::Errorf("unknown option --{}", name));
    }
    // The first failing value ends the parse; no later argument is checked.
    if (!st) return core::Fail(st.error());
  }
  return o;
}

}  // namespace onyx::demo
