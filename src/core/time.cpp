/*
 * Converts instants between the system clock, Unix seconds and RFC 3339 text. Each Time holds UTC
 * Unix seconds, nanoseconds normalised to 0..999999999, and an offset; Parse subtracts the offset
 * it reads, and Format adds it back only for local output.
 */
#include "core/time.hpp"

#include <chrono>
#include <cstdio>

#include "core/text.hpp"

namespace onyx::core {

namespace {

using namespace std::chrono;

// Reads exactly n decimal digits at pos into out; it answers false when the text is too short or
// any of those bytes is not a digit, so a field of the wrong width or with a sign fails.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::Now() {
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  std::int64_t s = ns / 1000000000;
  std::int64_t r = ns % 1000000000;
  // Division truncates toward zero, so before 1970 the remainder is negative; borrowing one second
  // keeps the nanoseconds in 0..999999999.
  if (r < 0) {
    r += 1000000000;
    --s;
  }
  return Time(s, static_cast<std::int32_t>(r), 0);
}

Time Time::FromUnix(std::int64_t sec, std::int64_t nsec) {
  // Whole seconds are carried out of nsec first, then a negative rest borrows one: (10, -1) gives
  // 9 s and 999999999 ns.
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  return Time(sec, static_cast<std::int32_t>(nsec), 0);
}

Result<Time> Time::Parse(std::string_view t) {
  auto bad = [&] { return Fail(Errorf("parsing time {}: not RFC 3339", Quote(t))); };
  int Y, M, D, h, m, s;
  if (!Digits(t, 0, 4, Y) || t.size() < 20 || t[4] != '-' || !Digits(t, 5, 2, M) || t[7] != '-' ||
      !Digits(t, 8, 2, D) || (t[10] != 'T' && t[10] != 't') || !Digits(t, 11, 2, h) ||
      t[13] != ':' || !Digits(t, 14, 2, m) || t[16] != ':' || !Digits(t, 17, 2, s)) {
    return bad();
  }
  size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    size_t start = pos;
    int digits = 0;
    // Digits past the ninth are consumed but dropped, so the fraction is truncated, not rounded; a
    // short fraction is scaled up, so ".5" becomes 500000000.
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      if (digits < 9) {
        frac = frac * 10 + (t[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return bad();
    for (; digits < 9; ++digits) frac *= 10;
  }
  int offset = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    int oh, om;
    // The offset must be exactly ±hh:mm, with hours up to 23 and minutes up to 59; "+0100" fails
    // at the missing colon.
    if (!Digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' ||
        !Digits(t, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != t.size()) return bad();
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // ok() rejects month 13 and February 29 of a non-leap year; second 60 is refused, so leap
  // seconds are not accepted.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return bad();
  std::int64_t days = sys_days(ymd).time_since_epoch().count();
  // Wall time minus the offset gives UTC: 22:07:42+01:00 becomes 21:07:42Z.
  std::int64_t sec = days * 86400 + h * 3600 + m * 60 + s - offset;
  return Time(sec, static_cast<std::int32_t>(frac), offset);
}

std::string Time::Format(bool nanos, bool utc) const {
  std::int32_t off = utc ? 0 : offset_;
  std::int64_t local = sec_ + off;
  // Floor division for negative values: local -1 gives day -1 and rem 86399, which formats as
  // 1969-12-31T23:59:59.
  std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  std::int64_t rem = local - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<int>(rem / 3600),
                        static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (nanos && nsec_ != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", nsec_);
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (off == 0) {
    out += 'Z';
  } else {
    int a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    out += buf;
  }
  return out;
}

std::string Time::FormatNano() const { return Format(true, true); }
std::string Time::FormatSeconds() const { return Format(false, false); }

}  // namespace onyx::core
