// The loopback media server from which the page loads audio and covers:
//
//   http://127.0.0.1:PORT/TOKEN/audio/ID    the track's audio: from the cache when it is
//                                           there (with byte ranges), else passed through
//                                           from the site with the page's Range header
//   http://127.0.0.1:PORT/TOKEN/cover/ID    the cover, always fetched into the cache
//
// TOKEN is random per start; a request must name exactly the listener's address in its
// Host header (so pages from other origins, and DNS rebinding, get nowhere) and carry
// the token. Only GET and HEAD are served. Every refusal and failure is a short plain
// text reply (net::ReplyError).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "cache/cache.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/task_group.hpp"
#include "net/request.hpp"
#include "net/response.hpp"
#include "net/server.hpp"

namespace onyx::media {

struct Options {
  std::shared_ptr<const api::Client> Client;
  std::shared_ptr<cache::Cache> Cache;
  // Whether a streamed track is saved into the cache as well; absent means never. Called
  // from request threads at any time.
  std::function<bool()> AutoCache;
  // Called from the saving thread after an automatic save succeeded; may be absent.
  std::function<void(const std::string& id)> OnCached;
};

class Server {
 public:
  // Draws the token, listens on 127.0.0.1 at a port the system picks and serves from
  // then on. Automatic saves run under ctx. Fails with "media: listen: <cause>".
  static core::Result<std::unique_ptr<Server>> Start(const core::Context& ctx, Options opts);

  // Closes everything still open (streams included) and waits for the request and
  // save threads to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://" + host + "/" + token, no closing slash.
  std::string BaseURL() const;

  // Stops gracefully: no new connections, idle ones closed, running requests waited for
  // until ctx's deadline, whose error is answered if they have not ended by then (they
  // go on until they end).
  core::Status Shutdown(const core::Context& ctx);

  // Every request, in this order: the method, the Host header, three path parts, the
  // token (compared in constant time), the id, the kind.
  void ServeHTTP(net::ResponseWriter& w, net::Request& r);

 private:
  Server(const core::Context& ctx, Options opts);

  void serveAudio(net::ResponseWriter& w, net::Request& r, const std::string& id);
  void serveCover(net::ResponseWriter& w, net::Request& r, const std::string& id);
  void cacheInBackground(const std::string& id);
  void startBackgroundSave(const std::string& id);

  Options opts_;
  std::string token_;
  std::string host_;
  std::unique_ptr<net::Server> srv_;
  core::Context ctx_;  // a child of Start's context; cancelled by the destructor
  core::CancelFunc cancel_;

  core::TaskGroup saves_;  // automatic saves
};

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The Content-Type a reply of kind ("audio" or "cover") carries for a type the site gave
// (or the cache's file name implies): that type unchanged when it is one of the kind's own
// (audio/*, or plain application/octet-stream, for audio; image/* but SVG, which may hold
// script, for covers), else application/octet-stream. Whatever a site labels its files,
// the loopback origin never hands the page a document or a script.
std::string ReplyType(std::string_view kind, std::optional<std::string_view> given);

// Replies with the file at path: Content-Type, "Cache-Control: no-store", and the RFC
// 9110 range and conditional handling of net::ServeFileContent. Fails, having written
// nothing, when the file cannot be opened or examined (or is not a regular file).
core::Status ServeFile(net::ResponseWriter& w, const net::Request& r,
                       const std::filesystem::path& path, std::string_view contentType);

}  // namespace onyx::media
