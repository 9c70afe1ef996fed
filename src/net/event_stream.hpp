// Server-Sent Events on a reply: the "text/event-stream" header goes out at once, then
// each event as it is sent, so a page sees it without delay. The reply lasts until the
// handler returns; a handler waits on Request::Ctx to learn that the page went away.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "net/response.hpp"

namespace onyx::net {

class EventStream {
 public:
  // Sets Content-Type and "Cache-Control: no-store", writes 200 and flushes.
  explicit EventStream(ResponseWriter& w);

  // "event: NAME" and one "data:" line per line of data, then a blank line. A name with
  // a line break is refused (it would split the event).
  core::Status Send(std::string_view event, std::string_view data);
  // A comment line (": text"), which keeps intermediaries and idle timers at bay.
  core::Status Comment(std::string_view text);

  const core::Status& Opened() const { return opened_; }

 private:
  ResponseWriter& w_;
  core::Status opened_;
};

}  // namespace onyx::net
