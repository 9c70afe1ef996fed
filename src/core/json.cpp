#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace onyx::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one
// (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t ValidRuneLen(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  size_t n;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Plain ASCII, the bulk of most text, eight bytes at a time.
    if (s.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = ValidRuneLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of "\uXXXX" at s[i], or -1.
int EscapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexVal(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Input from outside may hold bytes that are not UTF-8, or a \u escape of half a surrogate
// pair. Rather than refuse the whole document, read each such byte or escape as U+FFFD.
// Answers nothing when the text needs no change (the usual case, and then nothing is copied).
std::optional<std::string> Repair(std::string_view s) {
  std::string out;
  bool changed = false;
  size_t flushed = 0;
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    if (!changed) {
      out.reserve(s.size() + 16);
      changed = true;
    }
    out.append(s.substr(flushed, at - flushed));
    out.append(with);
    flushed = at + len;
  };
  bool inString = false;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = ValidRuneLen(s, i);
      if (n == 0) {
        replace(i, 1, "\xEF\xBF\xBD");
        n = 1;
      }
      i += n;
    } else if (c == '"') {
      inString = !inString;
      ++i;
    } else if (c == '\\' && inString && i + 1 < s.size()) {
      if (s[i + 1] != 'u') {
        i += 2;
        continue;
      }
      int v = EscapeAt(s, i);
      if (v >= 0xD800 && v <= 0xDBFF) {
        int low = EscapeAt(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
      } else if (v >= 0xDC00 && v <= 0xDFFF) {
        replace(i, 6, "\\ufffd");
        i += 6;
      } else {
        i += 2;  // a malformed escape is left for the parser to report
      }
    } else {
      ++i;
    }
  }
  if (!changed) return std::nullopt;
  out.append(s.substr(flushed));
  return out;
}

// Our documents nest about four levels; anything far deeper is refused as malformed before
// it can cost stack or memory.
constexpr std::size_t kMaxDepth = kMaxNesting;

}  // namespace

namespace detail {

std::string KindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_float:
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "number " + v.dump();
    default:
      return "value";
  }
}

core::Error TypeError(const Value& v, std::string_view key, std::string_view want) {
  if (key.empty())
    return core::Errorf("json: cannot unmarshal {} into value of type {}", KindOf(v), want);
  return core::Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", KindOf(v), key,
                      want);
}

core::Error OutOfMemory() { return core::Error("json: out of memory"); }

// The SAX handler: routes each event to the target of the innermost open value.
class Reader {
 public:
  Reader(Target root, const std::optional<core::Error>& atEnd, size_t textSize)
      : root_(root), atEnd_(atEnd), textSize_(textSize) {}

  bool null() { return Put(Scalar{Value(nullptr)}); }
  bool boolean(bool b) { return Put(Scalar{Value(b)}); }
  bool number_integer(Value::number_integer_t v) { return Put(Scalar{Value(v)}); }
  bool number_unsigned(Value::number_unsigned_t v) { return Put(Scalar{Value(v)}); }
  bool number_float(Value::number_float_t v, const std::string&) { return Put(Scalar{Value(v)}); }
  bool string(Value::string_t& s) { return Put(Scalar{Value(), &s}); }
  bool binary(Value::binary_t&);
  bool start_object(std::size_t) { return Open(false); }
  bool key(Value::string_t& k);
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(true); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception& ex);

  // Malformed text first, then the first value of the wrong type.
  core::Status Result() const;
  bool Malformed() const { return malformed_.has_value(); }

 private:
  Target Next();
  bool Put(Scalar s);
  bool Open(bool array);
  bool Close();
  bool Fail(core::Error e);

  Target root_;
  bool rootTaken_ = false;
  Target pending_;  // the member after its name
  struct Level {
    std::unique_ptr<Frame> frame;  // none where the value is passed over
    bool array;
  };
  std::vector<Level> stack_;  // one per open object or array
  const std::optional<core::Error>& atEnd_;
  size_t textSize_;
  std::optional<core::Error> malformed_;
  std::optional<core::Error> wrongType_;
};

bool Reader::binary(Value::binary_t&) { return Fail(core::Error("json: unexpected binary value")); }

bool Reader::parse_error(std::size_t byte, const std::string&,
                         const nlohmann::detail::exception& ex) {
  if (byte > textSize_) {
    if (atEnd_) return Fail(*atEnd_);
    return Fail(core::Error("unexpected end of JSON input"));
  }
  std::string msg = ex.what();
  // Drop the library's "[json.exception.parse_error.101] " tag; keep its explanation.
  if (auto p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string::npos)
    msg.erase(0, p + 2);
  return Fail(core::Error("json: " + msg));
}

bool Reader::Fail(core::Error e) {
  if (!malformed_) malformed_ = std::move(e);
  return false;
}

Target Reader::Next() {
  if (wrongType_) return {};
  if (stack_.empty()) {
    if (rootTaken_) return {};
    rootTaken_ = true;
    return root_;
  }
  Level& top = stack_.back();
  if (!top.frame) return {};
  if (top.array) return top.frame->Element();
  Target t = pending_;
  pending_ = {};
  return t;
}

bool Reader::key(Value::string_t& k) {
  Frame* top = stack_.back().frame.get();
  pending_ = top && !wrongType_ ? top->Member(k) : Target{};
  return true;
}

bool Reader::Put(Scalar s) {
  Target t = Next();
  if (!t.ops) return true;
  if (auto st = t.ops->scalar(t.out, t.key, s); !st) wrongType_ = st.error();
  return true;
}

bool Reader::Open(bool array) {
  if (stack_.size() >= kMaxDepth)
    return Fail(core::Errorf("json: exceeded max depth of {}", kMaxDepth));
  Target t = Next();
  std::unique_ptr<Frame> f;
  if (t.ops) {
    auto opened = t.ops->open(t.out, t.key, array);
    if (opened) {
      f = std::move(*opened);
    } else {
      wrongType_ = opened.error();
    }
  }
  stack_.push_back({std::move(f), array});
  return true;
}

bool Reader::Close() {
  if (stack_.back().frame && !wrongType_) stack_.back().frame->Close();
  stack_.pop_back();
  pending_ = {};
  return true;
}

core::Status Reader::Result() const {
  if (malformed_) return core::Fail(*malformed_);
  if (wrongType_) return core::Fail(*wrongType_);
  return {};
}

Target DomFrame::Member(std::string& name) {
  auto& members = static_cast<Value::object_t::Container&>(out_.get_ref<Value::object_t&>());
  if (members.size() == members.capacity()) {
    // A member's name is const, so the vector copies each member whole when it grows.
    // Moving the values over by hand copies only the names. (Every member in there is
    // complete: only the last one can still be open, and it is not yet added.)
    Value::object_t::Container bigger;
    bigger.reserve(std::max<size_t>(4, 2 * members.size()));
    for (auto& [n, value] : members) bigger.emplace_back(n, std::move(value));
    members.swap(bigger);
  }
  members.emplace_back(std::move(name), nullptr);
  return TargetOf(members.back().second, "");
}

Target DomFrame::Element() { return TargetOf(out_.get_ref<Value::array_t&>().emplace_back(), ""); }

core::Status Read(std::string_view text, bool strict, const std::optional<core::Error>& atEnd,
                  Target root, bool& malformed) {
  malformed = true;
  auto repaired = Repair(text);
  if (repaired) text = *repaired;
  // A byte order mark is not part of a JSON text.
  if (text.starts_with("\xEF\xBB\xBF"))
    return core::Fail(core::Error("json: invalid byte order mark before the value"));
  Reader r(root, atEnd, text.size());
  bool ok;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &r, nlohmann::json::input_format_t::json,
                          strict);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return core::Fail(core::Error(std::string("json: ") + e.what()));
  }
  auto st = r.Result();
  if (!ok && st) return core::Fail(core::Error("json: invalid document"));
  malformed = r.Malformed();
  return st;
}

bool EqualFold(std::string_view key, std::string_view name) {
  size_t j = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    if (j >= name.size()) return false;
    char k = key[i];
    if (k >= 'A' && k <= 'Z') k = static_cast<char>(k - 'A' + 'a');
    char c = name[j];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (name.substr(j, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      c = 'k';
      j += 2;
    } else if (name.substr(j, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
      c = 's';
      j += 1;
    }
    if (k != c) return false;
    ++j;
  }
  return j == name.size();
}

}  // namespace detail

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
  switch (c) {
    case '"':
      return Put("\\\"");
    case '\\':
      return Put("\\\\");
    case '\n':
      return Put("\\n");
    case '\r':
      return Put("\\r");
    case '\t':
      return Put("\\t");
    case '\b':
      return Put("\\b");
    case '\f':
      return Put("\\f");
    default: {
      char* o = Room(6);
      std::memcpy(o, "\\u00", 4);
      o[4] = kHex[c >> 4];
      o[5] = kHex[c & 15];
      len_ += 6;
    }
  }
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
      if (ValidUTF8(s.substr(static_cast<size_t>(p - s.data())))) {
        utf8Checked = true;
        continue;
      }
    }
    size_t i = static_cast<size_t>(p - s.data());
    size_t n = ValidRuneLen(s, i);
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
