// The program's rules for reading and writing JSON records, on top of nlohmann::json.
//
// A record type describes its members once, in itself:
//   struct Track {
//     std::string ID;
//     std::string Title;
//     static constexpr auto kFields =
//         std::tuple{json::F("id", &Track::ID), json::F("title", &Track::Title)};
//   };
//
// Reading: member names match case-insensitively (an exact match wins), unknown members
// are ignored, members are applied in document order; an absent member leaves the field as
// it was; null leaves a plain field as it was, empties a list and makes an optional absent;
// types are strict (no number for a boolean, no fraction, exponent or quotes for an
// integer). Invalid UTF-8 and lone surrogate escapes in the input read as U+FFFD.
//
// Writing: two-space indent with ": ", members in declaration order, <, >, &, U+2028 and
// U+2029 escaped, each byte that is not valid UTF-8 written as \ufffd, no line feed at the
// end. A std::vector is always written as an array ([] when empty); a list that may be
// unset is a std::optional<std::vector<T>>, written as null while unset. Instants are
// RFC 3339 text in UTC with the nanoseconds trimmed. NaN, infinities and instants outside
// the years 0-9999 cannot be encoded.
//
// Supported field types: bool, integers, double, std::string, core::Time, json::Value,
// records, and std::optional / std::vector of those.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time.hpp"

namespace onyx::json {

using Value = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that reading accepts; deeper input is malformed.
inline constexpr std::size_t kMaxNesting = 64;

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
};

template <class R, class M>
constexpr Field<R, M> F(std::string_view key, M R::*member) {
  return {key, member};
}

template <class R>
concept Record = requires {
  R::kFields;
};

// Streams JSON text in the document form (indent) or the one-line form. The first failure
// sticks; later calls still produce text, which the caller then discards.
class Writer {
 public:
  // depth: levels of indentation the output starts at, for values that go inside a
  // document written elsewhere.
  explicit Writer(bool indent, size_t depth = 0) : indent_(indent), depth_(depth) {}

  // Hands the text to sink in pieces of about kPiece bytes as it is made, so that a long
  // document never sits whole in memory. A failing sink fails the writer, and from the
  // first failure on (the sink's or the encoding's) the sink is not called again. Finish
  // hands on the last piece and answers an empty text.
  using Sink = std::function<core::Status(std::string_view piece)>;
  static constexpr size_t kPiece = 64 * 1024;
  Writer(bool indent, Sink sink) : indent_(indent), depth_(0), sink_(std::move(sink)) {}

  void Null();
  void Bool(bool b);
  void Int(std::int64_t i);
  void Uint(std::uint64_t u);
  void Double(double d);
  void String(std::string_view s);
  void Time(const core::Time& t);
  void Raw(const Value& v);  // a DOM value, with the same escapes

  void BeginObject();
  void Key(std::string_view k);
  void EndObject();
  void BeginArray();
  void EndArray();

  void Fail(core::Error e);
  bool Ok() const { return !err_.has_value(); }
  core::Result<std::string> Finish() &&;

 private:
  void BeforeValue();
  void NewLine();
  void Quoted(std::string_view s);
  void Escape(unsigned char c);

  // The text grows in out_, whose size is the room taken so far and len_ the bytes written;
  // small writes then go straight into that room instead of through the string's own calls.
  char* Room(size_t n) {
    if (out_.size() - len_ < n) Grow(n);
    return out_.data() + len_;
  }
  void Grow(size_t n);
  void HandOn();
  void Put(char c) {
    *Room(1) = c;
    ++len_;
  }
  void Put(std::string_view s) {
    std::memcpy(Room(s.size()), s.data(), s.size());
    len_ += s.size();
  }

  struct Level {
    bool array;
    bool empty;
  };
  std::string out_;
  size_t len_ = 0;
  std::vector<Level> stack_;
  bool indent_;
  size_t depth_;
  bool afterKey_ = false;
  std::optional<core::Error> err_;
  Sink sink_;
};

// Writes one value of a supported type with w.
template <class T>
void WriteValue(Writer& w, const T& in);

// Decodes a whole document: only white space may follow the value. On failure out may be
// partly filled; decode into a copy where that matters.
template <class T>
core::Status DecodeDocument(std::string_view text, T& out);

// Decodes the first JSON value of text; whatever follows it is not examined. atEnd, when
// set, is the error for a value that runs to the end of text (which was then cut short).
template <class T>
core::Status DecodeFirstValue(std::string_view text, T& out,
                              const std::optional<core::Error>& atEnd = std::nullopt);

// Writes v with w, with the failures Encode answers; for a writer made with a sink, whose
// text has gone to the sink, the answer is empty.
template <class T>
core::Result<std::string> EncodeWith(Writer w, const T& v) noexcept;

// Document form: indented, escaped, no final line feed. A value JSON cannot carry (see
// above) is an error, and so is running out of memory; nothing is thrown.
template <class T>
core::Result<std::string> Encode(const T& v);

// One-line form with the same escapes, for the bridge and events.
template <class T>
core::Result<std::string> EncodeCompact(const T& v);

}  // namespace onyx::json

// How the templates above do it: the reader's frames and targets, the writer's walk.
#include "core/json_detail.hpp"
