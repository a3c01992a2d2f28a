/*
 * Runs a given binary as a child process whose stdin and stdout are pipes back to the parent and
 * whose stderr goes to a file, with one socket-path variable set in its environment. The
 * constructor spawns the child and keeps the parent's pipe ends, made non-blocking. stop() closes
 * the child's stdin, then reaps the child or kills it, and the destructor calls stop() while the
 * child still runs. Peak memory and the stderr text are read from files named by the pid or the
 * path.
 */
#include "bench/e2e/bridge_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace bench {

namespace {

// Both ends are opened close-on-exec. The spawn's dup2 actions give the child its copies on 0 and
// 1 without that flag. The destructor closes any end not taken away, so a throw during the
// constructor leaks neither pipe.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) throw BenchError(std::string("pipe2: ") + std::strerror(errno));
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    closeQuietly(read);
    closeQuietly(write);
  }
};

}  // namespace

BridgeProcess::BridgeProcess(const std::string& binary, const std::string& socketPath,
                             const std::string& stderrPath)
    : stderrPath_(stderrPath) {
  Pipe input, output;

  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    // An inherited socket variable is dropped so that the one appended below is the only one; 20
    // is the length of the prefix.
    if (std::strncmp(*e, "PELLARIN_MCP_SOCKET=", 20) != 0) envText.emplace_back(*e);
  }
  envText.push_back("PELLARIN_MCP_SOCKET=" + socketPath);
  std::vector<char*> env;
  // env points into envText, so envText must outlive the posix_spawn call.
  for (auto& s : envText) env.push_back(s.data());
  env.push_back(nullptr);
  std::string program = binary;
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.read, 0);
  posix_spawn_file_actions_adddup2(&actions, output.write, 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  // Taken just before the spawn, so a start time includes the spawn itself.
  startedAt_ = Clock::now();
  int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw BenchError("cannot start " + binary + ": " + std::strerror(rc));

  // The parent keeps stdin's write end and stdout's read end. The Pipe destructors then close the
  // child's ends in the parent, so the parent sees end of stream on stdout once the child's copy
  // closes.
  in_ = std::exchange(input.write, -1);
  out_ = std::exchange(output.read, -1);
  setNonBlocking(in_);
  setNonBlocking(out_);
}

BridgeProcess::~BridgeProcess() {
  if (pid_ > 0) stop(Millis(2000));
  closeQuietly(out_);
}

std::optional<int> BridgeProcess::stop(Millis grace) {
  // Closing stdin is the child's signal to end. A second call finds pid_ at -1 and returns
  // nothing.
  closeQuietly(in_);
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + grace;
  int status = 0;
  for (;;) {
    // r is 0 while the child still runs; the loop looks again every millisecond until the
    // deadline.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return std::nullopt;
    }
    // Past the deadline the child is killed and reaped with a blocking wait. out_ stays open here,
    // so the destructor closes it.
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(Millis(1));
  }
  pid_ = -1;
  closeQuietly(out_);
  // A child ended by a signal also yields nothing.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

std::size_t BridgeProcess::peakResidentKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line reads like "VmHWM:   2048 kB"; stoul skips the spaces and stops at the unit, giving
    // 2048.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  throw BenchError("no VmHWM in /proc/" + std::to_string(pid_) + "/status");
}

bool BridgeProcess::resetPeakResident() const {
  // "5" resets the high-water mark to the current resident size (Linux 4.0 and later).
  std::ofstream clear("/proc/" + std::to_string(pid_) + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

std::string BridgeProcess::stderrText() const {
  std::ifstream file(stderrPath_);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace bench
