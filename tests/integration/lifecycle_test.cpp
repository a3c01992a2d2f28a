// The end of standard input ends the process with status 0, at once, whatever is
// still waiting for the host, once the answers already formed are written to a
// client that reads them; and standard input and output that are not pipes.

#include <chrono>
#include <thread>

#include "tests/integration/bridge_fixture.hpp"

namespace pellarin::integration {
namespace {

using LifecycleTest = BridgeTest;

TEST_F(LifecycleTest, EmptyStdinExitsWithStatus0AndSendsNothing) {
  for (bool regularFile : {false, true}) {
    SCOPED_TRACE(regularFile ? "stdin is an empty file" : "stdin is a pipe closed at once");
    HostDouble listener(dir.path() + (regularFile ? "/f.sock" : "/p.sock"));
    BridgeProcess process;
    Launch launch{.socketPath = listener.path()};
    if (regularFile) {
      launch.input = Launch::Input::file;
      launch.inputFile = dir.writeFile("empty", "");
    }
    process.start(launch);
    process.closeInput();
    EXPECT_TRUE(listener.acceptConnection()) << "start-up connects before it reads standard input";
    EXPECT_EQ(process.waitForExit(), "exit 0");
    EXPECT_EQ(process.remainingOutput(), "");
    EXPECT_EQ(process.errorOutput(), "");
    EXPECT_TRUE(listener.waitForPeerClose());
    EXPECT_EQ(listener.receivedBytes(), "") << "a request was sent to the host";
  }
}

TEST_F(LifecycleTest, StdinClosingWhileACallWaitsExitsAtOnceWithoutAnswering) {
  startBridge();
  send(callRequest(1, "slow", "{}"));
  nextHostRequest();
  send(mcpRequest(2, "tools/list"));
  nextHostRequest();
  bridge.closeInput();
  EXPECT_EQ(bridge.waitForExit(), "exit 0");
  EXPECT_EQ(bridge.remainingOutput(), "") << "a call that never got its reply was answered";
  EXPECT_EQ(bridge.errorOutput(), "");
  EXPECT_TRUE(host->waitForPeerClose());
}

TEST_F(LifecycleTest, StdinFromARegularFileIsRead) {
  // epoll refuses regular files; the bridge must read them all the same.
  const std::string input = "\n" + mcpRequest(1, "ping") + "\n\n";
  startBridge({.input = Launch::Input::file, .inputFile = dir.writeFile("input", input)});
  EXPECT_EQ(bridge.waitForExit(), "exit 0");
  EXPECT_EQ(bridge.errorOutput(), "");
  // The file ends at once, so the ping may or may not be answered before the exit;
  // whatever was written is whole and correct.
  std::string output = bridge.remainingOutput();
  if (!output.empty()) {
    EXPECT_TRUE(output.ends_with("\n")) << output;
    EXPECT_TRUE(sameJSON(output.substr(0, output.size() - 1), R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  }
}

TEST_F(LifecycleTest, AClientThatStopsReadingDoesNotKillTheBridge) {
  startBridge();
  bridge.closeOutputReader();
  send(mcpRequest(1, "ping"));
  std::this_thread::sleep_for(kQuiet);
  bridge.closeInput();
  // Not "signal 13": a write to a standard output nobody reads fails, it does not kill.
  EXPECT_EQ(bridge.waitForExit(), "exit 0");
}

// Enough pings that their answers overflow the standard output pipe many times.
std::string manyPings(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += mcpRequest(i, "ping") + "\n";
  return lines;
}

// These two stand on the bridge's fixed 1 s limit for a reader that takes nothing:
// in a slower build on a busy machine, this test's reading can stall for as long.
#if PELLARIN_FIXED_LIMITS_HOLD
TEST_F(LifecycleTest, AnswersFormedBeforeTheEndOfInputReachAClientThatReads) {
  startBridge();
  constexpr int pings = 3000;
  bridge.write(manyPings(pings));
  bridge.closeInput();
  for (int i = 0; i < pings; ++i) {
    const std::string line = nextLine();
    ASSERT_TRUE(sameJSON(line, R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{}})")) << i;
  }
  EXPECT_EQ(bridge.waitForExit(), "exit 0");
  EXPECT_EQ(bridge.remainingOutput(), "");
}

TEST_F(LifecycleTest, AClientThatTakesLittleAtATimeGetsEveryAnswer) {
  // A pipe lets the bridge go on writing only once a whole page of it is free, and
  // this client frees one in 1.28 s, longer than the bridge waits for a reader that
  // takes nothing; yet it takes bytes every 20 ms. The pipe holds one page, so that
  // a few hundred answers fill it many times over.
  startBridge({.outputPipeSize = 4096});
  constexpr int pings = 300;
  bridge.write(manyPings(pings));
  bridge.closeInput();
  const std::string output = bridge.readOutputSlowly(64, Duration(20));
  std::size_t start = 0;
  int answers = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1, ++answers) {
    ASSERT_LT(answers, pings) << "more answers than pings";
    ASSERT_TRUE(sameJSON(output.substr(start, end - start),
                         R"({"jsonrpc":"2.0","id":)" + std::to_string(answers) + R"(,"result":{}})"))
        << answers;
  }
  EXPECT_EQ(answers, pings);
  EXPECT_EQ(start, output.size()) << "a line was cut short";
  EXPECT_EQ(bridge.waitForExit(), "exit 0");
  EXPECT_EQ(bridge.errorOutput(), "");
}
#endif

TEST_F(LifecycleTest, AClientThatNeverReadsCannotHoldUpTheExit) {
  startBridge();
  bridge.stopReadingOutput();
  bridge.write(manyPings(3000));
  // The pipe fills with answers that nobody takes.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (bridge.queuedOutput() < bridge.outputCapacity() / 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(Duration(10));
  ASSERT_GE(bridge.queuedOutput(), bridge.outputCapacity() / 2) << "the answers never filled standard output";
  bridge.closeInput();
  // Bounded by kWait: the bridge gives up on the reader about a second after its input ended.
  EXPECT_EQ(bridge.waitForExit(), "exit 0");
  EXPECT_EQ(bridge.errorOutput(), "");
}

// These two stand on the bridge's fixed 1 s limit as well: a reader held up that
// long is given up on, and its last line may then be cut.
#if PELLARIN_FIXED_LIMITS_HOLD
// Answers to tool calls of about a kilobyte each, as the host double gives them.
std::string kilobyteResult(int i) {
  return R"({"content":[{"type":"text","text":")" + std::to_string(i) + ":" + std::string(1000, 'k') +
         R"("}],"isError":false})";
}

// `count` calls of the echo tool, numbered from 1, one line each.
std::string echoCalls(int count) {
  std::string lines;
  for (int i = 1; i <= count; ++i) lines += callRequest(i, "echo", R"({"n":1})") + "\n";
  return lines;
}

// The host's replies to the calls numbered `first` to `last`, as one run of frames.
std::string kilobyteReplies(int first, int last) {
  std::string frames;
  for (int i = first; i <= last; ++i) frames += HostDouble::frame(HostDouble::resultPayload(i, kilobyteResult(i)));
  return frames;
}

// The lines of `output`, each checked to be the answer to a call with an id in
// [first, last], in order; fails the test at the first that is not.
int countKilobyteAnswers(const std::string& output, int first, int last) {
  std::size_t start = 0;
  int answers = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1, ++answers) {
    const int id = first + answers;
    EXPECT_LE(id, last) << "more answers than calls";
    EXPECT_TRUE(sameJSON(output.substr(start, end - start),
                         R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + kilobyteResult(id) + "}"))
        << "answer " << answers;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(start, output.size()) << "the output ends in part of a line, after " << answers << " whole ones";
  return answers;
}

TEST_F(LifecycleTest, TheLastAnswerWrittenBeforeTheExitIsWhole) {
  // Replies come from the host while the bridge writes out, after its input has
  // ended, the answers it had already formed. The process ends once those are
  // written: an answer formed meanwhile must not be half-written by then. The pipe
  // holds one page, so that a write is nearly always under way, cut short, when the
  // last of those answers is done.
  startBridge({.outputPipeSize = 4096});
  constexpr int calls = 200;
  bridge.write(echoCalls(calls));
  for (int i = 1; i <= calls; ++i) ASSERT_EQ(nextHostRequest().request.id, static_cast<std::uint64_t>(i));
  host->sendBytes(kilobyteReplies(1, calls / 2));
  // The first answer is out: the bridge is writing.
  const std::optional<std::string> first = bridge.readLine();
  ASSERT_TRUE(first);
  bridge.closeInput();
  std::this_thread::sleep_for(Duration(100));
  host->sendBytes(kilobyteReplies(calls / 2 + 1, calls));
  // A prompt reader, to the end.
  EXPECT_EQ(bridge.waitForExit(), "exit 0");
  const int answers = countKilobyteAnswers(*first + "\n" + bridge.remainingOutput(), 1, calls);
  EXPECT_GE(answers, 1);
  EXPECT_EQ(bridge.errorOutput(), "");
}

TEST_F(LifecycleTest, AClientThatReadsASocketSteadilyGetsEveryAnswer) {
  // Node-based clients give a child a Unix socket pair, not a pipe. A socket lets
  // the bridge go on writing only once most of its buffer is free, and this client,
  // taking a kilobyte every 10 ms, frees that much in well over a second, longer
  // than the bridge waits for a reader that takes nothing.
  startBridge({.outputSocket = true});
  constexpr int calls = 500;
  bridge.write(echoCalls(calls));
  for (int i = 1; i <= calls; ++i) ASSERT_EQ(nextHostRequest().request.id, static_cast<std::uint64_t>(i));
  host->sendBytes(kilobyteReplies(1, calls));
  // Every answer is formed before the input ends.
  std::this_thread::sleep_for(kQuiet);
  bridge.closeInput();
  const std::string output = bridge.readOutputSlowly(1024, Duration(10));
  EXPECT_EQ(countKilobyteAnswers(output, 1, calls), calls);
  EXPECT_EQ(bridge.waitForExit(), "exit 0");
  EXPECT_EQ(bridge.errorOutput(), "");
}
#endif

TEST_F(LifecycleTest, AClientThatNeverReadsASocketCannotHoldUpTheExit) {
  startBridge({.outputSocket = true});
  bridge.stopReadingOutput();
  // Far more than the socket holds.
  bridge.write(manyPings(20000));
  // The answers fill the socket, and then stop coming.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  std::size_t queued = 0;
  for (;;) {
    std::this_thread::sleep_for(kQuiet);
    const std::size_t now = bridge.queuedOutput();
    if ((now > 0 && now == queued) || std::chrono::steady_clock::now() >= deadline) break;
    queued = now;
  }
  ASSERT_GT(queued, 0u) << "no answer reached the socket";
  bridge.closeInput();
  // Bounded by kWait: the bridge gives up on the reader about a second after its input ended.
  EXPECT_EQ(bridge.waitForExit(), "exit 0");
  EXPECT_EQ(bridge.errorOutput(), "");
}

}  // namespace
}  // namespace pellarin::integration
