#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <map>

#include "harness.hpp"
#include "tests/support/temp_dir.hpp"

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
  auto flushed = pool.spawn(transport->flush(400ms));
  for (int i = 0; i < messages; ++i) {
    auto line = reader.next();
    ASSERT_TRUE(line) << "message " << i << " never came";
    EXPECT_EQ(*line, std::to_string(i) + std::string(20000, 'y'));
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(ready(flushed));
}

}  // namespace
