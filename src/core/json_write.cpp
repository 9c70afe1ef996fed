// Writing: records to text, escaped as json.hpp says, in one pass over each string.
#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/utf8.hpp"

namespace onyx::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void Writer::Grow(size_t n) {
  if (sink_ && len_ > 0) {
    // The piece is full: out it goes, and the same room takes the next one.
    HandOn();
    if (out_.size() >= n) return;
  }
  const size_t want = std::max({len_ + n, 2 * out_.size(), sink_ ? kPiece : size_t{256}});
  // The bytes past len_ are written before they are read, so they need no filling.
  out_.resize_and_overwrite(want, [](char*, size_t k) { return k; });
}

void Writer::NewLine() {
  const size_t n = 2 * (stack_.size() + depth_);
  char* o = Room(n + 1);
  o[0] = '\n';
  std::memset(o + 1, ' ', n);
  len_ += n + 1;
}

void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (!l.empty) Put(',');
  l.empty = false;
  if (indent_) NewLine();
}

void Writer::Null() {
  BeforeValue();
  Put("null");
}

void Writer::Bool(bool b) {
  BeforeValue();
  Put(b ? std::string_view("true") : std::string_view("false"));
}

void Writer::Int(std::int64_t i) {
  BeforeValue();
  char* o = Room(24);
  len_ += static_cast<size_t>(std::to_chars(o, o + 24, i).ptr - o);
}

void Writer::Uint(std::uint64_t u) {
  BeforeValue();
  char* o = Room(24);
  len_ += static_cast<size_t>(std::to_chars(o, o + 24, u).ptr - o);
}

void Writer::Double(double d) {
  BeforeValue();
  if (!std::isfinite(d)) {
    Fail(core::Errorf("json: unsupported value: {}",
                      std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
    Put("null");
    return;
  }
  // Shortest text that reads back as the same number; plain decimals in the usual range,
  // exponent form for very small and very large magnitudes, as JavaScript prints them.
  double a = std::fabs(d);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (exp && s.size() >= 4 && s[s.size() - 4] == 'e' && s[s.size() - 3] == '-' &&
      s[s.size() - 2] == '0') {
    Put(s.substr(0, s.size() - 2));  // e-07 -> e-7
    Put(s.back());
  } else {
    Put(s);
  }
}

void Writer::String(std::string_view s) {
  BeforeValue();
  Quoted(s);
}

namespace {

// Where the next byte that cannot be copied as it stands lies in [p, end): an ASCII byte
// that is escaped, or a byte of a multi-byte sequence (checked for validity and for
// U+2028/U+2029). Once the rest of a string is known to be valid UTF-8 (utf8Checked), only
// 0xE2, the lead byte of U+2028 and U+2029, still needs a look among the non-ASCII bytes.
template <bool utf8Checked>
constexpr bool LookAt(unsigned char c) {
  if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return true;
  return utf8Checked ? c == 0xE2 : c >= 0x80;
}

#if defined(__SSE2__)
template <bool utf8Checked>
unsigned LookMask(__m128i v) {
  const __m128i below = _mm_set1_epi8(0x1F);
  __m128i hit = _mm_cmpeq_epi8(_mm_min_epu8(v, below), v);  // bytes <= 0x1F
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  if constexpr (utf8Checked) {
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2))));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  } else {
    // The top bit of each byte marks the non-ASCII ones.
    return static_cast<unsigned>(_mm_movemask_epi8(hit) | _mm_movemask_epi8(v));
  }
}
#endif

// LookAt as a table, for the bytes looked at one by one.
template <bool utf8Checked>
constexpr std::array<bool, 256> kLook = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = LookAt<utf8Checked>(static_cast<unsigned char>(c));
  return t;
}();

// Length of the run of bytes from p that need no look, 16 at a time where SSE2 is there.
// The tail of a string of 16 bytes or more is looked at through its last 16 bytes; a
// shorter string byte by byte.
template <bool utf8Checked>
size_t PlainRun(const char* begin, const char* p, const char* end) {
  const char* q = p;
#if defined(__SSE2__)
  while (end - q >= 16) {
    if (unsigned mask = LookMask<utf8Checked>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
        mask != 0) {
      return static_cast<size_t>(q - p) + static_cast<size_t>(std::countr_zero(mask));
    }
    q += 16;
  }
  if (q < end && end - begin >= 16) {
    const auto rest = static_cast<unsigned>(end - q);
    // The bytes before q were passed already (or lie before p): shifted out.
    const unsigned mask =
        LookMask<utf8Checked>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16))) >>
        (16 - rest);
    return static_cast<size_t>(q - p) +
           std::min(static_cast<unsigned>(std::countr_zero(mask | (1u << rest))), rest);
  }
#endif
  while (q < end && !kLook<utf8Checked>[static_cast<unsigned char>(*q)]) ++q;
  return static_cast<size_t>(q - p);
}

}  // namespace

// The escape of one ASCII byte that cannot stand as itself.
void Writer::Escape(unsigned char c) {
  // JSON's short forms where it has one, else \u00XX.
  static constexpr std::pair<unsigned char, std::string_view> kShort[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"},
      {'\t', "\\t"}, {'\b', "\\b"},  {'\f', "\\f"},
  };
  for (auto [ch, escaped] : kShort) {
    if (c == ch) return Put(escaped);
  }
  char* o = Room(6);
  std::memcpy(o, "\\u00", 4);
  o[4] = kHex[c >> 4];
  o[5] = kHex[c & 15];
  len_ += 6;
}

// Runs that need no escape are found block-wise and copied whole; the rest is looked at
// byte by byte: escapes, U+2028/U+2029 (which break JavaScript string literals) and each
// byte that does not belong to valid UTF-8, which becomes U+FFFD. At the first non-ASCII
// byte the rest of the string is checked for valid UTF-8 in one pass; when it is (the
// usual case) its multi-byte sequences are copied within the runs.
void Writer::Quoted(std::string_view s) {
  Room(s.size() + 2);  // all that plain text needs
  Put('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* start = p;  // first byte not yet copied
  bool utf8Checked = false, utf8Tried = false;
  while (p < end) {
    p += utf8Checked ? PlainRun<true>(s.data(), p, end) : PlainRun<false>(s.data(), p, end);
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      Put(std::string_view(start, p));
      Escape(c);
      start = ++p;
      continue;
    }
    if (!utf8Tried) {
      // Once only: a string with a bad byte is then looked at byte by byte to its end.
      utf8Tried = true;
      if (core::ValidUTF8(s.substr(static_cast<size_t>(p - s.data())))) {
        utf8Checked = true;
        continue;
      }
    }
    size_t i = static_cast<size_t>(p - s.data());
    size_t n = core::RuneLength(s, i);
    if (n == 0) {
      Put(std::string_view(start, p));
      Put("\\ufffd");
      start = ++p;
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
               (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8) {
      Put(std::string_view(start, p));
      Put(p[2] == '\xA8' ? "\\u2028" : "\\u2029");
      start = p += 3;
    } else {
      p += n;
    }
  }
  Put(std::string_view(start, end));
  Put('"');
}

void Writer::Time(const core::Time& t) {
  if (!t.InJSONRange()) Fail(core::Error("json: time year outside of range [0,9999]"));
  String(t.FormatNano());
}

void Writer::Raw(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      Null();
      return;
    case Value::value_t::boolean:
      Bool(v.get<bool>());
      return;
    case Value::value_t::number_integer:
      Int(v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      Uint(v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      Double(v.get<double>());
      return;
    case Value::value_t::string:
      String(v.get_ref<const std::string&>());
      return;
    case Value::value_t::array:
      BeginArray();
      for (const auto& e : v) Raw(e);
      EndArray();
      return;
    case Value::value_t::object:
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        Raw(*it);
      }
      EndObject();
      return;
    default:
      Fail(core::Errorf("json: unsupported value of kind {}", v.type_name()));
      Null();
  }
}

void Writer::BeginObject() {
  BeforeValue();
  Put('{');
  stack_.push_back({false, true});
}

void Writer::Key(std::string_view k) {
  Level& l = stack_.back();
  if (!l.empty) Put(',');
  l.empty = false;
  if (indent_) NewLine();
  Quoted(k);
  Put(indent_ ? std::string_view(": ") : std::string_view(":"));
  afterKey_ = true;
}

void Writer::EndObject() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && indent_) NewLine();
  Put('}');
}

void Writer::BeginArray() {
  BeforeValue();
  Put('[');
  stack_.push_back({true, true});
}

void Writer::EndArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && indent_) NewLine();
  Put(']');
}

void Writer::Fail(core::Error e) {
  if (!err_) err_ = std::move(e);
}

void Writer::HandOn() {
  if (!err_) {
    if (auto st = sink_(std::string_view(out_.data(), len_)); !st) Fail(st.error());
  }
  len_ = 0;
}

core::Result<std::string> Writer::Finish() && {
  if (sink_) HandOn();
  if (err_) return core::Fail(std::move(*err_));
  out_.resize(len_);
  return std::move(out_);
}

}  // namespace onyx::json
