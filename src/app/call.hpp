// Bound calls by name, as the page makes them.
#pragma once

#include <string_view>

#include "app/operations.hpp"
#include "app/shell.hpp"

namespace onyx::app {

// Runs the operation op of ops with a JSON array of arguments, checked against the
// operation's parameters before anything runs; the result is answered as JSON.
CallOutcome CallOperation(Operations& ops, std::string_view op, std::string_view argsJSON);

}  // namespace onyx::app
