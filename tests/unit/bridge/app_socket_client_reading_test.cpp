// The socket client's read side when something other than the host's bytes goes
// wrong while a reply is read. Memory running out is the one such failure a test can
// bring about without touching the client: this program replaces the global
// allocator (tests/support/failing_allocations.hpp), and is a program of its own so
// that no other test runs under it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "bridge/app_socket_client.hpp"
#include "core/frame.hpp"
#include "core/wire.hpp"
#include "mcp/waiter.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/failing_allocations.hpp"
#include "tests/support/host_double.hpp"
#include "tests/support/pool.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using pellarin::AppSocketClient;
using pellarin::AppSocketError;
using pellarin::JSONValue;
using pellarin::MCPFrameCodec;
using pellarin::MCPWireMethod;
using pellarin::MCPWireResponse;
using pellarin::testsupport::HostDouble;
using pellarin::testsupport::HostRequest;
using pellarin::testsupport::LargeAllocationsFail;
using pellarin::testsupport::OneAllocationFails;
using pellarin::testsupport::Pool;
using pellarin::testsupport::TempDir;

constexpr auto outcomeLimit = pellarin::testsupport::kWait;

std::future<std::exception_ptr> callEcho(AppSocketClient& client) {
  auto outcome = std::make_shared<std::promise<std::exception_ptr>>();
  std::future<std::exception_ptr> resumed = outcome->get_future();
  client.call(MCPWireMethod::callTool, JSONValue::parse(R"({"name":"echo","arguments":{}})"),
              [outcome](std::exception_ptr error, JSONValue) { outcome->set_value(error); });
  return resumed;
}

// The case name of the AppSocketError in `error`; empty for anything else.
std::string socketErrorName(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const AppSocketError& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

// The size of a node of a std::map from ids to waiting callers, as the client's
// table allocates it: a map with this allocator records what its nodes ask for.
std::size_t recordedNodeSize = 0;

template <class T>
struct NodeSizeRecorder {
  using value_type = T;
  NodeSizeRecorder() = default;
  template <class U>
  NodeSizeRecorder(const NodeSizeRecorder<U>&) {}
  T* allocate(std::size_t n) {
    recordedNodeSize = sizeof(T);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  friend bool operator==(const NodeSizeRecorder&, const NodeSizeRecorder&) { return true; }
};

std::size_t callerNodeSize(boost::asio::any_io_executor executor) {
  using Caller = mcp::Waiter<AppSocketClient::CallSignature>;
  std::map<std::uint64_t, Caller, std::less<std::uint64_t>, NodeSizeRecorder<std::pair<const std::uint64_t, Caller>>>
      table;
  table.try_emplace(1, [](std::exception_ptr, JSONValue) {}, std::move(executor));
  return recordedNodeSize;
}

// A client connected to a host double, reading, with two threads to run it.
class AppSocketClientReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_shared<AppSocketClient>(pool.executor(), host.path());
    ASSERT_TRUE(host.acceptConnection());
    client->startReading();
  }

  TempDir dir;
  Pool pool{2};
  HostDouble host{dir.path() + "/host.sock"};
  std::shared_ptr<AppSocketClient> client;
};

TEST_F(AppSocketClientReadingTest, MemoryRunningOutWhileAReplyIsReadEndsTheConnection) {
  std::future<std::exception_ptr> resumed = callEcho(*client);
  std::uint64_t id = host.takeRequest().request.id;

  // The reply's one long string is copied out of the document into a buffer of its
  // length and a terminator, a size nothing else on the read path asks for.
  constexpr std::size_t textLength = 300007;
  std::string frame =
      MCPFrameCodec::encode(MCPWireResponse{id, JSONValue(std::string(textLength, 'x')), std::nullopt}.toJSON());
  {
    OneAllocationFails failing(textLength + 1);
    host.sendBytes(frame);
    // Taken for a reply that is not one, the failure would leave the caller waiting.
    ASSERT_EQ(resumed.wait_for(outcomeLimit), std::future_status::ready);
    EXPECT_EQ(failing.failures(), 1);
  }
  std::exception_ptr error = resumed.get();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const AppSocketError& e) {
    EXPECT_EQ(e.kind(), AppSocketError::Case::peerClosed);
  }
  EXPECT_TRUE(host.waitForPeerClose());
  EXPECT_EQ(client->pendingCount(), 0u);

  // The connection has ended for good: a later request fails the same way.
  auto later = std::make_shared<std::promise<std::exception_ptr>>();
  std::future<std::exception_ptr> laterResumed = later->get_future();
  client->call(MCPWireMethod::listTools, JSONValue(JSONValue::Object()),
               [later](std::exception_ptr error, JSONValue) { later->set_value(error); });
  ASSERT_EQ(laterResumed.wait_for(outcomeLimit), std::future_status::ready);
  EXPECT_TRUE(laterResumed.get());
}

TEST_F(AppSocketClientReadingTest, MemoryRunningOutInTheJSONParserEndsTheConnection) {
  std::future<std::exception_ptr> resumed = callEcho(*client);
  std::uint64_t id = host.takeRequest().request.id;

  // For a reply of about 900 KB the parser asks for a tape of about 7 MB, the one
  // allocation of 6 MiB or more on the read path: the frame and the copies of the
  // text stay near 1 MiB. The parser reports the failure as one of its errors, not
  // by throwing.
  std::string frame =
      MCPFrameCodec::encode(MCPWireResponse{id, JSONValue(std::string(900000, 'x')), std::nullopt}.toJSON());
  {
    LargeAllocationsFail failing(6u << 20);
    host.sendBytes(frame);
    // Taken for a reply that is not one, the failure would leave the caller waiting
    // for as long as the connection lasts.
    ASSERT_EQ(resumed.wait_for(outcomeLimit), std::future_status::ready);
    EXPECT_GE(failing.failures(), 1);
  }
  EXPECT_EQ(socketErrorName(resumed.get()), "peerClosed");
  EXPECT_TRUE(host.waitForPeerClose());
  EXPECT_EQ(client->pendingCount(), 0u);
}

TEST_F(AppSocketClientReadingTest, MemoryRunningOutWhileARequestIsRecordedFailsThatRequestAlone) {
  // The table's node for the caller is the allocation that fails: the caller, already
  // handed over, must be told, not dropped with the failure.
  std::future<std::exception_ptr> refused;
  {
    OneAllocationFails failing(callerNodeSize(pool.executor()));
    refused = callEcho(*client);
    ASSERT_EQ(failing.failures(), 1);
  }
  ASSERT_EQ(refused.wait_for(outcomeLimit), std::future_status::ready);
  std::exception_ptr error = refused.get();
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), std::bad_alloc);
  EXPECT_EQ(client->pendingCount(), 0u);

  // Nothing was sent for it, and the client goes on: the next request is answered.
  std::future<std::exception_ptr> answered = callEcho(*client);
  HostRequest next = host.takeRequest();
  EXPECT_EQ(host.requests().size(), 1u);
  host.reply(next.request.id, R"({"content":[]})");
  ASSERT_EQ(answered.wait_for(outcomeLimit), std::future_status::ready);
  EXPECT_FALSE(answered.get());
}

}  // namespace
