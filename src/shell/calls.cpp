#include "shell/calls.hpp"

#include <vector>

#include <nlohmann/json.hpp>

namespace onyx::shell {

core::Result<CallMessage> ParseCallMessage(std::string_view json) {
  nlohmann::json msg = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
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

void CallThreads::Start(std::function<void(std::uint64_t)> work) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_++;
  // The thread starts only once it is in the map, since the lock is held until then.
  threads_.emplace(id, std::jthread([id, work = std::move(work)] { work(id); }));
}

void CallThreads::Reap(std::uint64_t id) {
  std::jthread done;
  {
    std::lock_guard lock(mu_);
    auto it = threads_.find(id);
    if (it == threads_.end()) return;
    done = std::move(it->second);
    threads_.erase(it);
  }
  // work has returned or is returning: this join is short.
}

void CallThreads::JoinAll() {
  for (;;) {
    std::map<std::uint64_t, std::jthread> all;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return;
      all.swap(threads_);
    }
    all.clear();  // joins each
  }
}

size_t CallThreads::Running() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace onyx::shell
