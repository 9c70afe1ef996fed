// What the benchmarks measure with: a steady clock, durations in seconds, and the fastest
// and the median of a set of rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace onyx::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The middle value; of an even count, the upper of the two in the middle.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace onyx::bench
