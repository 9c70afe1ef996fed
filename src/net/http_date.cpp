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
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool Leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(std::int64_t y, unsigned m) {
  static constexpr unsigned kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : kLen[m - 1];
}

// A cursor over the text that reads the fixed pieces of the three forms.
struct Reader {
  std::string_view S;
  size_t I = 0;

  bool Lit(std::string_view t) {
    if (S.substr(I, t.size()) != t) return false;
    I += t.size();
    return true;
  }
  bool Digits(size_t n, int& out) {
    if (I + n > S.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = S[I + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    I += n;
    return true;
  }
  template <size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, int* index = nullptr) {
    for (size_t k = 0; k < N; ++k) {
      if (Lit(names[k])) {
        if (index) *index = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
  bool Time(int& h, int& m, int& sec) {
    return Digits(2, h) && Lit(":") && Digits(2, m) && Lit(":") && Digits(2, sec);
  }
  bool End() const { return I == S.size(); }
};

std::optional<std::int64_t> Assemble(std::int64_t year, int month, int day, int h, int m, int sec) {
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > DaysIn(year, month)) {
    return std::nullopt;
  }
  if (h > 23 || m > 59 || sec > 60) return std::nullopt;  // 60: a leap second
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         h * 3600 + m * 60 + sec;
}

struct DateParts {
  int Day = 0, Month = 0, Year = 0, H = 0, M = 0, Sec = 0;
};

// The two forms that name the day first: the date's parts joined by sep, the time, "GMT".
// IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT"; RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT".
template <size_t N>
std::optional<DateParts> DayNamedFirst(std::string_view s,
                                       const std::array<std::string_view, N>& days,
                                       std::string_view sep, size_t yearDigits) {
  Reader r{s};
  DateParts p;
  if (!(r.OneOf(days) && r.Lit(", ") && r.Digits(2, p.Day) && r.Lit(sep) &&
        r.OneOf(kMonths, &p.Month) && r.Lit(sep) && r.Digits(yearDigits, p.Year) && r.Lit(" ") &&
        r.Time(p.H, p.M, p.Sec) && r.Lit(" GMT") && r.End())) {
    return std::nullopt;
  }
  return p;
}

std::optional<std::int64_t> ImfFixdate(std::string_view s) {
  auto p = DayNamedFirst(s, kDays, " ", 4);
  if (!p) return std::nullopt;
  return Assemble(p->Year, p->Month + 1, p->Day, p->H, p->M, p->Sec);
}

std::optional<std::int64_t> Rfc850(std::string_view s) {
  auto p = DayNamedFirst(s, kLongDays, "-", 2);
  if (!p) return std::nullopt;
  // The most recent year with these two last digits that is at most 50 years ahead.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  const std::int64_t thisYear = tm.tm_year + 1900;
  std::int64_t year = thisYear - thisYear % 100 + p->Year;
  if (year > thisYear + 50) year -= 100;
  return Assemble(year, p->Month + 1, p->Day, p->H, p->M, p->Sec);
}

std::optional<std::int64_t> Asctime(std::string_view s) {
  Reader r{s};
  int month, day, year, h, m, sec;
  if (!(r.OneOf(kDays) && r.Lit(" ") && r.OneOf(kMonths, &month) && r.Lit(" ")))
    return std::nullopt;
  if (!(r.Lit(" ") ? r.Digits(1, day) : r.Digits(2, day))) return std::nullopt;
  if (!(r.Lit(" ") && r.Time(h, m, sec) && r.Lit(" ") && r.Digits(4, year) && r.End())) {
    return std::nullopt;
  }
  return Assemble(year, month + 1, day, h, m, sec);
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
  if (auto t = ImfFixdate(text)) return t;
  if (auto t = Rfc850(text)) return t;
  return Asctime(text);
}

}  // namespace onyx::net
