// Faults from either side and from the process's surroundings: a host that goes
// away mid-frame or stops reading, a client that stops reading, lines far beyond
// any frame, bytes that are not UTF-8, nesting far beyond the reader's bound, a
// closed standard error, and both peers vanishing at once. Whatever happens, no
// message is lost, duplicated, cut or interleaved, and the process neither dies
// nor hangs.

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/bridge_fixture.hpp"

namespace pellarin::integration {
namespace {

using Clock = std::chrono::steady_clock;

// Generous: the machine runs fuzzers beside the tests, and some cases move tens of megabytes.
constexpr Duration kLongWait = scaled(Duration(60000));

std::string textResult(std::string_view text) {
  return R"({"content":[{"type":"text","text":)" + jsonString(text) + R"(}],"isError":false})";
}

std::string textResponse(std::int64_t id, std::string_view text) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":" + textResult(text) + "}";
}

// A tool result whose text is put in as raw bytes, unescaped and unchecked.
std::string rawTextResult(std::string_view bytes) {
  return R"({"content":[{"type":"text","text":")" + std::string(bytes) + R"("}],"isError":false})";
}

std::string pingResponse(std::int64_t id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":{}}";
}

// The code of an error response, or nothing when the line is no error response.
std::optional<std::int64_t> errorCode(const std::string& line) {
  return member(member(parseJSON(line), "error"), "code").intValue();
}

class FaultTest : public BridgeTest {
 protected:
  std::string lineWithin(Duration wait) {
    std::optional<std::string> line = bridge.readLine(wait);
    if (!line) {
      throw std::runtime_error("no line on the bridge's standard output within " + std::to_string(wait.count()) +
                               " ms");
    }
    return *line;
  }

  void expectPingAnswered(std::int64_t id, Duration wait = kWait) {
    send(mcpRequest(id, "ping"));
    EXPECT_TRUE(sameJSON(lineWithin(wait), pingResponse(id)));
  }

  // After the connection has ended: tool requests fail with peerClosed, ping is answered.
  void expectServingWithoutHost(std::int64_t firstId) {
    send(callRequest(firstId, "tool", "{}"));
    EXPECT_TRUE(sameJSON(nextLine(), internalError(firstId, "peerClosed")));
    send(mcpRequest(firstId + 1, "tools/list"));
    EXPECT_TRUE(sameJSON(nextLine(), internalError(firstId + 1, "peerClosed")));
    expectPingAnswered(firstId + 2);
  }
};

// ---------------------------------------------------------------------------
// The host closing in the middle of a frame: the unfinished reply is never
// delivered, every waiting caller fails once, and the bridge serves on.

struct CutCase {
  const char* name;
  std::size_t keep;  // bytes of the reply frame sent before the close; 0 means all but the last
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class HostClosesMidFrameTest : public FaultTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(HostClosesMidFrameTest, FailsEveryPendingCallAndServesOn) {
  startBridge();
  send(callRequest(1, "a", "{}"));
  HostRequest first = nextHostRequest();
  send(callRequest(2, "b", "{}"));
  nextHostRequest();
  send(mcpRequest(3, "tools/list"));
  nextHostRequest();

  const std::string frame = HostDouble::frame(HostDouble::resultPayload(first.request.id, textResult("cut short")));
  const std::size_t keep = GetParam().keep == 0 ? frame.size() - 1 : GetParam().keep;
  host->sendBytes(frame.substr(0, keep));
  EXPECT_TRUE(bridge.silentFor()) << "an unfinished frame was delivered";
  host->closeConnection();

  std::map<std::int64_t, std::string> answered = nextResponses(3);
  for (std::int64_t id : {1, 2, 3}) EXPECT_TRUE(sameJSON(answered[id], internalError(id, "peerClosed")));
  EXPECT_TRUE(bridge.silentFor()) << "a caller was resumed twice";

  expectServingWithoutHost(4);
}

INSTANTIATE_TEST_SUITE_P(Faults, HostClosesMidFrameTest,
                         ::testing::Values(CutCase{"PartOfTheHeader", 2}, CutCase{"TheHeaderOnly", 4},
                                           CutCase{"TheHeaderAndSomePayload", 4 + 10},
                                           CutCase{"AllButTheLastByte", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A host that stops reading: the socket fills and the bridge's writes wait. MCP
// requests that need no write are answered meanwhile; once the host reads again,
// every frame arrives whole, in the order sent, and every call completes.

TEST_F(FaultTest, AHostThatStopsReadingHoldsBackOnlyTheWrites) {
  startBridge();
  constexpr int calls = 6;
  constexpr std::size_t argumentBytes = 1000000;
  auto argument = [](int i) { return std::string(argumentBytes, static_cast<char>('a' + i)); };

  // A call already with the host, whose reply will come while the writes are stuck.
  send(callRequest(50, "early", "{}"));
  HostRequest early = nextHostRequest();
  EXPECT_EQ(early.request.id, 1u);

  // A ping after each call: its answer shows that the call's line has been read
  // and its request handed on before the next call is sent, so the order is known.
  for (int i = 1; i <= calls; ++i) {
    send(callRequest(i, "big", "{\"s\":\"" + argument(i) + "\"}"));
    expectPingAnswered(100 + i, kLongWait);
  }
  // The socket cannot hold all that: the bridge is stuck in a write.
  EXPECT_LT(host->unreadBytes(), calls * argumentBytes);

  // Served meanwhile: a reply from the host, ping, an unknown method, and a call
  // that fails before any write.
  host->reply(early.request.id, textResult("early"));
  EXPECT_TRUE(sameJSON(lineWithin(kLongWait), textResponse(50, "early")));
  expectPingAnswered(200);
  send(mcpRequest(201, "no/such/method"));
  EXPECT_EQ(errorCode(nextLine()), -32601);
  send(callRequest(202, "big", "{\"s\":\"" + std::string(1100000, 'z') + "\"}"));
  EXPECT_TRUE(sameJSON(lineWithin(kLongWait), internalError(202, "encodeFailed")));
  expectPingAnswered(203);

  // The host reads again.
  std::vector<HostRequest> received;
  for (int i = 1; i <= calls; ++i) {
    std::optional<HostRequest> r = host->nextRequest(kLongWait);
    ASSERT_TRUE(r) << "request " << i << " did not reach the host";
    EXPECT_EQ(r->request.id, static_cast<std::uint64_t>(i + 1)) << "frames out of order";
    EXPECT_EQ(r->request.method, "call_tool");
    const std::string* s = member(member(r->request.params, "arguments"), "s").asString();
    ASSERT_NE(s, nullptr) << "request " << i;
    EXPECT_TRUE(*s == argument(i)) << "the argument of request " << i << " arrived altered (" << s->size()
                                    << " bytes)";
    received.push_back(*r);
  }
  EXPECT_TRUE(host->quietFor()) << "more frames than requests";

  // Replies in reverse order; each call gets its own.
  for (auto r = received.rbegin(); r != received.rend(); ++r) {
    host->reply(r->request.id, textResult("done " + std::to_string(r->request.id)));
  }
  std::map<std::int64_t, std::string> answered = nextResponses(calls);
  for (int i = 1; i <= calls; ++i) {
    EXPECT_TRUE(sameJSON(answered[i], textResponse(i, "done " + std::to_string(i + 1))));
  }

  // The failed call used up its id; the connection works as before.
  send(callRequest(300, "small", "{}"));
  HostRequest after = nextHostRequest();
  EXPECT_EQ(after.request.id, std::uint64_t{calls + 3});
  host->reply(after.request.id, textResult("after"));
  EXPECT_TRUE(sameJSON(nextLine(), textResponse(300, "after")));
}

// The host vanishing while a write to it is stuck: the call being written, the
// calls queued behind it and those already sent each fail once, and the bridge
// serves on.
TEST_F(FaultTest, AHostThatVanishesWhileAWriteIsStuck) {
  startBridge();
  send(callRequest(1, "small", "{}"));
  nextHostRequest();
  constexpr int calls = 4;
  for (int i = 2; i <= calls + 1; ++i) {
    send(callRequest(i, "big", "{\"s\":\"" + std::string(1000000, 'q') + "\"}"));
    expectPingAnswered(100 + i, kLongWait);
  }
  host->closeConnection();

  std::map<std::int64_t, std::string> answered = nextResponses(calls + 1);
  for (int i = 1; i <= calls + 1; ++i) EXPECT_TRUE(sameJSON(answered[i], internalError(i, "peerClosed")));
  EXPECT_TRUE(bridge.silentFor()) << "a caller was resumed twice";
  expectServingWithoutHost(200);
}

// ---------------------------------------------------------------------------
// A client that stops reading standard output while many answers are due: once it
// reads again, every answer is there exactly once, each on a line of its own.

TEST_F(FaultTest, AClientThatStopsReadingLosesNothing) {
  startBridge();
  constexpr int calls = 8;
  constexpr int pings = 400;
  constexpr std::size_t resultBytes = 200000;
  auto text = [](std::int64_t id) {
    return std::string(resultBytes, static_cast<char>('a' + id % 26)) + std::to_string(id);
  };

  for (int i = 1; i <= calls; ++i) send(callRequest(i, "t", "{\"i\":" + std::to_string(i) + "}"));
  std::string replies;
  for (int i = 1; i <= calls; ++i) {
    HostRequest r = nextHostRequest();
    const auto mcpId = member(member(r.request.params, "arguments"), "i").intValue();
    ASSERT_TRUE(mcpId) << r.payload;
    replies += HostDouble::frame(HostDouble::resultPayload(r.request.id, textResult(text(*mcpId))));
  }
  // Pings on both sides of the replies, so that small answers queue behind large ones and before them.
  for (int i = 0; i < pings / 2; ++i) send(mcpRequest(1000 + i, "ping"));
  host->sendBytes(replies);
  for (int i = pings / 2; i < pings; ++i) send(mcpRequest(1000 + i, "ping"));

  // Nothing is read until the bridge's standard output is full: most of the pipe
  // taken, and nothing more going in for a while.
  const auto deadline = Clock::now() + kLongWait;
  bool full = false;
  while (!full && Clock::now() < deadline) {
    const std::size_t before = bridge.queuedOutput();
    std::this_thread::sleep_for(kQuiet);
    full = before >= bridge.outputCapacity() / 2 && bridge.queuedOutput() == before;
  }
  ASSERT_TRUE(full) << "the answers never filled standard output";
  // What is still due must be more than the pipe holds, or nothing was held back.
  ASSERT_GT(calls * resultBytes, bridge.outputCapacity());

  std::map<std::int64_t, std::string> answered;
  for (int n = 0; n < calls + pings; ++n) {
    const std::string line = lineWithin(kLongWait);
    const JSONValue response = parseJSON(line);
    const std::optional<std::int64_t> id = member(response, "id").intValue();
    ASSERT_TRUE(id) << "a line that is no whole answer: " << line.substr(0, 200);
    EXPECT_TRUE(answered.emplace(*id, line).second) << "two answers for id " << *id;
  }
  for (int i = 1; i <= calls; ++i) EXPECT_TRUE(sameJSON(answered[i], textResponse(i, text(i))));
  for (int i = 0; i < pings; ++i) EXPECT_TRUE(sameJSON(answered[1000 + i], pingResponse(1000 + i)));
  EXPECT_TRUE(bridge.silentFor()) << "more answers than requests";
}

// ---------------------------------------------------------------------------
// Lines of 20 MB on standard input, far beyond the largest frame.

constexpr std::size_t kHuge = 20 * 1024 * 1024;

struct HugeLineCase {
  const char* name;
  std::string (*line)();
  enum class Outcome { encodeFailed, parseError, listed, pinged } outcome;
};

void PrintTo(const HugeLineCase& c, std::ostream* os) { *os << c.name; }

const HugeLineCase kHugeLines[] = {
    {"CallWithA20MBArgument",
     [] { return callRequest(1, "echo", "{\"s\":\"" + std::string(kHuge, 'x') + "\"}"); },
     HugeLineCase::Outcome::encodeFailed},
    {"TwentyMBThatAreNotJSON", [] { return "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":" + std::string(kHuge, 'x'); },
     HugeLineCase::Outcome::parseError},
    // The cursor is ignored, so what reaches the host is small.
    {"ListWithA20MBCursor",
     [] { return mcpRequest(1, "tools/list", "{\"cursor\":\"" + std::string(kHuge, 'c') + "\"}"); },
     HugeLineCase::Outcome::listed},
    {"PingWith20MBOfMeta",
     [] { return mcpRequest(1, "ping", "{\"_meta\":{\"m\":\"" + std::string(kHuge, 'm') + "\"}}"); },
     HugeLineCase::Outcome::pinged},
};

class HugeLineTest : public FaultTest, public ::testing::WithParamInterface<HugeLineCase> {};

TEST_P(HugeLineTest, IsAnsweredAndTheNextLineToo) {
  startBridge();
  send(GetParam().line());
  switch (GetParam().outcome) {
    case HugeLineCase::Outcome::encodeFailed:
      EXPECT_TRUE(sameJSON(lineWithin(kLongWait), internalError(1, "encodeFailed")));
      EXPECT_TRUE(host->quietFor()) << "bytes of a request that cannot be framed reached the host";
      break;
    case HugeLineCase::Outcome::parseError: {
      const std::string line = lineWithin(kLongWait);
      EXPECT_EQ(errorCode(line), -32700) << line.substr(0, 200);
      EXPECT_EQ(member(parseJSON(line), "id").kind(), JSONValue::Kind::null) << line.substr(0, 200);
      EXPECT_LT(line.size(), std::size_t{4096}) << "the answer quotes the line";
      break;
    }
    case HugeLineCase::Outcome::listed: {
      std::optional<HostRequest> r = host->nextRequest(kLongWait);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->request.method, "list_tools");
      EXPECT_TRUE(sameJSON(r->request.params.toJSON(json::Style::escapedSlashes), "{}"));
      host->reply(r->request.id, R"({"tools":[]})");
      EXPECT_TRUE(sameJSON(lineWithin(kLongWait), R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"));
      break;
    }
    case HugeLineCase::Outcome::pinged: EXPECT_TRUE(sameJSON(lineWithin(kLongWait), pingResponse(1))); break;
  }

  // The next line is read and answered, and the host connection is as it was.
  expectPingAnswered(2);
  send(callRequest(3, "echo", R"({"s":"small"})"));
  HostRequest r = nextHostRequest();
  EXPECT_TRUE(sameJSON(member(r.request.params, "arguments").toJSON(json::Style::escapedSlashes), R"({"s":"small"})"));
  host->reply(r.request.id, textResult("small"));
  EXPECT_TRUE(sameJSON(nextLine(), textResponse(3, "small")));
}

INSTANTIATE_TEST_SUITE_P(Faults, HugeLineTest, ::testing::ValuesIn(kHugeLines),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Invalid UTF-8 and nesting far beyond the reader's bound, on standard input: a
// parse error, nothing sent to the host, and the next line is answered.

const std::string kDeep = std::string(100000, '[') + std::string(100000, ']');

std::string deepObject(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
  out += "1";
  out += std::string(depth, '}');
  return out;
}

struct BadLineCase {
  const char* name;
  std::string line;
};

void PrintTo(const BadLineCase& c, std::ostream* os) { *os << c.name; }

std::vector<BadLineCase> badLines() {
  return {
      {"InvalidByteInAnArgument", callRequest(1, "t", "{\"s\":\"a\xFF" "b\"}")},
      {"InvalidByteInTheMethod", R"({"jsonrpc":"2.0","id":1,"method":"tools/)" "\xC0\xAF" R"(call","params":{}})"},
      {"InvalidByteInAKey", callRequest(1, "t", "{\"\xFE\":1}")},
      {"EncodedSurrogate", callRequest(1, "t", "{\"s\":\"\xED\xA0\x80\"}")},
      // Escapes that would decode to a lone surrogate: no valid UTF-8 exists for them.
      {"EscapedLoneSurrogate", callRequest(1, "t", R"({"s":"a\ud800b"})")},
      {"TruncatedSequenceAtTheEnd", callRequest(1, "t", "{\"s\":\"x\"}") + "\xE2\x82"},
      {"InvalidByteOutsideStrings", callRequest(1, "t", "{\"s\":1}\x80")},
      {"ArgumentsNested100000Deep", callRequest(1, "t", "{\"s\":" + kDeep + "}")},
      {"ObjectsNested100000Deep", callRequest(1, "t", deepObject(100000))},
      {"Nested100000DeepUnclosed", std::string(100000, '[')},
      {"AWholeLineNested100000Deep", kDeep},
  };
}

class BadLineTest : public FaultTest, public ::testing::WithParamInterface<BadLineCase> {};

TEST_P(BadLineTest, GetsAParseErrorAndTheNextLineIsAnswered) {
  startBridge();
  send(GetParam().line);
  const std::string line = lineWithin(kLongWait);
  EXPECT_EQ(errorCode(line), -32700) << line.substr(0, 300);
  EXPECT_EQ(member(parseJSON(line), "id").kind(), JSONValue::Kind::null) << line.substr(0, 300);
  expectPingAnswered(2);
  EXPECT_TRUE(host->quietFor()) << "a line that does not read reached the host";
}

INSTANTIATE_TEST_SUITE_P(Faults, BadLineTest, ::testing::ValuesIn(badLines()),
                         [](const auto& info) { return std::string(info.param.name); });

// The same from the host: a reply frame that does not read is skipped silently; the
// caller waits on, and a correct reply afterwards completes it.

TEST_F(FaultTest, HostRepliesWithBadUTF8OrDeepNestingAreSkipped) {
  startBridge();
  send(callRequest(1, "t", "{}"));
  const std::string id = std::to_string(nextHostRequest().request.id);
  const std::string head = "{\"id\":" + id + ",\"result\":";
  const std::vector<std::pair<std::string, std::string>> payloads = {
      {"result nested 100000 deep", head + kDeep + "}"},
      {"result of objects nested 100000 deep", head + deepObject(100000) + "}"},
      {"the whole payload nested 100000 deep", kDeep},
      {"unclosed nesting 100000 deep", head + std::string(100000, '[')},
      {"invalid byte in the text", head + rawTextResult("o\xFF") + "}"},
      {"invalid byte in a key", "{\"id\":" + id + ",\"\xC3\x28\":1,\"result\":" + textResult("x") + "}"},
      {"overlong slash", head + rawTextResult("a\xC0\xAF" "b") + "}"},
      {"encoded surrogate", head + rawTextResult("\xED\xB0\x80") + "}"},
      {"escaped lone surrogates", head + rawTextResult(R"(a\udc00\ud800b)") + "}"},
      {"truncated sequence at the end", head + textResult("x") + "}\xF0\x9F\x98"},
      {"invalid byte in an error message", "{\"id\":" + id + ",\"error\":{\"code\":1,\"message\":\"\xFF\"}}"},
  };
  for (const auto& [what, payload] : payloads) {
    SCOPED_TRACE(what);
    ASSERT_LE(payload.size(), std::size_t{1048576});
    host->sendFrame(payload);
    EXPECT_TRUE(bridge.silentFor(Duration(100))) << "answered from a reply that does not read";
  }
  EXPECT_TRUE(bridge.silentFor());

  host->reply(std::stoull(id), textResult("right"));
  EXPECT_TRUE(sameJSON(nextLine(), textResponse(1, "right")));
  expectPingAnswered(2);
}

// ---------------------------------------------------------------------------
// Standard error closed when the process starts: nothing else may take its number.

TEST_F(FaultTest, StderrClosedStillServes) {
  startBridge({.errorClosed = true});
  initialize();
  expectPingAnswered(2);
  send(callRequest(3, "t", R"({"k":"v"})"));
  HostRequest r = nextHostRequest();
  EXPECT_EQ(r.request.method, "call_tool");
  host->reply(r.request.id, textResult("fine"));
  EXPECT_TRUE(sameJSON(nextLine(), textResponse(3, "fine")));
  bridge.closeInput();
  EXPECT_EQ(bridge.waitForExit(), "exit 0");
  EXPECT_EQ(bridge.remainingOutput(), "");
}

TEST_F(FaultTest, StderrClosedStartFailureExitsWith1) {
  {
    SCOPED_TRACE("nobody listening");
    BridgeProcess process;
    process.start({.socketPath = dir.path() + "/nobody.sock", .errorClosed = true});
    EXPECT_EQ(process.waitForExit(), "exit 1");
    EXPECT_EQ(process.remainingOutput(), "");
  }
  {
    // The socket connects first; the failure line must not be written into it.
    SCOPED_TRACE("standard input closed as well");
    startBridge({.input = Launch::Input::closed, .errorClosed = true});
    EXPECT_EQ(bridge.waitForExit(), "exit 1");
    EXPECT_EQ(bridge.remainingOutput(), "");
    EXPECT_TRUE(host->waitForPeerClose());
    EXPECT_EQ(host->receivedBytes(), "") << "bytes reached the host";
  }
}

// ---------------------------------------------------------------------------
// Both peers vanishing while answers are due: writes to the socket and to standard
// output fail, and the process still ends normally when its input ends.

enum class Vanish { hostFirst, clientFirst, allAtOnce };

class BothPeersVanishTest : public FaultTest, public ::testing::WithParamInterface<Vanish> {};

TEST_P(BothPeersVanishTest, ExitsWithStatus0) {
  startBridge();
  for (int i = 1; i <= 3; ++i) {
    send(callRequest(i, "t", "{}"));
    nextHostRequest();
  }
  // Large answers due on standard output, so that the client's end is mid-write when it goes.
  send(callRequest(4, "big", "{}"));
  HostRequest big = nextHostRequest();
  host->reply(big.request.id, textResult(std::string(500000, 'b')));
  for (int i = 0; i < 200; ++i) send(mcpRequest(100 + i, "ping"));

  auto hostGoes = [&] { host->closeConnection(); };
  auto clientGoes = [&] {
    bridge.closeOutputReader();
    // Answers after the reader has gone, and requests to a host that may be gone.
    for (int i = 0; i < 50; ++i) send(i % 2 ? mcpRequest(400 + i, "ping") : callRequest(400 + i, "t", "{}"));
  };
  switch (GetParam()) {
    case Vanish::hostFirst:
      hostGoes();
      std::this_thread::sleep_for(kQuiet);
      clientGoes();
      std::this_thread::sleep_for(kQuiet);
      break;
    case Vanish::clientFirst:
      clientGoes();
      std::this_thread::sleep_for(kQuiet);
      hostGoes();
      std::this_thread::sleep_for(kQuiet);
      break;
    case Vanish::allAtOnce:
      clientGoes();
      hostGoes();
      break;
  }
  bridge.closeInput();
  // Not "signal 13".
  EXPECT_EQ(bridge.waitForExit(kLongWait), "exit 0");
}

INSTANTIATE_TEST_SUITE_P(Faults, BothPeersVanishTest,
                         ::testing::Values(Vanish::hostFirst, Vanish::clientFirst, Vanish::allAtOnce),
                         [](const auto& info) {
                           switch (info.param) {
                             case Vanish::hostFirst: return std::string("HostFirst");
                             case Vanish::clientFirst: return std::string("ClientFirst");
                             case Vanish::allAtOnce: return std::string("AllAtOnce");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace pellarin::integration
