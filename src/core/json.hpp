// The program's rules for reading and writing JSON records, on top of nlohmann::json.
//
// A record type describes its members once:
//   template <> inline constexpr auto onyx::json::kFields<Track> =
//       std::tuple{json::F("id", &Track::ID), json::F("title", &Track::Title), ...};
// Reading: member names match case-insensitively (an exact match wins), unknown members
// are ignored, an absent member leaves the field as it was, null leaves a plain field as it
// was, empties a list and makes an optional absent; types are strict (no number for a
// boolean, no fraction, exponent or quotes for an integer).
// Writing: two-space indent, members in declaration order, <, >, &, U+2028 and U+2029
// escaped, invalid UTF-8 as U+FFFD, no line feed at the end.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace onyx::json {

using Value = nlohmann::ordered_json;

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
};

template <class R, class M>
constexpr Field<R, M> F(std::string_view key, M R::*member) {
  return {key, member};
}

// Specialised by every record type.
template <class R>
inline constexpr std::nullptr_t kFields = nullptr;

template <class R>
concept Record = !std::is_same_v<std::remove_cvref_t<decltype(kFields<R>)>, std::nullptr_t>;

namespace detail {

std::string KindOf(const Value& v);
core::Error TypeError(const Value& v, std::string_view key, std::string_view want);
// Parses text into a DOM. strict: only white space may follow the value.
core::Result<Value> Parse(std::string_view text, bool strict);
std::string Dump(const Value& v, bool indent);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

}  // namespace detail

template <class T>
core::Status ReadValue(const Value& v, T& out, std::string_view key);

template <Record R>
core::Status ReadRecord(const Value& v, R& out, std::string_view key = "") {
  if (v.is_null()) return {};
  if (!v.is_object()) return core::Fail(detail::TypeError(v, key, "object"));
  core::Status st;
  for (auto it = v.begin(); it != v.end() && st; ++it) {
    const std::string& name = it.key();
    bool matched = false;
    // An exact match wins over a case-insensitive one.
    std::apply([&](const auto&... f) { ((!matched && f.key == name ? (matched = true, st = ReadValue(*it, out.*(f.member), f.key), 0) : 0), ...); },
               kFields<R>);
    if (!matched) {
      std::apply([&](const auto&... f) {
        ((!matched && core::EqualFoldASCII(f.key, name) ? (matched = true, st = ReadValue(*it, out.*(f.member), f.key), 0) : 0), ...);
      }, kFields<R>);
    }
  }
  return st;
}

template <class T>
core::Status ReadValue(const Value& v, T& out, std::string_view key) {
  if constexpr (detail::IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (out) inner = *out;
    auto st = ReadValue(v, inner, key);
    if (!st) return st;
    out = std::move(inner);
    return {};
  } else if constexpr (detail::IsVector<T>::value) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return core::Fail(detail::TypeError(v, key, "array"));
    T list;
    list.reserve(v.size());
    for (const auto& e : v) {
      typename T::value_type item{};
      auto st = ReadValue(e, item, key);
      if (!st) return st;
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return {};
  } else if constexpr (Record<T>) {
    return ReadRecord(v, out, key);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_null()) return {};
    if (!v.is_string()) return core::Fail(detail::TypeError(v, key, "string"));
    out = v.template get_ref<const std::string&>();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return core::Fail(detail::TypeError(v, key, "bool"));
    out = v.template get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_null()) return {};
    if (v.is_number_unsigned()) {
      auto u = v.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return core::Fail(detail::TypeError(v, key, "integer in range"));
      out = static_cast<T>(u);
      return {};
    }
    if (v.is_number_integer()) {
      auto i = v.template get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return core::Fail(detail::TypeError(v, key, "unsigned integer"));
        out = static_cast<T>(i);
      } else {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
          return core::Fail(detail::TypeError(v, key, "integer in range"));
        out = static_cast<T>(i);
      }
      return {};
    }
    return core::Fail(detail::TypeError(v, key, "integer"));
  } else if constexpr (std::is_same_v<T, core::Time>) {
    if (v.is_null()) return {};
    if (!v.is_string()) return core::Fail(detail::TypeError(v, key, "RFC 3339 time"));
    auto t = core::Time::Parse(v.template get_ref<const std::string&>());
    if (!t) return core::Fail(t.error());
    out = *t;
    return {};
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON rules");
  }
}

template <class T>
Value ToValue(const T& in) {
  if constexpr (detail::IsOptional<T>::value) {
    return in ? ToValue(*in) : Value(nullptr);
  } else if constexpr (detail::IsVector<T>::value) {
    Value a = Value::array();
    for (const auto& e : in) a.push_back(ToValue(e));
    return a;
  } else if constexpr (Record<T>) {
    Value o = Value::object();
    std::apply([&](const auto&... f) { (o.emplace(std::string(f.key), ToValue(in.*(f.member))), ...); },
               kFields<T>);
    return o;
  } else if constexpr (std::is_same_v<T, core::Time>) {
    return Value(in.FormatNano());
  } else {
    return Value(in);
  }
}

// Decodes a whole document: only white space may follow the value.
template <class T>
core::Status DecodeDocument(std::string_view text, T& out) {
  auto v = detail::Parse(text, true);
  if (!v) return core::Fail(v.error());
  return ReadValue(*v, out, "");
}

// Decodes the first JSON value of text; whatever follows it is not examined.
template <class T>
core::Status DecodeFirstValue(std::string_view text, T& out) {
  auto v = detail::Parse(text, false);
  if (!v) return core::Fail(v.error());
  return ReadValue(*v, out, "");
}

// Document form: indented, escaped, no final line feed.
template <class T>
std::string Encode(const T& v) {
  return detail::Dump(ToValue(v), true);
}

// One-line form with the same escapes, for the bridge and events.
template <class T>
std::string EncodeCompact(const T& v) {
  return detail::Dump(ToValue(v), false);
}

}  // namespace onyx::json
