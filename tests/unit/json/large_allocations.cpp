/*
 * Replaces the global allocation functions with ones built on malloc and free. While a
 * LargeAllocationsFail object lives, every request of at least a set size fails. Its constructor
 * clears the refusal count and sets the size threshold; its destructor sets the threshold back to
 * 0, which lets every request through. On a refusal the throwing forms of operator new throw
 * std::bad_alloc and the nothrow forms return null, and each refusal is counted.
 */
#include "tests/unit/json/large_allocations.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> failingFrom{0};  // 0: nothing fails
std::atomic<int> refused{0};

// A request fails when its size is at or above the threshold: with 6 MiB set, a request of exactly
// 6 MiB fails and one a byte smaller goes through.
bool fails(std::size_t size) {
  std::size_t from = failingFrom.load(std::memory_order_relaxed);
  if (from == 0 || size < from) return false;
  refused.fetch_add(1);
  return true;
}

void* allocate(std::size_t size) {
  if (fails(size)) throw std::bad_alloc();
  // A zero-size request asks malloc for one byte, so that a null from malloc can only mean it ran
  // out of memory.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocateOrNull(std::size_t size) noexcept {
  if (fails(size)) return nullptr;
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

namespace memorytest {

// The count is cleared before the threshold is set, so failures() counts only refusals made under
// this object.
LargeAllocationsFail::LargeAllocationsFail(std::size_t bytes) {
  refused.store(0);
  failingFrom.store(bytes);
}

LargeAllocationsFail::~LargeAllocationsFail() { failingFrom.store(0); }

int LargeAllocationsFail::failures() const { return refused.load(); }

}  // namespace memorytest
