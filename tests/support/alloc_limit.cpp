#include "tests/support/alloc_limit.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// 0: no limit.
std::atomic<std::size_t> gLimit{0};

void* Allocate(std::size_t n) {
  const std::size_t limit = gLimit.load(std::memory_order_relaxed);
  if (limit != 0 && n > limit) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace onyx::support {

LargeAllocationsFail::LargeAllocationsFail(std::size_t above) { gLimit.store(above); }
LargeAllocationsFail::~LargeAllocationsFail() { gLimit.store(0); }

}  // namespace onyx::support

// The replaceable forms that the others (nothrow, and the deletes with a size) fall back
// on; aligned requests keep the library's own pair.
void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
