// Bound calls by name: the JSON array of arguments is checked against the operation's
// parameters before anything runs, and the result is answered as JSON.
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "app/call.hpp"

namespace onyx::app {

namespace {

using Args = json::Value;

CallOutcome OK(std::string resultJSON = "null") {
  return {CallOutcome::Kind::kOK, std::move(resultJSON), {}};
}
// A result as its JSON text; one that cannot be encoded is the program's fault, not the
// caller's.
CallOutcome OK(core::Result<std::string> resultJSON) {
  if (!resultJSON)
    return {CallOutcome::Kind::kInternal, "null", "encode result: " + resultJSON.error().Message()};
  return OK(std::move(*resultJSON));
}
CallOutcome Bad(std::string why) { return {CallOutcome::Kind::kBadCall, "null", std::move(why)}; }

CallOutcome FromStatus(const core::Status& st) {
  if (st) return OK();
  return {CallOutcome::Kind::kError, "null", st.error().Message()};
}

struct Op {
  std::vector<json::Value::value_t> params;
  std::function<CallOutcome(Operations&, const Args&)> run;
};

template <class A>
consteval json::Value::value_t ArgType() {
  if constexpr (std::is_same_v<A, std::string>) {
    return json::Value::value_t::string;
  } else {
    static_assert(std::is_same_v<A, bool>, "an argument is text or a boolean");
    return json::Value::value_t::boolean;
  }
}

// Runs fn with the arguments v (already checked against its parameters). The answer is null
// when fn gives none, the outcome of a status, or else fn's record as JSON.
template <class R, class... A, std::size_t... I>
CallOutcome Run(R (Operations::*fn)(A...), Operations& ops, [[maybe_unused]] const Args& v,
                std::index_sequence<I...>) {
  auto call = [&] { return (ops.*fn)(v[I].template get<std::remove_cvref_t<A>>()...); };
  if constexpr (std::is_void_v<R>) {
    call();
    return OK();
  } else if constexpr (std::is_same_v<R, core::Status>) {
    return FromStatus(call());
  } else {
    return OK(json::EncodeCompact(call()));
  }
}

// The operation fn, its parameters read off its signature.
template <class R, class... A>
Op Bind(R (Operations::*fn)(A...)) {
  return {{ArgType<std::remove_cvref_t<A>>()...}, [fn](Operations& ops, const Args& v) {
            return Run(fn, ops, v, std::index_sequence_for<A...>{});
          }};
}

const std::map<std::string, Op, std::less<>>& Ops() {
  static const std::map<std::string, Op, std::less<>> ops = {
      {"Init", Bind(&Operations::Init)},
      {"LoadLibrary", Bind(&Operations::LoadLibrary)},
      {"RecordPlay", Bind(&Operations::RecordPlay)},
      {"PlayStatus", Bind(&Operations::PlayStatus)},
      {"CacheTrack", Bind(&Operations::CacheTrack)},
      {"GetCacheStats", Bind(&Operations::GetCacheStats)},
      {"ClearCache", Bind(&Operations::ClearCache)},
      {"SetAutoCache", Bind(&Operations::SetAutoCache)},
      {"OpenTrackPage", Bind(&Operations::OpenTrackPage)},
      {"StartCacheAll", Bind(&Operations::StartCacheAll)},
      {"RemoveCachedTrack", Bind(&Operations::RemoveCachedTrack)},
      {"GetCacheLimit", Bind(&Operations::GetCacheLimit)},
      // A whole number of bytes, refused when the store's own type cannot hold it.
      {"SetCacheLimit",
       {{json::Value::value_t::number_unsigned},
        [](Operations& a, const Args& v) {
          auto bytes = v[0].get<std::uint64_t>();
          if (bytes > static_cast<std::uint64_t>(INT64_MAX))
            return Bad("SetCacheLimit: argument 1 is too large");
          return FromStatus(a.SetCacheLimit(static_cast<std::int64_t>(bytes)));
        }}},
      {"GetFavorites", Bind(&Operations::GetFavorites)},
      {"SetFavorite", Bind(&Operations::SetFavorite)},
      {"CancelCacheAll", Bind(&Operations::CancelCacheAll)},
  };
  return ops;
}

}  // namespace

CallOutcome CallOperation(Operations& ops, std::string_view op, std::string_view argsJSON) {
  auto it = Ops().find(op);
  if (it == Ops().end()) return Bad("unknown operation " + core::Quote(op));
  json::Value args;
  if (argsJSON.find_first_not_of(" \t\r\n") == std::string_view::npos) argsJSON = "[]";
  if (auto st = json::DecodeDocument(argsJSON, args); !st)
    return Bad("arguments: " + st.error().Message());
  if (!args.is_array()) return Bad("arguments must be a JSON array");
  const auto& params = it->second.params;
  if (args.size() != params.size()) {
    return Bad(fmt::format("{} takes {} argument(s), got {}", op, params.size(), args.size()));
  }
  for (size_t i = 0; i < params.size(); ++i) {
    if (args[i].type() != params[i])
      return Bad(fmt::format("{}: argument {} has the wrong type", op, i + 1));
  }
  CallOutcome out;
  try {
    out = it->second.run(ops, args);
  } catch (const std::bad_alloc&) {
    // A catalogue-sized answer is the likeliest to meet it; the process itself goes on.
    out = {CallOutcome::Kind::kInternal, "null", "out of memory"};
  } catch (const std::exception& e) {
    // The window shells run calls on threads of their own, where an exception would end
    // the process (a thread that cannot be started, say).
    out = {CallOutcome::Kind::kInternal, "null", e.what()};
  }
  if (out.kind == CallOutcome::Kind::kInternal) out.error = fmt::format("{}: {}", op, out.error);
  return out;
}

}  // namespace onyx::app
