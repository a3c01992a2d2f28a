// The record of a request in flight, which a cancellation marks, must go with the
// request. A request coroutine can be destroyed without finishing: at shutdown, or
// when whatever it awaits drops its handler (the socket client does, when it is
// destroyed with callers waiting). A cancellation for that id must then find nothing;
// a record left behind would be written through after it was freed (AddressSanitizer
// reports it). The same holds, more ordinarily, for a request that was answered.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness.hpp"

namespace {

namespace asio = boost::asio;
using mcp::Value;
using mcptest::LineReader;
using mcptest::Pipe;
using mcptest::Pool;

// Where a request's handler parks: it waits for an outcome that never comes, until
// the test drops its handler. The frame announces its own destruction.
struct Parking {
  std::mutex mutex;
  std::optional<asio::any_completion_handler<void()>> handler;
  std::promise<void> parked;
  std::promise<void> frameGone;

  void park(asio::any_completion_handler<void()> h) {
    std::lock_guard lock(mutex);
    handler.emplace(std::move(h));
    parked.set_value();
  }
  void drop() {
    std::optional<asio::any_completion_handler<void()>> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(handler);
    }
  }
};

struct FrameWatch {
  std::shared_ptr<Parking> parking;
  ~FrameWatch() { parking->frameGone.set_value(); }
};

asio::awaitable<Value> parkForever(std::shared_ptr<Parking> parking) {
  FrameWatch watch{parking};
  auto initiation = [parking](auto handler) { parking->park(asio::any_completion_handler<void()>(std::move(handler))); };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation), asio::use_awaitable);
  co_return Value();
}

TEST(ServerInFlightTest, ARequestDestroyedBeforeItFinishesLeavesNothingForACancellationToWriteThrough) {
  auto parking = std::make_shared<Parking>();
  std::future<void> parked = parking->parked.get_future();
  std::future<void> frameGone = parking->frameGone.get_future();

  Pipe input;
  Pipe output;
  mcptest::setNonBlocking(input.writeEnd());
  mcptest::setNonBlocking(output.readEnd());
  LineReader reader(output.readEnd());
  // One thread: the frame is destroyed wholly, the request's own coroutine with it,
  // before the next line is read.
  Pool pool(1);
  auto transport = std::make_shared<mcp::StdioTransport>(pool.executor(), input.readEnd(), output.writeEnd());
  auto server = std::make_shared<mcp::Server>(mcp::Implementation{"test-server", "1", std::nullopt}, std::nullopt,
                                              mcp::ServerCapabilities{});
  server->withMethodHandler("park", [parking](Value) { return parkForever(parking); });
  auto started = pool.spawn(server->start(transport, {}));
  ASSERT_TRUE(mcptest::ready(started));
  started.get();

  ASSERT_TRUE(mcptest::writeAll(input.writeEnd(), "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"park\"}\n"));
  ASSERT_TRUE(mcptest::ready(parked));
  parking->drop();
  ASSERT_TRUE(mcptest::ready(frameGone));

  ASSERT_TRUE(mcptest::writeAll(input.writeEnd(),
                                "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":7}}\n"
                                "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"ping\"}\n"));
  // The destroyed request is never answered; the server goes on.
  EXPECT_EQ(reader.next().value_or("<no answer>"), R"({"id":8,"jsonrpc":"2.0","result":{}})");

  auto completed = pool.spawn(server->waitUntilCompleted());
  input.closeWrite();
  EXPECT_TRUE(mcptest::ready(completed));
}

// The ordinary race in MCP: a client cancels a request whose answer is already on
// its way. The answer went, so the request's record is gone with it, and the
// cancellation must find nothing. A record left in the table after its request
// finished would be written through after it was freed (AddressSanitizer reports a
// heap-use-after-free in the table's cancel()).
TEST(ServerInFlightTest, ACancellationForARequestAlreadyAnsweredFindsNothingAndTheServerGoesOn) {
  Pipe input;
  Pipe output;
  mcptest::setNonBlocking(input.writeEnd());
  mcptest::setNonBlocking(output.readEnd());
  LineReader reader(output.readEnd());
  // One thread: the request's coroutine, and its record with it, is gone before the
  // answer is written, so the cancellation below always comes after the record ended.
  Pool pool(1);
  auto transport = std::make_shared<mcp::StdioTransport>(pool.executor(), input.readEnd(), output.writeEnd());
  auto server = std::make_shared<mcp::Server>(mcp::Implementation{"test-server", "1", std::nullopt}, std::nullopt,
                                              mcp::ServerCapabilities{});
  auto started = pool.spawn(server->start(transport, {}));
  ASSERT_TRUE(mcptest::ready(started));
  started.get();

  ASSERT_TRUE(mcptest::writeAll(input.writeEnd(), "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n"));
  ASSERT_EQ(reader.next().value_or("<no answer>"), R"({"id":7,"jsonrpc":"2.0","result":{}})");

  ASSERT_TRUE(mcptest::writeAll(input.writeEnd(),
                                "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":7}}\n"
                                "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"ping\"}\n"));
  EXPECT_EQ(reader.next().value_or("<no answer>"), R"({"id":8,"jsonrpc":"2.0","result":{}})");
  // A cancellation is a notification: it is never answered, and nothing is written again.
  EXPECT_TRUE(reader.silentFor(std::chrono::milliseconds(100)));

  auto completed = pool.spawn(server->waitUntilCompleted());
  input.closeWrite();
  EXPECT_TRUE(mcptest::ready(completed));
}

}  // namespace
