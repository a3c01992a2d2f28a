#include "mcp/stdio_transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "mcp/line_buffer.hpp"
#include "mcp/server_error.hpp"
#include "mcp/sigpipe.hpp"
#include "mcp/waiter.hpp"

namespace mcp {

namespace {

constexpr std::size_t readSize = 64 * 1024;
// asio hands at most 64 buffers to one writev: a message and its line feed each.
constexpr std::size_t messagesPerWrite = 32;
constexpr char lineFeed[] = "\n";

std::string describe(std::string_view role, int fd) {
  std::string text(role);
  if (fd >= 0) text += " (descriptor " + std::to_string(fd) + ")";
  return text;
}

void makeNonBlocking(int fd, std::string_view role) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
    int error = errno;
    throw ServerError(describe(role, fd) + " cannot be made non-blocking: " + std::strerror(error));
  }
}

}  // namespace

struct StdioTransport::Impl : std::enable_shared_from_this<Impl> {
  struct FlushWaiter {
    std::uint64_t target;  // resumed once this many messages have been written
    Waiter<void()> waiter;
  };

  using Clock = std::chrono::steady_clock;

  Impl(asio::any_io_executor ex, int in, int out)
      : executor(std::move(ex)), inFd(in), outFd(out), writeStrand(asio::make_strand(executor)),
        idleTimer(writeStrand) {}

  ~Impl() {
    // The descriptors belong to the process (or to the test), not to us.
    if (input) input->release();
    if (output) output->release();
  }

  void writeNext();
  void onWritten(const boost::system::error_code& ec);
  asio::awaitable<void> flush(std::optional<Clock::duration> idleLimit);
  // Gives up on a reader that has taken nothing for idleLimit while a flush waits.
  void watchIdleReader(Clock::duration idleLimit);
  // Takes the flush waiters that are satisfied now; the caller holds the mutex.
  std::vector<FlushWaiter> takeSatisfiedWaiters();

  asio::any_io_executor executor;
  const int inFd;
  const int outFd;
  asio::strand<asio::any_io_executor> writeStrand;
  std::optional<asio::posix::stream_descriptor> input;
  std::optional<asio::posix::stream_descriptor> output;
  LineBuffer lines;  // used by receive() only

  std::mutex mutex;  // guards the members below; never held across I/O
  std::deque<std::string> queue;
  bool writing = false;
  bool outputFailed = false;
  std::uint64_t formed = 0;   // messages accepted by send()
  std::uint64_t written = 0;  // messages written whole
  std::vector<FlushWaiter> flushWaiters;

  // The writer's own state, touched only on the write strand.
  std::vector<std::string> batch;
  std::vector<asio::const_buffer> buffers;
  Clock::time_point lastProgress{};  // the reader last took bytes, or a bounded flush began
  asio::steady_timer idleTimer;
};

std::vector<StdioTransport::Impl::FlushWaiter> StdioTransport::Impl::takeSatisfiedWaiters() {
  std::vector<FlushWaiter> ready;
  std::vector<FlushWaiter> waiting;
  // Waiters are moved into new vectors, never erased in place (see Waiter).
  for (FlushWaiter& waiter : flushWaiters) {
    if (outputFailed || waiter.target <= written)
      ready.push_back(std::move(waiter));
    else
      waiting.push_back(std::move(waiter));
  }
  flushWaiters.swap(waiting);
  return ready;
}

void StdioTransport::Impl::writeNext() {
  {
    std::lock_guard lock(mutex);
    batch.clear();
    while (!queue.empty() && batch.size() < messagesPerWrite) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
  }
  buffers.clear();
  for (const std::string& message : batch) {
    buffers.push_back(asio::buffer(message));
    buffers.push_back(asio::buffer(lineFeed, 1));
  }
  // The condition runs on the write strand before each piece of the batch goes out,
  // that is whenever the reader has taken bytes: the idle watch counts from there.
  auto noteProgress = [this](const boost::system::error_code& ec, std::size_t) -> std::size_t {
    lastProgress = Clock::now();
    return ec ? 0 : asio::detail::default_max_transfer_size;
  };
  asio::async_write(*output, buffers, noteProgress,
                    asio::bind_executor(writeStrand, [self = shared_from_this()](
                                                         const boost::system::error_code& ec, std::size_t) {
                      self->onWritten(ec);
                    }));
}

void StdioTransport::Impl::watchIdleReader(Clock::duration idleLimit) {
  {
    std::lock_guard lock(mutex);
    if (flushWaiters.empty()) return;
  }
  Clock::duration idle = Clock::now() - lastProgress;
  if (idle >= idleLimit) {
    // The write in progress ends with operation_aborted, and onWritten then fails
    // the output and releases every flush.
    output->cancel();
    return;
  }
  idleTimer.expires_after(idleLimit - idle);
  idleTimer.async_wait([self = shared_from_this(), idleLimit](const boost::system::error_code& ec) {
    if (!ec) self->watchIdleReader(idleLimit);
  });
}

void StdioTransport::Impl::onWritten(const boost::system::error_code& ec) {
  std::vector<FlushWaiter> readyWaiters;
  bool more = false;
  {
    std::lock_guard lock(mutex);
    if (ec) {
      // EPIPE (the reader has gone) or any other failure: nothing more can reach the
      // client, and a half-written line must not be followed by another message.
      outputFailed = true;
      queue.clear();
    } else {
      written += batch.size();
    }
    readyWaiters = takeSatisfiedWaiters();
    more = !outputFailed && !queue.empty();
    if (!more) writing = false;
  }
  batch.clear();
  for (FlushWaiter& ready : readyWaiters) std::move(ready.waiter).resume();
  if (more) writeNext();
}

StdioTransport::StdioTransport(asio::any_io_executor executor, int inFd, int outFd)
    : impl_(std::make_shared<Impl>(std::move(executor), inFd, outFd)) {}

StdioTransport::~StdioTransport() = default;

const asio::any_io_executor& StdioTransport::executor() const noexcept { return impl_->executor; }

void StdioTransport::open() {
  Impl& s = *impl_;
  makeNonBlocking(s.inFd, "standard input");
  makeNonBlocking(s.outFd, "standard output");
  ignoreSIGPIPE();
  // The reactor refuses nothing that fcntl accepted except a descriptor it already
  // watches; regular files and /dev/null are served without it.
  try {
    s.input.emplace(s.executor, s.inFd);
  } catch (const boost::system::system_error& e) {
    throw ServerError(describe("standard input", s.inFd) + " cannot be watched: " + e.code().message());
  }
  try {
    s.output.emplace(s.executor, s.outFd);
  } catch (const boost::system::system_error& e) {
    throw ServerError(describe("standard output", s.outFd) + " cannot be watched: " + e.code().message());
  }
}

asio::awaitable<void> StdioTransport::receive(std::function<void(std::string_view line)> onLine) {
  std::shared_ptr<Impl> s = impl_;
  if (!s->input) co_return;
  for (;;) {
    std::span<char> space = s->lines.prepare(readSize);
    auto [ec, count] = co_await s->input->async_read_some(asio::buffer(space.data(), space.size()),
                                                          asio::as_tuple(asio::use_awaitable));
    s->lines.commit(count);
    while (auto line = s->lines.nextLine()) onLine(*line);
    // End of input, or a read that failed: either way no more messages will come.
    if (ec) break;
  }
  std::string_view rest = s->lines.rest();
  if (!rest.empty()) onLine(rest);
}

void StdioTransport::send(std::string message) {
  Impl& s = *impl_;
  bool start = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.outputFailed || !s.output) return;
    s.queue.push_back(std::move(message));
    ++s.formed;
    if (!s.writing) {
      s.writing = true;
      start = true;
    }
  }
  if (start) asio::post(s.writeStrand, [self = impl_] { self->writeNext(); });
}

asio::awaitable<void> StdioTransport::flush() { co_await impl_->flush(std::nullopt); }

asio::awaitable<void> StdioTransport::flush(std::chrono::steady_clock::duration idleLimit) {
  co_await impl_->flush(idleLimit);
}

asio::awaitable<void> StdioTransport::Impl::flush(std::optional<Clock::duration> idleLimit) {
  std::shared_ptr<Impl> s = shared_from_this();
  auto registration = [s, idleLimit](Waiter<void()> waiter) {
    std::unique_lock lock(s->mutex);
    if (s->outputFailed || s->written >= s->formed) {
      lock.unlock();
      std::move(waiter).resume();
      return;
    }
    s->flushWaiters.push_back(Impl::FlushWaiter{s->formed, std::move(waiter)});
    lock.unlock();
    if (idleLimit) {
      asio::post(s->writeStrand, [s, limit = *idleLimit] {
        s->lastProgress = Clock::now();
        s->watchIdleReader(limit);
      });
    }
  };
  co_await suspend(std::move(registration));
  // Stop watching once no flush waits, so the timer holds nothing alive.
  if (idleLimit) {
    asio::post(writeStrand, [s] {
      std::unique_lock lock(s->mutex);
      if (s->flushWaiters.empty()) s->idleTimer.cancel();
    });
  }
}

}  // namespace mcp
