// Small POSIX helpers shared by the host double and the bridge process runner.
#pragma once

#include <cerrno>
#include <chrono>
#include <system_error>

namespace pellarin::integration {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void failSystemCall(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Milliseconds left until `deadline`, for poll(2); never negative.
inline int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace pellarin::integration
