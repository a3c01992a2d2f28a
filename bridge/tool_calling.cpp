/*
 * Forwards an MCP tools/call to the host application through the socket client and turns the reply
 * into the MCP result. The call's arguments are converted member by member to JSON values and sent
 * as an object with a name and an arguments member. The reply is decoded into a typed tool result,
 * whose text items and error flag become the MCP result.
 */
#include "bridge/tool_calling.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "bridge/app_socket_client.hpp"
#include "bridge/conversions.hpp"
#include "bridge/tools_payload.hpp"
#include "core/json_value.hpp"
#include "core/tool.hpp"
#include "core/wire.hpp"

namespace pellarin {

boost::asio::awaitable<mcp::CallToolResult> PellarinMCP::handleCallTool(mcp::CallToolParams params,
                                                                        std::shared_ptr<AppSocketClient> client) {
  std::vector<std::pair<std::string, JSONValue>> arguments;
  // A call without arguments still sends an empty arguments object rather than leaving the member
  // out.
  if (params.arguments) {
    arguments.reserve(params.arguments->size());
    for (const auto& [key, value] : *params.arguments) arguments.emplace_back(key, jsonValue(value));
  }
  JSONValue request(JSONValue::Object{
      {"name", JSONValue(std::move(params.name))},
      {"arguments", JSONValue(JSONValue::Object(std::move(arguments)))},
  });

  JSONValue reply = co_await client->call(MCPWireMethod::callTool, std::move(request), boost::asio::use_awaitable);
  MCPToolResult toolResult = decodeToolResult(reply);

  mcp::CallToolResult result;
  result.content.reserve(toolResult.content.size());
  for (auto& item : toolResult.content) {
    mcp::TextContent text;
    text.text = std::move(item.text);
    result.content.push_back(std::move(text));
  }
  result.isError = toolResult.isError;
  co_return result;
}

}  // namespace pellarin
