// The socket client's read side when something other than the host's bytes goes
// wrong while a reply is read. Memory running out is the one such failure a test can
// bring about without touching the client: this program replaces the global
// allocator, and is a program of its own so that no other test runs under it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bridge/app_socket_client.hpp"
#include "core/frame.hpp"
#include "core/wire.hpp"
#include "tests/support/host_double.hpp"
#include "tests/support/pool.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// An allocation of exactly this many bytes fails once, when armed; 0 is disarmed.
std::atomic<std::size_t> failingSize{0};
std::atomic<int> failures{0};

void* allocate(std::size_t size) {
  std::size_t armed = failingSize.load(std::memory_order_relaxed);
  if (armed != 0 && size == armed && failingSize.compare_exchange_strong(armed, 0)) {
    failures.fetch_add(1);
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every form that pairs with the replaced deletes, so that sanitizers see malloc and
// free on both sides. The aligned forms stay the runtime's, new and delete alike.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using pellarin::AppSocketClient;
using pellarin::AppSocketError;
using pellarin::JSONValue;
using pellarin::MCPFrameCodec;
using pellarin::MCPWireMethod;
using pellarin::MCPWireResponse;
using pellarin::testsupport::HostDouble;
using pellarin::testsupport::Pool;
using pellarin::testsupport::TempDir;

constexpr auto outcomeLimit = 10s;

TEST(AppSocketClientReadingTest, MemoryRunningOutWhileAReplyIsReadEndsTheConnection) {
  TempDir dir;
  Pool pool(2);
  HostDouble host(dir.path() + "/host.sock");
  auto client = std::make_shared<AppSocketClient>(pool.executor(), host.path());
  ASSERT_TRUE(host.acceptConnection());
  client->startReading();

  auto outcome = std::make_shared<std::promise<std::exception_ptr>>();
  std::future<std::exception_ptr> resumed = outcome->get_future();
  client->call(MCPWireMethod::callTool, JSONValue::parse(R"({"name":"echo","arguments":{}})"),
               [outcome](std::exception_ptr error, JSONValue) { outcome->set_value(error); });
  std::uint64_t id = host.takeRequest().request.id;

  // The reply's one long string is copied out of the document into a buffer of its
  // length and a terminator, a size nothing else on the read path asks for.
  constexpr std::size_t textLength = 300007;
  std::string frame =
      MCPFrameCodec::encode(MCPWireResponse{id, JSONValue(std::string(textLength, 'x')), std::nullopt}.toJSON());
  failingSize = textLength + 1;
  host.sendBytes(frame);

  // Taken for a reply that is not one, the failure would leave the caller waiting.
  bool ready = resumed.wait_for(outcomeLimit) == std::future_status::ready;
  failingSize = 0;
  ASSERT_TRUE(ready);
  EXPECT_EQ(failures.load(), 1);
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

}  // namespace
