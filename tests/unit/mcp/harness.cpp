/*
 * Implements the pipe plumbing behind the in-process server harness. Pipe owns a close-on-exec
 * descriptor pair. writeAll and LineReader move bytes through the test's non-blocking ends and
 * call waitFor against one deadline whenever a write or read would block. ServerHarness wires two
 * pipes to a StdioTransport on the pool's executor, starts the server and keeps the future of its
 * message loop. send and next then exchange newline-terminated lines, and destruction closes the
 * input so that loop ends.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/deadline.hpp"

namespace mcptest {

using pellarin::testsupport::waitFor;

Pipe::Pipe() {
  // A failure is reported to the running test instead of thrown, so a broken pipe shows up as a
  // failed expectation rather than an aborted test.
  if (::pipe2(fds_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << std::strerror(errno);
}

Pipe::~Pipe() {
  closeRead();
  closeWrite();
}

void Pipe::closeRead() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  // Resetting to -1 makes a second close a no-op, for example closeWrite from a test followed by
  // the destructor, instead of closing a descriptor number the process may have reused.
  fds_[0] = -1;
}

void Pipe::closeWrite() {
  if (fds_[1] >= 0) ::close(fds_[1]);
  fds_[1] = -1;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool writeAll(int fd, std::string_view data, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so the limit covers the whole write, not each chunk.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // EINTR retries at once. A zero-byte write or EAGAIN means the pipe is full, so it waits for
    // room until the deadline. Any other error gives up.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    if (!waitFor(fd, POLLOUT, deadline)) return false;
  }
  return true;
}

bool LineReader::fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    // Zero bytes read means end of file: every write end is closed.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    // The caller's deadline is shared by all waits, so repeated short reads cannot stretch the
    // limit.
    if (!waitFor(fd_, POLLIN, deadline)) return false;
  }
}

std::optional<std::string> LineReader::next(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The search resumes at scanned_, so bytes already known to hold no line feed are not searched
    // again. After a 10-byte partial line, the next search starts at offset 10.
    std::size_t end = buffer_.find('\n', scanned_);
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      // The bytes left after the feed begin a new line that has not been searched yet.
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size();
    if (!fill(deadline)) return std::nullopt;
  }
}

bool LineReader::silentFor(std::chrono::milliseconds window) {
  // Bytes that are buffered but not yet taken by next() count as output that already arrived. A
  // byte that fill reads here stays in buffer_ for the next call to next().
  if (!buffer_.empty()) return false;
  return !fill(std::chrono::steady_clock::now() + window);
}

ServerHarness::ServerHarness(std::function<void(mcp::Server&)> configure, ServerOptions options)
    : reader_(output_.readEnd()) {
  // Only the test's ends are made non-blocking, so writeAll and LineReader can time out. The
  // server's ends are left as the transport opens them.
  setNonBlocking(input_.writeEnd());
  setNonBlocking(output_.readEnd());
  transport_ = std::make_shared<mcp::StdioTransport>(pool_.executor(), input_.readEnd(), output_.writeEnd());
  server_ = std::make_shared<mcp::Server>(options.info, options.instructions, options.capabilities,
                                          options.configuration);
  if (configure) configure(*server_);
  auto started = pool_.spawn(server_->start(transport_, options.hook));
  // If start hangs, completed_ stays empty, and the destructor then skips its check.
  if (!ready(started)) {
    ADD_FAILURE() << "the server did not start";
    return;
  }
  // get rethrows any exception the start coroutine ended with.
  started.get();
  completed_ = pool_.spawn(server_->waitUntilCompleted());
}

ServerHarness::~ServerHarness() {
  // Ending the input ends the message loop, which releases the loop's waiters.
  input_.closeWrite();
  // completed_ is invalid when the constructor returned early, so a failed start is reported only
  // once.
  if (completed_.valid() && !ready(completed_)) ADD_FAILURE() << "the message loop did not end";
}

void ServerHarness::send(std::string_view line) {
  std::string withFeed(line);
  withFeed.push_back('\n');
  sendRaw(withFeed);
}

void ServerHarness::sendRaw(std::string_view bytes) {
  if (!writeAll(input_.writeEnd(), bytes)) ADD_FAILURE() << "the server did not read its input";
}

std::string ServerHarness::next(std::chrono::milliseconds limit) {
  if (auto line = reader_.next(limit)) return *line;
  // The sentinel makes an EXPECT_EQ print a readable mismatch instead of dereferencing an empty
  // optional.
  return "<no answer>";
}

}  // namespace mcptest
