/*
 * Builds MCP request and response texts by joining fixed JSON pieces with quoted strings, checks
 * JSON texts as values, and drives the bridge process and the host double for the tests. Texts go
 * to the bridge through send(); its answers come back through nextLine() and nextResponses(), and
 * what it forwards is taken from the host double with nextHostRequest(). startBridge() must run
 * before any of these, after SetUp() has made the host double on hostPath().
 */
#include "tests/integration/bridge_fixture.hpp"

#include <stdexcept>

#include "json/writer.hpp"

namespace pellarin::integration {

std::string jsonString(std::string_view text) {
  std::string out;
  json::appendQuoted(out, text, json::Style::sortedKeys);
  return out;
}

std::string mcpRequest(std::int64_t id, std::string_view method, std::string_view paramsJSON) {
  // The id is written as a bare integer and the method is quoted, so either may contain any
  // characters.
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":" + jsonString(method);
  // An empty params text leaves the "params" member out entirely.
  if (!paramsJSON.empty()) {
    out += ",\"params\":";
    out += paramsJSON;
  }
  out += '}';
  return out;
}

std::string initializeRequest(std::int64_t id, std::string_view clientName, std::string_view protocolVersion) {
  return mcpRequest(id, "initialize",
                    "{\"protocolVersion\":" + jsonString(protocolVersion) +
                        ",\"capabilities\":{},\"clientInfo\":{\"name\":" + jsonString(clientName) +
                        ",\"version\":\"1.0.0\"}}");
}

std::string callRequest(std::int64_t id, std::string_view toolName, std::optional<std::string_view> argumentsJSON) {
  std::string params = "{\"name\":" + jsonString(toolName);
  // With no arguments the "arguments" member is left out, which is not the same as sending an
  // empty object.
  if (argumentsJSON) {
    params += ",\"arguments\":";
    params += *argumentsJSON;
  }
  params += '}';
  return mcpRequest(id, "tools/call", params);
}

std::string internalError(std::int64_t id, std::string_view detail) {
  // The detail appears twice: after "Internal error: " in the message, and on its own as
  // data.detail, with code -32603.
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"error\":{\"code\":-32603,\"message\":" + jsonString("Internal error: " + std::string(detail)) +
         ",\"data\":{\"detail\":" + jsonString(detail) + "}}}";
}

JSONValue parseJSON(std::string_view text) {
  try {
    return JSONValue::parse(text);
  } catch (const std::exception& e) {
    // ADD_FAILURE does not stop the test, so callers go on with a null value.
    ADD_FAILURE() << "not JSON (" << e.what() << "): " << text;
    return JSONValue();
  }
}

::testing::AssertionResult sameJSON(std::string_view actual, std::string_view expected) {
  JSONValue a, e;
  try {
    a = JSONValue::parse(actual);
  } catch (const std::exception& error) {
    return ::testing::AssertionFailure() << "actual text is not JSON (" << error.what() << "): " << actual;
  }
  // Only the actual text is guarded; an expected text that does not parse throws out of this call.
  e = JSONValue::parse(expected);
  if (a == e) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n  actual:   " << actual << "\n  expected: " << expected;
}

JSONValue member(const JSONValue& value, std::string_view key) {
  std::optional<JSONValue> m = value[key];
  return m ? *m : JSONValue();
}

void BridgeTest::SetUp() { host = std::make_unique<HostDouble>(hostPath()); }

void BridgeTest::startBridge(Launch launch) {
  // A launch that names no socket is pointed at the host double's socket.
  if (!launch.socketPath) launch.socketPath = hostPath();
  bridge.start(launch);
  if (!host->acceptConnection()) throw std::runtime_error("the bridge did not connect to the host double");
}

std::string BridgeTest::nextLine() {
  std::optional<std::string> line = bridge.readLine();
  if (!line) {
    // Standard error is read with a zero duration and added to the message.
    throw std::runtime_error("no line on the bridge's standard output within " + std::to_string(kWait.count()) +
                             " ms; stderr: " + bridge.errorOutput(Duration(0)));
  }
  return *line;
}

std::map<std::int64_t, std::string> BridgeTest::nextResponses(std::size_t count) {
  std::map<std::int64_t, std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = nextLine();
    // A line whose id is missing or not an integer throws and ends the loop.
    std::optional<std::int64_t> id = member(parseJSON(line), "id").intValue();
    if (!id) throw std::runtime_error("a response without an integer id: " + line);
    // On a repeated id the first line is kept and the test is marked failed.
    if (!out.emplace(*id, line).second) ADD_FAILURE() << "two responses for id " << *id;
  }
  return out;
}

HostRequest BridgeTest::nextHostRequest() { return host->takeRequest(); }

HostRequest BridgeTest::initialize(std::string_view clientName, std::int64_t id) {
  send(initializeRequest(id, clientName));
  HostRequest reg = nextHostRequest();
  EXPECT_EQ(reg.request.method, "register");
  // The register request is taken and answered before the initialize result is read.
  host->reply(reg.request.id, "{}");
  std::string line = nextLine();
  EXPECT_TRUE(member(parseJSON(line), "result").asObject() != nullptr) << line;
  return reg;
}

}  // namespace pellarin::integration
