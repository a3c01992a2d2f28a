/*
 * Turns one decoded request into one reply. answer picks the method: register gets an empty
 * object, list_tools gets the parsed tool list, and call_tool goes to callTool, which picks the
 * tool by name. Protocol problems (unknown method, missing tool name, unknown tool, wire_error)
 * become wire errors with a code. A tool's own failure (fail, or add without two numbers) is a
 * successful reply whose result carries isError true. Any std::exception thrown while answering is
 * caught in answer, so the request's id still gets a reply.
 */
#include "host/sample_tools.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "core/json_value.hpp"

namespace pellarin::sample {
namespace {

// Written as JSON so that the schemas read as a client will see them.
constexpr std::string_view toolsJSON = R"({"tools": [
  {"name": "echo",
   "description": "Answers with its arguments, written as JSON text.",
   "inputSchema": {"type": "object",
                   "properties": {"text": {"type": "string", "description": "Any text"}}}},
  {"name": "add",
   "description": "Adds two numbers.",
   "inputSchema": {"type": "object",
                   "properties": {"a": {"type": "number"}, "b": {"type": "number"}},
                   "required": ["a", "b"]}},
  {"name": "fail",
   "description": "Always fails as a tool: its result is marked as an error.",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "wire_error",
   "description": "Always fails on the socket: the host answers with an error instead of a result.",
   "inputSchema": {"type": "object", "properties": {}}}
]})";

// Parsed once, on first use, and then shared by every list_tools reply.
const JSONValue& toolList() {
  static const JSONValue tools = JSONValue::parse(toolsJSON);
  return tools;
}

MCPWireResponse success(std::uint64_t id, JSONValue result) {
  return MCPWireResponse{id, std::move(result), std::nullopt};
}

MCPWireResponse failure(std::uint64_t id, std::int64_t code, std::string message) {
  return MCPWireResponse{id, std::nullopt, MCPWireError{code, std::move(message)}};
}

// Builds {"content":[{"type":"text","text":text}],"isError":isError}. A true isError marks a
// failed tool inside a successful reply, unlike failure(), which sends no result at all.
JSONValue toolResult(std::string text, bool isError) {
  JSONValue::Object item{{"type", JSONValue("text")}, {"text", JSONValue(std::move(text))}};
  return JSONValue(JSONValue::Object{{"content", JSONValue(JSONValue::Array{JSONValue(std::move(item))})},
                                     {"isError", JSONValue(isError)}});
}

// Gives null when the holder is null or not an object, so look-ups can be chained
// (member(arguments, "a") with arguments absent) without checking each level.
const JSONValue* member(const JSONValue* object, std::string_view key) {
  if (object == nullptr || object->asObject() == nullptr) return nullptr;
  return object->asObject()->find(key);
}

// to_chars writes the shortest text that reads back to the same double: 1.5 + 2 gives "3.5", and
// 0.1 + 0.2 gives "0.30000000000000004". "?" appears only if to_chars reports an error.
std::string numberText(double d) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

// Without both a and b as numbers, add answers with an isError result, not a wire error, so the
// client sees the tool itself failing.
MCPWireResponse add(std::uint64_t id, const JSONValue* arguments) {
  const JSONValue* a = member(arguments, "a");
  const JSONValue* b = member(arguments, "b");
  std::optional<double> x = a ? a->numberValue() : std::nullopt;
  std::optional<double> y = b ? b->numberValue() : std::nullopt;
  if (!x || !y) return success(id, toolResult("add needs two numbers, a and b", true));
  return success(id, toolResult(numberText(*x + *y), false));
}

// arguments may be absent. Each tool decides what that means: echo writes {}, and add fails as a
// tool.
MCPWireResponse callTool(std::uint64_t id, const JSONValue& params) {
  const JSONValue* name = member(&params, "name");
  if (name == nullptr || name->asString() == nullptr) {
    return failure(id, MCPWireError::invalidParamsCode, "call_tool needs a tool name");
  }
  const JSONValue* arguments = member(&params, "arguments");
  const std::string& tool = *name->asString();
  if (tool == "echo") {
    static const JSONValue noArguments{JSONValue::Object{}};
    const JSONValue& echoed = arguments != nullptr ? *arguments : noArguments;
    // Written with sorted keys, so the echoed text does not depend on the order in which members
    // arrived.
    return success(id, toolResult(echoed.toJSON(json::Style::sortedKeys), false));
  }
  if (tool == "add") return add(id, arguments);
  if (tool == "fail") return success(id, toolResult("The fail tool failed, as it always does.", true));
  if (tool == "wire_error") {
    return failure(id, MCPWireError::internalErrorCode, "The sample host refused this call.");
  }
  return failure(id, MCPWireError::methodNotFoundCode, "Unknown tool: " + tool);
}

}  // namespace

MCPWireResponse answer(const MCPWireRequest& request) {
  try {
    // An unknown method is methodNotFound, and the reply names the raw method text.
    auto method = wireMethodFromRawValue(request.method);
    if (!method) return failure(request.id, MCPWireError::methodNotFoundCode, "Unknown method: " + request.method);
    switch (*method) {
      case MCPWireMethod::register_:
        return success(request.id, JSONValue(JSONValue::Object{}));
      case MCPWireMethod::listTools:
        return success(request.id, toolList());
      case MCPWireMethod::callTool:
        return callTool(request.id, request.params);
    }
  } catch (const std::exception& e) {
    return failure(request.id, MCPWireError::internalErrorCode, e.what());
  }
  // Reached only if the method value is none of the three cases the switch names.
  return failure(request.id, MCPWireError::internalErrorCode, "unreachable");
}

}  // namespace pellarin::sample
