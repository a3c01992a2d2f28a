// Drives the server in-process through pipes: the test writes the client's lines
// and reads the server's answers, always with a time limit, so a server that hangs
// fails the test instead of stalling the run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcp/server.hpp"
#include "mcp/stdio_transport.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/pool.hpp"

namespace mcptest {

using namespace std::chrono_literals;

// Long enough for a busy machine, scaled for this build; only a hang reaches it.
inline constexpr std::chrono::milliseconds waitLimit = pellarin::testsupport::scaled(60s);

class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }
  void closeRead();
  void closeWrite();

 private:
  int fds_[2] = {-1, -1};
};

void setNonBlocking(int fd);

// Writes all of `data` to a non-blocking descriptor; false when it could not within the limit.
bool writeAll(int fd, std::string_view data, std::chrono::milliseconds limit = waitLimit);

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its line feed; nothing at end of file or after the limit.
  std::optional<std::string> next(std::chrono::milliseconds limit = waitLimit);
  // True when no byte arrives within the window (a correct server stays silent).
  bool silentFor(std::chrono::milliseconds window);

 private:
  // Reads what is available, waiting at most until the deadline; false on timeout or end.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

using Pool = pellarin::testsupport::Pool;

template <class T>
bool ready(std::future<T>& f, std::chrono::milliseconds limit = waitLimit) {
  return f.wait_for(limit) == std::future_status::ready;
}

// Counts events from handlers and lets the test wait for a number of them.
class Counter {
 public:
  void bump() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  int value() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool reaches(int n, std::chrono::milliseconds limit = waitLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

struct ServerOptions {
  mcp::Implementation info{"test-server", "1.2.3", std::nullopt};
  std::optional<std::string> instructions;
  mcp::ServerCapabilities capabilities{mcp::ServerCapabilities::Tools{false}};
  mcp::Configuration configuration;
  mcp::Server::InitializeHook hook;
};

// A started server reading the input pipe and writing the output pipe.
class ServerHarness {
 public:
  explicit ServerHarness(std::function<void(mcp::Server&)> configure = {}, ServerOptions options = {});
  ~ServerHarness();

  void send(std::string_view line);    // one line; the line feed is added
  void sendRaw(std::string_view bytes);
  std::string next(std::chrono::milliseconds limit = waitLimit);  // "<no answer>" when none came
  bool silentFor(std::chrono::milliseconds window) { return reader_.silentFor(window); }
  void closeInput() { input_.closeWrite(); }
  void closeOutputReader() { output_.closeRead(); }
  bool loopEnded(std::chrono::milliseconds limit = waitLimit) { return ready(completed_, limit); }

  Pool& pool() { return pool_; }
  mcp::StdioTransport& transport() { return *transport_; }

 private:
  Pipe input_;
  Pipe output_;
  Pool pool_;
  std::shared_ptr<mcp::StdioTransport> transport_;
  std::shared_ptr<mcp::Server> server_;
  LineReader reader_;
  std::future<void> completed_;
};

}  // namespace mcptest
