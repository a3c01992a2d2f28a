// The records of the tools capability: what tools/list and tools/call carry.
//
// Results are written without their absent members, and a tool's annotations
// group only when one of its fields is set; object members go out in the MCP
// style's byte order. Request parameters are read with the data-URL rule of Value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mcp/value.hpp"

namespace json {
class ValueDecoder;
}  // namespace json

namespace mcp {

struct Tool {
  struct Annotations {
    std::optional<std::string> title;
    std::optional<bool> readOnlyHint;
    std::optional<bool> destructiveHint;
    std::optional<bool> idempotentHint;
    std::optional<bool> openWorldHint;

    bool empty() const noexcept {
      return !title && !readOnlyHint && !destructiveHint && !idempotentHint && !openWorldHint;
    }
    void write(json::Writer& writer) const;
    friend bool operator==(const Annotations&, const Annotations&) = default;
  };

  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  Value inputSchema;
  std::optional<Value> icons;
  std::optional<Value> outputSchema;
  std::optional<Value> meta;  // "_meta"
  Annotations annotations;

  void write(json::Writer& writer) const;
  friend bool operator==(const Tool&, const Tool&) = default;
};

struct ListToolsParams {
  std::optional<std::string> cursor;
  std::optional<Value> meta;  // "_meta"

  // Throws json::DecodeError; a request without params reads as the default.
  static ListToolsParams decode(const json::ValueDecoder& params);
  friend bool operator==(const ListToolsParams&, const ListToolsParams&) = default;
};

struct ListToolsResult {
  std::vector<Tool> tools;
  std::optional<std::string> nextCursor;
  std::optional<Value> meta;  // "_meta"

  void write(json::Writer& writer) const;
  friend bool operator==(const ListToolsResult&, const ListToolsResult&) = default;
};

struct CallToolParams {
  std::string name;
  std::optional<Value::Object> arguments;  // absent when missing or null
  std::optional<Value> meta;               // "_meta"

  // Requires an object with a string "name"; "arguments", when present and not
  // null, must be an object. Throws json::DecodeError.
  static CallToolParams decode(const json::ValueDecoder& params);
  friend bool operator==(const CallToolParams&, const CallToolParams&) = default;
};

struct TextContent {
  std::string text;
  std::optional<Value> annotations;
  std::optional<Value> meta;  // "_meta"

  void write(json::Writer& writer) const;  // {"type": "text", ...}
  friend bool operator==(const TextContent&, const TextContent&) = default;
};

struct CallToolResult {
  std::vector<TextContent> content;
  std::optional<Value> structuredContent;
  std::optional<bool> isError;
  std::optional<Value> meta;  // "_meta"

  void write(json::Writer& writer) const;
  friend bool operator==(const CallToolResult&, const CallToolResult&) = default;
};

}  // namespace mcp
