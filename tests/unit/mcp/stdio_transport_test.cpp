#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <map>

#include <boost/asio/post.hpp>

#include "harness.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/mcp/failing_executor.hpp"

namespace {

using namespace std::chrono_literals;
using mcptest::Pipe;
using mcptest::Pool;
using mcptest::ready;

// Collects the lines a transport receives until its input ends.
struct Received {
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(StdioTransport, ReceivesLinesOfAPipeUntilItEnds) {
  Pipe in, out;
  Received received;
  {
    Pool pool;
    auto transport = std::make_shared<mcp::StdioTransport>(pool.executor(), in.readEnd(), out.writeEnd());
    transport->open();
    auto done = pool.spawn(transport->receive([&](std::string_view line) {
      std::lock_guard lock(received.mutex);
      received.lines.emplace_back(line);
    }));
    std::string big(300000, 'q');
    mcptest::setNonBlocking(in.writeEnd());
    ASSERT_TRUE(mcptest::writeAll(in.writeEnd(), "one\r\n\n" + big + "\nlast"));
    EXPECT_FALSE(ready(done, 20ms));
    in.closeWrite();
    ASSERT_TRUE(ready(done));
    EXPECT_EQ(received.lines, (std::vector<std::string>{"one\r", "", big, "last"}));
  }
}

TEST(StdioTransport, ReadsRegularFilesAndDevNull) {
  std::string path = pellarin::testsupport::temporaryBase() + "/mcp_lines_XXXXXX";
  int file = ::mkstemp(path.data());
  ASSERT_GE(file, 0);
  ::unlink(path.c_str());
  std::string content;
  for (int i = 0; i < 50000; ++i) content += "line " + std::to_string(i) + "\n";
  ASSERT_EQ(::write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::lseek(file, 0, SEEK_SET);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Pipe out;
  for (int fd : {file, null}) {
    Received received;
    Pool pool;
    auto transport = std::make_shared<mcp::StdioTransport>(pool.executor(), fd, out.writeEnd());
    transport->open();
    auto done = pool.spawn(transport->receive([&](std::string_view line) { received.lines.emplace_back(line); }));
    ASSERT_TRUE(ready(done));
    if (fd == file) {
      ASSERT_EQ(received.lines.size(), 50000u);
      EXPECT_EQ(received.lines[49999], "line 49999");
    } else {
      EXPECT_TRUE(received.lines.empty());
    }
  }
  ::close(file);
  ::close(null);
}

TEST(StdioTransport, MessagesFromManyThreadsStayWholeAndInOrder) {
  Pipe in, out;
  mcptest::setNonBlocking(out.readEnd());
  mcptest::LineReader reader(out.readEnd());
  Pool pool;
  auto transport = std::make_shared<mcp::StdioTransport>(pool.executor(), in.readEnd(), out.writeEnd());
  transport->open();
  constexpr int senders = 4;
  constexpr int perSender = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < perSender; ++i)
        transport->send(std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(997 * (i % 7), 'a' + t));
    });
  }
  for (auto& thread : threads) thread.join();
  // Nobody has read yet: far more than a pipe holds is waiting to be written.
  auto flushed = pool.spawn(transport->flush());
  EXPECT_FALSE(ready(flushed, 20ms));
  std::map<int, int> nextOf;
  for (int n = 0; n < senders * perSender; ++n) {
    auto line = reader.next();
    ASSERT_TRUE(line);
    int t = std::stoi(line->substr(0, line->find(':')));
    std::size_t second = line->find(':', line->find(':') + 1);
    int i = std::stoi(line->substr(line->find(':') + 1));
    EXPECT_EQ(i, nextOf[t]++);
    EXPECT_EQ(line->substr(second + 1), std::string(997 * (i % 7), 'a' + t));
  }
  EXPECT_TRUE(ready(flushed));
  EXPECT_TRUE(reader.silentFor(20ms));
}

TEST(StdioTransport, AReaderThatHasGoneEndsTheOutputQuietly) {
  Pipe in, out;
  Pool pool;
  auto transport = std::make_shared<mcp::StdioTransport>(pool.executor(), in.readEnd(), out.writeEnd());
  transport->open();
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  EXPECT_NE(current.sa_handler, SIG_DFL);  // a write to the gone reader fails instead of killing us
  out.closeRead();
  for (int i = 0; i < 100; ++i) transport->send(std::string(10000, 'x'));
  auto flushed = pool.spawn(transport->flush());
  EXPECT_TRUE(ready(flushed));
  transport->send("after");
  auto again = pool.spawn(transport->flush());
  EXPECT_TRUE(ready(again));
}

TEST(StdioTransport, FlushWithNothingPendingCompletesAtOnce) {
  Pipe in, out;
  Pool pool;
  auto transport = std::make_shared<mcp::StdioTransport>(pool.executor(), in.readEnd(), out.writeEnd());
  transport->open();
  auto flushed = pool.spawn(transport->flush());
  EXPECT_TRUE(ready(flushed));
  transport->send("x");
  auto second = pool.spawn(transport->flush());
  EXPECT_TRUE(ready(second));
  mcptest::setNonBlocking(out.readEnd());
  mcptest::LineReader reader(out.readEnd());
  EXPECT_EQ(reader.next(), "x");
}

TEST(StdioTransport, ABoundedFlushGivesUpOnAReaderThatTakesNothing) {
  Pipe in, out;
  Pool pool;
  auto transport = std::make_shared<mcp::StdioTransport>(pool.executor(), in.readEnd(), out.writeEnd());
  transport->open();
  // Far more than the pipe holds, and nobody reads.
  for (int i = 0; i < 100; ++i) transport->send(std::string(10000, 'x'));
  auto flushed = pool.spawn(transport->flush(200ms));
  EXPECT_FALSE(ready(flushed, 20ms));
  EXPECT_TRUE(ready(flushed));
  // The output counts as failed: later messages are dropped and flushes end at once.
  transport->send("after");
  auto again = pool.spawn(transport->flush(200ms));
  EXPECT_TRUE(ready(again));
}

TEST(StdioTransport, ABoundedFlushDeliversEverythingToAReaderThatKeepsReading) {
  Pipe in, out;
  mcptest::setNonBlocking(out.readEnd());
  mcptest::LineReader reader(out.readEnd());
  Pool pool;
  auto transport = std::make_shared<mcp::StdioTransport>(pool.executor(), in.readEnd(), out.writeEnd());
  transport->open();
  constexpr int messages = 60;
  for (int i = 0; i < messages; ++i) transport->send(std::to_string(i) + std::string(20000, 'y'));
  // Each pause is well inside the limit, but the reading as a whole takes longer.
  auto flushed = pool.spawn(transport->flush(pellarin::testsupport::scaled(400ms)));
  for (int i = 0; i < messages; ++i) {
    auto line = reader.next();
    ASSERT_TRUE(line) << "message " << i << " never came";
    EXPECT_EQ(*line, std::to_string(i) + std::string(20000, 'y'));
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(ready(flushed));
}

// Readers that keep taking bytes but never a whole page at once: a pipe lets its
// writer go on only when a whole page is free, so each pause of the writer is far
// longer than the reader's own.
namespace slow {

// A pipe that holds one page, so that a few kilobytes fill it.
void holdOnePage(int fd) { ASSERT_EQ(::fcntl(fd, F_SETPIPE_SZ, 4096), 4096); }

std::size_t unread(int fd) {
  int count = 0;
  return ::ioctl(fd, FIONREAD, &count) == 0 ? static_cast<std::size_t>(count) : 0;
}

// Sends `count` messages, each its number, a colon and `size` times `fill`; returns
// the output they make.
std::string sendNumbered(mcp::StdioTransport& transport, int count, std::size_t size, char fill) {
  std::string output;
  for (int i = 0; i < count; ++i) {
    std::string message = std::to_string(i) + ":" + std::string(size, fill);
    output += message + "\n";
    transport.send(std::move(message));
  }
  return output;
}

struct Pace {
  const char* name;
  std::size_t piece;                // bytes taken at a time; 0 takes one line
  std::chrono::milliseconds pause;  // after each piece (or each line: its work)
};

// Reads a non-blocking pipe at `pace` until `flushed` has completed and the pipe is
// empty (nothing more can come), or nothing comes for a whole wait.
std::string readAll(int fd, Pace pace, std::future<void>& flushed) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + mcptest::waitLimit;
  std::size_t wanted = pace.piece == 0 ? 1 : pace.piece;
  for (;;) {
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, std::min(wanted, sizeof chunk));
    if (n > 0) {
      got.append(chunk, static_cast<std::size_t>(n));
      deadline = std::chrono::steady_clock::now() + mcptest::waitLimit;
      if (pace.piece != 0 || chunk[n - 1] == '\n') std::this_thread::sleep_for(pace.pause);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) return got;
    if (ready(flushed, 0ms) && unread(fd) == 0) return got;
    if (std::chrono::steady_clock::now() >= deadline) return got;
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace slow

TEST(StdioTransport, ABoundedFlushDeliversEverythingToAReaderThatTakesLittleAtATime) {
  // 64 bytes every 20 ms frees a page in 1.28 s, one line of 40 bytes per 10 ms in
  // about a second: both longer than the limit, which the reader itself, pausing
  // 20 ms at most, never comes near.
  const slow::Pace bytes{"64 bytes every 20 ms", 64, 20ms};
  const slow::Pace lines{"a line at a time, 10 ms of work each", 0, 10ms};
  const std::pair<slow::Pace, unsigned> readers[] = {{bytes, 1}, {bytes, 4}, {lines, 4}};
  // Scaled, so that a busy machine's pauses in the reader do not pass for idleness; an
  // optimised build keeps the limit below the time a page takes to free.
  constexpr auto limit = pellarin::testsupport::scaled(700ms);
  for (const auto& [pace, threads] : readers) {
    SCOPED_TRACE(std::string(pace.name) + ", " + std::to_string(threads) + " thread(s)");
    Pipe in, out;
    slow::holdOnePage(out.writeEnd());
    mcptest::setNonBlocking(out.readEnd());
    Pool pool(threads);
    auto transport = std::make_shared<mcp::StdioTransport>(pool.executor(), in.readEnd(), out.writeEnd());
    transport->open();
    const std::string expected = slow::sendNumbered(*transport, 150, 36, 'm');
    auto flushed = pool.spawn(transport->flush(limit));
    std::string got = slow::readAll(out.readEnd(), pace, flushed);
    EXPECT_TRUE(ready(flushed));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the reader got " << std::count(got.begin(), got.end(), '\n') << " of 150 lines";
  }
}

TEST(StdioTransport, ABoundedFlushGivesUpOnAReaderThatStopsTakingSmallPieces) {
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " thread(s)");
    Pipe in, out;
    slow::holdOnePage(out.writeEnd());
    mcptest::setNonBlocking(out.readEnd());
    Pool pool(threads);
    auto transport = std::make_shared<mcp::StdioTransport>(pool.executor(), in.readEnd(), out.writeEnd());
    transport->open();
    for (int i = 0; i < 100; ++i) transport->send(std::string(1000, 'x'));
    auto flushed = pool.spawn(transport->flush(200ms));
    // It takes a little at a time for a while, then nothing more.
    char piece[64];
    for (int i = 0; i < 20; ++i) {
      pellarin::testsupport::waitFor(out.readEnd(), POLLIN, std::chrono::steady_clock::now() + 10ms);
      (void)!::read(out.readEnd(), piece, sizeof piece);
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ready(flushed));
  }
}

TEST(StdioTransport, EachBoundedFlushKeepsItsOwnLimit) {
  // Whichever of the two comes first, the flush with the short limit gives up on a
  // reader that takes nothing, though one with a very long limit waits beside it;
  // the output failing then ends both.
  for (bool shortFirst : {true, false}) {
    SCOPED_TRACE(shortFirst ? "short limit first" : "long limit first");
    Pipe in, out;
    Pool pool;
    auto transport = std::make_shared<mcp::StdioTransport>(pool.executor(), in.readEnd(), out.writeEnd());
    transport->open();
    for (int i = 0; i < 100; ++i) transport->send(std::string(10000, 'x'));
    std::future<void> shortFlush, longFlush;
    if (shortFirst) shortFlush = pool.spawn(transport->flush(200ms));
    std::this_thread::sleep_for(20ms);
    longFlush = pool.spawn(transport->flush(std::chrono::hours(1)));
    std::this_thread::sleep_for(20ms);
    if (!shortFirst) shortFlush = pool.spawn(transport->flush(200ms));
    // Nobody reads: the short limit gives up on the reader, and the output failing
    // ends the other flush too.
    EXPECT_TRUE(ready(shortFlush));
    EXPECT_TRUE(ready(longFlush));
  }
}

TEST(StdioTransport, TheIdleWatchHoldsOnManyThreads) {
  // While every thread of the pool is held, the watch's time runs out and the reader
  // takes a page; once they are let go, a completed write and the watch's timer reach
  // the write strand together, from different threads, in either order. Then the
  // reader stops: whatever the order was, the watch must still give up on it.
  constexpr unsigned threads = 4;
  constexpr auto limit = 30ms;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Pipe in, out;
    slow::holdOnePage(out.writeEnd());
    Pool pool(threads);
    auto transport = std::make_shared<mcp::StdioTransport>(pool.executor(), in.readEnd(), out.writeEnd());
    transport->open();
    for (int i = 0; i < 100; ++i) transport->send(std::string(1000, 'x'));
    auto flushed = pool.spawn(transport->flush(limit));
    // The writer fills the pipe and waits.
    const auto filled = std::chrono::steady_clock::now() + pellarin::testsupport::kWait;
    ASSERT_TRUE(pellarin::testsupport::waitFor(out.readEnd(), POLLIN, filled));
    std::this_thread::sleep_for(limit / 3);
    std::mutex mutex;
    std::condition_variable changed;
    unsigned held = 0;
    bool letGo = false;
    for (unsigned i = 0; i < threads; ++i) {
      boost::asio::post(pool.executor(), [&] {
        std::unique_lock lock(mutex);
        ++held;
        changed.notify_all();
        changed.wait(lock, [&] { return letGo; });
      });
    }
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, pellarin::testsupport::kWait, [&] { return held == threads; }));
    }
    std::this_thread::sleep_for(limit);
    char page[4096];
    EXPECT_GT(::read(out.readEnd(), page, sizeof page), 0);
    {
      std::lock_guard lock(mutex);
      letGo = true;
      changed.notify_all();
    }
    ASSERT_TRUE(ready(flushed, pellarin::testsupport::kWait)) << "the watch stopped watching";
  }
}

TEST(StdioTransport, OnceTheOutputHasFailedLaterMessagesAreDropped) {
  Pipe in, out;
  slow::holdOnePage(out.writeEnd());
  mcptest::setNonBlocking(out.readEnd());
  mcptest::LineReader reader(out.readEnd());
  Pool pool;
  auto transport = std::make_shared<mcp::StdioTransport>(pool.executor(), in.readEnd(), out.writeEnd());
  transport->open();
  for (int i = 0; i < 10; ++i) transport->send(std::string(1000, 'x'));
  auto flushed = pool.spawn(transport->flush(100ms));
  ASSERT_TRUE(ready(flushed));
  // The reader comes back, but the output has failed, perhaps within a line: nothing
  // more may follow what was written.
  transport->send("after");
  auto again = pool.spawn(transport->flush());
  EXPECT_TRUE(ready(again));
  while (auto line = reader.next(pellarin::testsupport::kQuiet)) EXPECT_EQ(*line, std::string(1000, 'x'));
}

// A Unix stream socket, as Node-based clients give a child for its standard output:
// its writer is let go on only once most of its buffer is free, and its send queue
// falls only by whole queued pieces of at most about 37 KB.
TEST(StdioTransport, ABoundedFlushFollowsAReaderOnASocket) {
  struct Reader {
    const char* name;
    std::size_t stopAfter;  // bytes it takes before it stops for good; 0 never stops
  };
  const Reader readers[] = {{"1 KB every 10 ms", 0}, {"1 KB every 10 ms, then nothing after 100 KB", 100000}};
  // Scaled, so that a busy machine's pauses in the reader do not pass for idleness;
  // an optimised build keeps the limit below the time the reader takes to free most
  // of the socket's buffer, well over a second.
  constexpr auto limit = pellarin::testsupport::scaled(700ms);
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Pipe in;
    Pool pool;
    auto transport = std::make_shared<mcp::StdioTransport>(pool.executor(), in.readEnd(), pair[1]);
    transport->open();
    const std::string expected = slow::sendNumbered(*transport, 400, 1000, 'k');
    auto flushed = pool.spawn(transport->flush(limit));
    std::string got;
    char piece[1000];
    auto deadline = std::chrono::steady_clock::now() + mcptest::waitLimit;
    while (r.stopAfter == 0 || got.size() < r.stopAfter) {
      // Once the flush has ended, whatever was written is already on the socket.
      const bool ended = ready(flushed, 0ms);
      ssize_t n = ::recv(pair[0], piece, sizeof piece, MSG_DONTWAIT);
      if (n > 0) {
        got.append(piece, static_cast<std::size_t>(n));
        deadline = std::chrono::steady_clock::now() + mcptest::waitLimit;
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if (n == 0 || errno != EAGAIN || ended || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(ready(flushed));
    if (r.stopAfter == 0) {
      EXPECT_TRUE(got == expected) << "the reader got " << got.size() << " of " << expected.size() << " bytes";
    }
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

TEST(StdioTransport, NothingSentAfterTheSealGoesOut) {
  Pipe in, out;
  mcptest::setNonBlocking(out.readEnd());
  mcptest::LineReader reader(out.readEnd());
  Pool pool;
  auto transport = std::make_shared<mcp::StdioTransport>(pool.executor(), in.readEnd(), out.writeEnd());
  transport->open();
  // More than the pipe holds, so that writing is still under way when the seal comes.
  for (int i = 0; i < 30; ++i) transport->send(std::to_string(i) + ":" + std::string(10000, 's'));
  transport->seal();
  for (int i = 0; i < 30; ++i) transport->send("after the seal " + std::to_string(i));
  auto flushed = pool.spawn(transport->flush());
  for (int i = 0; i < 30; ++i) {
    auto line = reader.next();
    ASSERT_TRUE(line) << "message " << i << " never came";
    EXPECT_EQ(*line, std::to_string(i) + ":" + std::string(10000, 's'));
  }
  EXPECT_TRUE(ready(flushed));
  EXPECT_TRUE(reader.silentFor(pellarin::testsupport::kQuiet));
}

// A failed post to the write strand would leave the strand marked as running with
// nothing to run it: every later message would wait in the queue for ever, and so
// would every flush. The process ends instead.
TEST(StdioTransportDeathTest, AWriterThatCannotBeStartedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    bool fillFirst;  // a write is already waiting for a reader that takes nothing
    void (*act)(mcp::StdioTransport& transport, Pool& pool);
  };
  const Case cases[] = {
      {"send, which starts the writer", false, [](mcp::StdioTransport& transport, Pool&) { transport.send("x"); }},
      {"a bounded flush, which starts the idle watch", true,
       [](mcp::StdioTransport& transport, Pool& pool) {
         auto flushed = pool.spawn(transport.flush(std::chrono::hours(1)));
         ready(flushed);
       }},
  };
  for (const Case& c : cases) {
    Pipe in, out;
    Pool pool(1);
    auto failing = std::make_shared<std::atomic<int>>(0);
    auto transport = std::make_shared<mcp::StdioTransport>(
        boost::asio::any_io_executor(mcptest::FailingExecutor(pool.context(), failing)), in.readEnd(),
        out.writeEnd());
    transport->open();
    if (c.fillFirst) {
      // Far more than the pipe holds, and nobody reads: a write waits for the reader.
      for (int i = 0; i < 100; ++i) transport->send(std::string(10000, 'x'));
      const auto filled = std::chrono::steady_clock::now() + pellarin::testsupport::kWait;
      ASSERT_TRUE(pellarin::testsupport::waitFor(out.readEnd(), POLLIN, filled));
    }
    // Only the child process fails a post, and only the first.
    EXPECT_DEATH(
        {
          failing->store(1);
          c.act(*transport, pool);
        },
        "terminate called")
        << c.what;
  }
}
}  // namespace
