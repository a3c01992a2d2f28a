// Start-up: the socket path, the failures that end start-up with one line on
// standard error, and the standard descriptors the bridge finds closed.

#include "tests/integration/bridge_fixture.hpp"

namespace pellarin::integration {
namespace {

// dir + "/" + a name, exactly `bytes` UTF-8 bytes long; the name repeats `fill` and is
// padded with "x".
std::string pathOfLength(const TempDir& dir, std::size_t bytes, std::string_view fill) {
  std::string path = dir.path() + "/";
  while (path.size() + fill.size() <= bytes) path += fill;
  while (path.size() < bytes) path += 'x';
  return path;
}

std::size_t characterCount(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

using StartupTest = BridgeTest;

// ---------------------------------------------------------------------------
// Failures of the socket client's constructor.

struct ConnectFailureCase {
  const char* name;
  std::size_t pathBytes;  // 0: the path is dir/none.sock
  const char* fill;
  enum { nothing, socketFile, listener } atPath;
  const char* stderrLine;
};

void PrintTo(const ConnectFailureCase& c, std::ostream* os) { *os << c.name; }

class ConnectFailureTest : public BridgeTest, public ::testing::WithParamInterface<ConnectFailureCase> {};

TEST_P(ConnectFailureTest, WritesOneLineAndExitsWithStatus1) {
  const ConnectFailureCase& c = GetParam();
  const std::string path = c.pathBytes == 0 ? dir.path() + "/none.sock" : pathOfLength(dir, c.pathBytes, c.fill);
  std::unique_ptr<HostDouble> listener;
  if (c.atPath == ConnectFailureCase::socketFile) bindWithoutListening(path);
  if (c.atPath == ConnectFailureCase::listener) listener = std::make_unique<HostDouble>(path);

  bridge.start({.socketPath = path});

  EXPECT_EQ(bridge.waitForExit(), "exit 1");
  EXPECT_EQ(bridge.errorOutput(), c.stderrLine);
  EXPECT_EQ(bridge.remainingOutput(), "");
  if (listener) {
    EXPECT_FALSE(listener->acceptConnection(Duration(0))) << "the path was connected to";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Startup, ConnectFailureTest,
    ::testing::Values(
        ConnectFailureCase{"NoFileAtPath", 0, "", ConnectFailureCase::nothing, "pellarin-mcp: connect(2)\n"},
        ConnectFailureCase{"NobodyListening", 60, "i", ConnectFailureCase::socketFile, "pellarin-mcp: connect(111)\n"},
        ConnectFailureCase{"PathOf104Bytes", 104, "p", ConnectFailureCase::listener, "pellarin-mcp: pathTooLong\n"},
        // Fewer than 104 characters, but 104 bytes: the limit counts bytes.
        ConnectFailureCase{"PathOf104BytesInFewerCharacters", 104, "\xC3\xA9", ConnectFailureCase::listener,
                           "pellarin-mcp: pathTooLong\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupTest, APathOfExactly103BytesIsConnectedTo) {
  for (std::string_view fill : {std::string_view("p"), std::string_view("\xC3\xA9")}) {
    const std::string path = pathOfLength(dir, 103, fill);
    SCOPED_TRACE(path);
    ASSERT_EQ(path.size(), 103u);
    if (fill.size() > 1) {
      ASSERT_LT(characterCount(path), 103u);
    }
    HostDouble listener(path);
    BridgeProcess process;
    process.start({.socketPath = path});
    EXPECT_TRUE(listener.acceptConnection());
    process.closeInput();
    EXPECT_EQ(process.waitForExit(), "exit 0");
    EXPECT_EQ(process.errorOutput(), "");
  }
}

// ---------------------------------------------------------------------------
// Standard input or output closed when the process starts. The bridge must not
// let the host socket take the free descriptor number (it would then read MCP from
// the host, or write its failure line into the socket); it fails start-up instead.

struct ClosedDescriptorCase {
  const char* name;
  bool inputClosed;
  bool outputClosed;
  const char* names;  // the descriptor the line names
};

void PrintTo(const ClosedDescriptorCase& c, std::ostream* os) { *os << c.name; }

class ClosedDescriptorTest : public BridgeTest, public ::testing::WithParamInterface<ClosedDescriptorCase> {};

TEST_P(ClosedDescriptorTest, FailsStartWithTheNonBlockingError) {
  const ClosedDescriptorCase& c = GetParam();
  Launch launch;
  if (c.inputClosed) launch.input = Launch::Input::closed;
  launch.outputClosed = c.outputClosed;
  startBridge(launch);

  EXPECT_EQ(bridge.waitForExit(), "exit 1");
  const std::string err = bridge.errorOutput();
  EXPECT_TRUE(err.starts_with("pellarin-mcp: ")) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "more than one line: " << err;
  EXPECT_NE(err.find(std::string(c.names) + " cannot be made non-blocking"), std::string::npos) << err;
  if (!c.outputClosed) {
    EXPECT_EQ(bridge.remainingOutput(), "");
  }
  // Connected first (start-up connects before it starts the server), then nothing
  // was sent: no request, and no failure line written into the socket.
  EXPECT_TRUE(host->waitForPeerClose());
  EXPECT_EQ(host->receivedBytes(), "");
}

INSTANTIATE_TEST_SUITE_P(Startup, ClosedDescriptorTest,
                         ::testing::Values(ClosedDescriptorCase{"StdinClosed", true, false, "standard input"},
                                           ClosedDescriptorCase{"StdoutClosed", false, true, "standard output"},
                                           ClosedDescriptorCase{"BothClosed", true, true, "standard input"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The socket path rule. "%D" stands for the test's temporary folder.

struct SocketPathCase {
  const char* name;
  std::optional<std::string> variable;  // PELLARIN_MCP_SOCKET
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  const char* listenAt;  // relative to the temporary folder
  bool runInFolder;      // the bridge's current directory is the temporary folder
};

void PrintTo(const SocketPathCase& c, std::ostream* os) { *os << c.name; }

std::string expand(std::string text, const std::string& dir) {
  for (std::size_t at = text.find("%D"); at != std::string::npos; at = text.find("%D", at + dir.size())) {
    text.replace(at, 2, dir);
  }
  return text;
}

class SocketPathTest : public BridgeTest, public ::testing::WithParamInterface<SocketPathCase> {};

TEST_P(SocketPathTest, ConnectsWhereTheRuleSays) {
  const SocketPathCase& c = GetParam();
  std::string listenAt = dir.path() + "/" + c.listenAt;
  dir.makeDirectory(std::string_view(c.listenAt).substr(0, std::string_view(c.listenAt).rfind('/') + 1));
  HostDouble listener(listenAt);

  Launch launch;
  if (c.variable) launch.socketPath = expand(*c.variable, dir.path());
  for (const auto& [name, value] : c.environment) {
    launch.environment.emplace_back(name, value ? std::optional(expand(*value, dir.path())) : std::nullopt);
  }
  if (c.runInFolder) launch.workingDirectory = dir.path();
  bridge.start(launch);

  EXPECT_TRUE(listener.acceptConnection()) << "stderr: " << bridge.errorOutput(Duration(0));
  bridge.closeInput();
  EXPECT_EQ(bridge.waitForExit(), "exit 0");
  EXPECT_EQ(bridge.errorOutput(), "");
}

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

INSTANTIATE_TEST_SUITE_P(
    Startup, SocketPathTest,
    ::testing::Values(
        SocketPathCase{"VariableUnsetUsesCacheHome", std::nullopt,
                       Env{{"XDG_CACHE_HOME", "%D/cache"}, {"HOME", "%D/home"}},
                       "cache/com.vexlo.Pellarin/mcp.sock", false},
        SocketPathCase{"VariableEmptyUsesCacheHome", "", Env{{"XDG_CACHE_HOME", "%D/cache"}, {"HOME", "%D/home"}},
                       "cache/com.vexlo.Pellarin/mcp.sock", false},
        SocketPathCase{"NoCacheHomeUsesHomeCache", std::nullopt, Env{{"XDG_CACHE_HOME", std::nullopt}, {"HOME", "%D/home"}},
                       "home/.cache/com.vexlo.Pellarin/mcp.sock", false},
        SocketPathCase{"RelativeCacheHomeIsIgnored", std::nullopt, Env{{"XDG_CACHE_HOME", "cache"}, {"HOME", "%D/home"}},
                       "home/.cache/com.vexlo.Pellarin/mcp.sock", true},
        SocketPathCase{"NoCachesDirectoryUsesTMPDIR", std::nullopt,
                       Env{{"XDG_CACHE_HOME", std::nullopt}, {"HOME", std::nullopt}, {"TMPDIR", "%D/t"}},
                       "t/com.vexlo.Pellarin/mcp.sock", false},
        // Used verbatim: no "~" expansion, relative to the current directory.
        SocketPathCase{"VariableWithTildeIsVerbatim", "~/h.sock", Env{{"HOME", "%D/home"}}, "~/h.sock", true},
        SocketPathCase{"RelativeVariableIsVerbatim", "rel.sock", Env{}, "rel.sock", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellarin::integration
