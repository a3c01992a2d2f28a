// Messages over a pair of descriptors, one per line: the MCP standard input/output
// transport.
//
// Input is read as lines of any length. Output is written one whole line per
// message, in the order of send() calls, never interleaved: a single writer works
// through the queue on a strand of its own and waits for writability whenever the
// pipe is full. A failed write (EPIPE when the reader has gone) ends the output:
// later messages are dropped. The transport never closes its descriptors.
//
// Thread-safety: send() and flush() may be called from any thread; receive() is
// run by one coroutine at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace mcp {

namespace asio = boost::asio;

class StdioTransport {
 public:
  explicit StdioTransport(asio::any_io_executor executor, int inFd = 0, int outFd = 1);
  ~StdioTransport();
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  const asio::any_io_executor& executor() const noexcept;

  // Makes both descriptors non-blocking and watches them. Also calls
  // ignoreSIGPIPE() (mcp/sigpipe.hpp), so that a client that has gone fails a write
  // instead of ending the process. Throws ServerError naming the descriptor and the
  // reason.
  void open();

  // Calls onLine for each line read (without its line feed, and for a last line
  // that has none), until the input ends or a read fails. A view is valid only
  // during its call.
  asio::awaitable<void> receive(std::function<void(std::string_view line)> onLine);

  // Queues one message; the line feed is added. Dropped once the output has failed.
  void send(std::string message);

  // Completes once every message sent before the call has been written whole, or
  // the output has failed.
  asio::awaitable<void> flush();
  // The same, but a reader that takes nothing for `idleLimit` (counted from the
  // call, or from the last bytes it took) is given up on: the write in progress is
  // cancelled and the output counts as failed. A client that reads slowly still
  // gets every message (from a pipe, however few bytes it takes at a time); one
  // that never reads cannot hold the caller up for ever. Flushes waiting together
  // each keep their own limit.
  asio::awaitable<void> flush(std::chrono::steady_clock::duration idleLimit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mcp
