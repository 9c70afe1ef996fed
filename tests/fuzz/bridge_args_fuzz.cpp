// The bridge's argument decoder: any text as the arguments of a bound call is either
// refused as a bad call or reaches the operation, which on a program that has not started
// answers the start-up error. Nothing else may happen.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/app.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  // Operations of each parameter shape; none of them acts before start-up.
  static constexpr std::string_view kOps[] = {"RecordPlay", "SetAutoCache", "GetCacheStats",
                                              "CacheTrack", "PlayStatus"};
  static onyx::app::App app;
  if (size == 0) return 0;
  std::string_view op = kOps[data[0] % std::size(kOps)];
  std::string_view args(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto out = app.Call(op, args);
  // An exception inside the call comes back as an internal error rather than a crash;
  // for the fuzzer it is still a finding.
  if (out.kind == onyx::app::CallOutcome::Kind::kInternal) std::abort();
  return 0;
}
