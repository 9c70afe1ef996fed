// Memory that runs out, on purpose: while a LargeAllocationsFail is alive, every request
// for more than its bytes through operator new fails with std::bad_alloc, on any thread.
// The suites' own operator new (alloc_limit.cpp) checks it.
#pragma once

#include <cstddef>

namespace onyx::itest {

class LargeAllocationsFail {
 public:
  explicit LargeAllocationsFail(std::size_t above);
  ~LargeAllocationsFail();
  LargeAllocationsFail(const LargeAllocationsFail&) = delete;
  LargeAllocationsFail& operator=(const LargeAllocationsFail&) = delete;
};

}  // namespace onyx::itest
