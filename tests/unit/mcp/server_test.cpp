/*
 * Exercises the MCP server end to end through ServerHarness. Each test writes newline-delimited
 * JSON-RPC lines into the server's input and compares what it writes back, often byte for byte.
 * Every expected line shows object keys in sorted order. The helpers build request and initialize
 * lines and pull the id, code, message and detail out of an error answer. Gated parks a handler on
 * a signal, so a test can hold requests open and check what is served meanwhile. The ServerStart
 * tests build a StdioTransport and Server directly, awaiting start before waitUntilCompleted.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness.hpp"
#include "json/reader.hpp"
#include "mcp/waiter.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using mcp::Value;
using mcptest::Counter;
using mcptest::ServerHarness;
using mcptest::ServerOptions;
using namespace std::chrono_literals;

// A ping with integer id 1 and the exact answer written for it. Many tests send it after something
// else to show the server still reads and answers the following line.
const std::string ping1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string pong1 = R"({"id":1,"jsonrpc":"2.0","result":{}})";

// Builds the line by plain concatenation, so id and params must already be JSON text: a string id
// is passed with its quotes, as in "\"init\"". An empty params leaves the member out, which the
// server sees as a request without params.
std::string request(std::string_view id, std::string_view method, std::string_view params = {}) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) + "\"";
  if (!params.empty()) line += R"(,"params":)" + std::string(params);
  return line + "}";
}

// The capabilities hold an empty roots object and clientInfo always has version 9. The hook test
// relies on that to expect Implementation{"Other", "9", nullopt}.
std::string initialize(std::string_view id, std::string_view version = "2025-06-18",
                       std::string_view clientName = "client") {
  return request(id, "initialize",
                 R"({"protocolVersion":")" + std::string(version) +
                     R"(","capabilities":{"roots":{}},"clientInfo":{"name":")" + std::string(clientName) +
                     R"(","version":"9"}})");
}

// The parts of an error answer that tests look at.
struct ErrorAnswer {
  // Kept as JSON text, so an integer id 1 reads "1" while a string id keeps its surrounding quotes
  // and stays distinct.
  std::string id;  // JSON text
  std::int64_t code = 0;
  std::string message;
  std::optional<std::string> detail;
};

// Expects an error answer with id and error members, since the found members are dereferenced
// directly. A string id is requoted without re-escaping. A number keeps its original text via
// numberText, so ids beyond the 64-bit range survive.
ErrorAnswer errorOf(const std::string& line) {
  ErrorAnswer out;
  auto document = json::Document::parse(line);
  auto root = document.root().objectValue();
  auto id = root.find("id");
  if (id->kind() == json::Kind::null)
    out.id = "null";
  else if (id->kind() == json::Kind::string)
    out.id = "\"" + std::string(id->stringValue()) + "\"";
  else
    out.id = id->numberText();
  auto error = root.find("error")->objectValue();
  out.code = *error.find("code")->int64Value();
  out.message = std::string(error.find("message")->stringValue());
  // detail is read only when the error has a data member, and then data must be an object holding
  // a string detail.
  if (auto data = error.find("data")) out.detail = std::string(data->objectValue().find("detail")->stringValue());
  EXPECT_EQ(root.find("jsonrpc")->stringValue(), "2.0") << line;
  return out;
}

// A handler that waits until the test lets it go.
struct Gated {
  // One set releases every call already waiting, as the four parked handlers of the cancellation
  // test show.
  mcp::Signal gate;
  Counter entered;
  Counter finished;

  // The lambda captures this, so a Gated must outlive the server using it. Each test declares it
  // before the harness, which is therefore destroyed first. The handler echoes its params, so a
  // request without params is answered with null.
  mcp::Server::MethodHandler handler() {
    return [this](Value params) -> asio::awaitable<Value> {
      entered.bump();
      co_await gate.wait();
      finished.bump();
      co_return params;
    };
  }
};

// A requested version the server knows is echoed back. An unknown or empty one is answered with
// the newest version in the table, not with an error.
TEST(Server, InitializeNegotiatesTheVersionAndDescribesTheServer) {
  struct Case {
    const char* requested;
    const char* answered;
  } cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2024-10-07", "2025-11-25"}, {"", "2025-11-25"},
  };
  // A fresh harness per case, because a server refuses a second initialize once one has completed.
  for (const auto& c : cases) {
    ServerHarness h;
    h.send(initialize("1", c.requested));
    EXPECT_EQ(h.next(), std::string(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)") +
                            R"("protocolVersion":")" + c.answered +
                            R"(","serverInfo":{"name":"test-server","version":"1.2.3"}}})");
  }
}

TEST(Server, InitializeCarriesTitleAndInstructionsWhenSet) {
  ServerOptions options;
  options.info.title = "Test / Server";
  options.instructions = "Use the tools.";
  // Emptied capabilities are still written, as an empty object. Title and instructions appear only
  // because they are set here.
  options.capabilities = {};
  ServerHarness h({}, options);
  h.send(initialize("\"init\"", "2025-03-26"));
  EXPECT_EQ(h.next(), R"({"id":"init","jsonrpc":"2.0","result":{"capabilities":{},"instructions":"Use the tools.",)"
                      R"("protocolVersion":"2025-03-26","serverInfo":{"name":"test-server","title":"Test / Server",)"
                      R"("version":"1.2.3"}}})");
}

TEST(Server, InitializeAwaitsTheHookWithTheClientsInformation) {
  mcp::Signal gate;
  Counter hookCalls;
  std::mutex seenMutex;
  std::vector<mcp::Implementation> seen;
  std::vector<Value> seenCapabilities;
  ServerOptions options;
  // Runs on the pool, possibly on another thread than the test, hence the mutex around the
  // recorded values. It then waits on gate, which holds back the initialize answer.
  options.hook = [&](mcp::Implementation info, mcp::ClientCapabilities capabilities) -> asio::awaitable<void> {
    {
      std::lock_guard lock(seenMutex);
      seen.push_back(info);
      seenCapabilities.push_back(capabilities.raw);
    }
    hookCalls.bump();
    co_await gate.wait();
  };
  ServerHarness h({}, options);

  h.send(request("1", "initialize",
                 R"({"protocolVersion":"2024-11-05","capabilities":{"sampling":{}},)"
                 R"("clientInfo":{"name":"Editor","version":"2.0","title":"The Editor"}})"));
  ASSERT_TRUE(hookCalls.reaches(1));
  // Not strict: other requests are served while the hook waits.
  h.send(ping1);
  // The ping is answered even though the initialize hook has not finished.
  EXPECT_EQ(h.next(), pong1);
  // A second initialize while the first one's hook waits runs the hook again.
  h.send(initialize("2", "2025-06-18", "Other"));
  ASSERT_TRUE(hookCalls.reaches(2));
  // Both initialize answers wait on the hook, so nothing may be written yet.
  EXPECT_TRUE(h.silentFor(100ms));

  gate.set();
  // A set, because once the gate opens the two answers may come in either order.
  std::set<std::string> answers{h.next(), h.next()};
  std::set<std::string> expected{
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
      R"("protocolVersion":"2024-11-05","serverInfo":{"name":"test-server","version":"1.2.3"}}})",
      R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
      R"("protocolVersion":"2025-06-18","serverInfo":{"name":"test-server","version":"1.2.3"}}})"};
  EXPECT_EQ(answers, expected);
  {
    std::lock_guard lock(seenMutex);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (mcp::Implementation{"Editor", "2.0", "The Editor"}));
    // A clientInfo without title gives nullopt. The capabilities of this second request are not
    // checked.
    EXPECT_EQ(seen[1], (mcp::Implementation{"Other", "9", std::nullopt}));
    EXPECT_EQ(seenCapabilities[0], Value(Value::Object{{"sampling", Value(Value::Object{})}}));
  }

  // Once an initialize request has completed, another one is refused without the hook.
  h.send(initialize("3"));
  EXPECT_EQ(h.next(), R"({"error":{"code":-32600,"data":{"detail":"Server is already initialized"},)"
                      R"("message":"Invalid Request: Server is already initialized"},"id":3,"jsonrpc":"2.0"})");
  // Still 2: the refused request never reached the hook.
  EXPECT_EQ(hookCalls.value(), 2);
}

TEST(Server, InitializeWithBadParamsOrAFailingHookLeavesTheClientUninitialized) {
  std::atomic<bool> failHook{true};
  ServerOptions options;
  options.hook = [&](mcp::Implementation, mcp::ClientCapabilities) -> asio::awaitable<void> {
    // The thrown message becomes the detail of a -32603 answer.
    if (failHook) throw std::runtime_error("hook failed");
    co_return;
  };
  ServerHarness h({}, options);
  // Missing protocolVersion, clientInfo without name, capabilities as an array and a numeric
  // protocolVersion each give Invalid params with the request's id.
  for (const char* params : {R"({"capabilities":{},"clientInfo":{"name":"c","version":"1"}})",
                             R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"version":"1"}})",
                             R"({"protocolVersion":"2025-06-18","capabilities":[],"clientInfo":{"name":"c","version":"1"}})",
                             R"({"protocolVersion":1,"capabilities":{},"clientInfo":{"name":"c","version":"1"}})"}) {
    h.send(request("1", "initialize", params));
    auto e = errorOf(h.next());
    EXPECT_EQ(e.code, -32602) << params;
    EXPECT_EQ(e.id, "1");
  }
  // No params member at all is Invalid params too.
  h.send(request("2", "initialize"));
  EXPECT_EQ(errorOf(h.next()).code, -32602);

  h.send(initialize("3"));
  EXPECT_EQ(h.next(), R"({"error":{"code":-32603,"data":{"detail":"hook failed"},)"
                      R"("message":"Internal error: hook failed"},"id":3,"jsonrpc":"2.0"})");
  // Request 4 succeeds only if neither the bad params nor the failed hook marked the server
  // initialized; otherwise it would get the already-initialized refusal.
  failHook = false;
  h.send(initialize("4"));
  EXPECT_NE(h.next().find(R"("result":{"capabilities")"), std::string::npos);
}

TEST(Server, PingAndIdsAreEchoedExactly) {
  ServerHarness h;
  // Zero, negatives, strings including the empty one, both signed 64-bit limits, the unsigned
  // 64-bit maximum and a 30-digit integer must all come back with the same text, so numeric ids
  // are neither narrowed nor rounded.
  for (const char* id : {"0", "-1", "\"abc\"", "\"\"", "9223372036854775807", "-9223372036854775808",
                         "18446744073709551615", "123456789012345678901234567890", "\"\\u00e9/\\\"\""}) {
    h.send(request(id, "ping"));
    std::string expectedId = id;
    if (expectedId == "\"\\u00e9/\\\"\"") expectedId = "\"\xC3\xA9/\\\"\"";
    EXPECT_EQ(h.next(), R"({"id":)" + expectedId + R"(,"jsonrpc":"2.0","result":{}})");
  }
  // An escaped slash comes back unescaped, and a params object holding only _meta is accepted for
  // ping.
  h.send(R"({"jsonrpc":"2.0","id":"a\/b","method":"ping","params":{"_meta":{}}})");
  EXPECT_EQ(h.next(), R"({"id":"a/b","jsonrpc":"2.0","result":{}})");
}

TEST(Server, BadMessagesGetTheirErrorAnswers) {
  // Tool handlers are registered so that tools/call and tools/list reach their parameter checks.
  // resources/list stays unregistered to give Method not found.
  ServerHarness h([](mcp::Server& s) {
    s.onCallTool([](mcp::CallToolParams) -> asio::awaitable<mcp::CallToolResult> { co_return mcp::CallToolResult{}; });
    s.onListTools([](mcp::ListToolsParams) -> asio::awaitable<mcp::ListToolsResult> { co_return mcp::ListToolsResult{}; });
  });
  // Unparseable text gets -32700 with a null id. Parsed but malformed messages get -32600, keeping
  // the id only when it is an integer or a string, so null, 1.5 and [1] give a null id. A message
  // with method 1 and no id is still answered. Wrongly shaped tools/call or tools/list params give
  // -32602.
  struct Case {
    std::string line;
    std::int64_t code;
    const char* id;
  } cases[] = {
      {"not json", -32700, "null"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", -32700, "null"},
      {"[]", -32600, "null"},
      {"42", -32600, "null"},
      {R"("ping")", -32600, "null"},
      {"null", -32600, "null"},
      {R"({"jsonrpc":"2.0","id":1})", -32600, "1"},
      {R"({"jsonrpc":"1.0","id":2,"method":"ping"})", -32600, "2"},
      {R"({"id":3,"method":"ping"})", -32600, "3"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, "null"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -32600, "null"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", -32600, "null"},
      {R"({"jsonrpc":"2.0","id":4,"method":7})", -32600, "4"},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":"x"})", -32600, "5"},
      {R"({"jsonrpc":"2.0","method":1})", -32600, "null"},
      {request("6", "tools/call"), -32602, "6"},
      {request("7", "tools/call", R"({})"), -32602, "7"},
      {request("8", "tools/call", R"({"name":3})"), -32602, "8"},
      {request("9", "tools/call", R"({"name":"t","arguments":[1]})"), -32602, "9"},
      {request("10", "tools/call", R"({"name":"t","arguments":"a"})"), -32602, "10"},
      {request("11", "tools/call", R"([])"), -32602, "11"},
      {request("12", "tools/list", R"({"cursor":5})"), -32602, "12"},
      {request("\"u\"", "resources/list"), -32601, "\"u\""},
  };
  for (const auto& c : cases) {
    h.send(c.line);
    std::string line = h.next();
    auto e = errorOf(line);
    EXPECT_EQ(e.code, c.code) << c.line;
    EXPECT_EQ(e.id, c.id) << c.line;
    // The message is the code's name, then ": " and the detail when there is one.
    std::string name = e.code == -32700   ? "Parse error"
                       : e.code == -32600 ? "Invalid Request"
                       : e.code == -32601 ? "Method not found"
                                          : "Invalid params";
    // For example, -32601 with detail "Unknown method: no/such" gives the message "Method not
    // found: Unknown method: no/such", as the check after the loop shows.
    EXPECT_EQ(e.message, e.detail ? name + ": " + *e.detail : name) << line;
  }
  h.send(request("13", "no/such"));
  EXPECT_EQ(h.next(), R"({"error":{"code":-32601,"data":{"detail":"Unknown method: no/such"},)"
                      R"("message":"Method not found: Unknown method: no/such"},"id":13,"jsonrpc":"2.0"})");
}

TEST(Server, BadLinesAreAnsweredAndTheNextLineIsStillServed) {
  ServerHarness h;
  // Ten levels beyond json::maxDepth must fail to parse rather than nest further.
  std::string deep = std::string(json::maxDepth + 10, '[') + std::string(json::maxDepth + 10, ']');
  // 3 MiB of text that is not JSON at all.
  std::string longGarbage(3 * 1024 * 1024, 'x');
  // A string that is never closed: 2 << 20 = 2,097,152 bytes of y with no closing quote.
  std::string longUnclosed = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")" + std::string(2 << 20, 'y');
  // Besides the three long lines, the cases are a lone brace, strings with bytes that are not
  // valid UTF-8, a raw NUL inside a string (the length 9 keeps the NUL that a C string would stop
  // at) and trailing text after a complete object.
  struct Case {
    std::string line;
    std::int64_t code;
  } cases[] = {
      {"{", -32700},
      {std::string("{\"jsonrpc\":\"2.0\",\"id\":\"\xFF\",\"method\":\"ping\"}"), -32700},
      {std::string("\xC3\x28"), -32700},
      {std::string("{\"a\":\"\0\"}", 9), -32700},
      {deep, -32700},
      {longGarbage, -32700},
      {longUnclosed, -32700},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} extra)", -32700},
  };
  for (const auto& c : cases) {
    h.send(c.line);
    auto answer = h.next();
    // Only the first 60 bytes go into a failure message, since some lines are megabytes long.
    EXPECT_EQ(errorOf(answer).code, c.code) << c.line.substr(0, 60);
    // A ping after each bad line shows the next line is read and served normally.
    h.send(ping1);
    EXPECT_EQ(h.next(), pong1) << c.line.substr(0, 60);
  }
}

TEST(Server, EmptyLinesNotificationsAndClientResponsesGetNoAnswer) {
  Counter calls;
  ServerHarness h([&](mcp::Server& s) {
    // Registered under a name that is sent below without an id, so it must never run.
    s.withMethodHandler("note", [&](Value) -> asio::awaitable<Value> {
      calls.bump();
      co_return Value();
    });
  });
  // Blank and whitespace-only lines, including one ending in \r\n, get no answer.
  h.sendRaw("\n\n   \r\n\t\n");
  h.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  h.send(R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{"a":1}})");
  h.send(R"({"jsonrpc":"2.0","method":"note"})");
  // A cancellation for an id nobody used, and one whose params are not an object, are both dropped
  // silently.
  h.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":424242}})");
  h.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":"odd"})");
  // Responses from the client, with a result or an error and even with a null id, are not requests
  // and get nothing.
  h.send(R"({"jsonrpc":"2.0","id":9,"result":{}})");
  h.send(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  h.send(ping1);
  // The pong being the first line out proves that every line before it went unanswered; silentFor
  // shows nothing trails it.
  EXPECT_EQ(h.next(), pong1);
  EXPECT_TRUE(h.silentFor(100ms));
  EXPECT_EQ(calls.value(), 0);  // a notification is not a request: request handlers do not see it
}

TEST(Server, BatchesAreAnsweredAsOneArray) {
  ServerHarness h([](mcp::Server& s) {
    // Echoes params, so the result of a batch item can be checked.
    s.withMethodHandler("echo", [](Value p) -> asio::awaitable<Value> { co_return p; });
  });
  // A ping, a notification, an echo with a string id, the bare number 7 and an unknown method give
  // four answers, since the notification gets none.
  h.send("[" + ping1 + R"(,{"jsonrpc":"2.0","method":"notifications/initialized"},)" +
         request("\"e\"", "echo", R"({"v":[1,2.5]})") + R"(,7,)" + request("3", "nope") + "]");
  std::string line = h.next();
  auto document = json::Document::parse(line);
  ASSERT_EQ(document.root().kind(), json::Kind::array);
  std::set<std::string> items;
  // Items are reserialised through Value and gathered in a set, because only their contents are
  // checked, not their order within the array.
  for (json::Element item : document.root().arrayValue()) items.insert(Value::fromJSON(item).toJSON());
  std::set<std::string> expected{
      pong1,
      R"({"id":"e","jsonrpc":"2.0","result":{"v":[1,2.5]}})",
      R"({"error":{"code":-32600,"data":{"detail":"Message is not a JSON object"},)"
      R"("message":"Invalid Request: Message is not a JSON object"},"id":null,"jsonrpc":"2.0"})",
      R"({"error":{"code":-32601,"data":{"detail":"Unknown method: nope"},)"
      R"("message":"Method not found: Unknown method: nope"},"id":3,"jsonrpc":"2.0"})"};
  EXPECT_EQ(items, expected);

  // Only notifications and responses: nothing to answer.
  h.send(R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":1,"result":{}}])");
  // Had the batch above produced any line, that line would be read here instead of this answer.
  h.send(request("2", "ping"));
  EXPECT_EQ(h.next(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(h.silentFor(100ms));

  h.send("[" + ping1 + "]");
  // A batch of one is still answered as an array of one.
  EXPECT_EQ(h.next(), "[" + pong1 + "]");
}

TEST(Server, ASlowHandlerDoesNotHoldUpTheNextLine) {
  Gated slow;
  ServerHarness h([&](mcp::Server& s) { s.withMethodHandler("slow", slow.handler()); });
  h.send(request("1", "slow", R"({"n":1})"));
  // Waits until the slow handler is running, so the ping really overtakes it.
  ASSERT_TRUE(slow.entered.reaches(1));
  h.send(request("2", "ping"));
  // Answered while request 1 is still parked on the gate.
  EXPECT_EQ(h.next(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  slow.gate.set();
  EXPECT_EQ(h.next(), R"({"id":1,"jsonrpc":"2.0","result":{"n":1}})");
}

TEST(Server, ACancelledRequestRunsToItsEndButIsNeverAnswered) {
  Gated slow;
  ServerHarness h([&](mcp::Server& s) { s.withMethodHandler("slow", slow.handler()); });
  // Ids of three kinds: an integer, a string and an integer beyond 64 bits. With request 2 below,
  // four handlers park on the gate.
  for (const char* id : {"1", "\"one\"", "98765432109876543210987"}) h.send(request(id, "slow"));
  h.send(request("2", "slow"));
  ASSERT_TRUE(slow.entered.reaches(4));
  for (const char* id : {"1", "\"one\"", "98765432109876543210987"})
    h.send(std::string(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)") + id +
           R"(,"reason":"user"}})");
  // An id of another kind is another request: "2" the string does not cancel 2 the integer.
  h.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"2"}})");
  h.send(ping1);
  EXPECT_EQ(h.next(), pong1);  // the cancellations have been read

  slow.gate.set();
  // Reaching 4 shows cancellation did not stop the handlers; only their answers are withheld.
  ASSERT_TRUE(slow.finished.reaches(4));  // the handlers were not interrupted
  // Request 2 had no params, so the echoing handler returns null. It is the only one answered, and
  // the ping and the silence that follow show the three cancelled answers never arrive.
  EXPECT_EQ(h.next(), R"({"id":2,"jsonrpc":"2.0","result":null})");
  h.send(request("3", "ping"));
  EXPECT_EQ(h.next(), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(h.silentFor(100ms));
}

TEST(Server, CancellationInsideABatchLeavesTheRequestOut) {
  Gated slow;
  ServerHarness h([&](mcp::Server& s) { s.withMethodHandler("slow", slow.handler()); });
  // The cancellation sits between the two requests in the same batch, after request 1 has been
  // read.
  h.send("[" + request("1", "slow") + R"(,{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}},)" +
         request("2", "slow") + "]");
  ASSERT_TRUE(slow.entered.reaches(2));
  slow.gate.set();
  // The batch answer leaves out the cancelled request but is still an array.
  EXPECT_EQ(h.next(), R"([{"id":2,"jsonrpc":"2.0","result":null}])");
}

TEST(Server, HandlerErrorsBecomeInternalErrors) {
  ServerHarness h([](mcp::Server& s) {
    // Throws before its first suspension.
    s.withMethodHandler("fail", [](Value) -> asio::awaitable<Value> {
      throw std::runtime_error("boom");
      co_return Value();
    });
    s.withMethodHandler("later", [](Value) -> asio::awaitable<Value> {
      // Suspends on a 1 ms timer first, so the exception comes from a resumed coroutine.
      asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
      co_await timer.async_wait(asio::use_awaitable);
      // The message holds a byte that is not valid UTF-8. The answer carries the three bytes shown
      // below in its place, in both detail and message, so the line stays valid JSON.
      throw std::runtime_error(std::string("bad \xFF text"));
    });
    // A NaN result has no JSON form; the test requires only an internal error with the request's
    // id.
    s.withMethodHandler("nan", [](Value) -> asio::awaitable<Value> { co_return Value(std::nan("")); });
    s.withMethodHandler("odd", [](Value) -> asio::awaitable<Value> {
      // An exception not derived from std::exception still becomes -32603.
      throw 42;
      co_return Value();
    });
  });
  h.send(request("1", "fail"));
  EXPECT_EQ(h.next(), R"({"error":{"code":-32603,"data":{"detail":"boom"},"message":"Internal error: boom"},)"
                      R"("id":1,"jsonrpc":"2.0"})");
  h.send(request("2", "later"));
  EXPECT_EQ(h.next(), "{\"error\":{\"code\":-32603,\"data\":{\"detail\":\"bad \xEF\xBF\xBD text\"},"
                      "\"message\":\"Internal error: bad \xEF\xBF\xBD text\"},\"id\":2,\"jsonrpc\":\"2.0\"}");
  h.send(request("3", "nan"));
  auto e = errorOf(h.next());
  EXPECT_EQ(e.code, -32603);
  EXPECT_EQ(e.id, "3");
  h.send(request("4", "odd"));
  EXPECT_EQ(errorOf(h.next()).code, -32603);
}

TEST(Server, ALaterRegistrationReplacesTheEarlierOne) {
  ServerHarness h([](mcp::Server& s) {
    // Same name registered twice: the later handler answers.
    s.withMethodHandler("m", [](Value) -> asio::awaitable<Value> { co_return Value("first"); });
    s.withMethodHandler("m", [](Value) -> asio::awaitable<Value> { co_return Value("second"); });
  });
  h.send(request("1", "m"));
  EXPECT_EQ(h.next(), R"({"id":1,"jsonrpc":"2.0","result":"second"})");
}

TEST(Server, HandlerParamsFollowTheDataURLRuleAndResultsWriteDataBack) {
  std::mutex m;
  std::optional<Value> received;
  ServerHarness h([&](mcp::Server& s) {
    s.withMethodHandler("take", [&](Value params) -> asio::awaitable<Value> {
      {
        std::lock_guard lock(m);
        received = params;
      }
      // 1 << 62 is 4611686018427387904 and must be written exactly. The Data value is written as a
      // data URL carrying its media type.
      co_return Value(Value::Array{Value(mcp::Data{"\x01\x02", "application/x-thing"}), Value(std::int64_t{1} << 62)});
    });
  });
  // The nested string with an empty media type arrives as Data with text/plain, per the expected
  // value below. n exceeds 2^53 yet stays an exact int64, and 1.0 stays a double.
  h.send(request("1", "take", R"({"a":[{"b":"data:;base64,YWJj"}],"n":12345678901234567,"f":1.0})"));
  EXPECT_EQ(h.next(), R"({"id":1,"jsonrpc":"2.0","result":["data:application/x-thing;base64,AQI=",4611686018427387904]})");
  {
    std::lock_guard lock(m);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, Value(Value::Object{
                             {"a", Value(Value::Array{Value(Value::Object{{"b", Value(mcp::Data{"abc", "text/plain"})}})})},
                             {"f", Value(1.0)},
                             {"n", Value(std::int64_t{12345678901234567})},
                         }));
  }
  // No params member: the handler receives a null Value.
  h.send(request("2", "take"));
  EXPECT_NE(h.next().find(R"("id":2)"), std::string::npos);
  std::lock_guard lock(m);
  EXPECT_TRUE(received->isNull());  // no params: null
}

TEST(Server, ToolsListAndCallCarryTheToolRecords) {
  std::mutex m;
  std::vector<mcp::CallToolParams> calls;
  std::vector<mcp::ListToolsParams> lists;
  ServerHarness h([&](mcp::Server& s) {
    s.onListTools([&](mcp::ListToolsParams p) -> asio::awaitable<mcp::ListToolsResult> {
      {
        std::lock_guard lock(m);
        lists.push_back(p);
      }
      mcp::ListToolsResult result;
      mcp::Tool tool;
      tool.name = "echo";
      tool.description = "Echoes";
      // Built with type before minimum, yet written with keys sorted, as the expected answer below
      // shows.
      tool.inputSchema = Value(Value::Object{{"type", Value("object")}, {"minimum", Value(1)}});
      result.tools.push_back(tool);
      co_return result;
    });
    s.onCallTool([&](mcp::CallToolParams p) -> asio::awaitable<mcp::CallToolResult> {
      {
        std::lock_guard lock(m);
        calls.push_back(p);
      }
      mcp::CallToolResult result;
      // The two optional fields of TextContent are left empty and do not appear in the answer.
      result.content.push_back(mcp::TextContent{"called " + p.name, std::nullopt, std::nullopt});
      // isError is written in both cases, false as well as true.
      result.isError = p.name == "bad";
      co_return result;
    });
  });
  h.send(request("1", "tools/list"));
  EXPECT_EQ(h.next(), R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"description":"Echoes",)"
                      R"("inputSchema":{"minimum":1,"type":"object"},"name":"echo"}]}})");
  // A string cursor reaches the handler unchanged, as the check on lists[1] shows.
  h.send(request("2", "tools/list", R"({"cursor":"next"})"));
  EXPECT_NE(h.next().find(R"("id":2)"), std::string::npos);

  // The data URL argument arrives as Data holding one zero byte with type image/png, checked at
  // the end.
  h.send(request("3", "tools/call", R"({"name":"echo","arguments":{"bin":"data:image/png;base64,AA==","n":3}})"));
  EXPECT_EQ(h.next(), R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"called echo","type":"text"}],"isError":false}})");
  h.send(request("4", "tools/call", R"({"name":"bad"})"));
  EXPECT_EQ(h.next(), R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"called bad","type":"text"}],"isError":true}})");

  std::lock_guard lock(m);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].cursor, std::nullopt);
  EXPECT_EQ(lists[1].cursor, "next");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arguments->at("bin"), Value(mcp::Data{std::string(1, '\0'), "image/png"}));
  EXPECT_EQ(calls[0].arguments->at("n"), Value(3));
  // A call without an arguments member leaves arguments empty rather than an empty object.
  EXPECT_FALSE(calls[1].arguments);
}

TEST(Server, StrictServersRefuseRequestsBeforeInitialize) {
  ServerOptions options;
  // With strict, requests before initialize are refused with -32600, though ping is still served.
  options.configuration.strict = true;
  ServerHarness h(
      [](mcp::Server& s) {
        s.onListTools([](mcp::ListToolsParams) -> asio::awaitable<mcp::ListToolsResult> { co_return mcp::ListToolsResult{}; });
      },
      options);
  h.send(request("1", "tools/list"));
  EXPECT_EQ(errorOf(h.next()).code, -32600);
  h.send(ping1);
  EXPECT_EQ(h.next(), pong1);
  h.send(initialize("2"));
  EXPECT_NE(h.next().find("protocolVersion"), std::string::npos);
  h.send(request("3", "tools/list"));
  EXPECT_EQ(h.next(), R"({"id":3,"jsonrpc":"2.0","result":{"tools":[]}})");
}

TEST(Server, ServedBeforeInitializeWhenNotStrict) {
  ServerHarness h([](mcp::Server& s) {
    s.onListTools([](mcp::ListToolsParams) -> asio::awaitable<mcp::ListToolsResult> { co_return mcp::ListToolsResult{}; });
  });
  h.send(request("1", "tools/list"));
  // Without strict, tools/list is served before any initialize.
  EXPECT_EQ(h.next(), R"({"id":1,"jsonrpc":"2.0","result":{"tools":[]}})");
}

TEST(Server, TwentyMegabyteLinesGoBothWays) {
  ServerHarness h([](mcp::Server& s) {
    s.onCallTool([](mcp::CallToolParams p) -> asio::awaitable<mcp::CallToolResult> {
      mcp::CallToolResult result;
      // Echoes the text argument back as content, so the answer is as large as the request.
      result.content.push_back(mcp::TextContent{*p.arguments->at("text").asString(), std::nullopt, std::nullopt});
      result.isError = false;
      co_return result;
    });
  });
  std::string text(20 * 1024 * 1024, 'a');
  // Stamps a letter every 4096 bytes, cycling through 20 letters from b: offset 0 gets b, 4096
  // gets c, and 81920 wraps back to b. A lost or repeated block therefore changes the text.
  for (std::size_t i = 0; i < text.size(); i += 4096) text[i] = static_cast<char>('b' + (i / 4096) % 20);
  // Sent from its own thread, because the 20 MiB answer can fill the output pipe while the request
  // is still being written. Reading on this thread keeps both sides moving.
  std::thread writer([&] { h.send(request("1", "tools/call", R"({"name":"t","arguments":{"text":")" + text + "\"}}")); });
  std::string answer = h.next();
  writer.join();
  EXPECT_EQ(answer, R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")" + text +
                        R"(","type":"text"}],"isError":false}})");
  h.send(ping1);
  EXPECT_EQ(h.next(), pong1);
}

TEST(Server, AFullOutputPipeLosesAndMixesNothing) {
  ServerHarness h([](mcp::Server& s) {
    s.withMethodHandler("blob", [](Value p) -> asio::awaitable<Value> {
      // Answers a string of n copies of z, so each answer's length encodes its request.
      co_return Value(std::string(static_cast<std::size_t>(*p.asObject()->at("n").asInt()), 'z'));
    });
  });
  // Far more than a pipe holds, sent while nobody reads.
  constexpr int count = 400;
  // Sizes run from 1000 up to 1000 + 399 × 37 = 15763 bytes, about 3.35 MB in all, all queued
  // before anything is read.
  for (int i = 0; i < count; ++i) h.send(request(std::to_string(i), "blob", R"({"n":)" + std::to_string(1000 + i * 37) + "}"));
  std::set<int> seen;
  for (int i = 0; i < count; ++i) {
    std::string line = h.next();
    auto document = json::Document::parse(line);
    auto root = document.root().objectValue();
    int id = static_cast<int>(*root.find("id")->int64Value());
    // The length must match the id, so a mixed or cut answer fails here or in the parse above.
    EXPECT_EQ(root.find("result")->stringValue().size(), static_cast<std::size_t>(1000 + id * 37));
    seen.insert(id);
  }
  // 400 distinct ids means no answer was lost or duplicated.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
}

TEST(Server, EndOfInputEndsTheLoopAndALastLineWithoutFeedIsServed) {
  ServerHarness h;
  h.send(ping1);
  EXPECT_EQ(h.next(), pong1);
  // The loop keeps running while input stays open.
  EXPECT_FALSE(h.loopEnded(10ms));
  // No trailing newline: only end of input ends this line, and it must still be answered.
  h.sendRaw(request("2", "ping"));
  h.closeInput();
  EXPECT_TRUE(h.loopEnded());
  EXPECT_EQ(h.next(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

TEST(Server, AClientThatStopsReadingDoesNotStopTheServer) {
  Counter calls;
  ServerHarness h([&](mcp::Server& s) {
    s.withMethodHandler("count", [&](Value) -> asio::awaitable<Value> {
      calls.bump();
      co_return Value(std::string(100000, 'x'));
    });
  });
  // With the output's reader gone, writes fail; the handler must still run for each request.
  h.closeOutputReader();
  for (int i = 0; i < 5; ++i) h.send(request(std::to_string(i), "count"));
  EXPECT_TRUE(calls.reaches(5));
  // The flush completes instead of waiting for a reader that will never come.
  auto flushed = h.pool().spawn(h.transport().flush());
  EXPECT_TRUE(mcptest::ready(flushed));
  // Requests are still read and run after the output has failed.
  h.send(request("9", "count"));
  EXPECT_TRUE(calls.reaches(6));
  h.closeInput();
  EXPECT_TRUE(h.loopEnded());
}

TEST(ServerStart, RegularFileInputIsServedToItsEnd) {
  // mkstemp fills in the XXXXXX in place, hence path.data(). Unlinking at once leaves an open file
  // with no name, removed when fd is closed.
  std::string path = pellarin::testsupport::temporaryBase() + "/mcp_input_XXXXXX";
  int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ::unlink(path.c_str());
  // Holds a ping, a blank line, ping 2, an unparseable line and ping 3 without a final newline.
  // The blank line is not answered, so four answers are read: the three pongs and the parse error
  // for oops, which is not checked.
  std::string lines = ping1 + "\n\n" + request("2", "ping") + "\n" + "oops\n" + request("3", "ping");
  ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::lseek(fd, 0, SEEK_SET);

  mcptest::Pipe output;
  mcptest::setNonBlocking(output.readEnd());
  mcptest::LineReader reader(output.readEnd());
  {
    mcptest::Pool pool;
    auto transport = std::make_shared<mcp::StdioTransport>(pool.executor(), fd, output.writeEnd());
    auto server = std::make_shared<mcp::Server>(mcp::Implementation{"s", "1", std::nullopt}, std::nullopt,
                                                mcp::ServerCapabilities{});
    auto started = pool.spawn(server->start(transport, {}));
    // start runs on the pool; get rethrows any error it raised.
    ASSERT_TRUE(mcptest::ready(started));
    started.get();
    // Completes because a regular file reaches its end, which ends the read loop.
    auto completed = pool.spawn(server->waitUntilCompleted());
    EXPECT_TRUE(mcptest::ready(completed));
    std::multiset<std::string> answers;
    // A missing answer becomes a marker string, so the counts fail instead of the test stopping.
    for (int i = 0; i < 4; ++i) answers.insert(reader.next().value_or("<no answer>"));
    EXPECT_EQ(answers.count(pong1), 1u);
    EXPECT_EQ(answers.count(R"({"id":2,"jsonrpc":"2.0","result":{}})"), 1u);
    EXPECT_EQ(answers.count(R"({"id":3,"jsonrpc":"2.0","result":{}})"), 1u);
  }
  ::close(fd);
}

TEST(ServerStart, DescriptorsThatCannotBeMadeNonBlockingFailTheStart) {
  mcptest::Pipe pipe;
  // The next line proves this descriptor is not open, so making it non-blocking fails with a
  // bad-descriptor error.
  const int closedFd = 1000;
  ASSERT_EQ(::fcntl(closedFd, F_GETFD), -1);
  // One case uses -1 for input, the other the unopened descriptor for output. Only the output's
  // message names the descriptor.
  struct Case {
    int in, out;
    std::string expected;
  } cases[] = {
      {-1, pipe.writeEnd(), "standard input cannot be made non-blocking: Bad file descriptor"},
      {pipe.readEnd(), closedFd,
       "standard output (descriptor " + std::to_string(closedFd) + ") cannot be made non-blocking: Bad file descriptor"},
  };
  for (const auto& c : cases) {
    mcptest::Pool pool;
    auto transport = std::make_shared<mcp::StdioTransport>(pool.executor(), c.in, c.out);
    auto server = std::make_shared<mcp::Server>(mcp::Implementation{"s", "1", std::nullopt}, std::nullopt,
                                                mcp::ServerCapabilities{});
    auto started = pool.spawn(server->start(transport, {}));
    ASSERT_TRUE(mcptest::ready(started));
    // start must throw ServerError with exactly the expected text; returning normally is a
    // failure.
    try {
      started.get();
      ADD_FAILURE() << "started with " << c.in << " and " << c.out;
    } catch (const mcp::ServerError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
    auto completed = pool.spawn(server->waitUntilCompleted());
    EXPECT_TRUE(mcptest::ready(completed));  // no loop to wait for
  }
}

TEST(ServerStart, StartingTwiceFails) {
  mcptest::Pipe in, out;
  mcptest::Pool pool;
  auto server = std::make_shared<mcp::Server>(mcp::Implementation{"s", "1", std::nullopt}, std::nullopt,
                                              mcp::ServerCapabilities{});
  auto first = pool.spawn(server->start(std::make_shared<mcp::StdioTransport>(pool.executor(), in.readEnd(), out.writeEnd()), {}));
  ASSERT_TRUE(mcptest::ready(first));
  first.get();
  // A second start on the same server, with a fresh transport over the same descriptors, must
  // throw ServerError.
  auto second = pool.spawn(server->start(std::make_shared<mcp::StdioTransport>(pool.executor(), in.readEnd(), out.writeEnd()), {}));
  ASSERT_TRUE(mcptest::ready(second));
  EXPECT_THROW(second.get(), mcp::ServerError);
  // Closing the write end ends the first transport's input and so its loop, letting
  // waitUntilCompleted complete.
  in.closeWrite();
  auto completed = pool.spawn(server->waitUntilCompleted());
  EXPECT_TRUE(mcptest::ready(completed));
}

}  // namespace
