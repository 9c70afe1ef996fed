#include "net/event_stream.hpp"

#include <string>

namespace onyx::net {

EventStream::EventStream(ResponseWriter& w) : w_(w) {
  w_.Headers().Del("Content-Length");
  w_.Headers().Set("Content-Type", "text/event-stream");
  w_.Headers().Set("Cache-Control", "no-store");
  w_.WriteHeader(200);
  opened_ = w_.Flush();
}

core::Status EventStream::Send(std::string_view event, std::string_view data) {
  if (event.find_first_of("\r\n") != std::string_view::npos) {
    return core::Fail(core::Error("event name holds a line break"));
  }
  std::string out;
  out.reserve(event.size() + data.size() + 32);
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  // Each line of data becomes its own "data:" line; the page's parser joins them with
  // line feeds again. "\r\n" and a lone "\r" end lines too.
  size_t i = 0;
  for (;;) {
    size_t j = data.find_first_of("\r\n", i);
    out += "data: ";
    out += data.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    out += '\n';
    if (j == std::string_view::npos) break;
    i = j + (data[j] == '\r' && j + 1 < data.size() && data[j + 1] == '\n' ? 2 : 1);
  }
  out += '\n';
  return w_.Write(out);
}

core::Status EventStream::Comment(std::string_view text) {
  std::string out = ": ";
  for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
  out += "\n\n";
  return w_.Write(out);
}

}  // namespace onyx::net
