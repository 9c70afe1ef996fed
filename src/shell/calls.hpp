// Bound calls from the page, in every shell: the message the page posts and the answer it
// reads; and the message a second launch hands to the running window.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell.hpp"
#include "core/error.hpp"

namespace onyx::shell {

// What the page posts: {"op": "Init", "args": [...]}; a missing args means none. A page
// that matches answers to calls itself adds "id", a number or a text, echoed in the answer.
struct CallMessage {
  std::string op;
  std::string argsJSON;  // always a JSON array
  std::string idJSON;    // the id as JSON, or empty when the message has none
};

// Why a message is not a call ("bad call: ..."), and its id when it had a usable one, so
// that a page waiting for the answer still gets it.
struct BadCall {
  core::Error Why;
  std::string IDJSON;  // empty when there is none to answer under
};

std::expected<CallMessage, BadCall> ParseCallMessage(std::string_view json);

// The answer to a call as the page reads it, {"ok":true,"result":R} or
// {"ok":false,"error":"message"}, with "id":ID first when idJSON is not empty (the windows;
// the browser bridge's request is itself the call). It comes in three parts that are sent
// one after the other, so a catalogue-sized result is not copied; Text() joins them.
struct CallAnswer {
  std::string Head;
  std::string_view Result;  // borrowed from the outcome; empty for an error
  std::string_view Tail;
  std::string Text() const;
};
CallAnswer EncodeCallAnswer(const app::CallOutcome& out, std::string_view idJSON = {});

// An error answer (CallOutcome::Kind::kError) with message.
CallAnswer EncodeCallError(const std::string& message, std::string_view idJSON = {});

// What a second launch hands to the running window: its arguments and working folder.
struct LaunchMessage {
  std::vector<std::string> Args;
  std::string Cwd;
};
std::string EncodeLaunchMessage(const LaunchMessage& launch);
// Nothing when text is not such a message; members of the wrong type are left out.
std::optional<LaunchMessage> ParseLaunchMessage(std::string_view text);

}  // namespace onyx::shell
