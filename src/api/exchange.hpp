// What the caller's side of the transport (transport.cpp: Do, Start, the response and the
// pending reply) shares with each platform's machinery (transport_posix.cpp on libcurl,
// transport_win.cpp on WinHTTP): one request's state, handed over under its mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/transport.hpp"
#include "core/error.hpp"

namespace onyx::api::detail {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request in flight. The platform fills it in; the caller waits on cv and takes the
// body from buf.
struct Exchange : std::enable_shared_from_this<Exchange> {
  virtual ~Exchange() = default;

  // Starts the request on the platform's machinery (once).
  virtual void Begin() = 0;
  // The caller no longer wants the request. A media body is stopped at once and its
  // connection closed. A whole reply (a small document) settles instead: it is read to
  // its end and dropped, so that its connection goes back to the pool for the next
  // request rather than being closed halfway; one that is not over within
  // Transport::kSettleTime and Transport::kSettleBytes is stopped then.
  virtual void Abandon() = 0;
  // The caller emptied buf after the platform paused for it to: go on reading.
  virtual void Resume() = 0;

  HTTPRequest Req;
  // A reply wanted whole (Start): the body is gathered in buf up to wholeLimit bytes
  // instead of being read as it comes.
  bool Whole = false;
  size_t WholeLimit = 0;
  std::shared_ptr<BodyBudget> Budget;  // shared with other whole replies, or none
  bool OverBudget = false;             // cut because the budget ran out
  // The caller let the whole reply go (Abandon): its bytes are counted, not kept.
  bool Settling = false;
  size_t SettledBytes = 0;

  std::mutex Mu;
  std::condition_variable Cv;
  bool HeadersDone = false;
  int StatusCode = 0;
  std::string Status;  // the whole status line without the protocol
  HeaderList Headers;
  // Body bytes not yet taken by the reader, who takes all of them at once by swapping
  // buffers: each byte is copied once on its way through, and both buffers keep their
  // capacity, so a long body allocates nothing after its first blocks.
  std::string Buf;
  bool Paused = false;  // the platform stopped reading until Resume
  bool RemoveRequested = false;
  bool Finished = false;
  bool Cut = false;                    // stopped on purpose (not a 200, or the body reached the limit)
  std::optional<core::Error> Err;      // the transfer failed
  std::optional<core::Error> CtxErr;   // the caller's context ended
  std::atomic<bool> CtxEnded = false;  // ctxErr is set; read without mu
};

// Each platform's: a request not yet begun, or why it cannot be made.
core::Result<std::shared_ptr<Exchange>> NewExchange(Transport::Loop& loop, HTTPRequest req);

// The start of every transport error: Get "http://...".
std::string Prefix(const HTTPRequest& r);
std::string_view TrimSpace(std::string_view s);
const std::string* FindHeader(const HeaderList& h, std::string_view name);
// Parses "HTTP/1.1 200 OK" or "200 OK": the code (0 when none) and the line after the protocol.
std::pair<int, std::string> ParseStatusLine(std::string_view line);

}  // namespace onyx::api::detail
