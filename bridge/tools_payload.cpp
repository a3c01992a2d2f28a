#include "bridge/tools_payload.hpp"

#include <string>

#include "json/decoder.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace pellarin {

namespace {

// Writing the reply's value and reading the text back as the record keeps the
// reading rules (required members, exact types, coding paths) in one place: the
// record's own decoder.
template <class Record, class Decode>
Record writeThenRead(const JSONValue& value, Decode&& decode) {
  std::string text = value.toJSON(json::Style::escapedSlashes);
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

}  // namespace pellarin
