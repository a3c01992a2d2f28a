// The fixture shared by the integration tests: a fresh temporary folder, a host
// double listening in it, the bridge process, and helpers that write MCP requests
// and read MCP responses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json_value.hpp"
#include "tests/support/bridge_process.hpp"
#include "tests/support/host_double.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellarin::integration {

using namespace pellarin::testsupport;

// JSON text helpers for the MCP side.
std::string jsonString(std::string_view text);
std::string mcpRequest(std::int64_t id, std::string_view method, std::string_view paramsJSON = {});
std::string initializeRequest(std::int64_t id, std::string_view clientName,
                              std::string_view protocolVersion = "2025-06-18");
std::string callRequest(std::int64_t id, std::string_view toolName, std::optional<std::string_view> argumentsJSON);
// The response the MCP client gets when a handler fails with the given description.
std::string internalError(std::int64_t id, std::string_view detail);

// Reads JSON text; a text that does not parse fails the test and gives null.
JSONValue parseJSON(std::string_view text);
// Equality of two JSON texts as values (member order does not matter), with both texts in the failure message.
::testing::AssertionResult sameJSON(std::string_view actual, std::string_view expected);
// A member of an object, or null when the value is no object or lacks it.
JSONValue member(const JSONValue& value, std::string_view key);

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::string hostPath() const { return dir.path() + "/h.sock"; }
  // Starts the bridge against the host double and waits until it has connected.
  void startBridge(Launch launch = {});

  void send(std::string_view line) { bridge.writeLine(line); }
  // The next line on standard output; an empty string (and a test failure) when none comes.
  std::string nextLine();
  // The next `count` responses, keyed by their id, whatever order they come in.
  std::map<std::int64_t, std::string> nextResponses(std::size_t count);
  // The next request the host double receives; fails the test when none comes.
  HostRequest nextHostRequest();

  // Runs the handshake: initialize, the "register" it causes (answered with an
  // empty result), and the initialize result. Returns the register request.
  HostRequest initialize(std::string_view clientName = "Editor", std::int64_t id = 1);

  TempDir dir;
  std::unique_ptr<HostDouble> host;
  BridgeProcess bridge;
};

}  // namespace pellarin::integration
