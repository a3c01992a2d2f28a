// The real pellarin-mcp binary as a child process: its stdin and stdout are pipes
// held by the driver (non-blocking on the driver's side), its stderr goes to a
// file in the temporary folder so that a start-up failure can be shown.
// Not the tests' launcher (tests/support): the driver polls these raw descriptors
// itself and reads the child's peak memory, and links none of the test libraries.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "bench/e2e/io.hpp"

namespace bench {

class BridgeProcess {
 public:
  // Starts `binary` with PELLARIN_MCP_SOCKET=socketPath.
  BridgeProcess(const std::string& binary, const std::string& socketPath, const std::string& stderrPath);
  // Ends the child (see stop()) when still running.
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  int stdinFd() const noexcept { return in_; }
  int stdoutFd() const noexcept { return out_; }
  Clock::time_point startedAt() const noexcept { return startedAt_; }

  // Closes the child's stdin (its signal to end) and waits for it to exit, at most
  // `grace`, then kills it. Returns the exit status, or nothing when it was killed.
  std::optional<int> stop(Millis grace = Millis(5000));

  // Peak resident memory in KiB (VmHWM), and its reset to the current resident size
  // (false when the kernel refuses it).
  std::size_t peakResidentKiB() const;
  bool resetPeakResident() const;

  // What the child wrote on stderr so far (for error messages).
  std::string stderrText() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string stderrPath_;
  Clock::time_point startedAt_;
};

}  // namespace bench
