// The play queue's reader on whatever "plays-queue.json" holds: the queue opens (a bad
// file is set aside) and answers its status, never a crash.
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "fuzz_files.hpp"
#include "plays/queue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static onyx::fuzz::Scratch dir("queue");
  auto path = dir.Write("plays-queue.json", data, size);
  auto q = onyx::plays::Queue::Open(path, nullptr, {});
  if (!q) std::abort();  // setting a bad file aside in a writable folder cannot fail
  if ((*q)->Status().Pending < 0) std::abort();
  q->reset();
  dir.Empty();
  return 0;
}
