// A scripted stand-in for the host application: a listening Unix socket in a
// temporary folder, driven step by step from the test's own thread. Every wait is
// bounded; a step that times out throws, which fails the test instead of hanging it.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/frame.hpp"
#include "core/wire.hpp"

namespace pellarin::testing {

inline constexpr int waitLimitMs = 10000;

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/pellarin-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An io_context run by a few threads for the life of the pool.
class Pool {
 public:
  explicit Pool(int threads) : guard_(context_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~Pool() {
    guard_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  boost::asio::io_context& context() { return context_; }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Waits for `events` on fd; throws when nothing comes in time.
inline void awaitEvents(int fd, short events, int timeoutMs = waitLimitMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r > 0) return;
    if (r < 0 && errno == EINTR) continue;
    throw std::runtime_error("timed out waiting on a socket");
  }
}

// Binds and listens at `path`; the socket file stays until the host is destroyed.
inline int listenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("path too long for a listener");
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("bind/listen failed: ") + std::strerror(error));
  }
  return fd;
}

class FakeHost {
 public:
  explicit FakeHost(std::string path) : path_(std::move(path)), listener_(listenAt(path_)) {}
  ~FakeHost() {
    closeConnection();
    if (listener_ >= 0) ::close(listener_);
    ::unlink(path_.c_str());
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  const std::string& path() const { return path_; }

  void accept() {
    awaitEvents(listener_, POLLIN);
    connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection_ < 0) throw std::runtime_error("accept failed");
  }

  // Exactly n bytes of the stream.
  std::string readExact(std::size_t n) {
    std::string bytes(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      awaitEvents(connection_, POLLIN);
      ssize_t r = ::read(connection_, bytes.data() + got, n - got);
      if (r > 0) {
        got += static_cast<std::size_t>(r);
      } else if (r == 0) {
        throw std::runtime_error("end of stream inside a frame");
      } else if (errno != EINTR) {
        throw std::runtime_error("read failed");
      }
    }
    return bytes;
  }

  // The payload of the next frame. With `frameSize`, also the whole frame's size.
  std::string readFrame(std::size_t* frameSize = nullptr) {
    std::string header = readExact(4);
    std::uint32_t length = 0;
    for (unsigned char c : header) length = (length << 8) | c;
    if (frameSize != nullptr) *frameSize = 4 + std::size_t{length};
    return readExact(length);
  }

  MCPWireRequest readRequest() { return MCPWireRequest::parse(readFrame()); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      awaitEvents(connection_, POLLOUT);
      ssize_t r = ::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (r > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(r));
      } else if (errno != EINTR && errno != EAGAIN) {
        throw std::runtime_error("send failed");
      }
    }
  }

  // One framed reply whose JSON is given as text.
  void reply(std::string_view json) { send(MCPFrameCodec::encode(json)); }

  // Whether the other side closes its end within the time limit (bytes still in
  // flight are read and dropped).
  bool seesEndOfStream() {
    char buffer[65536];
    for (;;) {
      try {
        awaitEvents(connection_, POLLIN);
      } catch (const std::runtime_error&) {
        return false;
      }
      ssize_t r = ::read(connection_, buffer, sizeof buffer);
      if (r == 0) return true;
      if (r < 0 && errno != EINTR) return errno == ECONNRESET;
    }
  }

  void closeConnection() {
    if (connection_ >= 0) ::close(connection_);
    connection_ = -1;
  }

 private:
  std::string path_;
  int listener_ = -1;
  int connection_ = -1;
};

}  // namespace pellarin::testing
