// Runs the real pellarin-mcp binary as a child process, the way an MCP client
// does: its standard input, output and error are pipes held by the test.
//
// Every wait is bounded; a child that outlives a wait is killed, so a hang in the
// bridge fails the test instead of stalling the run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "tests/support/deadline.hpp"

namespace pellarin::testsupport {

struct Launch {
  // PELLARIN_MCP_SOCKET; nothing leaves it unset.
  std::optional<std::string> socketPath{};
  // Further variables: a value sets one, nothing removes it from the inherited environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment{};
  // The child's current directory; empty keeps the test's own.
  std::string workingDirectory{};

  enum class Input { pipe, closed, file };
  Input input = Input::pipe;
  std::string inputFile{};  // for Input::file
  bool outputClosed = false;
  bool errorClosed = false;
  // What the standard output pipe holds, in bytes; 0 keeps the system's default.
  std::size_t outputPipeSize = 0;
  // Standard output is one end of a Unix socket pair, as Node-based clients give a
  // child, rather than a pipe.
  bool outputSocket = false;
};

class BridgeProcess {
 public:
  BridgeProcess() = default;
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  // The binary under test.
  static std::string binaryPath();

  // Throws when the process cannot be started.
  void start(const Launch& launch);
  bool started() const noexcept { return pid_ > 0; }

  // Writes one message and its line feed to the child's standard input.
  void writeLine(std::string_view line);
  void write(std::string_view bytes);
  void closeInput();
  // Closes the test's end of the child's standard output.
  void closeOutputReader();
  // From now on nothing reads the child's standard output, not even while waiting
  // for its exit; the pipe stays open, like a client that has stopped reading.
  void stopReadingOutput() noexcept { outputUnread_ = true; }

  // The next line on standard output, without its line feed; nothing when no whole
  // line comes in time or the output ends.
  std::optional<std::string> readLine(Duration wait = kWait);
  // Reads standard output as a slow client does, at most `piece` bytes at a time
  // with a pause after each, up to its end; stops early when nothing comes for a
  // whole `wait`. Returns what came, after any bytes readLine had taken in.
  std::string readOutputSlowly(std::size_t piece, Duration pause, Duration wait = kWait);
  // True when not a byte arrives on standard output for the whole moment.
  bool silentFor(Duration moment = kQuiet);
  // Bytes waiting in the child's standard output pipe, and what the pipe can hold
  // (a pipe fills page by page, so it may refuse a write before holding that much;
  // 0 for a socket). Both read nothing.
  std::size_t queuedOutput() const;
  std::size_t outputCapacity() const;

  // "exit N" or "signal N" once the child has ended; "still running" (after killing
  // it) when it does not end in time.
  std::string waitForExit(Duration wait = kWait);
  // After the exit: whatever is left on standard output up to its end.
  std::string remainingOutput(Duration wait = kWait);
  // Standard error up to its end (after the exit), or as far as it has come.
  std::string errorOutput(Duration wait = kWait);

 private:
  // Moves what is available on stdout and stderr into the buffers, waiting until
  // something comes or the deadline passes.
  void pump(Duration wait);
  void drainToEnd(int& fd, std::string& into, Duration wait);

  pid_t pid_ = -1;
  std::optional<std::string> exit_;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool outputUnread_ = false;
  std::string outBuffer_;
  std::string errBuffer_;
};

}  // namespace pellarin::testsupport
