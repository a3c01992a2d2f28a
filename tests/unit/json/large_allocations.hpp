// Running out of memory, on demand: a program that links large_allocations.cpp has
// its global allocator replaced, so that allocations above a size can be made to
// fail. Only programs of their own link it, so that no other test runs under it.
#pragma once

#include <cstddef>

namespace memorytest {

// While one lives, every allocation of at least `bytes` fails: the throwing forms of
// operator new throw std::bad_alloc, the nothrow forms (which the JSON parser uses)
// give null. Smaller ones go on as usual.
class LargeAllocationsFail {
 public:
  explicit LargeAllocationsFail(std::size_t bytes);
  ~LargeAllocationsFail();
  LargeAllocationsFail(const LargeAllocationsFail&) = delete;
  LargeAllocationsFail& operator=(const LargeAllocationsFail&) = delete;

  // Allocations refused since this one was made.
  int failures() const;
};

}  // namespace memorytest
