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

  // Queues one message; the line feed is added. Dropped once the output has failed
  // or has been sealed.
  void send(std::string message);

  // From now on send() drops its message; those sent before still go out through
  // flush(). A process that ends once its last flush completes seals first, so that
  // no message sent during that flush is cut off half-written by the exit.
  void seal();

  // Completes once every message sent before the call has been written whole, or
  // the output has failed.
  asio::awaitable<void> flush();
  // The same, but a reader seen taking nothing for `idleLimit` (counted from the
  // call, or from the last bytes it was seen to take) is given up on: the write in
  // progress is cancelled and the output counts as failed. One that never reads
  // cannot hold the caller up for ever; one that keeps reading gets every message:
  // - from a pipe, however few bytes it takes at a time (Linux shows each byte taken);
  // - from a Unix socket (what Node-based clients give a child), when it takes at
  //   least one queued piece of the output within each `idleLimit`: the system shows
  //   only whole pieces taken, and cuts what is written into pieces of at most about
  //   37 KB, so about 37 KB per `idleLimit` (40 KB a second with a one-second limit);
  // - elsewhere, when each write completes within the limit.
  // Flushes waiting together each keep their own limit.
  asio::awaitable<void> flush(std::chrono::steady_clock::duration idleLimit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mcp
