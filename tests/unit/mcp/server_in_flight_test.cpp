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
#include <string_view>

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

// A server reading the input pipe and writing the output pipe, on one thread: a
// request's coroutine, and its record with it, is wholly gone before the next line
// is read, so what the tests send next always comes after the record ended.
class ServerInFlightTest : public ::testing::Test {
 protected:
  ServerInFlightTest() : reader(output.readEnd()) {
    mcptest::setNonBlocking(input.writeEnd());
    mcptest::setNonBlocking(output.readEnd());
  }

  void start() {
    auto started = pool.spawn(server->start(transport, {}));
    ASSERT_TRUE(mcptest::ready(started));
    started.get();
  }

  void write(std::string_view lines) { ASSERT_TRUE(mcptest::writeAll(input.writeEnd(), lines)); }

  std::string next() { return reader.next().value_or("<no answer>"); }

  // The server's loop ends with its input.
  void expectEndWithInput() {
    auto completed = pool.spawn(server->waitUntilCompleted());
    input.closeWrite();
    EXPECT_TRUE(mcptest::ready(completed));
  }

  Pipe input;
  Pipe output;
  LineReader reader;
  Pool pool{1};
  std::shared_ptr<mcp::StdioTransport> transport =
      std::make_shared<mcp::StdioTransport>(pool.executor(), input.readEnd(), output.writeEnd());
  std::shared_ptr<mcp::Server> server = std::make_shared<mcp::Server>(
      mcp::Implementation{"test-server", "1", std::nullopt}, std::nullopt, mcp::ServerCapabilities{});
};

TEST_F(ServerInFlightTest, ARequestDestroyedBeforeItFinishesLeavesNothingForACancellationToWriteThrough) {
  auto parking = std::make_shared<Parking>();
  std::future<void> parked = parking->parked.get_future();
  std::future<void> frameGone = parking->frameGone.get_future();
  server->withMethodHandler("park", [parking](Value) { return parkForever(parking); });
  start();

  write("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"park\"}\n");
  ASSERT_TRUE(mcptest::ready(parked));
  parking->drop();
  ASSERT_TRUE(mcptest::ready(frameGone));

  write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":7}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"ping\"}\n");
  // The destroyed request is never answered; the server goes on.
  EXPECT_EQ(next(), R"({"id":8,"jsonrpc":"2.0","result":{}})");
  expectEndWithInput();
}

// The ordinary race in MCP: a client cancels a request whose answer is already on
// its way. The answer went, so the request's record is gone with it, and the
// cancellation must find nothing. A record left in the table after its request
// finished would be written through after it was freed (AddressSanitizer reports a
// heap-use-after-free in the table's cancel()).
TEST_F(ServerInFlightTest, ACancellationForARequestAlreadyAnsweredFindsNothingAndTheServerGoesOn) {
  start();
  write("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n");
  ASSERT_EQ(next(), R"({"id":7,"jsonrpc":"2.0","result":{}})");

  write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":7}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"ping\"}\n");
  EXPECT_EQ(next(), R"({"id":8,"jsonrpc":"2.0","result":{}})");
  // A cancellation is a notification: it is never answered, and nothing is written again.
  EXPECT_TRUE(reader.silentFor(std::chrono::milliseconds(100)));
  expectEndWithInput();
}

}  // namespace
