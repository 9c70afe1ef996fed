// The only code that talks to the catalogue site: the paged track list, play reports,
// and audio and cover streams. One Client is shared by every task for the life of the
// process; it holds no lock of its own and may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/track.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace onyx::api {

// The shared value for a 404 from the media endpoints: "not found on server".
const core::Error& ErrNotFound();

class Transport;  // the platform's HTTP client and its shared connection pool
struct HTTPRequest;

// An open media response. Reading pulls the body as it arrives; memory stays bounded
// whatever the body's size. Destroying the response closes the body.
class Response {
 public:
  virtual ~Response() = default;
  virtual int StatusCode() const = 0;
  // The whole status line without the protocol, e.g. "206 Partial Content".
  virtual const std::string& Status() const = 0;
  // First value of a header, matched case-insensitively.
  virtual std::optional<std::string> Header(std::string_view name) const = 0;
  // Declared body length; -1 when none (also when gzip was undone on the way).
  virtual std::int64_t ContentLength() const = 0;
  // Reads up to n bytes into buf. 0 means the body ended cleanly. A transport failure, a
  // cancelled context, or a body shorter than its declared length is an error; so is one
  // longer than declared when the extra bytes arrive with the body (later ones cannot be
  // told from a broken connection, which is then dropped). Never more than the declared
  // length is handed out.
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
  // Hands out the next run of body bytes without copying them: what has arrived and not
  // been read yet (at least one byte, waiting for it like Read). The view stays valid
  // until the next Next or Read, or the response's end. Empty means the body ended
  // cleanly; errors as for Read. For relays, which write straight from the view.
  virtual core::Result<std::string_view> Next() = 0;
};

class Client {
 public:
  // Refuses anything but an http or https URL with a host: "invalid base URL %q".
  static core::Result<std::shared_ptr<Client>> New(std::string_view baseURL,
                                                   std::string_view userAgent);
  ~Client();

  // The normalised base URL, never ending in "/".
  const std::string& BaseURL() const { return baseURL_; }

  // Every page of "/api/tracks?sort=newest&page=N" in the site's order, invalid and
  // repeated identifiers dropped; all or nothing. Up to 8 pages are asked for at once; the
  // result is that of asking one page at a time. A catalogue past 64 MiB of pages
  // (counting those in flight) or 100,000 tracks fails.
  core::Result<std::vector<Track>> FetchAllTracks(const core::Context& ctx) const;

  // POSTs one play; answers whether the site counted it.
  core::Result<bool> ReportPlay(const core::Context& ctx, std::string_view id) const;

  // GETs an audio or cover stream, passing range on when not empty. 200 and 206 answer
  // the open response, and so does 416 when a range was asked for (its Content-Range
  // tells the length); 404 answers ErrNotFound().
  core::Result<std::unique_ptr<Response>> OpenMedia(const core::Context& ctx, std::string_view kind,
                                                    std::string_view id,
                                                    std::string_view range) const;

 private:
  Client() = default;
  // A request for the base URL with path appended, carrying the User-Agent.
  HTTPRequest newRequest(std::string method, std::string_view path) const;
  // "/api/stream/<id>" or "/api/cover/<id>" after checking both.
  static core::Result<std::string> mediaPath(std::string_view kind, std::string_view id);

  std::string baseURL_;
  std::string userAgent_;
  std::shared_ptr<Transport> transport_;
};

}  // namespace onyx::api
