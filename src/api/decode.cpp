#include "api/decode.hpp"

#include <istream>
#include <optional>
#include <streambuf>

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
  bool number_float(json::Value::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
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
  if (auto p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string::npos) msg.erase(0, p + 2);
  return "json: " + msg;
}

}  // namespace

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
    if (sb->hitLimit) return core::Fail(core::Errorf("json: value does not end within the first {} bytes", limit));
    return core::Fail(core::Error(ParseMessage(e)));
  }
  if (sax.tooDeep) return core::Fail(core::Errorf("json: exceeded max depth of {}", kMaxJSONDepth));
  return v;
}

}  // namespace onyx::api
