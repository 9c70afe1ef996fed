// Bound calls from the page, in either window shell: the message the page posts.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace onyx::shell {

// What the page posts: {"op": "Init", "args": [...]}; a missing args means none. A page
// that matches answers to calls itself adds "id", a number or a text, echoed in the answer.
struct CallMessage {
  std::string op;
  std::string argsJSON;  // always a JSON array
  std::string idJSON;    // the id as JSON, or empty when the message has none
};

core::Result<CallMessage> ParseCallMessage(std::string_view json);

}  // namespace onyx::shell
