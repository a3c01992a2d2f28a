// initialize: the "register" request it causes, the display name, the wait for the
// host's answer, and the initialize result itself.

#include "tests/integration/bridge_fixture.hpp"

namespace pellarin::integration {
namespace {

// U+00B7 MIDDLE DOT between two spaces.
constexpr std::string_view kSeparator = "\x20\xC2\xB7\x20";

std::string initializeResult(std::int64_t id, std::string_view version = "2025-06-18") {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"result\":{\"protocolVersion\":" + jsonString(version) +
         ",\"capabilities\":{\"tools\":{\"listChanged\":false}},"
         "\"serverInfo\":{\"name\":\"pellarin\",\"version\":\"0.1.0\"}}}";
}

using HandshakeTest = BridgeTest;

// ---------------------------------------------------------------------------
// The display name: the client's name, the separator, the current folder's name.

struct DisplayNameCase {
  const char* name;
  std::string clientName;
  std::string folder;  // "/" or a folder made inside the temporary folder
  std::string expected;
};

void PrintTo(const DisplayNameCase& c, std::ostream* os) { *os << c.name; }

class DisplayNameTest : public BridgeTest, public ::testing::WithParamInterface<DisplayNameCase> {};

TEST_P(DisplayNameTest, RegisterCarriesTheDisplayName) {
  const DisplayNameCase& c = GetParam();
  // The root folder is passed as is; any other folder is first created under the temporary folder,
  // so the bridge starts inside a folder whose last name is the one the expected string ends with.
  startBridge({.workingDirectory = c.folder == "/" ? "/" : dir.makeDirectory(c.folder)});
  send(initializeRequest(1, c.clientName));

  HostRequest reg = nextHostRequest();
  // Register is the first request the host sees, so it carries host id 1, with no earlier traffic
  // to advance the count.
  EXPECT_EQ(reg.request.id, 1u);
  EXPECT_EQ(reg.request.method, "register");
  const JSONValue::Object* params = reg.request.params.asObject();
  ASSERT_NE(params, nullptr) << reg.payload;
  // The params object must hold the name member and nothing else.
  EXPECT_EQ(params->size(), 1u) << reg.payload;
  const std::string* name = member(reg.request.params, "name").asString();
  ASSERT_NE(name, nullptr) << reg.payload;
  // Byte for byte: nothing trimmed, escaped or normalised.
  EXPECT_EQ(*name, c.expected);

  // An empty reply is enough to end the wait; the result compared below is the same whatever the
  // register reply holds.
  host->reply(reg.request.id, "{}");
  EXPECT_TRUE(sameJSON(nextLine(), initializeResult(1)));
}

// The generator names each instance after its case's name field, so those names must be valid
// gtest test names.
INSTANTIATE_TEST_SUITE_P(
    Handshake, DisplayNameTest,
    ::testing::Values(
        DisplayNameCase{"ClientAndFolder", "Editor", "work/notes", "Editor" + std::string(kSeparator) + "notes"},
        DisplayNameCase{"RootFolderGivesTheClientNameAlone", "Editor", "/", "Editor"},
        DisplayNameCase{"EmptyClientName", "", "x", std::string(kSeparator) + "x"},
        DisplayNameCase{"FolderWithSpacesAndNonASCII", "Editor", "my w\xC3\xB6rk \xE2\x80\x94 dir",
                        "Editor" + std::string(kSeparator) + "my w\xC3\xB6rk \xE2\x80\x94 dir"},
        DisplayNameCase{"NonASCIIClientName", "R\xC3\xA9" "dacteur \xE2\x9C\x93", "proj",
                        "R\xC3\xA9" "dacteur \xE2\x9C\x93" + std::string(kSeparator) + "proj"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// initialize is answered only once "register" has run its course, whatever its outcome.

enum class RegisterOutcome { result, error, neither, connectionClosed, oversizeHeader, garbageThenResult };

struct RegisterOutcomeCase {
  const char* name;
  RegisterOutcome outcome;
};

void PrintTo(const RegisterOutcomeCase& c, std::ostream* os) { *os << c.name; }

class RegisterOutcomeTest : public BridgeTest, public ::testing::WithParamInterface<RegisterOutcomeCase> {};

TEST_P(RegisterOutcomeTest, InitializeIsAnsweredOnlyAfterIt) {
  startBridge();
  send(initializeRequest(1, "Editor"));
  HostRequest reg = nextHostRequest();
  ASSERT_EQ(reg.request.method, "register");

  // While the host says nothing, the client gets nothing.
  EXPECT_TRUE(bridge.silentFor()) << "initialize was answered before the host replied to register";

  // Each branch ends the register wait in a different way; every one must still lead to the same
  // initialize result at the end.
  switch (GetParam().outcome) {
    case RegisterOutcome::result:
      host->reply(reg.request.id, "{\"ok\":true}");
      break;
    case RegisterOutcome::error:
      host->replyError(reg.request.id, -32001, "not now");
      break;
    case RegisterOutcome::neither:
      // A frame that carries the register's id but neither a result nor an error member.
      host->sendFrame("{\"id\":" + std::to_string(reg.request.id) + "}");
      break;
    case RegisterOutcome::connectionClosed:
      host->closeConnection();
      break;
    case RegisterOutcome::oversizeHeader:
      // Only a header is sent, announcing a payload too large to accept, and no body follows it.
      host->sendBytes(HostDouble::header(1048577));
      break;
    case RegisterOutcome::garbageThenResult:
      // An unparseable frame, then a well-formed reply whose id is 1000 past the register's;
      // neither matches the pending id, so the wait must go on until the real reply arrives.
      host->sendFrame("not json");
      host->reply(reg.request.id + 1000, "{}");
      EXPECT_TRUE(bridge.silentFor()) << "a reply that is not the register's ended the wait";
      host->reply(reg.request.id, "{}");
      break;
  }
  // The outcome of register never changes what initialize answers: an error or a broken stream
  // gives the same result as success.
  EXPECT_TRUE(sameJSON(nextLine(), initializeResult(1)));
}

INSTANTIATE_TEST_SUITE_P(Handshake, RegisterOutcomeTest,
                         ::testing::Values(RegisterOutcomeCase{"Result", RegisterOutcome::result},
                                           RegisterOutcomeCase{"ErrorReply", RegisterOutcome::error},
                                           RegisterOutcomeCase{"NeitherResultNorError", RegisterOutcome::neither},
                                           RegisterOutcomeCase{"HostClosesConnection", RegisterOutcome::connectionClosed},
                                           RegisterOutcomeCase{"OversizeHeader", RegisterOutcome::oversizeHeader},
                                           RegisterOutcomeCase{"OnlyItsOwnReplyCounts",
                                                               RegisterOutcome::garbageThenResult}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the host already gone, initialize is still answered, and the test never calls
// nextHostRequest.
TEST_F(HandshakeTest, HostGoneBeforeInitializeStillGetsTheResult) {
  startBridge();
  host->closeConnection();
  send(initializeRequest(1, "Editor"));
  EXPECT_TRUE(sameJSON(nextLine(), initializeResult(1)));
}

// ---------------------------------------------------------------------------
// The initialize result, byte for byte: compact, keys sorted, the negotiated version.

struct VersionCase {
  const char* name;
  const char* requested;
  const char* answered;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class InitializeResultTest : public BridgeTest, public ::testing::WithParamInterface<VersionCase> {};

// Compared with EXPECT_EQ, not sameJSON, so key order and whitespace count: keys must come out
// sorted and compact.
TEST_P(InitializeResultTest, IsExact) {
  startBridge();
  send(initializeRequest(7, "Editor", GetParam().requested));
  host->reply(nextHostRequest().request.id, "{}");
  EXPECT_EQ(nextLine(),
            std::string("{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{\"listChanged\":false}},"
                        "\"protocolVersion\":\"") +
                GetParam().answered + "\",\"serverInfo\":{\"name\":\"pellarin\",\"version\":\"0.1.0\"}}}");
}

// Each known version is echoed back; an unknown one is answered with the newest version in this
// list.
INSTANTIATE_TEST_SUITE_P(Handshake, InitializeResultTest,
                         ::testing::Values(VersionCase{"Latest", "2025-11-25", "2025-11-25"},
                                           VersionCase{"V20250618", "2025-06-18", "2025-06-18"},
                                           VersionCase{"V20250326", "2025-03-26", "2025-03-26"},
                                           VersionCase{"V20241105", "2024-11-05", "2024-11-05"},
                                           VersionCase{"UnknownGetsLatest", "2099-01-01", "2025-11-25"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST_F(HandshakeTest, IdsRunOneTwoThreeAcrossMethods) {
  // Every nextLine call drains the client answer, so each request is fully settled before the next
  // is sent.
  startBridge();
  send(initializeRequest(1, "Editor"));
  HostRequest reg = nextHostRequest();
  host->reply(reg.request.id, "{}");
  nextLine();

  send(mcpRequest(2, "tools/list", "{}"));
  HostRequest list = nextHostRequest();
  host->reply(list.request.id, "{\"tools\":[]}");
  nextLine();

  send(callRequest(3, "echo", "{\"a\":1}"));
  HostRequest call = nextHostRequest();
  host->reply(call.request.id, "{\"content\":[],\"isError\":false}");
  nextLine();

  // Host ids run 1, 2, 3 across register, list_tools and call_tool, so all three methods draw on
  // one counter.
  EXPECT_EQ(reg.request.id, 1u);
  EXPECT_EQ(reg.request.method, "register");
  EXPECT_EQ(list.request.id, 2u);
  EXPECT_EQ(list.request.method, "list_tools");
  // A tools/list request with empty params reaches the host as an empty object.
  EXPECT_TRUE(sameJSON(list.request.params.toJSON(json::Style::escapedSlashes), "{}"));
  EXPECT_EQ(call.request.id, 3u);
  EXPECT_EQ(call.request.method, "call_tool");
  // The tool name and its arguments are put together into a single params object for call_tool.
  EXPECT_TRUE(sameJSON(call.request.params.toJSON(json::Style::escapedSlashes), R"({"name":"echo","arguments":{"a":1}})"));
  // Exactly three host requests: nothing else was sent along the way.
  EXPECT_EQ(host->requests().size(), 3u);
}

// Tool requests do not wait on initialize, neither before it is sent nor while its register is
// pending.
TEST_F(HandshakeTest, ToolRequestsAreServedBeforeAndDuringInitialize) {
  startBridge();
  // Before any initialize.
  send(mcpRequest(1, "tools/list"));
  HostRequest early = nextHostRequest();
  EXPECT_EQ(early.request.method, "list_tools");
  host->reply(early.request.id, "{\"tools\":[]}");
  EXPECT_TRUE(sameJSON(nextLine(), R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"));

  // While the initialize hook waits for the host.
  send(initializeRequest(2, "Editor"));
  // Register is left unanswered until the end, while the requests below are served around it.
  HostRequest reg = nextHostRequest();
  send(mcpRequest(3, "tools/list"));
  HostRequest during = nextHostRequest();
  host->reply(during.request.id, "{\"tools\":[]}");
  EXPECT_TRUE(sameJSON(nextLine(), R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})"));
  // A ping is answered without any host request, so the next line is its answer.
  send(mcpRequest(4, "ping"));
  EXPECT_TRUE(sameJSON(nextLine(), R"({"jsonrpc":"2.0","id":4,"result":{}})"));

  // Only now is initialize answered, after the tool and ping traffic that came during it.
  host->reply(reg.request.id, "{}");
  EXPECT_TRUE(sameJSON(nextLine(), initializeResult(2)));
}

// Each initialize sent before any has completed sends its own register, with the same folder and
// its own client name.
TEST_F(HandshakeTest, EachInitializeRegistersUntilOneHasCompleted) {
  startBridge({.workingDirectory = dir.makeDirectory("w")});
  send(initializeRequest(1, "First"));
  HostRequest first = nextHostRequest();
  send(initializeRequest(2, "Second"));
  HostRequest second = nextHostRequest();
  EXPECT_TRUE(sameJSON(first.request.params.toJSON(json::Style::escapedSlashes),
                       "{\"name\":" + jsonString("First" + std::string(kSeparator) + "w") + "}"));
  EXPECT_TRUE(sameJSON(second.request.params.toJSON(json::Style::escapedSlashes),
                       "{\"name\":" + jsonString("Second" + std::string(kSeparator) + "w") + "}"));
  EXPECT_EQ(first.request.method, "register");
  EXPECT_EQ(second.request.method, "register");
  // Distinct host ids are what let the replies below be matched to the right initialize.
  EXPECT_NE(first.request.id, second.request.id);

  // Each initialize is answered after its own registration, in the host's order.
  host->reply(second.request.id, "{}");
  EXPECT_TRUE(sameJSON(nextLine(), initializeResult(2)));
  // The first initialize is still waiting on its own register, so nothing else is written yet.
  EXPECT_TRUE(bridge.silentFor());
  host->reply(first.request.id, "{}");
  EXPECT_TRUE(sameJSON(nextLine(), initializeResult(1)));

  // Once initialized, the library refuses a further initialize and nothing reaches the host.
  send(initializeRequest(3, "Third"));
  // The error is read member by member, since only id and the error's code and message are
  // checked.
  JSONValue refused = parseJSON(nextLine());
  EXPECT_TRUE(sameJSON(member(refused, "id").toJSON(json::Style::sortedKeys), "3"));
  JSONValue error = member(refused, "error");
  EXPECT_TRUE(sameJSON(member(error, "code").toJSON(json::Style::sortedKeys), "-32600"));
  EXPECT_TRUE(sameJSON(member(error, "message").toJSON(json::Style::sortedKeys),
                       R"("Invalid Request: Server is already initialized")"));
  // The refused initialize sent no register to the host.
  EXPECT_TRUE(host->quietFor());
}

}  // namespace
}  // namespace pellarin::integration
