// onyx-demo-site: a stand-alone catalogue site for demos, browser tests and benchmarks.
// Prints its base URL as one line on standard output and serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "catalogue.hpp"
#include "options.hpp"
#include "site.hpp"

int main(int argc, char** argv) {
  using namespace onyx::demo;
  auto opts = ParseOptions(argc, argv);
  if (!opts) {
    fmt::print(stderr, "onyx-demo-site: {}\n\n{}", opts.error().Message(), Usage());
    return 2;
  }
  if (opts->help) {
    fmt::print("{}", Usage());
    return 0;
  }
  // A reader of our standard output that went away must not kill the server.
  std::signal(SIGPIPE, SIG_IGN);

  Catalogue catalogue(opts->catalogue);
  Site site(catalogue, opts->site);
  if (auto st = site.Listen(); !st) {
    fmt::print(stderr, "onyx-demo-site: {}\n", st.error().Message());
    return 1;
  }
  std::string line = site.BaseURL() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (opts->site.verbose) {
    fmt::print(stderr, "onyx-demo-site: {} tracks at {}\n", catalogue.Tracks().size(),
               site.BaseURL());
  }
  site.Run();
  return 0;
}
