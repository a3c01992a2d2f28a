// The host's byte stream: the shared table of stream cases run against the real
// binary, and what only the binary shows (a failed write keeps the connection).

#include "tests/integration/bridge_fixture.hpp"
#include "tests/support/stream_cases.hpp"

namespace pellarin::integration {
namespace {

std::string textResponse(std::int64_t id, std::string_view text) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":" + textResult(text) + "}";
}

std::string pingResponse(std::int64_t id) { return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":{}}"; }

class HostStreamTest : public BridgeTest {
 protected:
  // Sends a tools/call and returns the request the host receives for it.
  HostRequest call(std::int64_t id, std::string_view tool = "tool") {
    send(callRequest(id, tool, "{}"));
    return nextHostRequest();
  }

  // After the connection has ended: tool requests fail at once, ping still works, and
  // initialize is answered without a registration.
  void expectServingWithoutHost(std::int64_t firstId) {
    send(callRequest(firstId, "tool", "{}"));
    EXPECT_TRUE(sameJSON(nextLine(), internalError(firstId, "peerClosed")));
    send(mcpRequest(firstId + 1, "tools/list"));
    EXPECT_TRUE(sameJSON(nextLine(), internalError(firstId + 1, "peerClosed")));
    send(mcpRequest(firstId + 2, "ping"));
    EXPECT_TRUE(sameJSON(nextLine(), pingResponse(firstId + 2)));
    send(initializeRequest(firstId + 3, "Editor"));
    JSONValue initialized = parseJSON(nextLine());
    EXPECT_NE(member(initialized, "result").asObject(), nullptr);
  }
};

// The callers are MCP requests on the bridge's standard input; their outcomes are
// the lines it answers with.
class HostStreamCaseTest : public HostStreamTest, public StreamLevel, public ::testing::WithParamInterface<StreamCase> {
 protected:
  HostDouble& hostDouble() override { return *host; }

  std::uint64_t call(Method method) override {
    const std::int64_t id = nextId_++;
    send(method == Method::listTools ? mcpRequest(id, "tools/list") : callRequest(id, "tool", "{}"));
    HostRequest r = nextHostRequest();
    calls_[r.request.id] = {id, method};
    return r.request.id;
  }

  void expectOutcomes(const std::vector<Expected>& outcomes) override {
    std::map<std::int64_t, std::string> answered = nextResponses(outcomes.size());
    for (const Expected& outcome : outcomes) {
      auto sent = calls_.find(outcome.id);
      ASSERT_NE(sent, calls_.end()) << "no request went out with host id " << outcome.id;
      const auto [id, method] = sent->second;
      if (!outcome.text) {
        EXPECT_TRUE(sameJSON(answered[id], internalError(id, "peerClosed")));
      } else {
        ASSERT_EQ(method, Method::callTool) << "a text result answers tools/call only";
        EXPECT_TRUE(sameJSON(answered[id], textResponse(id, *outcome.text)));
      }
    }
  }

  void expectNothingMore(Duration moment) override {
    EXPECT_TRUE(bridge.silentFor(moment)) << "an answer came that no reply called for, or a second one";
  }

  void expectStillServing() override {
    const std::int64_t ping = nextId_++;
    send(mcpRequest(ping, "ping"));
    EXPECT_TRUE(sameJSON(nextLine(), pingResponse(ping)));
    const std::uint64_t id = call(Method::callTool);
    host->reply(id, textResult("still here"));
    expectOutcomes({{id, "still here"}});
  }

  void expectServingWithoutHost() override {
    HostStreamTest::expectServingWithoutHost(nextId_);
    nextId_ += 4;
  }

 private:
  struct Sent {
    std::int64_t id;  // on the MCP side
    Method method;
  };
  std::int64_t nextId_ = 1;
  std::map<std::uint64_t, Sent> calls_;  // by the id the host received
};

TEST_P(HostStreamCaseTest, Case) {
  startBridge();
  GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(HostStream, HostStreamCaseTest, ::testing::ValuesIn(streamCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostStreamTest, AFailedWriteFailsThatCallOnlyAndKeepsTheConnection) {
  startBridge();
  HostRequest waiting = call(1);
  // The host stops receiving but can still reply: the bridge's writes now fail.
  host->stopReceiving();

  send(callRequest(2, "tool", "{}"));
  EXPECT_TRUE(sameJSON(nextLine(), internalError(2, "peerClosed")));
  send(mcpRequest(3, "ping"));
  EXPECT_TRUE(sameJSON(nextLine(), pingResponse(3)));

  // A failed write does not end the connection: the earlier call still gets its reply.
  host->reply(waiting.request.id, textResult("answered"));
  EXPECT_TRUE(sameJSON(nextLine(), textResponse(1, "answered")));
  send(callRequest(4, "tool", "{}"));
  EXPECT_TRUE(sameJSON(nextLine(), internalError(4, "peerClosed")));
}

}  // namespace
}  // namespace pellarin::integration
