// onyx-demo-site: a stand-alone catalogue site for demos, browser tests and benchmarks.
// Prints its base URL as one line on standard output and serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "catalogue.hpp"
#include "core/thread.hpp"
#include "options.hpp"
#include "shell/browser/system.hpp"
#include "site.hpp"

int main(int argc, char** argv) {
  using namespace onyx::demo;
  auto opts = ParseOptions(argc, argv);
  if (!opts) {
    fmt::print(stderr, "onyx-demo-site: {}\n\n{}", opts.error().Message(), Usage());
    return 2;
  }
  if (opts->Help) {
    fmt::print("{}", Usage());
    return 0;
  }
  // A reader of our standard output that went away must not kill the server.
  std::signal(SIGPIPE, SIG_IGN);
  // Before the first thread: a stop signal then reaches only the waiter below.
  onyx::shell::browser::sys::HoldStopRequests();

  Catalogue catalogue(opts->Catalogue);
  Site site(catalogue, opts->Site);
  if (auto st = site.Listen(); !st) {
    fmt::print(stderr, "onyx-demo-site: {}\n", st.error().Message());
    return 1;
  }
  std::string line = site.BaseURL() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (opts->Site.Verbose) {
    fmt::print(stderr, "onyx-demo-site: {} tracks at {}\n", catalogue.Tracks().size(),
               site.BaseURL());
  }
  auto waiter = onyx::core::StartDetached("wait for stop signals", [&site] {
    onyx::shell::browser::sys::WaitForStopRequest();
    site.Stop();
  });
  if (!waiter) {
    fmt::print(stderr, "onyx-demo-site: {}\n", waiter.error().Message());
    return 1;
  }
  site.Run();
  return 0;
}
