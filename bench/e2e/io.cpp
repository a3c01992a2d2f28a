/*
 * Helpers for non-blocking descriptors. OutBuffer queues bytes and writes as much as the
 * descriptor takes, keeping the rest for the next flush. InBuffer reads into raw storage, keeps
 * the unconsumed bytes between start_ and size_, and hands out whole lines or frames as views.
 * readSome compacts before reading, so views from nextLine or nextFrame become invalid at the next
 * read. waitFor and writeAll add deadline-bounded waiting.
 */
#include "bench/e2e/io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace bench {

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    throw BenchError(std::string("fcntl(O_NONBLOCK): ") + std::strerror(errno));
}

void closeQuietly(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  // Setting fd to -1 makes a second call a no-op.
  fd = -1;
}

void OutBuffer::flushSome(int fd) {
  while (sent_ < data_.size()) {
    ssize_t n = ::write(fd, data_.data() + sent_, data_.size() - sent_);
    if (n > 0) {
      sent_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      throw BenchError(std::string("write: ") + std::strerror(errno));
    }
  }
  // Only a fully written queue is cleared. A partial write keeps sent_ so the next call resumes
  // after the last byte written.
  data_.clear();
  sent_ = 0;
}

void InBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  // The new storage is not zero-filled. Only the first size_ bytes are copied, which is correct
  // because readSome compacts before it grows the buffer.
  auto grown = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_) std::memcpy(grown.get(), data_.get(), size_);
  data_ = std::move(grown);
  capacity_ = capacity;
}

std::size_t InBuffer::readSome(int fd, const char* what) {
  compact();
  std::size_t total = 0;
  for (;;) {
    constexpr std::size_t chunk = 256 * 1024;
    // Growth doubles or jumps straight to what is needed: from empty, the first read reserves
    // 262144 + 64 = 262208 bytes. A chunk plus padding always stays free past size_.
    if (capacity_ < size_ + chunk + padding) reserve(std::max(2 * capacity_, size_ + chunk + padding));
    ssize_t n = ::read(fd, data_.get() + size_, chunk);
    if (n > 0) {
      size_ += static_cast<std::size_t>(n);
      total += static_cast<std::size_t>(n);
      // A short read means the descriptor is drained, so the read that would only return EAGAIN is
      // skipped.
      if (static_cast<std::size_t>(n) < chunk) return total;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return total;
    // End of stream always throws, even when this call already read bytes.
    if (n == 0) throw BenchError(std::string(what) + ": the peer closed its end");
    throw BenchError(std::string(what) + ": read: " + std::strerror(errno));
  }
}

void InBuffer::compact() {
  if (start_ == 0) return;
  // scanned_ counts from start_, so moving the bytes to the front keeps it valid.
  std::memmove(data_.get(), data_.get() + start_, size_ - start_);
  size_ -= start_;
  start_ = 0;
}

std::optional<std::string_view> InBuffer::nextLine() {
  const char* base = data_.get() + start_;
  std::size_t available = size_ - start_;
  // scanned_ spares rescanning bytes already known to hold no line feed when a long line arrives
  // over many reads.
  if (scanned_ >= available) return std::nullopt;
  const void* nl = std::memchr(base + scanned_, '\n', available - scanned_);
  if (!nl) {
    scanned_ = available;
    return std::nullopt;
  }
  std::size_t length = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
  // For "ab\ncd", "ab" is returned and start_ moves 3 bytes; "cd" waits for its line feed. A
  // carriage return would stay in the line.
  start_ += length + 1;
  scanned_ = 0;
  return std::string_view(base, length);
}

std::optional<std::string_view> InBuffer::nextFrame() {
  std::size_t available = size_ - start_;
  if (available < 4) return std::nullopt;
  const auto* h = reinterpret_cast<const unsigned char*>(data_.get() + start_);
  // Big-endian: 00 00 00 14 gives 20, and the frame is cut only once all 24 bytes are present.
  std::size_t length = (std::size_t(h[0]) << 24) | (std::size_t(h[1]) << 16) | (std::size_t(h[2]) << 8) | h[3];
  if (available < 4 + length) return std::nullopt;
  std::string_view payload(data_.get() + start_ + 4, length);
  start_ += 4 + length;
  return payload;
}

short waitFor(int fd, short events, Clock::time_point deadline, const char* what) {
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left < 0) throw BenchError(std::string("timed out: ") + what);
    pollfd p{fd, events, 0};
    // As in Endpoint::run, the extra millisecond keeps a remaining time under one millisecond from
    // polling with a zero timeout. A zero return loops until left turns negative and the call
    // throws.
    int r = ::poll(&p, 1, static_cast<int>(left) + 1);
    // POLLHUP and POLLERR are returned too; the caller decides what they mean.
    if (r > 0) return p.revents;
    if (r < 0 && errno != EINTR) throw BenchError(std::string("poll: ") + std::strerror(errno));
  }
}

void writeAll(int fd, std::string_view bytes, Clock::time_point deadline, const char* what) {
  OutBuffer out;
  out.append(bytes);
  out.flushSome(fd);
  while (!out.empty()) {
    short revents = waitFor(fd, POLLOUT, deadline, what);
    if (revents & (POLLERR | POLLNVAL)) throw BenchError(std::string(what) + ": the peer has gone");
    out.flushSome(fd);
  }
}

}  // namespace bench
