// The host's replies read as the bridge's typed records.
#pragma once

#include <vector>

#include "core/json_value.hpp"
#include "core/tool.hpp"

namespace json {
class ValueDecoder;
}  // namespace json

namespace pellarin::PellarinMCP {

// The result of "list_tools": the host's tool descriptors in the order sent.
struct ToolsPayload {
  std::vector<MCPToolDescriptor> tools;
  static ToolsPayload decode(const json::ValueDecoder& decoder);
};

// A reply's value becomes a typed record by being written as JSON text and read back.
// Both throw json::DecodeError, with the coding path of the first member that fails.
ToolsPayload decodeToolsPayload(const JSONValue& value);
MCPToolResult decodeToolResult(const JSONValue& value);

}  // namespace pellarin::PellarinMCP
