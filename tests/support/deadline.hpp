// Bounded waits for the tests: deadlines, poll(2) on one descriptor, how long a
// test waits for what must come and watches for what must not, and where the
// program's fixed limits hold.
#pragma once

#include <cerrno>
#include <chrono>
#include <system_error>

#include <poll.h>

namespace pellarin::testsupport {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;

// How many times longer this build may take than an optimised one (the build sets
// it: sanitizers run 5 to 15 times slower). Waits for what must come are scaled;
// watches for what must not happen are not, as a slow build only makes them stricter.
#ifndef PELLARIN_TEST_TIME_SCALE
#define PELLARIN_TEST_TIME_SCALE 1
#endif
inline constexpr int kTimeScale = PELLARIN_TEST_TIME_SCALE;
static_assert(kTimeScale >= 1);

// A wait that an optimised build on a busy machine may need, scaled for this build.
constexpr Duration scaled(Duration optimised) { return optimised * kTimeScale; }

// Whether the program's own fixed limits, which no test can scale (such as the 1 s
// the bridge gives a reader of its output that takes nothing), leave a test the
// margin it needs: only in an optimised build. In a slower build on a busy machine
// a test can be kept from reading for that long, and the program then rightly gives
// up on it. A test that stands on such a limit is defined only where they hold,
// rather than skipped, so that no total counts it as passed:
//
//   #if PELLARIN_FIXED_LIMITS_HOLD
//   TEST_F(...) { ... }
//   #endif
#define PELLARIN_FIXED_LIMITS_HOLD (PELLARIN_TEST_TIME_SCALE == 1)

// How long any expected event may take before the test gives up on it.
inline constexpr Duration kWait = scaled(Duration(10000));
// How long an event that must not happen is watched for.
inline constexpr Duration kQuiet{300};

[[noreturn]] inline void failSystemCall(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Milliseconds left until `deadline`, for poll(2); never negative.
inline int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// poll(2) for one descriptor, retried across signals; true when `events` came
// before the deadline.
inline bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remainingMs(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) failSystemCall("poll");
  }
}

}  // namespace pellarin::testsupport
