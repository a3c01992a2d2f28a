// tools/list and tools/call: what the host receives, and what the MCP client gets
// back for each kind of reply.

#include <algorithm>
#include <set>

#include "json/reader.hpp"
#include "tests/integration/bridge_fixture.hpp"

namespace pellarin::integration {
namespace {

// Each search resumes just past the inserted text, so a replacement that contains `from` is not
// scanned again. For example, replacing "%ID" with "12" in `{"id":%ID}` finds it at 6, writes "12"
// and searches again from 8.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The JSON-RPC result around `resultJSON`.
std::string resultResponse(std::int64_t id, std::string_view resultJSON) {
  // `resultJSON` is spliced in unchanged, so callers must pass well-formed JSON. The tests then
  // compare the line with sameJSON rather than as text.
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":" + std::string(resultJSON) + "}";
}

// Checks a -32603 response: exact when the detail is known, otherwise its shape.
// No text marked "hostsecret" may appear: nothing of the host's reply reaches the client.
void expectInternalError(const std::string& line, std::int64_t id, std::optional<std::string_view> detail) {
  // Both checks search the raw line, so a marker inside any member, message or data field counts.
  // -32099 is the code every host error reply in these suites uses.
  EXPECT_EQ(line.find("hostsecret"), std::string::npos) << "the host's reply leaked: " << line;
  EXPECT_EQ(line.find("32099"), std::string::npos) << "the host's error code leaked: " << line;
  // With a known detail, the whole response must equal internalError(id, detail), and the shape
  // checks below are skipped.
  if (detail) {
    EXPECT_TRUE(sameJSON(line, internalError(id, *detail)));
    return;
  }
  // With no known detail, the wording of the detail is free. Only the id, the -32603 code, a
  // message built as "Internal error: " plus data.detail, and a null result are checked.
  JSONValue response = parseJSON(line);
  EXPECT_TRUE(sameJSON(member(response, "id").toJSON(json::Style::sortedKeys), std::to_string(id))) << line;
  JSONValue error = member(response, "error");
  EXPECT_TRUE(sameJSON(member(error, "code").toJSON(json::Style::sortedKeys), "-32603")) << line;
  const std::string* message = member(error, "message").asString();
  const std::string* shown = member(member(error, "data"), "detail").asString();
  // An ASSERT here returns from this helper before the two pointers are dereferenced.
  ASSERT_TRUE(message != nullptr && shown != nullptr) << line;
  EXPECT_EQ(*message, "Internal error: " + *shown);
  EXPECT_EQ(member(response, "result").kind(), JSONValue::Kind::null) << line;
}

using ToolsTest = BridgeTest;

// ---------------------------------------------------------------------------
// tools/list

TEST_F(ToolsTest, ListMapsTheHostDescriptors) {
  startBridge();
  // The MCP method tools/list must reach the host as list_tools with empty params.
  send(mcpRequest(1, "tools/list", "{}"));
  HostRequest list = nextHostRequest();
  EXPECT_EQ(list.request.method, "list_tools");
  EXPECT_TRUE(sameJSON(list.request.params.toJSON(json::Style::escapedSlashes), "{}"));
  // The reply deliberately carries extras to be dropped (title, annotations, nextCursor, _meta).
  // It also has a duplicate name, a null and an array inputSchema, a name written with an escaped
  // slash, and numbers written as 2.0, -0.0 and 3e0.
  host->reply(list.request.id, R"({"tools":[
      {"name":"add","description":"Adds two numbers","title":"dropped","annotations":{"readOnlyHint":true},
       "inputSchema":{"type":"object","required":["a","b"],
                      "properties":{"a":{"type":"integer","minimum":1,"maximum":2.0},
                                    "b":{"type":"number","multipleOf":0.5,"default":-0.0}}}},
      {"name":"add","description":"","inputSchema":null},
      {"inputSchema":[1,"x",{"deep":[[3e0]]}],"description":"d","name":"path\/tool"}],
    "nextCursor":"more","_meta":{"x":1}})");

  // Duplicates are both kept and the list order is kept. 2.0 becomes 2, -0.0 becomes 0 and 3e0
  // becomes 3.
  const std::string line = nextLine();
  // Every tool has exactly name, description and inputSchema; the result has only "tools".
  EXPECT_TRUE(sameJSON(line, resultResponse(1, R"({"tools":[
      {"name":"add","description":"Adds two numbers",
       "inputSchema":{"type":"object","required":["a","b"],
                      "properties":{"a":{"type":"integer","minimum":1,"maximum":2},
                                    "b":{"type":"number","multipleOf":0.5,"default":0}}}},
      {"name":"add","description":"","inputSchema":null},
      {"name":"path/tool","description":"d","inputSchema":[1,"x",{"deep":[[3]]}]}]})")));
  // sameJSON compares values, and "path\/tool" and "path/tool" are the same string. Only a search
  // in the raw text shows which form was written.
  EXPECT_NE(line.find("\"path/tool\""), std::string::npos) << "\"/\" is written plain to the client: " << line;

  // Integral schema numbers reach the client as integers; 0.5 stays a fraction.
  json::Document doc = json::Document::parse(line);
  // Walks a chain of object keys from `e`, dereferencing each lookup.
  auto at = [](json::Element e, std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys) e = *e.objectValue().find(k);
    return e;
  };
  json::Element tools = at(doc.root(), {"result", "tools"});
  std::vector<json::Element> listed;
  for (json::Element t : tools.arrayValue()) listed.push_back(t);
  ASSERT_EQ(listed.size(), 3u);
  json::Element props = at(listed[0], {"inputSchema", "properties"});
  // isIntegerLiteral looks at how the number was written in the line. 1 and 2.0 must appear
  // without a fraction, and 0.5 must keep one. -0.0 must come out as an integer literal too.
  EXPECT_TRUE(at(props, {"a", "minimum"}).isIntegerLiteral()) << line;
  EXPECT_TRUE(at(props, {"a", "maximum"}).isIntegerLiteral()) << line;
  EXPECT_FALSE(at(props, {"b", "multipleOf"}).isIntegerLiteral()) << line;
  EXPECT_TRUE(at(props, {"b", "default"}).isIntegerLiteral()) << line;
  // Shows the number inside nested arrays is rewritten at depth as well, not only in objects.
  EXPECT_NE(line.find("[[3]]"), std::string::npos) << line;
}

TEST_F(ToolsTest, ListIgnoresTheCursorAndNeverPages) {
  startBridge();
  // The client's cursor is not forwarded: the host still gets empty params.
  send(mcpRequest(1, "tools/list", R"({"cursor":"abc"})"));
  HostRequest list = nextHostRequest();
  EXPECT_TRUE(sameJSON(list.request.params.toJSON(json::Style::escapedSlashes), "{}"));
  // The host's nextCursor is dropped, so the client sees a single, final page.
  host->reply(list.request.id, R"({"tools":[],"nextCursor":"def"})");
  EXPECT_TRUE(sameJSON(nextLine(), resultResponse(1, R"({"tools":[]})")));
}

// Shared by the tools/list and tools/call failure suites. Each suite substitutes its own host id
// and checks the response to its own client id.
struct FailedReplyCase {
  const char* name;
  const char* payload;                    // "%ID" stands for the request's id
  std::optional<std::string_view> detail;  // exact for the socket client's own errors
};

void PrintTo(const FailedReplyCase& c, std::ostream* os) { *os << c.name; }

class ListFailureTest : public BridgeTest, public ::testing::WithParamInterface<FailedReplyCase> {};

TEST_P(ListFailureTest, FailsTheWholeRequest) {
  // sendFrame writes the payload as given, so replies can be malformed in ways reply() would not
  // produce.
  startBridge();
  send(mcpRequest(5, "tools/list"));
  HostRequest list = nextHostRequest();
  // %ID becomes the id the bridge used on the socket, which need not equal the client's id 5. The
  // client's id is what expectInternalError checks.
  host->sendFrame(replaceAll(GetParam().payload, "%ID", std::to_string(list.request.id)));
  expectInternalError(nextLine(), 5, GetParam().detail);
}

// A reply with a bad shape leaves the detail unchecked. A host error reply must give the detail
// "wire", even when a valid result sits beside it. One malformed descriptor fails the whole list,
// even after a valid one.
INSTANTIATE_TEST_SUITE_P(
    Tools, ListFailureTest,
    ::testing::Values(
        FailedReplyCase{"DescriptorWithoutDescription",
                        R"({"id":%ID,"result":{"tools":[{"name":"a","description":"x","inputSchema":{}},)"
                        R"({"name":"hostsecret","inputSchema":{}}]}})",
                        std::nullopt},
        FailedReplyCase{"DescriptorWithoutInputSchema",
                        R"({"id":%ID,"result":{"tools":[{"name":"hostsecret","description":"x"}]}})", std::nullopt},
        FailedReplyCase{"NameNotAString", R"({"id":%ID,"result":{"tools":[{"name":1,"description":"x","inputSchema":{}}]}})",
                        std::nullopt},
        FailedReplyCase{"ToolsMissing", R"({"id":%ID,"result":{"hostsecret":[]}})", std::nullopt},
        FailedReplyCase{"ToolsNull", R"({"id":%ID,"result":{"tools":null}})", std::nullopt},
        FailedReplyCase{"ToolsNotAList", R"({"id":%ID,"result":{"tools":{"name":"a"}}})", std::nullopt},
        FailedReplyCase{"ResultNotAnObject", R"({"id":%ID,"result":["hostsecret"]})", std::nullopt},
        FailedReplyCase{"NeitherResultNorError", R"({"id":%ID})", std::nullopt},
        FailedReplyCase{"ResultNull", R"({"id":%ID,"result":null})", std::nullopt},
        FailedReplyCase{"ErrorReply", R"({"id":%ID,"error":{"code":-32099,"message":"hostsecret message"}})", "wire"},
        FailedReplyCase{"ErrorWinsOverResult",
                        R"({"id":%ID,"result":{"tools":[]},"error":{"code":-32099,"message":"hostsecret"}})",
                        "wire"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// tools/call: the arguments as the host receives them.

struct ArgumentsCase {
  const char* name;
  const char* tool;
  std::optional<std::string> arguments;  // nothing: the request has no "arguments"
  const char* sent;                       // the params the host must receive
  const char* payloadLacks = nullptr;     // text that must not appear in the raw payload
  const char* payloadHas = nullptr;       // text that must appear in the raw payload
};

void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.name; }

class ArgumentsTest : public BridgeTest, public ::testing::WithParamInterface<ArgumentsCase> {};

// The arguments are optional because one case sends a call with no "arguments" member at all.
TEST_P(ArgumentsTest, ReachTheHostConverted) {
  const ArgumentsCase& c = GetParam();
  startBridge();
  send(callRequest(4, c.tool,
                   c.arguments ? std::optional<std::string_view>(*c.arguments) : std::nullopt));
  HostRequest call = nextHostRequest();
  EXPECT_EQ(call.request.method, "call_tool");
  // The params are compared as values. payloadLacks and payloadHas then check the raw bytes on the
  // socket, for things sameJSON cannot see, such as the escaped slash or the original digits.
  EXPECT_TRUE(sameJSON(call.request.params.toJSON(json::Style::escapedSlashes), c.sent)) << "payload: " << call.payload;
  if (c.payloadLacks) {
    EXPECT_EQ(call.payload.find(c.payloadLacks), std::string::npos) << call.payload;
  }
  if (c.payloadHas) {
    EXPECT_NE(call.payload.find(c.payloadHas), std::string::npos) << call.payload;
  }

  // Every case also finishes the call, so the converted request must still produce a normal result
  // for client id 4.
  host->reply(call.request.id, R"({"content":[{"type":"text","text":"done"}],"isError":false})");
  EXPECT_TRUE(sameJSON(nextLine(), resultResponse(4, R"({"content":[{"type":"text","text":"done"}],"isError":false})")));
}

// 9007199254740993 is 2^53+1, which has no double. It arrives as 2^53, 9007199254740992. Int64
// max, 2^63-1, rounds up to 9223372036854775808, while -2^63 is exact. The percent form
// "hello%20world" is decoded and re-encoded as "aGVsbG8gd29ybGQ=". A data URL whose base64 fails
// to decode, or that has a parameter other than charset, is left as the original string.
INSTANTIATE_TEST_SUITE_P(
    Tools, ArgumentsTest,
    ::testing::Values(
        ArgumentsCase{"NoArgumentsSendsAnEmptyObject", "echo", std::nullopt, R"({"name":"echo","arguments":{}})"},
        ArgumentsCase{"EmptyArguments", "echo", "{}", R"({"name":"echo","arguments":{}})"},
        ArgumentsCase{"EmptyToolNameIsSent", "", "{}", R"({"name":"","arguments":{}})"},
        ArgumentsCase{"SlashIsEscapedOnTheSocket", "a/b", R"({"p":"x/y"})", R"({"name":"a/b","arguments":{"p":"x/y"}})",
                      nullptr, R"("a\/b")"},
        ArgumentsCase{"NullArgumentIsKept", "echo", R"({"a":null,"b":1})", R"({"name":"echo","arguments":{"a":null,"b":1}})",
                      nullptr, "null"},
        ArgumentsCase{"Numbers", "echo", R"({"n":3,"neg":-4,"f":3.5,"t":true,"s":"3"})",
                      R"({"name":"echo","arguments":{"n":3,"neg":-4,"f":3.5,"t":true,"s":"3"}})"},
        ArgumentsCase{"IntegerAbove2To53BecomesTheNearestDouble", "echo", R"({"big":9007199254740993})",
                      R"({"name":"echo","arguments":{"big":9007199254740992}})", "9007199254740993"},
        ArgumentsCase{"Int64Extremes", "echo", R"({"max":9223372036854775807,"min":-9223372036854775808})",
                      R"({"name":"echo","arguments":{"max":9223372036854775808,"min":-9223372036854775808}})",
                      "9223372036854775807"},
        ArgumentsCase{"Base64DataURLArrivesAsBareBase64", "echo", R"({"file":"data:text/plain;base64,aGVsbG8="})",
                      R"({"name":"echo","arguments":{"file":"aGVsbG8="}})", "data:"},
        ArgumentsCase{"DataURLWithCharset", "echo", R"({"file":"data:text/plain;charset=utf-8;base64,w6k="})",
                      R"({"name":"echo","arguments":{"file":"w6k="}})", "charset"},
        ArgumentsCase{"PercentDataURLArrivesAsBase64OfItsBytes", "echo", R"({"t":"data:,hello%20world"})",
                      R"({"name":"echo","arguments":{"t":"aGVsbG8gd29ybGQ="}})", "data:"},
        ArgumentsCase{"DataURLThatDoesNotDecodeStaysAString", "echo", R"({"t":"data:;base64,@@@"})",
                      R"({"name":"echo","arguments":{"t":"data:;base64,@@@"}})"},
        ArgumentsCase{"DataURLWithAnotherParameterStaysAString", "echo", R"({"t":"data:text/plain;x=y,abc"})",
                      R"({"name":"echo","arguments":{"t":"data:text/plain;x=y,abc"}})"},
        ArgumentsCase{"NestedValuesConvertAtEveryDepth", "echo",
                      R"({"o":{"list":[1,{"d":"data:,abc","n":null},[2.0,"x"]],"e":{},"a":[]}})",
                      R"({"name":"echo","arguments":{"o":{"list":[1,{"d":"YWJj","n":null},[2,"x"]],"e":{},"a":[]}}})",
                      "data:"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// tools/call: the host's result as the MCP client receives it.

struct ResultCase {
  const char* name;
  const char* hostResult;
  const char* clientResult;
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class CallResultTest : public BridgeTest, public ::testing::WithParamInterface<ResultCase> {};

// The host's result is sent through reply(), so only the result object varies between cases.
TEST_P(CallResultTest, IsMappedToTheToolCallResult) {
  startBridge();
  send(callRequest(9, "tool", "{}"));
  HostRequest call = nextHostRequest();
  host->reply(call.request.id, GetParam().hostResult);
  const std::string line = nextLine();
  // The result has exactly "content" and "isError"; items exactly "type" and "text".
  EXPECT_TRUE(sameJSON(line, resultResponse(9, GetParam().clientResult)));
  EXPECT_EQ(line.find("hostsecret"), std::string::npos) << "a member that should be dropped came through: " << line;
}

INSTANTIATE_TEST_SUITE_P(
    Tools, CallResultTest,
    ::testing::Values(
        ResultCase{"SeveralTextItemsInOrder",
                   R"({"content":[{"type":"text","text":"one"},{"type":"text","text":"two"},{"type":"text","text":""}],"isError":false})",
                   R"({"content":[{"type":"text","text":"one"},{"type":"text","text":"two"},{"type":"text","text":""}],"isError":false})"},
        ResultCase{"IsErrorPassesThrough", R"({"content":[{"type":"text","text":"it broke"}],"isError":true})",
                   R"({"content":[{"type":"text","text":"it broke"}],"isError":true})"},
        ResultCase{"EmptyContent", R"({"content":[],"isError":false})", R"({"content":[],"isError":false})"},
        ResultCase{"ExtraMembersAreDropped",
                   R"({"isError":false,"structuredContent":{"hostsecret":1},"_meta":{"hostsecret":2},)"
                   R"("content":[{"text":"a","type":"text","annotations":{"hostsecret":3},"_meta":{"hostsecret":4}}]})",
                   R"({"content":[{"type":"text","text":"a"}],"isError":false})"},
        ResultCase{"TextIsCarriedExactly", R"({"content":[{"type":"text","text":"a\/b \u00e9\n\u0000\"\\"}],"isError":false})",
                   R"({"content":[{"type":"text","text":"a/b \u00e9\n\u0000\"\\"}],"isError":false})"}),
    [](const auto& info) { return std::string(info.param.name); });

class CallFailureTest : public BridgeTest, public ::testing::WithParamInterface<FailedReplyCase> {};

// This has the same steps as the list failure test, but through call_tool and with client id 6.
TEST_P(CallFailureTest, FailsWithTheInternalError) {
  startBridge();
  send(callRequest(6, "tool", R"({"x":1})"));
  HostRequest call = nextHostRequest();
  host->sendFrame(replaceAll(GetParam().payload, "%ID", std::to_string(call.request.id)));
  expectInternalError(nextLine(), 6, GetParam().detail);
}

// One non-text item fails the whole call, even after a valid text item. isError must be present
// and a real boolean, so the string "false" fails.
INSTANTIATE_TEST_SUITE_P(
    Tools, CallFailureTest,
    ::testing::Values(
        FailedReplyCase{"NonTextContentItem",
                        R"({"id":%ID,"result":{"content":[{"type":"text","text":"hostsecret"},)"
                        R"({"type":"hostsecretimage","data":"AAAA","mimeType":"image/png"}],"isError":false}})",
                        std::nullopt},
        FailedReplyCase{"MissingIsError", R"({"id":%ID,"result":{"content":[{"type":"text","text":"hostsecret"}]}})",
                        std::nullopt},
        FailedReplyCase{"IsErrorNotABoolean", R"({"id":%ID,"result":{"content":[],"isError":"false"}})", std::nullopt},
        FailedReplyCase{"ContentNotAList",
                        R"({"id":%ID,"result":{"content":{"type":"text","text":"hostsecret"},"isError":false}})",
                        std::nullopt},
        FailedReplyCase{"ItemWithoutText", R"({"id":%ID,"result":{"content":[{"type":"text"}],"isError":false}})",
                        std::nullopt},
        FailedReplyCase{"NeitherResultNorError", R"({"id":%ID})", std::nullopt},
        FailedReplyCase{"ResultNull", R"({"id":%ID,"result":null})", std::nullopt},
        FailedReplyCase{"ErrorReply", R"({"id":%ID,"error":{"code":-32099,"message":"hostsecret message"}})", "wire"},
        FailedReplyCase{"ErrorWithData",
                        R"({"id":%ID,"error":{"code":-32099,"message":"hostsecret","data":{"hostsecret":1}}})", "wire"},
        FailedReplyCase{"ErrorWinsOverResult",
                        R"({"id":%ID,"result":{"content":[],"isError":false},"error":{"code":-32099,"message":"hostsecret"}})",
                        "wire"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A request as large as a frame may be goes out; one byte more fails before anything
// is written, and still uses up its id.

TEST_F(ToolsTest, RequestsAtTheFrameLimit) {
  startBridge();
  // The padding string of `bytes` x's is the only part of the payload that changes with `bytes`.
  auto callWith = [&](std::int64_t id, std::size_t bytes) {
    send(callRequest(id, "t", "{\"s\":\"" + std::string(bytes, 'x') + "\"}"));
  };
  auto answer = [&](const HostRequest& r, std::int64_t id) {
    host->reply(r.request.id, R"({"content":[],"isError":false})");
    EXPECT_TRUE(sameJSON(nextLine(), resultResponse(id, R"({"content":[],"isError":false})")));
  };

  // The payload's size with an empty string tells the fixed part; ids 1 to 9 have one digit.
  callWith(1, 0);
  HostRequest small = nextHostRequest();
  answer(small, 1);
  // Ids 1 to 4 all have one digit, so the part of the payload other than the padding has the same
  // length for each. For example, if the empty call's payload were 40 bytes, id 2 would carry
  // 1048536 x's and come to exactly 1048576 bytes.
  const std::size_t fixed = small.payload.size();

  // 1048576 bytes is the largest payload that may go out as one frame.
  callWith(2, 1048576 - fixed);
  HostRequest largest = nextHostRequest();
  // The host id equals the client's id here only because both count from 1 in this test.
  EXPECT_EQ(largest.request.id, 2u);
  EXPECT_EQ(largest.payload.size(), 1048576u);
  answer(largest, 2);

  // One x more than the limit makes the frame encoding fail. The client gets the exact
  // "encodeFailed" detail, and quietFor checks that no partial bytes went out.
  callWith(3, 1048576 - fixed + 1);
  EXPECT_TRUE(sameJSON(nextLine(), internalError(3, "encodeFailed")));
  EXPECT_TRUE(host->quietFor()) << "bytes of a request that cannot be framed were written";

  callWith(4, 0);
  HostRequest after = nextHostRequest();
  // Host id 3 went to the failed request, so the next request must be 4, not 3.
  EXPECT_EQ(after.request.id, 4u) << "the failed request did not use up its id";
  answer(after, 4);
}

// ---------------------------------------------------------------------------
// Many requests at once: distinct ids, each caller answered from its own reply.

TEST_F(ToolsTest, ConcurrentRequestsGetTheirOwnRepliesInAnyOrder) {
  startBridge();
  // Every fourth request is a tools/list (4, 8 and 12), so 3 lists and 9 calls are in flight
  // together.
  constexpr int calls = 12;
  for (int i = 1; i <= calls; ++i) {
    if (i % 4 == 0) send(mcpRequest(i, "tools/list"));
    else send(callRequest(i, "t" + std::to_string(i), "{\"i\":" + std::to_string(i) + "}"));
  }
  std::vector<HostRequest> received;
  // All 12 are read before any reply, so the bridge must send every request without waiting for an
  // answer.
  for (int i = 0; i < calls; ++i) received.push_back(nextHostRequest());

  std::set<std::uint64_t> ids;
  for (const HostRequest& r : received) ids.insert(r.request.id);
  // Twelve distinct ids whose smallest is 1 and largest is 12 can only be exactly 1 to 12.
  EXPECT_EQ(ids.size(), std::size_t{calls}) << "ids are not distinct";
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), std::uint64_t{calls});

  // Replies in the reverse order of arrival, all in one write; each names its request.
  std::string replies;
  // Each reply names its host id and echoes the arguments the host received. A client that gets
  // another caller's reply then fails the text comparison below.
  for (auto r = received.rbegin(); r != received.rend(); ++r) {
    const std::string tag = "host-" + std::to_string(r->request.id);
    if (r->request.method == "list_tools") {
      replies += HostDouble::frame(HostDouble::resultPayload(
          r->request.id, R"({"tools":[{"name":")" + tag + R"(","description":"","inputSchema":{}}]})"));
    } else {
      const std::string arguments = member(r->request.params, "arguments").toJSON(json::Style::escapedSlashes);
      replies += HostDouble::frame(HostDouble::resultPayload(
          r->request.id, R"({"content":[{"type":"text","text":)" + jsonString(tag + " " + arguments) +
                             R"(}],"isError":false})"));
    }
  }
  // All frames go in one write, so the bridge must split several frames out of one read and match
  // each by id.
  host->sendBytes(replies);

  std::map<std::int64_t, std::string> responses = nextResponses(calls);
  for (const HostRequest& r : received) {
    const std::string tag = "host-" + std::to_string(r.request.id);
    if (r.request.method == "list_tools") continue;
    // The client id is read from the arguments the host received, because the host id need not
    // equal the client id.
    const int i = static_cast<int>(*member(member(r.request.params, "arguments"), "i").intValue());
    EXPECT_EQ(*member(r.request.params, "name").asString(), "t" + std::to_string(i));
    const std::string arguments = member(r.request.params, "arguments").toJSON(json::Style::escapedSlashes);
    EXPECT_TRUE(sameJSON(responses[i], resultResponse(i, R"({"content":[{"type":"text","text":)" +
                                                             jsonString(tag + " " + arguments) + R"(}],"isError":false})")));
  }
  // The lists: each got one of the two list replies, and not the same one.
  std::set<std::string> listed;
  // The lists are checked by count rather than by exact text. Each list response must hold one
  // descriptor, and three distinct names show that no reply was given to two lists.
  for (int i = 4; i <= calls; i += 4) {
    const JSONValue tools = member(member(parseJSON(responses[i]), "result"), "tools");
    ASSERT_TRUE(tools.asArray() != nullptr && tools.asArray()->size() == 1) << responses[i];
    const std::string* name = member(tools.asArray()->front(), "name").asString();
    ASSERT_NE(name, nullptr) << responses[i];
    listed.insert(*name);
  }
  EXPECT_EQ(listed.size(), std::size_t{calls / 4});
}

}  // namespace
}  // namespace pellarin::integration
