#include "core/json.hpp"

#include <spanstream>

namespace onyx::json::detail {

std::string KindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::number_float: return "number " + v.dump();
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "number " + v.dump();
    default: return "value";
  }
}

core::Error TypeError(const Value& v, std::string_view key, std::string_view want) {
  if (key.empty()) return core::Errorf("json: cannot unmarshal {} into value of type {}", KindOf(v), want);
  return core::Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", KindOf(v), key, want);
}

namespace {

core::Error ParseError(const std::exception& e, std::string_view text) {
  bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (blank) return core::Error("unexpected end of JSON input");
  std::string msg = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag; keep its explanation.
  if (auto p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string::npos) msg.erase(0, p + 2);
  return core::Error("json: " + msg);
}

}  // namespace

core::Result<Value> Parse(std::string_view text, bool strict) {
  try {
    if (strict) return Value::parse(text.begin(), text.end());
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    Value v;
    in >> v;
    return v;
  } catch (const std::exception& e) {
    return core::Fail(ParseError(e, text));
  }
}

std::string Dump(const Value& v, bool indent) {
  std::string raw = v.dump(indent ? 2 : -1, ' ', false, Value::error_handler_t::replace);
  // These characters appear only inside strings in JSON text, so a plain pass is safe.
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace onyx::json::detail
