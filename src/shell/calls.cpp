/*
 * Turns the page's posted call messages into CallMessage values and call outcomes back into answer
 * text, and carries a second launch's arguments and folder to the running window as JSON.
 * ParseCallMessage reads with nlohmann's callback parser, refusing nesting past json::kMaxNesting,
 * then checks id, op and args in that order, so a bad op or args is still answered under an id
 * already read. EncodeCallAnswer builds only the head and borrows the result, while
 * EncodeCallError puts the whole answer in the head. The launch pair round-trips, and members of
 * the wrong type are dropped on reading.
 */
#include "shell/calls.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace onyx::shell {

std::expected<CallMessage, BadCall> ParseCallMessage(std::string_view json) {
  // Reading is iterative, but writing args back out recurses: deep nesting is refused here
  // as the program's other readers refuse it.
  bool tooDeep = false;
  // Called for each parse event with the depth of the enclosing containers: the message object
  // starts at depth 0, so args may open 63 more levels before one starts at depth 64 and is
  // refused. Once tooDeep is set, every later event is refused too.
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
  // Checked before is_discarded, so a message that is too deep gets its own reason. No id is read
  // from it.
  if (tooDeep) {
    return std::unexpected(BadCall{
        core::Errorf("bad call: json: exceeded max depth of {}", onyx::json::kMaxNesting), ""});
  }
  if (msg.is_discarded() || !msg.is_object()) {
    return std::unexpected(
        BadCall{core::Error("bad call: the message must be an object {op, args}"), ""});
  }
  // argsJSON starts as "[]", so a missing or null args means a call with no arguments.
  CallMessage call{"", "[]", ""};
  if (auto id = msg.find("id"); id != msg.end()) {
    if (!id->is_number() && !id->is_string()) {
      return std::unexpected(BadCall{core::Error("bad call: id must be a number or a string"), ""});
    }
    // dump keeps the id as JSON text, ready to splice into the answer: 7 stays 7, and "c-1" keeps
    // its quotes.
    call.idJSON = id->dump();
  }
  // Every failure from here on carries the id read above.
  auto bad = [&call](const char* why) {
    return std::unexpected(BadCall{core::Error(why), call.idJSON});
  };
  auto op = msg.find("op");
  if (op == msg.end() || !op->is_string() || op->get_ref<const std::string&>().empty()) {
    return bad("bad call: op must be a non-empty string");
  }
  call.op = op->get<std::string>();
  if (auto args = msg.find("args"); args != msg.end() && !args->is_null()) {
    if (!args->is_array()) return bad("bad call: args must be an array");
    call.argsJSON = args->dump();
  }
  return call;
}

std::string CallAnswer::Text() const {
  std::string text;
  text.reserve(Head.size() + Result.size() + Tail.size());
  text.append(Head).append(Result).append(Tail);
  return text;
}

CallAnswer EncodeCallAnswer(const app::CallOutcome& out, std::string_view idJSON) {
  if (out.kind != app::CallOutcome::Kind::kOK) return EncodeCallError(out.error, idJSON);
  std::string head = "{";
  if (!idJSON.empty()) head.append("\"id\":").append(idJSON).append(",");
  head += "\"ok\":true,\"result\":";
  // An empty result is written as null. The view borrows out.resultJSON, so the answer must not
  // outlive out.
  std::string_view result = out.resultJSON.empty() ? "null" : std::string_view(out.resultJSON);
  return {std::move(head), result, "}"};
}

CallAnswer EncodeCallError(const std::string& message, std::string_view idJSON) {
  std::string head = "{";
  if (!idJSON.empty()) head.append("\"id\":").append(idJSON).append(",");
  // Only memory can fail a text's encoding; the page then still learns that the call failed.
  head.append("\"ok\":false,\"error\":")
      .append(json::EncodeCompact(message).value_or("\"out of memory\""))
      .append("}");
  return {std::move(head), {}, {}};
}

std::string EncodeLaunchMessage(const LaunchMessage& launch) {
  nlohmann::json msg = {{"args", launch.Args}, {"cwd", launch.Cwd}};
  return msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<LaunchMessage> ParseLaunchMessage(std::string_view text) {
  auto msg = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (msg.is_discarded() || !msg.is_object()) return std::nullopt;
  LaunchMessage launch;
  if (auto a = msg.find("args"); a != msg.end() && a->is_array()) {
    for (const auto& v : *a) {
      if (v.is_string()) launch.Args.push_back(v.get<std::string>());
    }
  }
  if (auto c = msg.find("cwd"); c != msg.end() && c->is_string())
    launch.Cwd = c->get<std::string>();
  return launch;
}

}  // namespace onyx::shell
