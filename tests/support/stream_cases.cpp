/*
 * Implements the shared table of stream cases. Each case drives the host double through a
 * StreamLevel and checks what the callers see, so the same script runs at whichever level supplies
 * call, expectOutcomes and the other hooks. A case first issues requests with level.call, which
 * also takes each request off the host double and returns its id. It then sends reply bytes cut or
 * packed in a chosen way, and finally asserts the outcomes and that nothing else arrives. Replies
 * are built from textResult, resultPayload and frame, so the expected text and the bytes on the
 * wire come from one place.
 */
#include "tests/support/stream_cases.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "core/frame.hpp"
#include "json/writer.hpp"

namespace pellarin::testsupport {

namespace {

// A whole frame, header plus payload, answering `id` with a tool result that holds `text`. It is
// ready for sendBytes or for cutting into pieces.
std::string replyFrame(std::uint64_t id, std::string_view text) {
  return HostDouble::frame(HostDouble::resultPayload(id, textResult(text)));
}

// All but the last byte arrive one at a time, and the caller must go on waiting because the frame
// is still incomplete. The final byte completes it. The expectNothingMore between the two sends
// shows that the decoder delivers nothing from a partial frame, however many reads it took.
void frameArrivingOneByteAtATime(StreamLevel& level) {
  const std::uint64_t id = level.call();
  const std::string frame = replyFrame(id, "slow");
  level.hostDouble().sendByteByByte(frame.substr(0, frame.size() - 1));
  level.expectNothingMore();
  level.hostDouble().sendBytes(frame.substr(frame.size() - 1));
  level.expectOutcomes({{id, "slow"}});
  level.expectNothingMore();
}

// Replies out of order, packed into one write with the first two bytes of a third.
void mergedFramesWithAPartialHeader(StreamLevel& level) {
  const std::uint64_t a = level.call();
  const std::uint64_t b = level.call();
  const std::uint64_t c = level.call();
  const std::string last = replyFrame(c, "c");
  // The frames for b and a arrive out of id order, followed by the first two bytes of c's
  // four-byte header. Two bytes cannot give a length yet, so c must stay waiting until its
  // remainder arrives in the next write.
  level.hostDouble().sendBytes(replyFrame(b, "b") + replyFrame(a, "a") + last.substr(0, 2));
  level.expectOutcomes({{a, "a"}, {b, "b"}});
  level.expectNothingMore();
  level.hostDouble().sendBytes(last.substr(2));
  level.expectOutcomes({{c, "c"}});
  level.expectNothingMore();
}

// One write carries, besides out-of-order replies, a payload that is not JSON, a reply for an id
// nobody awaits and a repeat for b. None of these may disturb the matching: only a and b resume.
// The tail of c comes separately, so the partial frame has to survive in the decoder behind all
// that junk from the same read.
void mergedFramesAreCutApartAndMatchedById(StreamLevel& level) {
  const std::uint64_t a = level.call();
  const std::uint64_t b = level.call();
  const std::uint64_t c = level.call();
  const std::string lastFrame = replyFrame(c, "c");
  std::string bytes;
  bytes += replyFrame(b, "b");
  bytes += HostDouble::frame("garbage");
  bytes += replyFrame(999, "nobody");
  bytes += replyFrame(a, "a");
  // A second reply for an id already answered changes nothing.
  bytes += replyFrame(b, "b again");
  bytes += lastFrame.substr(0, 6);  // the header and two payload bytes of the next
  level.hostDouble().sendBytes(bytes);
  level.expectOutcomes({{a, "a"}, {b, "b"}});
  level.expectNothingMore();
  level.hostDouble().sendBytes(lastFrame.substr(6));
  level.expectOutcomes({{c, "c"}});
  level.expectNothingMore();
}

// Id 99 matches no caller, and the second frame for `first` arrives after its caller was resumed,
// so both are dropped. `second` must neither fail nor resume until its own reply comes, which
// shows the dropped frames consumed no other caller.
void unknownAndRepeatedRepliesChangeNothing(StreamLevel& level) {
  const std::uint64_t first = level.call();
  const std::uint64_t second = level.call();
  level.hostDouble().sendBytes(replyFrame(99, "nobody") + replyFrame(first, "first") + replyFrame(first, "again"));
  level.expectOutcomes({{first, "first"}});
  level.expectNothingMore();
  level.hostDouble().reply(second, textResult("second"));
  level.expectOutcomes({{second, "second"}});
  level.expectNothingMore();
}

// Payloads that must leave the caller of `id` waiting.
std::vector<std::string> payloadsThatAreNoReply(std::uint64_t number) {
  const std::string id = std::to_string(number);
  const std::string result = textResult("late but right");
  // 5000 opening brackets followed by 5000 closing ones: a deeply nested array used as the result.
  // It is one of the payloads for this id that the caller must not take as its reply.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The first group never gives `id` as a plain unsigned integer. It holds empty, malformed and
  // non-object payloads, a string id, negative and fractional ids, one past the largest 64-bit
  // unsigned value, and a null id, each with or without a well-formed result, so none can be
  // matched to the waiting caller.
  return {
      "",
      "not json",
      "{",
      "null",
      "[]",
      "[1]",
      "{}",
      "\"" + id + "\"",
      R"({"result":1})",
      R"({"result":)" + result + "}",
      R"({"id":")" + id + R"(","result":2})",
      R"({"id":")" + id + R"(","result":)" + result + "}",
      R"({"id":-1})",
      R"({"id":-1,"result":)" + result + "}",
      R"({"id":)" + id + R"(.5})",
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
}

// Every payload goes out in one write, so the client meets them all within a single read. The next
// write packs a malformed frame ahead of the real reply, which checks that rejecting one payload
// does not throw away the rest of the buffer.
void payloadsThatAreNoReplyInOneWrite(StreamLevel& level) {
  const std::uint64_t id = level.call();
  std::string bytes;
  for (const std::string& payload : payloadsThatAreNoReply(id)) bytes += HostDouble::frame(payload);
  level.hostDouble().sendBytes(bytes);
  level.expectNothingMore();
  // The next payload, also in the same read event, is still handled.
  level.hostDouble().sendBytes(HostDouble::frame("{") + replyFrame(id, "good"));
  level.expectOutcomes({{id, "good"}});
}

// The same payloads again, each in its own write with a pause, so rejection is tested across
// separate reads. The late, correct reply must still reach the caller, and expectStillServing
// confirms the connection outlived all of them.
void payloadsThatAreNoReplyOnePerWrite(StreamLevel& level) {
  const std::uint64_t id = level.call();
  for (const std::string& payload : payloadsThatAreNoReply(id)) {
    level.hostDouble().sendFrame(payload);
    std::this_thread::sleep_for(Duration(2));  // several read events, not one
  }
  level.expectNothingMore();
  level.hostDouble().reply(id, textResult("late but right"));
  level.expectOutcomes({{id, "late but right"}});
  level.expectStillServing();
}

// The payload with empty text is measured first, and the text fills the rest up to
// MCPFrameCodec::maxFrameSize. Each 'x' needs no JSON escaping and so adds exactly one payload
// byte, which makes the payload exactly the largest allowed size.
void replyOfExactlyTheLargestFrameSize(StreamLevel& level) {
  const std::uint64_t id = level.call();
  const std::size_t limit = MCPFrameCodec::maxFrameSize;
  const std::string empty = HostDouble::resultPayload(id, textResult(""));
  const std::string text(limit - empty.size(), 'x');
  const std::string frame = replyFrame(id, text);
  // The frame is the four-byte header plus the payload. The header is compared with fixed bytes so
  // that the encoded length is pinned, rather than recomputed by the same codec that produced it.
  ASSERT_EQ(frame.size(), limit + 4);
  ASSERT_EQ(frame.substr(0, 4), std::string("\x00\x10\x00\x00", 4));
  level.hostDouble().sendBytes(frame);
  level.expectOutcomes({{id, text}});
  // The next request goes out on the same connection, numbered on from this one.
  const std::uint64_t next = level.call();
  // Ids come from a counter that the largest frame did not disturb, so the next id is exactly one
  // more.
  EXPECT_EQ(next, id + 1);
  level.hostDouble().reply(next, textResult("still here"));
  level.expectOutcomes({{next, "still here"}});
  level.expectStillServing();
}

// A complete reply and an oversize header in one write: the reply is not delivered.
void oversizeHeader(StreamLevel& level, std::uint32_t length) {
  const std::uint64_t a = level.call();
  // b is a list_tools request, so both methods are seen failing when the connection ends.
  const std::uint64_t b = level.call(StreamLevel::Method::listTools);
  // a's reply is complete but shares the write with an oversize header behind it. Both callers are
  // expected to get the end-of-connection failure rather than a's text, and the client must close
  // the socket.
  level.hostDouble().sendBytes(replyFrame(a, "too late") + HostDouble::header(length));
  level.expectOutcomes({{a, std::nullopt}, {b, std::nullopt}});
  EXPECT_TRUE(level.hostDouble().waitForPeerClose()) << "the connection was kept open";
  level.expectServingWithoutHost();
  // The double recorded only a and b: nothing that came later reached it.
  EXPECT_EQ(level.hostDouble().requests().size(), 2u);
}

// Three callers wait, two call_tool and one list_tools. Closing the host's side must fail each of
// them exactly once, and the later expectNothingMore checks that no second resumption follows and
// that nothing stays pending.
void hostClosingFailsEveryPendingCallOnce(StreamLevel& level) {
  const std::uint64_t a = level.call();
  const std::uint64_t b = level.call();
  const std::uint64_t c = level.call(StreamLevel::Method::listTools);
  level.expectNothingMore();
  level.hostDouble().closeConnection();
  level.expectOutcomes({{a, std::nullopt}, {b, std::nullopt}, {c, std::nullopt}});
  level.expectNothingMore();
  level.expectServingWithoutHost();
}

// Half of a's frame sits in the client's decoder when the host closes. That partial reply must
// neither be delivered nor hold up the failure, so a and b both fail.
void hostClosingInsideAFrame(StreamLevel& level) {
  const std::uint64_t a = level.call();
  const std::uint64_t b = level.call();
  const std::string frame = replyFrame(a, "cut short");
  level.hostDouble().sendBytes(frame.substr(0, frame.size() / 2));
  level.expectNothingMore();
  level.hostDouble().closeConnection();
  level.expectOutcomes({{a, std::nullopt}, {b, std::nullopt}});
  level.expectNothingMore();
  level.expectServingWithoutHost();
}

// The caller is left alone for a whole second before the reply is sent. It must still be waiting
// then, and it must take the late reply when it comes.
void delayedReplyIsStillDelivered(StreamLevel& level) {
  const std::uint64_t id = level.call();
  level.expectNothingMore(Duration(1000));
  level.hostDouble().reply(id, textResult("eventually"));
  level.expectOutcomes({{id, "eventually"}});
}

}  // namespace

// The members are written literally, and only `text` goes through json::appendQuoted. The level
// compares the outcomes as parsed JSON, so whatever escaping the writer picks does not matter.
std::string textResult(std::string_view text) {
  std::string out = R"({"content":[{"type":"text","text":)";
  json::appendQuoted(out, text, json::Style::sortedKeys);
  out += R"(}],"isError":false})";
  return out;
}

// The table is built once, on first call, in a function-local static. Each name becomes a
// parameterised test's suffix. The oversize-header case appears twice, through lambdas without
// captures that convert to the plain function pointer StreamCase holds: once with header length
// 1048577 and once with the largest 32-bit value.
const std::vector<StreamCase>& streamCases() {
  static const std::vector<StreamCase> cases = {
      {"FrameArrivingOneByteAtATime", frameArrivingOneByteAtATime},
      {"MergedFramesWithAPartialHeader", mergedFramesWithAPartialHeader},
      {"MergedFramesAreCutApartAndMatchedById", mergedFramesAreCutApartAndMatchedById},
      {"UnknownAndRepeatedRepliesChangeNothing", unknownAndRepeatedRepliesChangeNothing},
      {"PayloadsThatAreNoReplyInOneWrite", payloadsThatAreNoReplyInOneWrite},
      {"PayloadsThatAreNoReplyOnePerWrite", payloadsThatAreNoReplyOnePerWrite},
      {"ReplyOfExactlyTheLargestFrameSize", replyOfExactlyTheLargestFrameSize},
      {"OversizeHeader1048577", [](StreamLevel& level) { oversizeHeader(level, 1048577u); }},
      {"OversizeHeader4294967295", [](StreamLevel& level) { oversizeHeader(level, 0xFFFFFFFFu); }},
      {"HostClosingFailsEveryPendingCallOnce", hostClosingFailsEveryPendingCallOnce},
      {"HostClosingInsideAFrame", hostClosingInsideAFrame},
      {"DelayedReplyIsStillDelivered", delayedReplyIsStillDelivered},
  };
  return cases;
}

}  // namespace pellarin::testsupport
