/*
 * Plays the host end of the bridge's Unix socket: it listens at a path, accepts one connection,
 * turns incoming frames into requests and sends framed replies. receive appends every raw byte to
 * received_, passes them through decoder_, and keeps each payload that parses as a HostRequest in
 * all_ while queuing it in unread_, which nextRequest and takeRequest pop. The waiting methods
 * accept the connection on first need; closeConnection sets hostClosed_, after which none is
 * accepted again, and peerClosed_ records the other end going away.
 */
#include "tests/support/host_double.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace pellarin::testsupport {

namespace {

[[noreturn]] void fail(const char* what) { failSystemCall(what); }

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path must leave room for the terminating zero, which the zero-initialised address supplies.
  if (path.size() >= sizeof address.sun_path) throw std::invalid_argument("socket path too long: " + path);
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Close-on-exec, so that the bridge never inherits a descriptor of the host's end.
int boundSocket(const std::string& path) {
  const sockaddr_un address = addressOf(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // errno is saved because close may change it before fail reads it.
    int error = errno;
    ::close(fd);
    errno = error;
    fail("bind");
  }
  return fd;
}

}  // namespace

int listenAt(const std::string& path) {
  int fd = boundSocket(path);
  if (::listen(fd, 64) != 0) {
    int error = errno;
    ::close(fd);
    errno = error;
    fail("listen");
  }
  return fd;
}

// The socket file stays at the path after the close, so a connect to it is refused rather than
// finding no file.
void bindWithoutListening(const std::string& path) { ::close(boundSocket(path)); }

HostDouble::HostDouble(std::string path) : path_(std::move(path)), listener_(listenAt(path_)) {}

// Unlinking frees the path, so a later double can bind it again.
HostDouble::~HostDouble() {
  if (conn_ >= 0) ::close(conn_);
  if (listener_ >= 0) ::close(listener_);
  ::unlink(path_.c_str());
}

bool HostDouble::acceptConnection(Duration wait) {
  if (conn_ >= 0) return true;
  if (hostClosed_) return false;
  // After closeConnection this returns false even if the bridge connects again.
  if (!waitFor(listener_, POLLIN, Clock::now() + wait)) return false;
  conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn_ < 0) fail("accept4");
  return true;
}

bool HostDouble::receive(Duration wait) {
  if (conn_ < 0 || ended()) return false;
  // Waits once for readability, then reads all that is ready without blocking.
  if (!waitFor(conn_, POLLIN, Clock::now() + wait)) return false;
  char buffer[65536];
  std::string bytes;
  for (;;) {
    ssize_t n = ::recv(conn_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      peerClosed_ = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    // A reset counts as the other end closing.
    peerClosed_ = true;
    break;
  }
  // Raw bytes are recorded before decoding, so quietFor notices even bytes that never form a
  // request.
  received_ += bytes;
  std::vector<std::string> payloads;
  try {
    payloads = decoder_.append(bytes);
  } catch (const MCPFrameError& e) {
    ADD_FAILURE() << "the host double received a frame header announcing " << e.length() << " bytes";
    // A bad header marks the peer as closed, so waitForPeerClose can finish.
    peerClosed_ = true;
    return !bytes.empty();
  }
  for (std::string& payload : payloads) {
    try {
      // A payload that fails to parse is reported but never queued; all_ keeps a copy and unread_
      // takes the original.
      HostRequest r{payload, MCPWireRequest::parse(payload)};
      all_.push_back(r);
      unread_.push_back(std::move(r));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the host double received a payload that is not a request (" << e.what() << "): " << payload;
    }
  }
  return !bytes.empty();
}

std::optional<HostRequest> HostDouble::nextRequest(Duration wait) {
  const auto deadline = Clock::now() + wait;
  while (unread_.empty()) {
    if (ended() || Clock::now() >= deadline) return std::nullopt;
    if (conn_ < 0 && !acceptConnection(Duration(remainingMs(deadline)))) return std::nullopt;
    // The result is ignored: the loop checks the queue, the end and the deadline again.
    receive(Duration(remainingMs(deadline)));
  }
  HostRequest r = std::move(unread_.front());
  unread_.pop_front();
  return r;
}

HostRequest HostDouble::takeRequest(Duration wait) {
  std::optional<HostRequest> r = nextRequest(wait);
  if (!r) throw std::runtime_error("no request reached the host double within " + std::to_string(wait.count()) + " ms");
  return std::move(*r);
}

bool HostDouble::quietFor(Duration moment) {
  const std::size_t before = received_.size();
  const auto deadline = Clock::now() + moment;
  while (Clock::now() < deadline && !ended()) {
    if (conn_ < 0) {
      if (!acceptConnection(Duration(remainingMs(deadline)))) break;
      continue;
    }
    receive(Duration(remainingMs(deadline)));
  }
  return received_.size() == before;
}

bool HostDouble::waitForPeerClose(Duration wait) {
  const auto deadline = Clock::now() + wait;
  // After the host closed its own end there is no peer to wait for.
  if (hostClosed_) return false;
  if (conn_ < 0 && !acceptConnection(wait)) return false;
  while (!peerClosed_) {
    if (Clock::now() >= deadline) return false;
    receive(Duration(remainingMs(deadline)));
  }
  return true;
}

std::size_t HostDouble::unreadBytes() const {
  int queued = 0;
  // Bytes already in the socket that receive has not yet taken; 0 without a connection.
  if (conn_ < 0 || ::ioctl(conn_, FIONREAD, &queued) != 0) return 0;
  return static_cast<std::size_t>(queued);
}

void HostDouble::reply(std::uint64_t id, std::string_view resultJSON) { sendFrame(resultPayload(id, resultJSON)); }

void HostDouble::replyError(std::uint64_t id, std::int64_t code, std::string_view message) {
  sendFrame(errorPayload(id, code, message));
}

void HostDouble::sendFrame(std::string_view payload) { sendBytes(frame(payload)); }

void HostDouble::sendBytes(std::string_view bytes) {
  if (conn_ < 0) throw std::logic_error("host double: no connection to send on");
  // The wait is for progress: large replies may take longer than one wait in all.
  auto deadline = Clock::now() + kWait;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a signal; failures are recorded
    // with ADD_FAILURE and the test goes on.
    ssize_t n = ::send(conn_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      deadline = Clock::now() + kWait;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(conn_, POLLOUT, deadline)) {
        ADD_FAILURE() << "host double: the other end stopped reading; " << bytes.size() - sent << " bytes unsent";
        return;
      }
      continue;
    }
    ADD_FAILURE() << "host double: send failed: " << std::strerror(errno);
    return;
  }
}

void HostDouble::sendByteByByte(std::string_view bytes, Duration pause) {
  for (char c : bytes) {
    // Each byte is its own send followed by the pause: 4 bytes with a 5 ms pause take at least 20
    // ms.
    sendBytes(std::string_view(&c, 1));
    std::this_thread::sleep_for(pause);
  }
}

void HostDouble::stopReceiving() {
  // Stops receiving but keeps sending possible, unlike closeConnection.
  if (conn_ >= 0) ::shutdown(conn_, SHUT_RD);
}

void HostDouble::closeConnection() {
  if (conn_ >= 0) ::close(conn_);
  conn_ = -1;
  hostClosed_ = true;
}

std::string HostDouble::resultPayload(std::uint64_t id, std::string_view resultJSON) {
  // resultJSON goes in as it is: id 7 with "true" gives {"id":7,"result":true}.
  std::string out = "{\"id\":" + std::to_string(id) + ",\"result\":";
  out += resultJSON;
  out += '}';
  return out;
}

std::string HostDouble::errorPayload(std::uint64_t id, std::int64_t code, std::string_view message) {
  std::string out = "{\"id\":" + std::to_string(id) + ",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":";
  // The message is quoted and escaped, with slashes escaped too.
  json::appendQuoted(out, message, json::Style::escapedSlashes);
  out += "}}";
  return out;
}

std::string HostDouble::frame(std::string_view payload) { return MCPFrameCodec::encode(payload); }

std::string HostDouble::header(std::uint32_t length) {
  // Four bytes, most significant first: 258 gives 00 00 01 02, each cast keeping the low 8 bits.
  return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                     static_cast<char>(length)};
}

}  // namespace pellarin::testsupport
