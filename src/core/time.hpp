// Instants as the program's documents write them: RFC 3339 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace onyx::core {

// An instant with nanosecond precision and the UTC offset it was read or made with.
// Year 1 is representable, so the zero instant is 0001-01-01T00:00:00Z.
class Time {
 public:
  Time() = default;                                               // the zero instant
  static Time Now();                                              // current instant, UTC
  static Time FromUnix(std::int64_t sec, std::int64_t nsec = 0);  // nsec may lie outside a second

  static Result<Time> Parse(std::string_view rfc3339);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  // Whether the UTC year lies in 0..9999, the years RFC 3339 text can carry.
  bool InJSONRange() const { return sec_ >= kYear0Sec && sec_ < kYear10000Sec; }
  std::int64_t UnixSeconds() const { return sec_; }
  std::int32_t Nanos() const { return nsec_; }
  std::int32_t OffsetSeconds() const { return offset_; }
  Time UTC() const { return Time(sec_, nsec_, 0); }

  // UTC with "Z" and the fraction to nanoseconds, trailing zeros cut.
  std::string FormatNano() const;
  // In the instant's own offset, to the second, "Z" when the offset is zero.
  std::string FormatSeconds() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend bool operator<(const Time& a, const Time& b) {
    return a.sec_ != b.sec_ ? a.sec_ < b.sec_ : a.nsec_ < b.nsec_;
  }

 private:
  static constexpr std::int64_t kZeroSec = -62135596800;       // 0001-01-01T00:00:00Z
  static constexpr std::int64_t kYear0Sec = -62167219200;      // 0000-01-01T00:00:00Z
  static constexpr std::int64_t kYear10000Sec = 253402300800;  // 10000-01-01T00:00:00Z
  Time(std::int64_t s, std::int32_t ns, std::int32_t off) : sec_(s), nsec_(ns), offset_(off) {}
  std::string Format(bool nanos, bool utc) const;

  std::int64_t sec_ = kZeroSec;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
};

}  // namespace onyx::core
