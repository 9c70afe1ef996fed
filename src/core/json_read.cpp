// Reading: the parser's events straight into records (see json.hpp for the rules).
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

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace onyx::json {

namespace {

// The value of "\uXXXX" at s[i], or -1.
int EscapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = core::HexValue(s[k]);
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
      size_t n = core::RuneLength(s, i);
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

}  // namespace onyx::json
