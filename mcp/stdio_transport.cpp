#include "mcp/stdio_transport.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if __has_include(<linux/sockios.h>)
#include <linux/sockios.h>  // SIOCOUTQ
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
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

// t + d, or the farthest time when that is beyond it: a limit may stand for "for ever".
std::chrono::steady_clock::time_point later(std::chrono::steady_clock::time_point t,
                                            std::chrono::steady_clock::duration d) {
  using TimePoint = std::chrono::steady_clock::time_point;
  return d >= TimePoint::max() - t ? TimePoint::max() : t + d;
}

}  // namespace

struct StdioTransport::Impl : std::enable_shared_from_this<Impl> {
  using Clock = std::chrono::steady_clock;

  struct FlushWaiter {
    std::uint64_t target;  // resumed once this many messages have been written
    Waiter<void()> waiter;
    // A bounded flush: the reader is given up on once it has taken nothing for
    // idleLimit, counted from `since` (the call) or from the last bytes it took.
    std::optional<Clock::duration> idleLimit;
    Clock::time_point since;
  };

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
  // Looks at the reader while a bounded flush waits, gives up on it once one of
  // them has seen it take nothing for that flush's limit, and arms the timer for
  // the next look; stops once no bounded flush waits. Runs on the write strand.
  void watchIdleReader();
  // Notes progress when the reader has taken bytes since the last look.
  void lookAtReader(Clock::time_point now);
  // Ends the output for a reader given up on.
  void giveUpOnReader();
  // A list, so that a waiting flush's node is allocated before it suspends and is
  // moved between lists without allocating: a waiter taken out of one list is never
  // lost to a failed allocation on its way to being resumed. Optional, so that a
  // waiter is constructed into its node, never assigned (see Waiter).
  using FlushWaiters = std::list<std::optional<FlushWaiter>>;

  // Takes the flush waiters that are satisfied now; the caller holds the mutex.
  FlushWaiters takeSatisfiedWaiters() noexcept;

  // What the output is decides how the idle watch sees the reader take bytes.
  enum class OutputKind { pipe, socket, other };

  asio::any_io_executor executor;
  const int inFd;
  const int outFd;
  OutputKind outputKind = OutputKind::other;  // set by open()
  asio::strand<asio::any_io_executor> writeStrand;
  std::optional<asio::posix::stream_descriptor> input;
  std::optional<asio::posix::stream_descriptor> output;
  LineBuffer lines;  // used by receive() only

  std::mutex mutex;  // guards the members below; never held across I/O
  std::deque<std::string> queue;
  bool writing = false;
  bool outputFailed = false;
  bool sealed = false;  // later messages are dropped; those before still go out
  std::uint64_t formed = 0;   // messages accepted by send()
  std::uint64_t written = 0;  // messages written whole
  FlushWaiters flushWaiters;

  // The writer's own state, touched only on the write strand.
  std::vector<std::string> batch;
  std::vector<asio::const_buffer> buffers;
  bool writeInFlight = false;  // from async_write until onWritten
  std::optional<int> unreadAtLastLook;  // bytes sent that the reader had not taken
  Clock::time_point lastProgress{};  // the reader was last seen taking bytes
  asio::steady_timer idleTimer;
  std::uint64_t watchRound = 0;  // a timer wait that is no longer the latest is ignored
};

StdioTransport::Impl::FlushWaiters StdioTransport::Impl::takeSatisfiedWaiters() noexcept {
  FlushWaiters ready;
  for (auto it = flushWaiters.begin(); it != flushWaiters.end();) {
    auto next = std::next(it);
    if (outputFailed || (*it)->target <= written) ready.splice(ready.end(), flushWaiters, it);
    it = next;
  }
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
    // The reader was given up on while this write waited its turn.
    if (batch.empty()) {
      writing = false;
      return;
    }
  }
  buffers.clear();
  for (const std::string& message : batch) {
    buffers.push_back(asio::buffer(message));
    buffers.push_back(asio::buffer(lineFeed, 1));
  }
  // The condition runs on the write strand before each piece of the batch goes out,
  // that is whenever the system has taken more of it, which once the pipe is full
  // means the reader has taken bytes: the idle watch counts from there.
  auto noteProgress = [this](const boost::system::error_code& ec, std::size_t) -> std::size_t {
    lastProgress = Clock::now();
    return ec ? 0 : asio::detail::default_max_transfer_size;
  };
  writeInFlight = true;
  asio::async_write(*output, buffers, noteProgress,
                    asio::bind_executor(writeStrand, [self = shared_from_this()](
                                                         const boost::system::error_code& ec, std::size_t) {
                      self->onWritten(ec);
                    }));
}

void StdioTransport::Impl::lookAtReader(Clock::time_point now) {
  // The writer is let go on only once much of the output's buffer is free: a pipe
  // (Linux) waits for a whole free page, a Unix stream socket for about three
  // quarters of its buffer. So a reader that takes a little at a time lets no write
  // complete for a long while, and the completions alone would not show it. Until a
  // write completes, though, only the reader can lower the count of bytes sent and
  // not yet taken; when writes go in meanwhile and the count rises, their
  // completions note the progress.
  // - A pipe: FIONREAD on either end gives that count, byte by byte.
  // - A socket (what Node-based clients give a child): SIOCOUTQ on our end gives
  //   its send queue, which falls only as the reader takes a whole queued piece;
  //   the system cuts a large send into pieces of at most about 37 KB. A reader
  //   that takes one such piece within the limit is seen alive.
  // A system whose write end reports neither (an error, or no such request) falls
  // back to the completions alone, which there come as often as it lets a writer go
  // on; to see more it would need another way to learn, from the writer's end, how
  // much of what was sent the reader has not yet taken. A regular file or /dev/null
  // never makes a writer wait.
  int unread = 0;
  switch (outputKind) {
    case OutputKind::pipe:
      if (::ioctl(outFd, FIONREAD, &unread) != 0) return;
      break;
    case OutputKind::socket:
#ifdef SIOCOUTQ
      if (::ioctl(outFd, SIOCOUTQ, &unread) != 0) return;
      break;
#else
      return;
#endif
    case OutputKind::other:
      return;
  }
  if (unreadAtLastLook && unread < *unreadAtLastLook) lastProgress = now;
  unreadAtLastLook = unread;
}

void StdioTransport::Impl::watchIdleReader() {
  Clock::time_point now = Clock::now();
  lookAtReader(now);
  std::optional<Clock::time_point> deadline;
  Clock::duration shortest = Clock::duration::max();
  {
    std::lock_guard lock(mutex);
    for (const std::optional<FlushWaiter>& waiter : flushWaiters) {
      if (!waiter->idleLimit) continue;
      Clock::time_point due = later(std::max(waiter->since, lastProgress), *waiter->idleLimit);
      deadline = deadline ? std::min(*deadline, due) : due;
      shortest = std::min(shortest, *waiter->idleLimit);
    }
  }
  ++watchRound;
  if (!deadline) {
    // No bounded flush waits: stop watching, so that the timer holds nothing alive.
    idleTimer.cancel();
    return;
  }
  if (now >= *deadline) giveUpOnReader();
  // The watch always looks again while a bounded flush waits: a write cancelled too
  // late (its completion already on its way here) goes on, and must still be
  // watched. Between looks a reader that takes bytes is noted as having taken them at
  // the later look, never earlier, so it is never given up on sooner than its limit.
  Clock::time_point next = later(now, std::max<Clock::duration>(shortest / 4, std::chrono::milliseconds(1)));
  if (now < *deadline) next = std::min(next, *deadline);
  idleTimer.expires_at(next);
  idleTimer.async_wait([self = shared_from_this(), round = watchRound](const boost::system::error_code&) {
    if (round == self->watchRound) self->watchIdleReader();
  });
}

void StdioTransport::Impl::giveUpOnReader() {
  if (writeInFlight) {
    // The write ends with operation_aborted, and onWritten then fails the output and
    // releases every flush. Should it have completed already, its completion notes
    // progress when it gets here, and the next look decides again.
    output->cancel();
    return;
  }
  // Nothing is being written (a write is about to start): fail the output here as a
  // cancelled write would, and that write finds nothing to do.
  onWritten(asio::error::operation_aborted);
}

void StdioTransport::Impl::onWritten(const boost::system::error_code& ec) {
  writeInFlight = false;
  if (!ec) lastProgress = Clock::now();
  FlushWaiters readyWaiters;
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
  for (std::optional<FlushWaiter>& ready : readyWaiters) std::move(ready->waiter).resume();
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
  struct stat status {};
  if (::fstat(s.outFd, &status) == 0) {
    if (S_ISFIFO(status.st_mode)) s.outputKind = Impl::OutputKind::pipe;
    if (S_ISSOCK(status.st_mode)) s.outputKind = Impl::OutputKind::socket;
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
    if (s.outputFailed || s.sealed || !s.output) return;
    s.queue.push_back(std::move(message));
    ++s.formed;
    if (!s.writing) {
      s.writing = true;
      start = true;
    }
  }
  // The message is in the queue and `writing` is set: only this post can start the
  // writer, and a strand whose post failed half-way would never run again.
  if (start) postOrEnd(s.writeStrand, [self = impl_] { self->writeNext(); });
}

void StdioTransport::seal() {
  std::lock_guard lock(impl_->mutex);
  impl_->sealed = true;
}

asio::awaitable<void> StdioTransport::flush() { co_await impl_->flush(std::nullopt); }

asio::awaitable<void> StdioTransport::flush(std::chrono::steady_clock::duration idleLimit) {
  co_await impl_->flush(idleLimit);
}

asio::awaitable<void> StdioTransport::Impl::flush(std::optional<Clock::duration> idleLimit) {
  std::shared_ptr<Impl> s = shared_from_this();
  // The node that will hold the waiter, allocated while running out of memory still
  // throws to this coroutine; storing the waiter then allocates nothing.
  FlushWaiters slot(1);
  auto registration = [s, idleLimit, &slot](Waiter<void()> waiter) {
    std::unique_lock lock(s->mutex);
    if (s->outputFailed || s->written >= s->formed) {
      lock.unlock();
      std::move(waiter).resume();
      return;
    }
    slot.front().emplace(Impl::FlushWaiter{s->formed, std::move(waiter), idleLimit, Clock::now()});
    s->flushWaiters.splice(s->flushWaiters.end(), slot);
    lock.unlock();
    // The watch takes in this flush's limit at once, whether or not it is running.
    if (idleLimit) postOrEnd(s->writeStrand, [s] { s->watchIdleReader(); });
  };
  co_await suspend(std::move(registration));
  // The watch stops at once when this was the last bounded flush waiting.
  if (idleLimit) postOrEnd(writeStrand, [s] { s->watchIdleReader(); });
}

}  // namespace mcp
