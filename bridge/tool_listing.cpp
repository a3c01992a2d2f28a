/*
 * Answers MCP tools/list by sending the host an empty request object, decoding the reply into
 * descriptors and converting each one into an MCP tool in the host's order, with its input schema
 * turned from a JSON value into an MCP value.
 */
#include "bridge/tool_listing.hpp"

#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "bridge/app_socket_client.hpp"
#include "bridge/conversions.hpp"
#include "bridge/tools_payload.hpp"
#include "core/json_value.hpp"
#include "core/wire.hpp"

namespace pellarin {

boost::asio::awaitable<mcp::ListToolsResult> PellarinMCP::handleListTools(std::shared_ptr<AppSocketClient> client) {
  JSONValue reply =
      co_await client->call(MCPWireMethod::listTools, JSONValue(JSONValue::Object()), boost::asio::use_awaitable);
  ToolsPayload payload = decodeToolsPayload(reply);

  mcp::ListToolsResult result;
  result.tools.reserve(payload.tools.size());
  for (auto& descriptor : payload.tools) {
    mcp::Tool tool;
    tool.name = std::move(descriptor.name);
    tool.description = std::move(descriptor.description);
    tool.inputSchema = mcpValue(descriptor.inputSchema);
    result.tools.push_back(std::move(tool));
  }
  co_return result;
}

}  // namespace pellarin
