// The end of standard input ends the process with status 0, at once, whatever is
// still waiting for the host; and standard input and output that are not pipes.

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

}  // namespace
}  // namespace pellarin::integration
