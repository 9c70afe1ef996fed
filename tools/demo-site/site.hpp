// The demo site's HTTP/1.1 server: the catalogue API, audio and cover streams with byte
// ranges, play counting and a few helpers for tests, on 127.0.0.1 only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "catalogue.hpp"
#include "core/error.hpp"

namespace onyx::demo {

struct SiteOptions {
  std::uint16_t Port = 0;  // 0: any free port
  int LatencyMs = 0;       // delay before answering each /api/ request
  int FailEvery = 0;       // every Nth /api/ request answers 503; 0: never
  bool Verbose = false;    // one line per request on standard error
};

class Site {
 public:
  Site(Catalogue& catalogue, const SiteOptions& opts);
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // Binds the listener. Must succeed before BaseURL and Run.
  core::Status Listen();
  // "http://127.0.0.1:PORT"
  std::string BaseURL() const;
  // Serves until SIGINT, SIGTERM or Stop; returns once every connection has been closed.
  void Run();
  // Thread-safe and idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace onyx::demo
