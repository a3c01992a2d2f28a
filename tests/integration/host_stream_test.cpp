// The host's byte stream: frames cut anywhere or packed together, payloads that are
// no reply, replies nobody waits for, and the ways the connection ends.

#include <thread>

#include "tests/integration/bridge_fixture.hpp"

namespace pellarin::integration {
namespace {

std::string textResult(std::string_view text) {
  return R"({"content":[{"type":"text","text":)" + jsonString(text) + R"(}],"isError":false})";
}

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

TEST_F(HostStreamTest, AFrameArrivingOneByteAtATimeIsDeliveredOnceWhenComplete) {
  startBridge();
  HostRequest r = call(1);
  const std::string frame = HostDouble::frame(HostDouble::resultPayload(r.request.id, textResult("slow")));
  host->sendByteByByte(frame.substr(0, frame.size() - 1));
  EXPECT_TRUE(bridge.silentFor()) << "answered before the frame was complete";
  host->sendBytes(frame.substr(frame.size() - 1));
  EXPECT_TRUE(sameJSON(nextLine(), textResponse(1, "slow")));
  EXPECT_TRUE(bridge.silentFor());
}

TEST_F(HostStreamTest, MergedFramesAreCutApartAndMatchedById) {
  startBridge();
  HostRequest a = call(1, "a");
  HostRequest b = call(2, "b");
  HostRequest c = call(3, "c");

  const std::string lastFrame = HostDouble::frame(HostDouble::resultPayload(c.request.id, textResult("c")));
  std::string bytes;
  bytes += HostDouble::frame(HostDouble::resultPayload(b.request.id, textResult("b")));
  bytes += HostDouble::frame("garbage");
  bytes += HostDouble::frame(HostDouble::resultPayload(999, textResult("nobody")));
  bytes += HostDouble::frame(HostDouble::resultPayload(a.request.id, textResult("a")));
  // A second reply for an id already answered changes nothing.
  bytes += HostDouble::frame(HostDouble::resultPayload(b.request.id, textResult("b again")));
  bytes += lastFrame.substr(0, 6);  // the header and two payload bytes of the next
  host->sendBytes(bytes);

  std::map<std::int64_t, std::string> answered = nextResponses(2);
  EXPECT_TRUE(sameJSON(answered[1], textResponse(1, "a")));
  EXPECT_TRUE(sameJSON(answered[2], textResponse(2, "b")));
  EXPECT_TRUE(bridge.silentFor());

  host->sendBytes(lastFrame.substr(6));
  EXPECT_TRUE(sameJSON(nextLine(), textResponse(3, "c")));
  EXPECT_TRUE(bridge.silentFor());
}

TEST_F(HostStreamTest, PayloadsThatAreNoReplyOrForNobodyAreSkipped) {
  startBridge();
  HostRequest r = call(1);
  const std::string id = std::to_string(r.request.id);
  const std::string result = textResult("late but right");
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::vector<std::string> skipped = {
      "",
      "not json",
      "{",
      "null",
      "[]",
      "{}",
      "\"" + id + "\"",
      R"({"result":)" + result + "}",
      R"({"id":")" + id + R"(","result":)" + result + "}",
      R"({"id":-1,"result":)" + result + "}",
      R"({"id":)" + id + R"(.5,"result":)" + result + "}",
      R"({"id":18446744073709551616,"result":)" + result + "}",
      R"({"id":null,"result":)" + result + "}",
      // Replies for this very id that do not read as a reply: the caller must wait on.
      R"({"id":)" + id + R"(,"error":{"code":1}})",
      R"({"id":)" + id + R"(,"error":{"code":1.5,"message":"m"}})",
      R"({"id":)" + id + R"(,"error":"boom"})",
      R"({"id":)" + id + R"(,"result":)" + result + "} trailing",
      R"({"id":)" + id + R"(,"result":")" + std::string("\xFF\xFE") + R"("})",
      R"({"id":)" + id + R"(,"result":)" + deep + "}",
      // Well-formed replies that nobody awaits.
      R"({"id":0,"result":)" + result + "}",
      R"({"id":18446744073709551615,"error":{"code":1,"message":"m"}})",
  };
  for (const std::string& payload : skipped) {
    host->sendFrame(payload);
    std::this_thread::sleep_for(Duration(2));  // several read events, not one
  }
  EXPECT_TRUE(bridge.silentFor()) << "a payload that is no reply for this caller answered it";

  host->reply(r.request.id, result);
  EXPECT_TRUE(sameJSON(nextLine(), textResponse(1, "late but right")));
  send(mcpRequest(2, "ping"));
  EXPECT_TRUE(sameJSON(nextLine(), pingResponse(2)));
}

TEST_F(HostStreamTest, AFrameOfExactlyTheLimitIsAccepted) {
  startBridge();
  HostRequest r = call(1);
  const std::string empty = HostDouble::resultPayload(r.request.id, textResult(""));
  const std::string text(std::size_t{1048576} - empty.size(), 'x');
  const std::string payload = HostDouble::resultPayload(r.request.id, textResult(text));
  ASSERT_EQ(payload.size(), 1048576u);
  host->sendFrame(payload);
  EXPECT_TRUE(sameJSON(nextLine(), textResponse(1, text)));

  // The connection is still there.
  HostRequest next = call(2);
  host->reply(next.request.id, textResult("still here"));
  EXPECT_TRUE(sameJSON(nextLine(), textResponse(2, "still here")));
}

class OversizeHeaderTest : public HostStreamTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(OversizeHeaderTest, EndsTheConnectionAndFailsEveryPendingCall) {
  startBridge();
  HostRequest a = call(1);
  send(mcpRequest(2, "tools/list"));
  HostRequest b = nextHostRequest();

  // A complete reply and an oversize header in one write: the reply is not delivered.
  host->sendBytes(HostDouble::frame(HostDouble::resultPayload(a.request.id, textResult("too late"))) +
                  HostDouble::header(GetParam()));
  std::map<std::int64_t, std::string> answered = nextResponses(2);
  EXPECT_TRUE(sameJSON(answered[1], internalError(1, "peerClosed")));
  EXPECT_TRUE(sameJSON(answered[2], internalError(2, "peerClosed")));
  EXPECT_TRUE(host->waitForPeerClose()) << "the bridge kept the connection open";

  expectServingWithoutHost(3);
  EXPECT_EQ(host->requests().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(HostStream, OversizeHeaderTest, ::testing::Values(1048577u, 0xFFFFFFFFu),
                         [](const auto& info) { return "Header" + std::to_string(info.param); });

TEST_F(HostStreamTest, HostClosingFailsEveryPendingCallOnce) {
  startBridge();
  call(1);
  call(2);
  send(mcpRequest(3, "tools/list"));
  nextHostRequest();
  EXPECT_TRUE(bridge.silentFor());

  host->closeConnection();
  std::map<std::int64_t, std::string> answered = nextResponses(3);
  for (std::int64_t id : {1, 2, 3}) EXPECT_TRUE(sameJSON(answered[id], internalError(id, "peerClosed")));
  EXPECT_TRUE(bridge.silentFor()) << "a caller was resumed twice";

  expectServingWithoutHost(4);
}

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

TEST_F(HostStreamTest, ADelayedReplyIsStillDelivered) {
  startBridge();
  HostRequest r = call(1);
  EXPECT_TRUE(bridge.silentFor(Duration(1000)));
  host->reply(r.request.id, textResult("eventually"));
  EXPECT_TRUE(sameJSON(nextLine(), textResponse(1, "eventually")));
}

}  // namespace
}  // namespace pellarin::integration
