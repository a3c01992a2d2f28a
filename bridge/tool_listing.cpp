#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "bridge/app_socket_client.hpp"
#include "bridge/pellarin_mcp.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace pellarin {

namespace {

// Writing the reply's value and reading the text back as the record keeps the
// reading rules (required members, exact types, coding paths) in one place: the
// record's own decoder.
template <class Record, class Decode>
Record writeThenRead(const JSONValue& value, Decode&& decode) {
  std::string text = value.toJSON(json::Style::socket);
  auto document = json::Document::parse(text);
  json::ValueDecoder root(document.root());
  return decode(root);
}

}  // namespace

PellarinMCP::ToolsPayload PellarinMCP::ToolsPayload::decode(const json::ValueDecoder& decoder) {
  auto object = decoder.object();
  auto tools = object.required("tools");
  ToolsPayload payload;
  auto list = tools.array();
  payload.tools.reserve(list.size());
  list.forEach([&](const json::ValueDecoder& item) { payload.tools.push_back(MCPToolDescriptor::decode(item)); });
  return payload;
}

PellarinMCP::ToolsPayload PellarinMCP::decodeToolsPayload(const JSONValue& value) {
  return writeThenRead<ToolsPayload>(value, [](const json::ValueDecoder& d) { return ToolsPayload::decode(d); });
}

MCPToolResult PellarinMCP::decodeToolResult(const JSONValue& value) {
  return writeThenRead<MCPToolResult>(value, [](const json::ValueDecoder& d) { return MCPToolResult::decode(d); });
}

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
