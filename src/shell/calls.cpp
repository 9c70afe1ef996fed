#include "shell/calls.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace onyx::shell {

core::Result<CallMessage> ParseCallMessage(std::string_view json) {
  // Reading is iterative, but writing args back out recurses: deep nesting is refused here
  // as the program's other readers refuse it.
  bool tooDeep = false;
  auto limit = [&tooDeep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= static_cast<int>(onyx::json::kMaxNesting)) {
      tooDeep = true;
      return false;
    }
    return !tooDeep;
  };
  nlohmann::json msg = nlohmann::json::parse(json, limit, /*allow_exceptions=*/false);
  if (tooDeep) {
    return core::Fail(
        core::Errorf("bad call: json: exceeded max depth of {}", onyx::json::kMaxNesting));
  }
  if (msg.is_discarded() || !msg.is_object()) {
    return core::Fail(core::Error("bad call: the message must be an object {op, args}"));
  }
  auto op = msg.find("op");
  if (op == msg.end() || !op->is_string() || op->get_ref<const std::string&>().empty()) {
    return core::Fail(core::Error("bad call: op must be a non-empty string"));
  }
  CallMessage call{op->get<std::string>(), "[]", ""};
  if (auto id = msg.find("id"); id != msg.end()) {
    if (!id->is_number() && !id->is_string()) {
      return core::Fail(core::Error("bad call: id must be a number or a string"));
    }
    call.idJSON = id->dump();
  }
  if (auto args = msg.find("args"); args != msg.end() && !args->is_null()) {
    if (!args->is_array()) return core::Fail(core::Error("bad call: args must be an array"));
    call.argsJSON = args->dump();
  }
  return call;
}

}  // namespace onyx::shell
