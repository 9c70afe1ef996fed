// The machinery behind the templates of core/json.hpp, which includes this file at its
// end; include json.hpp, not this.
//
// Reading runs on the parser's events (nlohmann's SAX interface) straight into the
// records; writing walks the value with a Writer.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"

namespace onyx::json {

namespace detail {

std::string KindOf(const Value& v);
core::Error TypeError(const Value& v, std::string_view key, std::string_view want);
// "json: out of memory": an allocation failed while reading or writing.
core::Error OutOfMemory();

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Member name comparison for reading: ASCII letters fold, and so do the Kelvin sign and
// the long s, the only other characters whose simple case fold is an ASCII letter.
bool EqualFold(std::string_view key, std::string_view name);

// Reading runs on the parser's events (nlohmann's SAX interface) straight into the
// records: no DOM is built except for json::Value fields. Each open object or array has a
// Frame that knows where its members or elements go; each value is read into a Target.
// The first value of the wrong type stops the reading (later members are not applied)
// while parsing goes on to the end, because malformed text is reported before a wrong
// type, whichever comes first in the text.

// One scalar as the parser handed it over: a string in str, any other value in v.
struct Scalar {
  Value v;
  std::string* str = nullptr;

  bool IsNull() const { return !str && v.is_null(); }
  // The scalar as a DOM value; a string is moved in.
  Value& AsValue() {
    if (str) {
      v = std::move(*str);
      str = nullptr;
    }
    return v;
  }
};

class Frame;

// Where one value goes, by its type's rules; key is the member name errors mention.
struct TargetOps {
  core::Status (*scalar)(void* out, std::string_view key, Scalar& s);
  // The frame for an object (array false) or array the value starts with, or the error
  // when the type takes no such value.
  core::Result<std::unique_ptr<Frame>> (*open)(void* out, std::string_view key, bool array);
};

struct Target {
  void* out = nullptr;
  std::string_view key;
  const TargetOps* ops = nullptr;  // none: the value is passed over
};

// An open object or array being read.
class Frame {
 public:
  virtual ~Frame() = default;
  // Where the member named name goes (objects).
  virtual Target Member(std::string& name) = 0;
  // Where the next element goes (arrays).
  virtual Target Element() = 0;
  // The value ended without an error: store what was read apart.
  virtual void Close() {}
};

// Reads the first JSON value of text into root. strict: only white space may follow it.
// atEnd: the error when the text ends before the value does. malformed: the failure is in
// the text itself, not in a value's type.
core::Status Read(std::string_view text, bool strict, const std::optional<core::Error>& atEnd,
                  Target root, bool& malformed);

template <class T>
struct Read_;

template <class T>
constexpr TargetOps kOps{&Read_<T>::Scalar, &Read_<T>::Open};

template <class T>
Target TargetOf(T& out, std::string_view key) {
  return {&out, key, &kOps<T>};
}

// The rules for one plain value (no record, list, optional or DOM).
template <class T>
core::Status ReadPlain(const Value& v, T& out, std::string_view key) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_null()) return {};
    if (!v.is_string()) return core::Fail(TypeError(v, key, "string"));
    out = v.template get_ref<const std::string&>();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return core::Fail(TypeError(v, key, "bool"));
    out = v.template get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_null()) return {};
    if (v.is_number_unsigned()) {
      auto u = v.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return core::Fail(TypeError(v, key, "integer in range"));
      out = static_cast<T>(u);
      return {};
    }
    if (v.is_number_integer()) {
      auto i = v.template get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return core::Fail(TypeError(v, key, "unsigned integer"));
        if (static_cast<std::uint64_t>(i) >
            static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return core::Fail(TypeError(v, key, "integer in range"));
        out = static_cast<T>(i);
      } else {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
          return core::Fail(TypeError(v, key, "integer in range"));
        out = static_cast<T>(i);
      }
      return {};
    }
    return core::Fail(TypeError(v, key, "integer"));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_null()) return {};
    if (!v.is_number()) return core::Fail(TypeError(v, key, "number"));
    out = v.template get<T>();
    return {};
  } else if constexpr (std::is_same_v<T, core::Time>) {
    if (v.is_null()) return {};
    if (!v.is_string()) return core::Fail(TypeError(v, key, "RFC 3339 time"));
    auto t = core::Time::Parse(v.template get_ref<const std::string&>());
    if (!t) return core::Fail(t.error());
    out = *t;
    return {};
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON rules");
  }
}

// A record's members: an exact name match wins over a case-insensitive one; unknown
// members are passed over.
template <Record R>
class RecordFrame final : public Frame {
 public:
  explicit RecordFrame(R& out) : out_(out) {}
  Target Member(std::string& name) override {
    Target t;
    bool matched = false;
    std::apply(
        [&](const auto&... f) {
          ((!matched && f.key == name ? (matched = true, t = TargetOf(out_.*(f.member), f.key), 0)
                                      : 0),
           ...);
        },
        R::kFields);
    if (!matched) {
      std::apply(
          [&](const auto&... f) {
            ((!matched && EqualFold(f.key, name)
                  ? (matched = true, t = TargetOf(out_.*(f.member), f.key), 0)
                  : 0),
             ...);
          },
          R::kFields);
    }
    return t;
  }
  Target Element() override { return {}; }

 private:
  R& out_;
};

// A list is read apart and replaces the old one whole when it ends.
template <class T>
class ListFrame final : public Frame {
 public:
  ListFrame(T& out, std::string_view key) : out_(out), key_(key) {}
  Target Member(std::string&) override { return {}; }
  Target Element() override { return TargetOf(list_.emplace_back(), key_); }
  void Close() override { out_ = std::move(list_); }

 private:
  T& out_;
  T list_;
  std::string_view key_;
};

// An optional's object or array is read into a copy of its value, stored when it ends.
template <class T>
class OptionalFrame final : public Frame {
 public:
  explicit OptionalFrame(std::optional<T>& out) : out_(out) {
    if (out) inner_ = *out;
  }
  core::Status Open(std::string_view key, bool array) {
    auto f = Read_<T>::Open(&inner_, key, array);
    if (!f) return core::Fail(f.error());
    frame_ = std::move(*f);
    return {};
  }
  Target Member(std::string& name) override { return frame_->Member(name); }
  Target Element() override { return frame_->Element(); }
  void Close() override {
    frame_->Close();
    out_ = std::move(inner_);
  }

 private:
  std::optional<T>& out_;
  T inner_{};
  std::unique_ptr<Frame> frame_;
};

// A json::Value's object or array, built as a DOM that keeps every member in document
// order, repeated names included.
class DomFrame final : public Frame {
 public:
  explicit DomFrame(Value& out) : out_(out) {}
  Target Member(std::string& name) override;
  Target Element() override;

 private:
  Value& out_;
};

template <class T>
struct Read_ {
  static core::Status Scalar(void* p, std::string_view key, detail::Scalar& s) {
    T& out = *static_cast<T*>(p);
    if constexpr (IsOptional<T>::value) {
      if (s.IsNull()) {
        out.reset();
        return {};
      }
      typename T::value_type inner{};
      if (out) inner = *out;
      auto st = Read_<typename T::value_type>::Scalar(&inner, key, s);
      if (!st) return st;
      out = std::move(inner);
      return {};
    } else if constexpr (IsVector<T>::value) {
      if (s.IsNull()) {
        out.clear();
        return {};
      }
      return core::Fail(TypeError(s.AsValue(), key, "array"));
    } else if constexpr (Record<T>) {
      if (s.IsNull()) return {};
      return core::Fail(TypeError(s.AsValue(), key, "object"));
    } else if constexpr (std::is_same_v<T, Value>) {
      out = std::move(s.AsValue());
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!s.str) return ReadPlain(s.v, out, key);
      out.assign(*s.str);  // a copy keeps the parser's buffer for the next string
      return {};
    } else {
      return ReadPlain(s.AsValue(), out, key);
    }
  }

  static core::Result<std::unique_ptr<Frame>> Open(void* p, std::string_view key, bool array) {
    T& out = *static_cast<T*>(p);
    const Value stand = array ? Value::array() : Value::object();  // for the error's text
    if constexpr (IsOptional<T>::value) {
      auto f = std::make_unique<OptionalFrame<typename T::value_type>>(out);
      if (auto st = f->Open(key, array); !st) return core::Fail(st.error());
      return std::unique_ptr<Frame>(std::move(f));
    } else if constexpr (IsVector<T>::value) {
      if (!array) return core::Fail(TypeError(stand, key, "array"));
      return std::unique_ptr<Frame>(std::make_unique<ListFrame<T>>(out, key));
    } else if constexpr (Record<T>) {
      if (array) return core::Fail(TypeError(stand, key, "object"));
      return std::unique_ptr<Frame>(std::make_unique<RecordFrame<T>>(out));
    } else if constexpr (std::is_same_v<T, Value>) {
      out = stand;
      return std::unique_ptr<Frame>(std::make_unique<DomFrame>(out));
    } else {
      T ignored{};
      auto st = ReadPlain(stand, ignored, key);
      return core::Fail(st ? core::Error("json: unexpected container") : st.error());
    }
  }
};

}  // namespace detail

template <class T>
void WriteValue(Writer& w, const T& in) {
  if constexpr (detail::IsOptional<T>::value) {
    if (in) {
      WriteValue(w, *in);
    } else {
      w.Null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : in) WriteValue(w, e);
    w.EndArray();
  } else if constexpr (Record<T>) {
    w.BeginObject();
    std::apply([&](const auto&... f) { ((w.Key(f.key), WriteValue(w, in.*(f.member))), ...); },
               T::kFields);
    w.EndObject();
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(in);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(in);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(in);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(in);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(in));
  } else if constexpr (std::is_same_v<T, core::Time>) {
    w.Time(in);
  } else if constexpr (std::is_same_v<T, Value>) {
    w.Raw(in);
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON rules");
  }
}

namespace detail {

// Text that turns out malformed leaves out as it was, as if nothing had been read: the
// value is read into a copy, which replaces out unless the text was malformed.
template <class T>
core::Status Decode(std::string_view text, bool strict, const std::optional<core::Error>& atEnd,
                    T& out) {
  try {
    T copy = out;
    bool malformed = false;
    auto st = Read(text, strict, atEnd, TargetOf(copy, ""), malformed);
    if (!malformed) out = std::move(copy);
    return st;
  } catch (const std::bad_alloc&) {
    return core::Fail(OutOfMemory());
  }
}

}  // namespace detail

template <class T>
core::Status DecodeDocument(std::string_view text, T& out) {
  return detail::Decode(text, true, std::nullopt, out);
}

template <class T>
core::Status DecodeFirstValue(std::string_view text, T& out,
                              const std::optional<core::Error>& atEnd) {
  return detail::Decode(text, false, atEnd, out);
}

template <class T>
core::Result<std::string> EncodeWith(Writer w, const T& v) noexcept {
  try {
    WriteValue(w, v);
    return std::move(w).Finish();
  } catch (const std::bad_alloc&) {
    return core::Fail(detail::OutOfMemory());
  } catch (const std::length_error&) {  // a string past its maximum size
    return core::Fail(detail::OutOfMemory());
  }
}

template <class T>
core::Result<std::string> Encode(const T& v) {
  return EncodeWith(Writer(true), v);
}

template <class T>
core::Result<std::string> EncodeCompact(const T& v) {
  return EncodeWith(Writer(false), v);
}

}  // namespace onyx::json
