/*
 * Starts the bridge binary as a child, with its standard streams joined to non-blocking
 * descriptors the test holds, then drives it through bounded writes, reads and waits. start must
 * come first: it fills pid_, in_, out_ and err_, which the other methods read, and closeFd sets
 * each to -1 once its stream ends or is closed. Output mostly flows through pump, which moves
 * whatever is ready on stdout and stderr into outBuffer_ and errBuffer_; write, readLine,
 * silentFor and waitForExit call it, so a child blocked on a full pipe can go on. waitForExit
 * records the outcome in exit_, after which errorOutput drains stderr to its end and the
 * destructor no longer kills.
 */
#include "tests/support/bridge_process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pellarin::testsupport {

namespace {

[[noreturn]] void fail(const char* what) { failSystemCall(what); }

// Resetting to -1 makes a second call do nothing, and lets later calls and the destructor see the
// stream as gone.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The environment handed to the child: the test's own, with the overrides applied.
std::vector<std::string> childEnvironment(const Launch& launch) {
  std::vector<std::pair<std::string, std::optional<std::string>>> overrides = launch.environment;
  // Added last: a socketPath with no value still counts as an override, so it strips any inherited
  // PELLARIN_MCP_SOCKET and adds nothing.
  overrides.emplace_back("PELLARIN_MCP_SOCKET", launch.socketPath);
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An entry with no '=' is matched by its whole text.
    std::string_view name = entry.substr(0, entry.find('='));
    bool overridden = false;
    // Any override of this name, set or not, drops the inherited entry: {"HOME", nullopt} removes
    // HOME, and {"HOME", "/x"} replaces it.
    for (const auto& o : overrides) overridden = overridden || o.first == name;
    if (!overridden) out.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

}  // namespace

std::string BridgeProcess::binaryPath() {
  // An empty value counts as unset and falls back to the build-time path.
  if (const char* path = std::getenv("PELLARIN_MCP_BINARY"); path != nullptr && *path != '\0') return path;
  return PELLARIN_MCP_BINARY;
}

void BridgeProcess::start(const Launch& launch) {
  if (pid_ > 0) throw std::logic_error("bridge process already started");
  // A write to the stdin of a child that has gone must fail, not kill the test.
  std::signal(SIGPIPE, SIG_IGN);

  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  // Close-on-exec on every end, so only the copies that dup2 makes in the child survive execve.
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) fail("pipe2");
  if (launch.outputSocket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, outPipe) != 0
                          : ::pipe2(outPipe, O_CLOEXEC) != 0) {
    fail(launch.outputSocket ? "socketpair" : "pipe2");
  }
  // Only a pipe accepts F_SETPIPE_SZ, so together with outputSocket this fcntl fails and start
  // throws; the kernel may round the size up.
  if (launch.outputPipeSize > 0 && ::fcntl(outPipe[1], F_SETPIPE_SZ, static_cast<int>(launch.outputPipeSize)) < 0) {
    fail("F_SETPIPE_SZ");
  }
  int inputFile = -1;
  if (launch.input == Launch::Input::file) {
    inputFile = ::open(launch.inputFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (inputFile < 0) fail("open input file");
  }

  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  const std::string binary = binaryPath();
  std::vector<std::string> environment = childEnvironment(launch);
  std::vector<char*> envp;
  // envp points into the strings of environment, so both must stay alive until execve; the child
  // has its own copy of this frame.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
  const char* cwd = launch.workingDirectory.empty() ? nullptr : launch.workingDirectory.c_str();

  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies; every other descriptor of ours closes at exec.
    int stdinSource = launch.input == Launch::Input::file ? inputFile : inPipe[0];
    // A setup failure exits with 126, apart from a failed execve's 127; waitForExit reports either
    // as "exit N".
    if (::dup2(stdinSource, 0) < 0 || ::dup2(outPipe[1], 1) < 0 || ::dup2(errPipe[1], 2) < 0) ::_exit(126);
    // Closing after the dup2 leaves descriptor 0 absent in the child instead of a pipe with no
    // writer.
    if (launch.input == Launch::Input::closed) ::close(0);
    if (launch.outputClosed) ::close(1);
    if (launch.errorClosed) ::close(2);
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
    // The bridge must cope with SIGPIPE itself; do not hand it the test's disposition.
    ::signal(SIGPIPE, SIG_DFL);
    // The mask inherited from the forking thread is cleared, so the bridge starts with no signal
    // blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }

  // The parent closes the child's ends, so end of file on out_ and err_ comes only once the
  // child's side closes them.
  pid_ = pid;
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (inputFile >= 0) ::close(inputFile);
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
  // For closed or file input the write end is dropped at once, so write then throws logic_error.
  if (launch.input != Launch::Input::pipe) closeFd(in_);
  // Non-blocking descriptors let write, pump and the drains loop on EAGAIN under their own
  // deadlines instead of blocking.
  if (in_ >= 0) ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
  ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
  ::fcntl(err_, F_SETFL, ::fcntl(err_, F_GETFL) | O_NONBLOCK);
}

BridgeProcess::~BridgeProcess() {
  // Kills and reaps only a child that waitForExit has not already reaped, so no zombie outlives
  // the object; an EINTR retries the wait.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
}

void BridgeProcess::write(std::string_view bytes) {
  if (in_ < 0) throw std::logic_error("the bridge's standard input is closed");
  // The wait is for progress, not for the whole: a line of many megabytes may take
  // longer than one wait on a loaded machine, but a child that takes nothing for a
  // whole wait has stopped reading.
  auto deadline = Clock::now() + kWait;
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      deadline = Clock::now() + kWait;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // The child is not reading: wait, draining its output so that it can go on.
      if (Clock::now() >= deadline) throw std::runtime_error("the bridge stopped reading its standard input");
      // The poll result is ignored: the write is retried either way, and only the deadline decides
      // failure.
      pollfd p{in_, POLLOUT, 0};
      ::poll(&p, 1, 5);
      pump(Duration(0));
      continue;
    }
    // EPIPE arrives as an error only because start ignores SIGPIPE in the test.
    if (errno == EPIPE) throw std::runtime_error("the bridge's standard input has no reader");
    fail("write to the bridge's standard input");
  }
}

void BridgeProcess::writeLine(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  write(bytes);
}

void BridgeProcess::closeInput() { closeFd(in_); }

// With the read end closed, the child's next write to stdout meets SIGPIPE or EPIPE, as start
// restores SIGPIPE's default in the child.
void BridgeProcess::closeOutputReader() { closeFd(out_); }

void BridgeProcess::pump(Duration wait) {
  pollfd fds[2];
  nfds_t count = 0;
  // Once stopReadingOutput is set, stdout stays out of the poll so its pipe can fill; with no
  // stream to watch, the call just sleeps for wait.
  if (out_ >= 0 && !outputUnread_) fds[count++] = {out_, POLLIN, 0};
  if (err_ >= 0) fds[count++] = {err_, POLLIN, 0};
  if (count == 0) {
    std::this_thread::sleep_for(wait);
    return;
  }
  int n = ::poll(fds, count, static_cast<int>(wait.count()));
  if (n <= 0) return;
  char buffer[65536];
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    // Only end of file closes the stream, through this reference to the member; EAGAIN or another
    // error just ends the inner loop.
    int& fd = fds[i].fd == out_ ? out_ : err_;
    std::string& into = fds[i].fd == out_ ? outBuffer_ : errBuffer_;
    for (;;) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) closeFd(fd);  // end of that stream
      break;
    }
  }
}

// Buffered lines come first even after the stream ends; a last line with no line feed stays in
// outBuffer_ for remainingOutput.
std::optional<std::string> BridgeProcess::readLine(Duration wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    if (auto end = outBuffer_.find('\n'); end != std::string::npos) {
      std::string line = outBuffer_.substr(0, end);
      outBuffer_.erase(0, end + 1);
      return line;
    }
    if (out_ < 0 || Clock::now() >= deadline) return std::nullopt;
    pump(Duration(remainingMs(deadline)));
  }
}

// Reads out_ directly instead of through pump, so stderr is not drained meanwhile. With piece 1
// and a 10 ms pause, 1000 bytes take at least 10 s.
std::string BridgeProcess::readOutputSlowly(std::size_t piece, Duration pause, Duration wait) {
  std::string got = std::exchange(outBuffer_, std::string());
  std::vector<char> buffer(piece);
  auto deadline = Clock::now() + wait;
  while (out_ >= 0) {
    ssize_t n = ::read(out_, buffer.data(), buffer.size());
    if (n > 0) {
      got.append(buffer.data(), static_cast<std::size_t>(n));
      deadline = Clock::now() + wait;
      std::this_thread::sleep_for(pause);
      continue;
    }
    if (n == 0) {
      closeFd(out_);
      break;
    }
    if (errno == EINTR) continue;
    // Any error other than EINTR or EAGAIN is treated as the end of the stream.
    if (errno != EAGAIN) {
      closeFd(out_);
      break;
    }
    // A timeout returns what came and leaves out_ open.
    if (!waitFor(out_, POLLIN, deadline)) break;
  }
  return got;
}

// Measures the buffer's length, so any byte counts, whole line or not; after stopReadingOutput
// nothing is read and the result is true.
bool BridgeProcess::silentFor(Duration moment) {
  const std::size_t before = outBuffer_.size();
  const auto deadline = Clock::now() + moment;
  while (out_ >= 0 && Clock::now() < deadline) pump(Duration(remainingMs(deadline)));
  return outBuffer_.size() == before;
}

std::size_t BridgeProcess::queuedOutput() const {
  int queued = 0;
  // FIONREAD counts the unread bytes without taking them; a closed stream or a failing ioctl gives
  // 0.
  if (out_ < 0 || ::ioctl(out_, FIONREAD, &queued) != 0) return 0;
  return static_cast<std::size_t>(queued);
}

std::size_t BridgeProcess::outputCapacity() const {
  // F_GETPIPE_SZ fails on a socket, giving -1 and so 0.
  int capacity = out_ < 0 ? -1 : ::fcntl(out_, F_GETPIPE_SZ);
  return capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
}

std::string BridgeProcess::waitForExit(Duration wait) {
  // Cached, so later calls return the same text without waiting.
  if (exit_) return *exit_;
  if (pid_ <= 0) return "not started";
  const auto deadline = Clock::now() + wait;
  int status = 0;
  for (;;) {
    // Polls with WNOHANG, with a pump of up to 5 ms between tries.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) fail("waitpid");
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      // The text names the wait asked for: kWait in an optimised build gives "still running after
      // 10000 ms (killed)".
      exit_ = "still running after " + std::to_string(wait.count()) + " ms (killed)";
      return *exit_;
    }
    // Keep the pipes drained meanwhile, so that a child blocked on a full pipe can go on.
    pump(Duration(5));
  }
  if (WIFEXITED(status)) {
    exit_ = "exit " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    exit_ = "signal " + std::to_string(WTERMSIG(status));
  } else {
    exit_ = "status " + std::to_string(status);
  }
  return *exit_;
}

void BridgeProcess::drainToEnd(int& fd, std::string& into, Duration wait) {
  const auto deadline = Clock::now() + wait;
  char buffer[65536];
  // Unlike pump, it keeps reading until end of file or the deadline; fd refers to the member, so
  // closing it there marks the stream as ended.
  while (fd >= 0) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) {
      closeFd(fd);
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      closeFd(fd);
      break;
    }
    if (Clock::now() >= deadline) break;
    waitFor(fd, POLLIN, deadline);
  }
}

std::string BridgeProcess::remainingOutput(Duration wait) {
  // Partial lines left by readLine come out too; the buffer is emptied, so a second call returns
  // only newer bytes.
  drainToEnd(out_, outBuffer_, wait);
  return std::exchange(outBuffer_, std::string());
}

std::string BridgeProcess::errorOutput(Duration wait) {
  // Before the exit only what is ready now is taken, and stdout is pumped too; errBuffer_ is kept,
  // so each call returns everything so far.
  if (exit_) drainToEnd(err_, errBuffer_, wait);
  else pump(Duration(0));
  return errBuffer_;
}

}  // namespace pellarin::testsupport
