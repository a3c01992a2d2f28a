/*
 * Replaces the global throwing and nothrow operator new, and the matching operator delete, with
 * versions over malloc and free that check two atomic thresholds before allocating. The guard
 * classes arm a threshold in their constructor and disarm it in their destructor, and both reset
 * the one shared refusal count, so constructing either guard clears the other's count. An inner
 * guard of the same kind disarms the outer one's threshold when it ends.
 */
#include "tests/support/failing_allocations.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> failingFrom{0};  // every allocation this large fails; 0: none
std::atomic<std::size_t> failingOnce{0};  // the next allocation of this size fails; 0: none
std::atomic<int> refused{0};

bool largeFails(std::size_t size) {
  std::size_t from = failingFrom.load(std::memory_order_relaxed);
  if (from == 0 || size < from) return false;
  // Each refusal is counted, so failures() reports how many allocations were turned down.
  refused.fetch_add(1);
  return true;
}

bool onceFails(std::size_t size) {
  std::size_t armed = failingOnce.load(std::memory_order_relaxed);
  // The compare-exchange disarms the size as it matches, so when threads race on that size only
  // one allocation fails.
  if (armed == 0 || size != armed || !failingOnce.compare_exchange_strong(armed, 0)) return false;
  refused.fetch_add(1);
  return true;
}

void* allocate(std::size_t size) {
  if (onceFails(size) || largeFails(size)) throw std::bad_alloc();
  // Size 0 asks malloc for one byte, so a successful new never returns null.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocateOrNull(std::size_t size) noexcept {
  // Only the size threshold applies here; the one-shot failure reaches the throwing forms alone.
  if (largeFails(size)) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// Every form that pairs with the replaced deletes, so that sanitizers see malloc and
// free on both sides. The aligned forms stay the runtime's, new and delete alike.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace pellarin::testsupport {

LargeAllocationsFail::LargeAllocationsFail(std::size_t bytes) {
  refused.store(0);
  failingFrom.store(bytes);
}

LargeAllocationsFail::~LargeAllocationsFail() { failingFrom.store(0); }

int LargeAllocationsFail::failures() const { return refused.load(); }

OneAllocationFails::OneAllocationFails(std::size_t bytes) {
  refused.store(0);
  failingOnce.store(bytes);
}

OneAllocationFails::~OneAllocationFails() { failingOnce.store(0); }

int OneAllocationFails::failures() const { return refused.load(); }

}  // namespace pellarin::testsupport
