// The bridge's client of the host application's Unix-domain socket.
//
// One client serves the whole process. Any task may send requests through it at
// any time; each waits for the reply that carries its own id, so several can be
// outstanding at once and their replies may come in any order.
//
// Threading contract:
// - The constructor and startReading() run before the client is shared.
// - call(), register_(), complete() and failAllPending() may be used from any
//   thread at once.
// - Replies are read and cut into frames on the client's read strand; frames are
//   written, one whole frame at a time and in submission order, on its write strand.
// - One mutex guards the next id and the table of awaiting callers. It is never
//   held while a caller is resumed, while JSON is encoded or decoded, or during
//   socket I/O.
// - Every awaiting caller is resumed exactly once, by whoever takes it out of the
//   table first: its reply, a failure of its own request, or the end of the
//   connection. A caller is always resumed through its own associated executor,
//   never inline on the strand that found its outcome.
//
// Losing the host does not end anything but the connection: end of file, a read
// error or an oversize frame header fails every awaiting caller with peerClosed,
// and every later request fails the same way. The client never reconnects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/json_value.hpp"
#include "core/wire.hpp"

namespace pellarin {

// The socket client's failures. what() is the case name only; the host's error
// travels inside `wire` but never into any text.
class AppSocketError : public std::exception {
 public:
  enum class Case { socket, connect, wire, pathTooLong, peerClosed, encodeFailed };

  static AppSocketError socket(int errnoValue) { return AppSocketError(Case::socket, errnoValue); }
  static AppSocketError connect(int errnoValue) { return AppSocketError(Case::connect, errnoValue); }
  static AppSocketError wire(MCPWireError error) { return AppSocketError(std::move(error)); }
  static AppSocketError pathTooLong() { return AppSocketError(Case::pathTooLong); }
  static AppSocketError peerClosed() { return AppSocketError(Case::peerClosed); }
  static AppSocketError encodeFailed() { return AppSocketError(Case::encodeFailed); }

  explicit AppSocketError(Case kind, int errnoValue = 0) : case_(kind), errno_(errnoValue) {}
  explicit AppSocketError(MCPWireError error) : case_(Case::wire), wire_(std::move(error)) {}

  Case kind() const noexcept { return case_; }
  // The errno for socket and connect; 0 for the other cases.
  int errnoValue() const noexcept { return errno_; }
  // The host's error for wire; empty for the other cases.
  const std::optional<MCPWireError>& wireError() const noexcept { return wire_; }

  // "socket", "connect", "wire", "pathTooLong", "peerClosed" or "encodeFailed".
  const char* what() const noexcept override;
  // The case name, followed for socket and connect by the errno in parentheses:
  // "connect(2)". Used for the start-up failure line.
  std::string description() const;

 private:
  Case case_;
  int errno_ = 0;
  std::optional<MCPWireError> wire_;
};

class AppSocketClient {
 public:
  // Serial queues of the client, named in the host application's reverse-domain form.
  static constexpr std::string_view readQueueLabel = "com.vexlo.Pellarin.mcp.client.read";
  static constexpr std::string_view writeQueueLabel = "com.vexlo.Pellarin.mcp.client.write";

  // What a caller is resumed with: the reply's result (null when it had none) or an error.
  using CallSignature = void(std::exception_ptr, JSONValue);
  using Handler = boost::asio::any_completion_handler<CallSignature>;
  using Outcome = std::variant<JSONValue, AppSocketError>;

  // Connects to the socket at `path` at once; the socket is then non-blocking and
  // not yet read. Throws AppSocketError socket, pathTooLong (more than 103 UTF-8
  // bytes) or connect; a descriptor created on the way is closed before throwing.
  // Blocks only inside connect(2). Callers are resumed through `executor` when their
  // own completion handler names no executor.
  AppSocketClient(boost::asio::any_io_executor executor, const std::string& path);
  // Drops callers still waiting (they are never resumed) and closes the socket.
  ~AppSocketClient();

  AppSocketClient(const AppSocketClient&) = delete;
  AppSocketClient& operator=(const AppSocketClient&) = delete;

  // Starts the read side. Called once, right after construction; a second call does nothing.
  void startReading();

  // Sends one request and completes with the host's result (null when the reply
  // carries neither result nor error), or with an AppSocketError: wire carrying the
  // host's error, peerClosed, or encodeFailed; or with std::bad_alloc when memory
  // runs out before the request could be handed to the write queue. There is no
  // time-out, and cancelling the waiting task does not end the wait. Usable as
  //   JSONValue result = co_await client->call(method, params, asio::use_awaitable);
  template <class CompletionToken>
  auto call(MCPWireMethod method, JSONValue params, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, CallSignature>(
        [state = state_](auto handler, MCPWireMethod m, JSONValue p) {
          sendRequest(state, m, std::move(p), Handler(std::move(handler)));
        },
        token, method, std::move(params));
  }

  // Announces the bridge under `name` ("register" with {"name": name}) and waits for
  // the outcome, which it discards: it never fails.
  boost::asio::awaitable<void> register_(std::string name);

  // Resumes the caller waiting under `id` with `outcome`; does nothing when there is
  // none (already resumed, or never issued).
  void complete(std::uint64_t id, Outcome outcome);
  // Fails every caller now waiting with peerClosed.
  void failAllPending();

  // Callers now waiting for an outcome.
  std::size_t pendingCount() const;

 private:
  struct State;

  static void sendRequest(const std::shared_ptr<State>& state, MCPWireMethod method, JSONValue params,
                          Handler handler);

  std::shared_ptr<State> state_;
};

}  // namespace pellarin
