// One request as a handler sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/header.hpp"

namespace onyx::net {

struct Request {
  std::string Method;    // exactly as on the request line
  std::string Target;    // the request-target as sent
  std::string Path;      // the target's path, percent-decoded, without the query
  std::string RawQuery;  // after "?", not decoded
  // The authority the client addressed: the host of an absolute-form target when there
  // is one (which then overrides the Host header), else the Host header's value.
  std::string Host;
  unsigned Version = 11;  // 10 or 11
  Header Headers;
  // Declared body length; -1 when the body is chunked.
  std::int64_t ContentLength = 0;
  // Numbers the connection the request came on, from 1 in the order of acceptance.
  std::uint64_t Conn = 0;

  // Ends when the client closes the connection, when the server is closed, or when the
  // handler has returned. Every blocking wait a handler makes should take it.
  core::Context Ctx;

  // Reads the whole body, at most limit bytes ("request body too large" beyond that).
  // Sends "100 Continue" first when the client asked for it. Call once.
  core::Result<std::string> ReadBody(std::size_t limit) { return BodyReader(limit); }

  std::function<core::Result<std::string>(std::size_t)> BodyReader;  // set by the server
};

}  // namespace onyx::net
