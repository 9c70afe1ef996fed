// The command line of onyx-demo-site.
#pragma once

#include <string>

#include "catalogue.hpp"
#include "core/error.hpp"
#include "site.hpp"

namespace onyx::demo {

struct Options {
  CatalogueOptions Catalogue;
  SiteOptions Site;
  bool Help = false;
};

// "--name value" and "--name=value"; every number is checked against its range.
core::Result<Options> ParseOptions(int argc, const char* const* argv);
std::string Usage();

}  // namespace onyx::demo
