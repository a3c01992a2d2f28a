// The program's own operations: start-up, the socket path rule, the conversions
// between MCP values and JSON values, the two tool handlers and the registration
// with the host application. PellarinMCP is a namespace of static operations.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/json_value.hpp"
#include "core/tool.hpp"
#include "json/decoder.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"
#include "mcp/value.hpp"

namespace pellarin {

class AppSocketClient;

class PellarinMCP {
 public:
  PellarinMCP() = delete;

  // The result of "list_tools": the host's tool descriptors in the order sent.
  struct ToolsPayload {
    std::vector<MCPToolDescriptor> tools;
    static ToolsPayload decode(const json::ValueDecoder& decoder);
  };

  // Process entry: runs start-up and serves until standard input ends. Never returns:
  // the process ends with status 0 after serving, or 1 after a start-up failure.
  [[noreturn]] static void main();

  // Start-up and serving on the task facility; returns once the message loop has
  // ended and the answers already formed have been written.
  static boost::asio::awaitable<void> run(bool stdinUsable, bool stdoutUsable);

  // $PELLARIN_MCP_SOCKET when set and not empty, else the per-user caches directory
  // (or the temporary directory) joined with com.vexlo.Pellarin/mcp.sock.
  static std::string socketPath();

  static mcp::Value mcpValue(const JSONValue& value);
  static JSONValue jsonValue(const mcp::Value& value);

  static boost::asio::awaitable<mcp::ListToolsResult> handleListTools(std::shared_ptr<AppSocketClient> client);
  static boost::asio::awaitable<mcp::CallToolResult> handleCallTool(mcp::CallToolParams params,
                                                                    std::shared_ptr<AppSocketClient> client);

  // A reply's value becomes a typed record by being written as JSON text and read back.
  static ToolsPayload decodeToolsPayload(const JSONValue& value);
  static MCPToolResult decodeToolResult(const JSONValue& value);

  static std::string clientDisplayName(std::string_view clientName);
  static boost::asio::awaitable<void> onInitialize(mcp::Implementation clientInfo,
                                                   mcp::ClientCapabilities capabilities,
                                                   std::shared_ptr<AppSocketClient> client);
};

}  // namespace pellarin
