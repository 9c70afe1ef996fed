#include "net/http_date.hpp"

#include <array>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace onyx::net {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(std::int64_t y, unsigned m) {
  static constexpr unsigned kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kLen[m - 1];
}

// A cursor over the text that reads the fixed pieces of the three forms.
struct Reader {
  std::string_view s;
  size_t i = 0;

  bool lit(std::string_view t) {
    if (s.substr(i, t.size()) != t) return false;
    i += t.size();
    return true;
  }
  bool digits(size_t n, int& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  }
  template <size_t N>
  bool oneOf(const std::array<std::string_view, N>& names, int* index = nullptr) {
    for (size_t k = 0; k < N; ++k) {
      if (lit(names[k])) {
        if (index) *index = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
  bool time(int& h, int& m, int& sec) {
    return digits(2, h) && lit(":") && digits(2, m) && lit(":") && digits(2, sec);
  }
  bool end() const { return i == s.size(); }
};

std::optional<std::int64_t> assemble(std::int64_t year, int month, int day, int h, int m, int sec) {
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysIn(year, month)) {
    return std::nullopt;
  }
  if (h > 23 || m > 59 || sec > 60) return std::nullopt;  // 60: a leap second
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         h * 3600 + m * 60 + sec;
}

struct DateParts {
  int day = 0, month = 0, year = 0, h = 0, m = 0, sec = 0;
};

// The two forms that name the day first: the date's parts joined by sep, the time, "GMT".
// IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT"; RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT".
template <size_t N>
std::optional<DateParts> dayNamedFirst(std::string_view s,
                                       const std::array<std::string_view, N>& days,
                                       std::string_view sep, size_t yearDigits) {
  Reader r{s};
  DateParts p;
  if (!(r.oneOf(days) && r.lit(", ") && r.digits(2, p.day) && r.lit(sep) &&
        r.oneOf(kMonths, &p.month) && r.lit(sep) && r.digits(yearDigits, p.year) && r.lit(" ") &&
        r.time(p.h, p.m, p.sec) && r.lit(" GMT") && r.end())) {
    return std::nullopt;
  }
  return p;
}

std::optional<std::int64_t> imfFixdate(std::string_view s) {
  auto p = dayNamedFirst(s, kDays, " ", 4);
  if (!p) return std::nullopt;
  return assemble(p->year, p->month + 1, p->day, p->h, p->m, p->sec);
}

std::optional<std::int64_t> rfc850(std::string_view s) {
  auto p = dayNamedFirst(s, kLongDays, "-", 2);
  if (!p) return std::nullopt;
  // The most recent year with these two last digits that is at most 50 years ahead.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  const std::int64_t thisYear = tm.tm_year + 1900;
  std::int64_t year = thisYear - thisYear % 100 + p->year;
  if (year > thisYear + 50) year -= 100;
  return assemble(year, p->month + 1, p->day, p->h, p->m, p->sec);
}

std::optional<std::int64_t> asctime(std::string_view s) {
  Reader r{s};
  int month, day, year, h, m, sec;
  if (!(r.oneOf(kDays) && r.lit(" ") && r.oneOf(kMonths, &month) && r.lit(" ")))
    return std::nullopt;
  if (!(r.lit(" ") ? r.digits(1, day) : r.digits(2, day))) return std::nullopt;
  if (!(r.lit(" ") && r.time(h, m, sec) && r.lit(" ") && r.digits(4, year) && r.end())) {
    return std::nullopt;
  }
  return assemble(year, month + 1, day, h, m, sec);
}

}  // namespace

std::string FormatHTTPDate(std::int64_t unixSeconds) {
  auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     kDays[static_cast<size_t>(tm.tm_wday)], tm.tm_mday,
                     kMonths[static_cast<size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::optional<std::int64_t> ParseHTTPDate(std::string_view text) {
  if (auto t = imfFixdate(text)) return t;
  if (auto t = rfc850(text)) return t;
  return asctime(text);
}

}  // namespace onyx::net
