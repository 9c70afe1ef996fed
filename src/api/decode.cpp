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
  try {
    in >> v;  // the stream form stops after the first value
  } catch (const std::exception& e) {
    if (sb->readErr) return core::Fail(*sb->readErr);
    if (sb->hitLimit) return core::Fail(core::Errorf("json: value does not end within the first {} bytes", limit));
    return core::Fail(core::Error(ParseMessage(e)));
  }
  return v;
}

}  // namespace onyx::api
