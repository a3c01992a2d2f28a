// Running out of memory, on demand: a program that links the object library
// pellarin_failing_allocations has its global allocator replaced, so that chosen
// allocations fail. Only programs of their own link it, so that no other test runs
// under it.
#pragma once

#include <cstddef>

namespace pellarin::testsupport {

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

// While one lives, the next allocation of exactly `bytes` through a throwing form of
// operator new fails, once; every other allocation goes on as usual.
class OneAllocationFails {
 public:
  explicit OneAllocationFails(std::size_t bytes);
  ~OneAllocationFails();
  OneAllocationFails(const OneAllocationFails&) = delete;
  OneAllocationFails& operator=(const OneAllocationFails&) = delete;

  // Allocations refused since this one was made: 0 or 1.
  int failures() const;
};

}  // namespace pellarin::testsupport
