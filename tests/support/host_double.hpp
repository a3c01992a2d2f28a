// A stand-in for the host application: a Unix socket that accepts one connection,
// records every request it receives, and replies only when the test says so. The
// test thread drives it, whether the other end is the socket client in the test's
// own process or the real bridge binary, so each test reads as the script of one
// exchange, and nothing here runs on a thread of its own.
//
// Every wait is bounded; a wait that runs out reports failure instead of hanging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/frame.hpp"
#include "core/wire.hpp"
#include "tests/support/deadline.hpp"

namespace pellarin::testsupport {

// A bound and listening Unix socket at `path`; the socket file stays after close.
int listenAt(const std::string& path);
// Leaves a socket file at `path` that nobody listens on.
void bindWithoutListening(const std::string& path);

struct HostRequest {
  std::string payload;     // the frame's payload exactly as it was sent
  MCPWireRequest request;  // the payload read as a request
};

class HostDouble {
 public:
  // Listens at `path` (which must not exist yet).
  explicit HostDouble(std::string path);
  ~HostDouble();
  HostDouble(const HostDouble&) = delete;
  HostDouble& operator=(const HostDouble&) = delete;

  const std::string& path() const noexcept { return path_; }

  // Waits for the other end to connect; false when nobody connects in time.
  bool acceptConnection(Duration wait = kWait);
  bool connected() const noexcept { return conn_ >= 0; }

  // The next request received; nothing when none comes in time or the other end
  // closed.
  std::optional<HostRequest> nextRequest(Duration wait = kWait);
  // The same, for a request the test cannot go on without: throws when none comes.
  HostRequest takeRequest(Duration wait = kWait);
  // True when no byte arrives for the whole moment.
  bool quietFor(Duration moment = kQuiet);
  // Reads until the other end closes the connection; false when it stays open.
  bool waitForPeerClose(Duration wait = kWait);
  bool peerClosed() const noexcept { return peerClosed_; }

  // Every request received so far, and every byte, in order of arrival.
  const std::vector<HostRequest>& requests() const noexcept { return all_; }
  const std::string& receivedBytes() const noexcept { return received_; }
  // Bytes sent to this end that wait in its receive queue, not read yet.
  std::size_t unreadBytes() const;

  // Replies. `resultJSON` and `errorJSON` are JSON texts put into the payload as they are.
  void reply(std::uint64_t id, std::string_view resultJSON);
  void replyError(std::uint64_t id, std::int64_t code, std::string_view message);
  void sendFrame(std::string_view payload);
  // Raw bytes in one write, so that the other end reads them in one piece.
  void sendBytes(std::string_view bytes);
  // Raw bytes one at a time, with a pause after each.
  void sendByteByByte(std::string_view bytes, Duration pause = Duration(1));

  // Stops receiving (the other end's writes then fail), while replies can still be sent.
  void stopReceiving();
  void closeConnection();

  // Payload builders.
  static std::string resultPayload(std::uint64_t id, std::string_view resultJSON);
  static std::string errorPayload(std::uint64_t id, std::int64_t code, std::string_view message);
  static std::string frame(std::string_view payload);
  static std::string header(std::uint32_t length);

 private:
  // Reads what is available within the wait into the decoder; false when nothing came.
  bool receive(Duration wait);
  bool ended() const noexcept { return peerClosed_ || hostClosed_; }

  std::string path_;
  int listener_ = -1;
  int conn_ = -1;
  bool peerClosed_ = false;  // the other end closed
  bool hostClosed_ = false;  // this double closed the connection
  MCPFrameDecoder decoder_;
  std::string received_;
  std::vector<HostRequest> all_;
  std::deque<HostRequest> unread_;
};

}  // namespace pellarin::testsupport
