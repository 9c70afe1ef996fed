// Memory that runs out, on purpose: while a LargeAllocationsFail is alive, every request
// for more than its bytes through operator new fails with std::bad_alloc, on any thread.
// The operator new of alloc_limit.cpp checks it; a suite that uses this class links
// onyx_alloc_limit and so replaces the program's operator new.
#pragma once

#include <cstddef>

namespace onyx::support {

class LargeAllocationsFail {
 public:
  explicit LargeAllocationsFail(std::size_t above);
  ~LargeAllocationsFail();
  LargeAllocationsFail(const LargeAllocationsFail&) = delete;
  LargeAllocationsFail& operator=(const LargeAllocationsFail&) = delete;
};

}  // namespace onyx::support
