// Small POSIX helpers for the end-to-end driver: non-blocking byte queues and
// message cutting (lines for MCP, length-prefixed frames for the host socket).
//
// Every wait takes a deadline; running past it throws BenchError, so a stuck
// bridge or host ends the run with a message instead of hanging it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bench {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

class BenchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline double micros(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

void setNonBlocking(int fd);
void closeQuietly(int& fd) noexcept;

// Bytes queued for a non-blocking descriptor.
class OutBuffer {
 public:
  void append(std::string_view bytes) { data_.append(bytes); }
  std::string& raw() noexcept { return data_; }
  bool empty() const noexcept { return sent_ == data_.size(); }
  // Writes what the descriptor takes now; throws BenchError when the peer has gone.
  void flushSome(int fd);

 private:
  std::string data_;
  std::size_t sent_ = 0;
};

// Bytes read from a non-blocking descriptor, handed out as whole messages. The
// views stay valid until the next readSome(). The buffer always keeps spare room
// behind its bytes so that simdjson can parse a message in place.
class InBuffer {
 public:
  static constexpr std::size_t padding = 64;

  // Reads until the descriptor would block. Returns the bytes read; throws
  // BenchError on end of stream or a read error, naming `what`.
  std::size_t readSome(int fd, const char* what);

  // The next whole line without its line feed.
  std::optional<std::string_view> nextLine();
  // The next whole frame's payload.
  std::optional<std::string_view> nextFrame();

 private:
  void compact();
  void reserve(std::size_t capacity);

  // Raw storage rather than std::string: growing a string zero-fills it, which
  // would cost every small read as much as a large one.
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t start_ = 0;    // first unconsumed byte
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
};

// Waits until `fd` has the `events` (poll(2) flags) or the deadline passes;
// throws BenchError at the deadline, naming `what`. Returns the revents.
short waitFor(int fd, short events, Clock::time_point deadline, const char* what);

// Writes all of `bytes`, waiting for room as needed, until the deadline.
void writeAll(int fd, std::string_view bytes, Clock::time_point deadline, const char* what);

}  // namespace bench
