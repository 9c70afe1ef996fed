// A page that exercises the bridge from the page's side and reports what it saw.
#pragma once

#include <string_view>

#include "shell/assets.hpp"

namespace onyx::testing {

const shell::Asset* FindTestPageAsset(std::string_view path);

}  // namespace onyx::testing
