#include "api/decode.hpp"

#include <simdjson.h>

#include <array>
#include <cstring>
#include <istream>
#include <limits>
#include <memory>
#include <optional>
#include <streambuf>
#include <tuple>
#include <utility>

#include "core/text.hpp"

namespace onyx::api {

namespace {

// Feeds the parser straight from the body, so a page is never held twice, and stops
// handing out bytes at the limit.
class BodyBuf : public std::streambuf {
 public:
  BodyBuf(const ReadFn& read, size_t limit) : read_(read), limit_(limit) {}

  std::optional<core::Error> readErr;
  bool hitLimit = false;

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (readErr) return traits_type::eof();
    if (consumed_ >= limit_) {
      hitLimit = true;
      return traits_type::eof();
    }
    auto n = read_(buf_, std::min(sizeof buf_, limit_ - consumed_));
    if (!n) {
      readErr = n.error();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    consumed_ += *n;
    setg(buf_, buf_, buf_ + *n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  const ReadFn& read_;
  size_t limit_;
  size_t consumed_ = 0;
  char buf_[64 * 1024];
};

// Builds the document like the library's own DOM parser, but refuses nesting deeper than
// any real page needs, so a body of "[[[[..." cannot make millions of empty arrays.
class DepthLimitedSax {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<json::Value>;
  explicit DepthLimitedSax(json::Value& root) : dom_(root, true) {}

  bool tooDeep = false;

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::Value::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::Value::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::Value::number_float_t v, const std::string& s) {
    return dom_.number_float(v, s);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(json::Value::binary_t& v) { return dom_.binary(v); }
  bool key(std::string& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  bool end_object() { return --depth_, dom_.end_object(); }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_array() { return --depth_, dom_.end_array(); }
  template <class E>
  bool parse_error(std::size_t pos, const std::string& token, const E& ex) {
    return dom_.parse_error(pos, token, ex);  // throws ex
  }

 private:
  bool Enter() {
    if (++depth_ <= kMaxJSONDepth) return true;
    tooDeep = true;
    return false;
  }
  Dom dom_;
  size_t depth_ = 0;
};

std::string ParseMessage(const std::exception& e) {
  std::string msg = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag; keep its explanation.
  if (auto p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string::npos)
    msg.erase(0, p + 2);
  return "json: " + msg;
}

// The fast reader: the same rules as json::ReadValue, over simdjson's document. Any
// doubt is a refusal; the careful reader then decides. With out null it only checks
// (nothing is built), which is what the fetch needs before it may ask for the next page.
using simdjson::dom::element;

template <class T>
bool Fast(element e, T* out);

template <class R, class M>
M* MemberOf(R* out, M R::*member) {
  return out != nullptr ? &(out->*member) : nullptr;
}

// A record's members as a table of readers, so that matching a name costs a comparison or
// two: a site writes a record's members in the same order every time, so the member after
// the last one matched is tried first.
template <class R>
struct FieldReader {
  std::string_view key;
  bool (*read)(element, R*);
};

template <class R, size_t I>
bool ReadField(element e, R* out) {
  return Fast(e, MemberOf(out, std::get<I>(json::kFields<R>).member));
}

template <class R, size_t... I>
constexpr auto MakeReaders(std::index_sequence<I...>) {
  return std::array<FieldReader<R>, sizeof...(I)>{
      FieldReader<R>{std::get<I>(json::kFields<R>).key, &ReadField<R, I>}...};
}

template <json::Record R>
bool FastRecord(element e, R* out) {
  static constexpr auto kReaders = MakeReaders<R>(
      std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(json::kFields<R>)>>>{});
  if (e.is_null()) return true;
  simdjson::dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) return false;
  size_t next = 0;
  for (auto field : obj) {
    const std::string_view name = field.key;
    const FieldReader<R>* hit = nullptr;
    if (next < kReaders.size() && kReaders[next].key == name) {
      hit = &kReaders[next];
    } else {
      // An exact match wins over a case-insensitive one.
      for (const auto& r : kReaders) {
        if (r.key == name) {
          hit = &r;
          break;
        }
      }
      if (hit == nullptr) {
        for (const auto& r : kReaders) {
          if (core::EqualFoldASCII(r.key, name)) {
            hit = &r;
            break;
          }
        }
      }
    }
    if (hit == nullptr) continue;
    if (!hit->read(field.value, out)) return false;
    next = static_cast<size_t>(hit - kReaders.data()) + 1;
  }
  return true;
}

template <class T>
bool Fast(element e, T* out) {
  if constexpr (json::detail::IsOptional<T>::value) {
    if (e.is_null()) {
      if (out) out->reset();
      return true;
    }
    if (!out) return Fast<typename T::value_type>(e, nullptr);
    typename T::value_type inner{};
    if (*out) inner = **out;
    if (!Fast(e, &inner)) return false;
    *out = std::move(inner);
    return true;
  } else if constexpr (json::detail::IsVector<T>::value) {
    if (e.is_null()) {
      if (out) out->clear();
      return true;
    }
    simdjson::dom::array arr;
    if (e.get_array().get(arr) != simdjson::SUCCESS) return false;
    if (!out) {
      for (element item : arr) {
        if (!Fast<typename T::value_type>(item, nullptr)) return false;
      }
      return true;
    }
    T list;
    list.reserve(arr.size());
    for (element item : arr) {
      typename T::value_type v{};
      if (!Fast(item, &v)) return false;
      list.push_back(std::move(v));
    }
    *out = std::move(list);
    return true;
  } else if constexpr (std::is_same_v<T, detail::TrackCount>) {
    // A page's track list, checked and counted but not built.
    if (e.is_null()) {
      if (out) out->n = 0;
      return true;
    }
    simdjson::dom::array arr;
    if (e.get_array().get(arr) != simdjson::SUCCESS) return false;
    size_t n = 0;
    for (element item : arr) {
      if (!Fast<Track>(item, nullptr)) return false;
      ++n;
    }
    if (out) out->n = n;
    return true;
  } else if constexpr (json::Record<T>) {
    return FastRecord(e, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (e.is_null()) return true;
    std::string_view s;
    if (e.get_string().get(s) != simdjson::SUCCESS) return false;
    if (out) out->assign(s);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (e.is_null()) return true;
    bool v = false;
    if (e.get_bool().get(v) != simdjson::SUCCESS) return false;
    if (out) *out = v;
    return true;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (e.is_null()) return true;
    // Only numbers written as integers are stored as int64; fractions and exponents are not.
    if (!e.is_int64()) return false;
    std::int64_t v = 0;
    if (e.get_int64().get(v) != simdjson::SUCCESS) return false;
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
    if (out) *out = static_cast<T>(v);
    return true;
  } else {
    static_assert(sizeof(T) == 0, "type not read by the fast reader");
  }
}

template <class T>
bool FastDecodeAny(const std::string& text, T& out) {
  // One parser per thread, reused from page to page; it keeps the buffers of the largest
  // document it has seen, so after an unusually large one it is dropped.
  constexpr size_t kKeepCapacity = 1 << 20;
  thread_local std::unique_ptr<simdjson::dom::parser> parser;
  if (!parser) parser = std::make_unique<simdjson::dom::parser>();
  element doc;
  bool ok = parser->parse(text).get(doc) == simdjson::SUCCESS && Fast(doc, &out);
  if (parser->capacity() > kKeepCapacity) parser.reset();
  return ok;
}

}  // namespace

namespace detail {

bool FastDecode(const std::string& text, tracksPage& out) { return FastDecodeAny(text, out); }
bool FastDecode(const std::string& text, playAnswer& out) { return FastDecodeAny(text, out); }
bool FastDecode(const std::string& text, pageOutline& out) { return FastDecodeAny(text, out); }

Body& ScratchBody() {
  thread_local Body body;
  body.bytes.clear();
  body.capped = false;
  body.readErr.reset();
  return body;
}

void Done(Body& body) {
  constexpr size_t kKeepCapacity = 1 << 20;
  body.readErr.reset();
  if (body.bytes.capacity() > kKeepCapacity) {
    std::string().swap(body.bytes);
  } else {
    body.bytes.clear();
  }
}

void ReadBody(const ReadFn& read, size_t limit, Body& b) {
  constexpr size_t kStep = 64 * 1024;
  while (b.bytes.size() < limit) {
    const size_t have = b.bytes.size();
    const size_t want = std::min(kStep, limit - have);
    core::Result<size_t> n = 0;
    b.bytes.resize_and_overwrite(have + want, [&](char* p, size_t) {
      n = read(p + have, want);
      return have + (n ? *n : 0);
    });
    if (!n) {
      b.readErr = n.error();
      return;
    }
    if (*n == 0) return;
  }
  b.capped = true;
}

ReadFn Replay(const Body& body) {
  return [&body, pos = size_t(0)](char* buf, size_t n) mutable -> core::Result<size_t> {
    if (pos == body.bytes.size()) {
      if (body.readErr) return core::Fail(*body.readErr);
      return 0;
    }
    size_t k = std::min(n, body.bytes.size() - pos);
    std::memcpy(buf, body.bytes.data() + pos, k);
    pos += k;
    return k;
  };
}

}  // namespace detail

core::Result<CheckedPage> CheckTracksPage(std::string bytes, std::optional<core::Error> readErr,
                                          size_t limit) {
  detail::Body body{std::move(bytes), false, std::move(readErr)};
  if (body.bytes.size() >= limit) {
    // Where a reader of the stream stops: the limit is reached, nothing after it is looked at.
    body.bytes.resize(limit);
    body.capped = true;
    body.readErr.reset();
  }
  CheckedPage out;
  detail::pageOutline outline;
  if (!body.capped && !body.readErr && detail::FastDecode(body.bytes, outline)) {
    out.hasMore = outline.HasMore;
    out.held = outline.Tracks.n;
    out.text = std::move(body.bytes);
    return out;
  }
  tracksPage p;
  auto st = DecodeFirstValueCareful(detail::Replay(body), p, limit);
  if (!st) return core::Fail(st.error());
  out.hasMore = p.HasMore;
  out.held = p.Tracks.size();
  out.page = std::move(p);
  return out;
}

core::Result<tracksPage> TakeTracksPage(CheckedPage&& page) {
  if (page.page) return std::move(*page.page);
  tracksPage p;
  if (detail::FastDecode(page.text, p)) return p;
  // The text passed the same rules when it was read, so this is not expected; the
  // careful reader still has the last word.
  detail::Body body{std::move(page.text), false, std::nullopt};
  tracksPage careful;
  if (auto st = DecodeFirstValueCareful(detail::Replay(body), careful); !st)
    return core::Fail(st.error());
  return careful;
}

core::Result<json::Value> ParseFirstValue(const ReadFn& read, size_t limit) {
  auto sb = std::make_unique<BodyBuf>(read, limit);
  std::istream in(sb.get());
  json::Value v;
  DepthLimitedSax sax(v);
  try {
    // Not strict: parsing stops after the first value, and nothing after it is read.
    json::Value::sax_parse(in, &sax, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception& e) {
    if (sb->readErr) return core::Fail(*sb->readErr);
    if (sb->hitLimit)
      return core::Fail(core::Errorf("json: value does not end within the first {} bytes", limit));
    return core::Fail(core::Error(ParseMessage(e)));
  }
  if (sax.tooDeep) return core::Fail(core::Errorf("json: exceeded max depth of {}", kMaxJSONDepth));
  return v;
}

}  // namespace onyx::api
