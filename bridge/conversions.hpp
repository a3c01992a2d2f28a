// The host speaks in JSON values, the MCP client in MCP values; these carry a value
// across, kind by kind.
#pragma once

#include "core/json_value.hpp"
#include "mcp/value.hpp"

namespace pellarin::PellarinMCP {

// JSONValue holds every number as a double: a whole one below 2^53 in magnitude
// becomes an integer (-0 becomes 0), any other stays a double.
mcp::Value mcpValue(const JSONValue& value);

// An integer becomes the nearest double and data its base64 text.
JSONValue jsonValue(const mcp::Value& value);

}  // namespace pellarin::PellarinMCP
