// Bound calls by name: the JSON array of arguments is checked against the operation's
// parameters before anything runs, and the result is answered as JSON.
#include <cstdint>
#include <functional>
#include <map>
#include <new>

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

const std::map<std::string, Op, std::less<>>& Ops() {
  using T = json::Value::value_t;
  static const std::map<std::string, Op, std::less<>> ops = {
      {"Init", {{}, [](Operations& a, const Args&) { return OK(json::EncodeCompact(a.Init())); }}},
      {"LoadLibrary",
       {{}, [](Operations& a, const Args&) { return OK(json::EncodeCompact(a.LoadLibrary())); }}},
      {"RecordPlay",
       {{T::string},
        [](Operations& a, const Args& v) {
          return FromStatus(a.RecordPlay(v[0].get<std::string>()));
        }}},
      {"PlayStatus",
       {{}, [](Operations& a, const Args&) { return OK(json::EncodeCompact(a.PlayStatus())); }}},
      {"CacheTrack",
       {{T::string},
        [](Operations& a, const Args& v) {
          return FromStatus(a.CacheTrack(v[0].get<std::string>()));
        }}},
      {"GetCacheStats",
       {{}, [](Operations& a, const Args&) { return OK(json::EncodeCompact(a.GetCacheStats())); }}},
      {"ClearCache", {{}, [](Operations& a, const Args&) { return FromStatus(a.ClearCache()); }}},
      {"SetAutoCache",
       {{T::boolean},
        [](Operations& a, const Args& v) { return FromStatus(a.SetAutoCache(v[0].get<bool>())); }}},
      {"OpenTrackPage",
       {{T::string},
        [](Operations& a, const Args& v) {
          a.OpenTrackPage(v[0].get<std::string>());
          return OK();
        }}},
      {"StartCacheAll",
       {{}, [](Operations& a, const Args&) { return FromStatus(a.StartCacheAll()); }}},
      {"RemoveCachedTrack",
       {{T::string},
        [](Operations& a, const Args& v) {
          return FromStatus(a.RemoveCachedTrack(v[0].get<std::string>()));
        }}},
      {"GetCacheLimit",
       {{}, [](Operations& a, const Args&) { return OK(json::EncodeCompact(a.GetCacheLimit())); }}},
      {"SetCacheLimit",
       {{T::number_unsigned},
        [](Operations& a, const Args& v) {
          auto bytes = v[0].get<std::uint64_t>();
          if (bytes > static_cast<std::uint64_t>(INT64_MAX))
            return Bad("SetCacheLimit: argument 1 is too large");
          return FromStatus(a.SetCacheLimit(static_cast<std::int64_t>(bytes)));
        }}},
      {"GetFavorites",
       {{}, [](Operations& a, const Args&) { return OK(json::EncodeCompact(a.GetFavorites())); }}},
      {"SetFavorite",
       {{T::string, T::boolean},
        [](Operations& a, const Args& v) {
          return FromStatus(a.SetFavorite(v[0].get<std::string>(), v[1].get<bool>()));
        }}},
      {"CancelCacheAll",
       {{},
        [](Operations& a, const Args&) {
          a.CancelCacheAll();
          return OK();
        }}},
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
