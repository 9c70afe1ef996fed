// The media server on its own, for bench/media_bench.sh: serves CACHE_DIR and passes
// uncached audio through from SITE_URL (no automatic saves, so what is uncached stays
// uncached). Prints the base URL as one line, then serves until SIGINT or SIGTERM.
//
//   onyx_media_serve_bench CACHE_DIR SITE_URL
//
// Run without arguments (as bench/run.sh runs every benchmark binary) it only says what
// it is for.
#include <csignal>
#include <cstdio>

#include "api/client.hpp"
#include "cache/cache.hpp"
#include "core/context.hpp"
#include "media/server.hpp"

using namespace onyx;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::puts(
        "onyx_media_serve_bench: helper of bench/media_bench.sh (CACHE_DIR SITE_URL); nothing to "
        "run alone");
    return 0;
  }
  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto client = api::Client::New(argv[2], "OnyxPlayer/bench (desktop player)");
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Message().c_str());
    return 1;
  }
  auto cache = cache::Cache::New(ctx, argv[1], *client);
  if (!cache) {
    std::fprintf(stderr, "%s\n", cache.error().Message().c_str());
    return 1;
  }
  media::Options o;
  o.Client = *client;
  o.Cache = std::move(*cache);
  auto srv = media::Server::Start(ctx, std::move(o));
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*srv)->BaseURL().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  auto [stopCtx, stopCancel] =
      core::WithTimeout(core::Context::Background(), std::chrono::seconds(2));
  (void)(*srv)->Shutdown(stopCtx);
  cancel();
  return 0;
}
