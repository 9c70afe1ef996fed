// Reading the site's JSON documents from a response body.
//
// Two readers apply the same rules (core/json.hpp: case-insensitive member names, strict
// types, null handling). The careful one, on nlohmann's parser, is the authority: it
// reads only up to the end of the first value and words every error. The fast one, on
// simdjson, decodes a well-formed page many times faster; it answers only when it
// succeeds, and whatever it declines (bad JSON, wrong types, bytes after the value, a
// body at the limit, a read error) goes to the careful reader for the verdict.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/track.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace onyx::api {

// JSON bodies are cut here: a value that has not ended within this many bytes fails.
inline constexpr size_t kMaxJSONBody = 16 * 1024 * 1024;
// Deeper nesting than this fails the document (a page needs three levels).
inline constexpr size_t kMaxJSONDepth = 10000;

// Pulls up to n bytes into buf; 0 means the body ended.
using ReadFn = std::function<core::Result<size_t>(char* buf, size_t n)>;

// The careful reader's parse: the first JSON value of the body, reading at most limit
// bytes and nothing after the value. A read error before the value ends is returned
// unchanged; invalid JSON (including invalid UTF-8 in strings), nesting deeper than
// kMaxJSONDepth and a value cut off by the limit are errors.
core::Result<json::Value> ParseFirstValue(const ReadFn& read, size_t limit = kMaxJSONBody);

// The careful reader: ParseFirstValue, then the record.
template <class T>
core::Status DecodeFirstValueCareful(const ReadFn& read, T& out, size_t limit = kMaxJSONBody) {
  auto v = ParseFirstValue(read, limit);
  if (!v) return core::Fail(v.error());
  return json::ReadValue(*v, out, "");
}

namespace detail {

// A page's track list as the check before the next request sees it: each track checked
// against the rules, counted, not built.
struct TrackCount {
  size_t n = 0;
};

// A track-list page with its tracks only counted; read by the same rules as tracksPage.
struct pageOutline {
  TrackCount Tracks;
  std::int64_t Total = 0;
  bool HasMore = false;
  std::int64_t Page = 0;
};

}  // namespace detail
}  // namespace onyx::api

template <>
inline constexpr auto onyx::json::kFields<onyx::api::detail::pageOutline> = std::tuple{
    json::F("tracks", &api::detail::pageOutline::Tracks),
    json::F("total", &api::detail::pageOutline::Total),
    json::F("hasMore", &api::detail::pageOutline::HasMore),
    json::F("page", &api::detail::pageOutline::Page),
};

namespace onyx::api {
namespace detail {

// The fast reader: true when text is exactly one well-formed JSON value (white space
// around it allowed) that fills out under the rules. out may be changed either way.
bool FastDecode(const std::string& text, tracksPage& out);
bool FastDecode(const std::string& text, playAnswer& out);
bool FastDecode(const std::string& text, pageOutline& out);

// The body's first limit bytes (all of it when shorter).
struct Body {
  std::string bytes;
  bool capped = false;                 // stopped at the limit, the end unseen
  std::optional<core::Error> readErr;  // reading failed after these bytes
};
void ReadBody(const ReadFn& read, size_t limit, Body& into);

// This thread's Body, emptied; reused from page to page so a page costs no fresh buffer.
// Released by Done, which also drops the buffer after an unusually large body.
Body& ScratchBody();
void Done(Body& body);

// Hands out body.bytes again, then its read error or the end.
ReadFn Replay(const Body& body);

}  // namespace detail

// Reads the body (at most limit bytes) and decodes its first value into out: the fast
// reader when it can, else the careful one. Bytes after the first value never matter,
// and neither does a read error after it.
template <class T>
core::Status DecodeFirstValue(const ReadFn& read, T& out, size_t limit = kMaxJSONBody) {
  detail::Body& body = detail::ScratchBody();
  detail::ReadBody(read, limit, body);
  if (!body.capped && !body.readErr) {
    T fast = out;
    if (detail::FastDecode(body.bytes, fast)) {
      out = std::move(fast);
      detail::Done(body);
      return {};
    }
  }
  auto st = DecodeFirstValueCareful(detail::Replay(body), out, limit);
  detail::Done(body);
  return st;
}

// One page of the track list, read off the body and checked against the rules, which is
// all the fetch must know before it asks for the next page. Building the tracks is left
// for later: the page comes as its text, known to decode, or (where only the careful
// reader could tell) as the page itself.
struct CheckedPage {
  std::string text;
  std::optional<tracksPage> page;
  bool hasMore = false;
  size_t held = 0;  // tracks on the page, invalid and repeated ones included
};
// The body comes read whole: at most limit bytes (a body of limit bytes is taken as cut
// there), and readErr, when set, is how reading failed after them.
core::Result<CheckedPage> CheckTracksPage(std::string body, std::optional<core::Error> readErr,
                                          size_t limit = kMaxJSONBody);

// The tracks of a page that CheckTracksPage answered.
core::Result<tracksPage> TakeTracksPage(CheckedPage&& page);

}  // namespace onyx::api
