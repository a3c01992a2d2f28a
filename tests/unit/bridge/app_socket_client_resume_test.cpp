// The socket client's callers when resuming them fails. A caller taken out of the
// table is resumed by posting; should the post fail (Asio's allocation for it), the
// caller cannot go back, and dropping it would leave its request unanswered and its
// task destroyed half-way. The process ends instead.
//
// The same holds for a request whose write cannot be posted to the write strand: Asio
// 1.81 queues the function and marks the strand as running before it posts the
// strand's invoker, so a failure there leaves a strand that nothing runs again, and
// every later request would wait for ever.
#include <atomic>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>

#include "bridge/app_socket_client.hpp"
#include "core/wire.hpp"
#include "tests/support/host_double.hpp"
#include "tests/support/pool.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/mcp/failing_executor.hpp"

namespace {

using pellarin::AppSocketClient;
using pellarin::JSONValue;
using pellarin::MCPWireMethod;
using pellarin::testsupport::HostDouble;
using pellarin::testsupport::Pool;
using pellarin::testsupport::TempDir;
using mcptest::FailingExecutor;

// A client connected to a host double, whose strands and callers run on an
// executor that fails its next `failing` posts.
struct FailingClient {
  FailingClient() : host(dir.path() + "/host.sock") {
    client = std::make_shared<AppSocketClient>(
        boost::asio::any_io_executor(FailingExecutor(pool.context(), failing)), host.path());
    EXPECT_TRUE(host.acceptConnection());
    client->startReading();
  }

  void listTools() {
    client->call(MCPWireMethod::listTools, JSONValue(JSONValue::Object()), [](std::exception_ptr, JSONValue) {});
  }

  TempDir dir;
  Pool pool{1};
  HostDouble host;
  std::shared_ptr<std::atomic<int>> failing = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<AppSocketClient> client;
};

struct ResumeCase {
  const char* what;
  void (*resume)(AppSocketClient& client, std::uint64_t firstID);
};

TEST(AppSocketClientResumeDeathTest, ACallerThatCannotBeResumedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ResumeCase cases[] = {
      {"a reply's outcome", [](AppSocketClient& client, std::uint64_t id) { client.complete(id, JSONValue()); }},
      {"the end of the connection, with two callers", [](AppSocketClient& client, std::uint64_t) { client.failAllPending(); }},
  };
  for (const ResumeCase& c : cases) {
    // Callers whose handlers name no executor are resumed through the client's.
    FailingClient f;
    for (int i = 0; i < 2; ++i) f.listTools();
    std::uint64_t firstID = f.host.takeRequest().request.id;
    f.host.takeRequest();

    // Only the child process fails a post, and only the first.
    // std::terminate, not an exception out of the statement (gtest reports that as
    // a failure of its own) and not a return with the caller dropped.
    EXPECT_DEATH(
        {
          f.failing->store(1);
          c.resume(*f.client, firstID);
        },
        "terminate called")
        << c.what;
  }
}

TEST(AppSocketClientPostDeathTest, ARequestWhoseWriteCannotBePostedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FailingClient f;

  // Only the child process fails a post, and only the first: the post of this
  // request's write to the write strand, which nothing else has used yet.
  // std::terminate, not a return with the caller told and the strand dead.
  EXPECT_DEATH(
      {
        f.failing->store(1);
        f.listTools();
      },
      "terminate called");

  // Here nothing failed: the same request reaches the host.
  f.listTools();
  EXPECT_EQ(f.host.takeRequest().request.method, "list_tools");
}

}  // namespace
