/*
 * Turns the tools records into JSON and reads tools/list and tools/call parameters back from
 * decoded JSON. Each write method opens an object, emits only the members that are set, and nests
 * the writers of its parts: a ListToolsResult writes each Tool, which writes its Annotations and
 * its Value fields. The decoders pull named members from an object decoder and convert free-form
 * members through Value::fromJSON, so strings that parse as data URLs come back as Data.
 */
#include "mcp/tools.hpp"

#include "json/decoder.hpp"
#include "json/writer.hpp"

namespace mcp {

// Members are written in the byte order of their keys ("_" sorts before the letters).

void Tool::Annotations::write(json::Writer& w) const {
  w.beginObject();
  if (destructiveHint) {
    w.key("destructiveHint");
    w.boolean(*destructiveHint);
  }
  if (idempotentHint) {
    w.key("idempotentHint");
    w.boolean(*idempotentHint);
  }
  if (openWorldHint) {
    w.key("openWorldHint");
    w.boolean(*openWorldHint);
  }
  if (readOnlyHint) {
    w.key("readOnlyHint");
    w.boolean(*readOnlyHint);
  }
  if (title) {
    w.key("title");
    w.string(*title);
  }
  w.endObject();
}

void Tool::write(json::Writer& w) const {
  w.beginObject();
  if (meta) {
    w.key("_meta");
    meta->write(w);
  }
  // Skipped when no hint and no title is set, so a tool never carries an empty annotations object.
  if (!annotations.empty()) {
    w.key("annotations");
    annotations.write(w);
  }
  if (description) {
    w.key("description");
    w.string(*description);
  }
  if (icons) {
    w.key("icons");
    icons->write(w);
  }
  // inputSchema and name are written for every tool, whatever the schema Value holds.
  w.key("inputSchema");
  inputSchema.write(w);
  w.key("name");
  w.string(name);
  if (outputSchema) {
    w.key("outputSchema");
    outputSchema->write(w);
  }
  if (title) {
    w.key("title");
    w.string(*title);
  }
  w.endObject();
}

void ListToolsResult::write(json::Writer& w) const {
  w.beginObject();
  if (meta) {
    w.key("_meta");
    meta->write(w);
  }
  if (nextCursor) {
    w.key("nextCursor");
    w.string(*nextCursor);
  }
  // The tools array is always written, as [] when there are none.
  w.key("tools");
  w.beginArray();
  for (const Tool& tool : tools) tool.write(w);
  w.endArray();
  w.endObject();
}

void TextContent::write(json::Writer& w) const {
  w.beginObject();
  if (meta) {
    w.key("_meta");
    meta->write(w);
  }
  if (annotations) {
    w.key("annotations");
    annotations->write(w);
  }
  w.key("text");
  w.string(text);
  // The type is a constant, written after text because "type" sorts after "text".
  w.key("type");
  w.string("text");
  w.endObject();
}

void CallToolResult::write(json::Writer& w) const {
  w.beginObject();
  if (meta) {
    w.key("_meta");
    meta->write(w);
  }
  w.key("content");
  w.beginArray();
  for (const TextContent& item : content) item.write(w);
  w.endArray();
  // A set isError is written even when false; only an unset one is left out.
  if (isError) {
    w.key("isError");
    w.boolean(*isError);
  }
  if (structuredContent) {
    w.key("structuredContent");
    structuredContent->write(w);
  }
  w.endObject();
}

namespace {

// An absent key gives nullopt; a present member goes through Value::fromJSON, so a data-URL string
// becomes Data.
std::optional<Value> optionalValue(const json::ObjectDecoder& object, std::string_view key) {
  if (auto member = object.optional(key)) return Value::fromJSON(member->element());
  return std::nullopt;
}

}  // namespace

ListToolsParams ListToolsParams::decode(const json::ValueDecoder& params) {
  auto object = params.object();
  ListToolsParams out;
  if (auto cursor = object.optional("cursor")) out.cursor = cursor->string();
  out.meta = optionalValue(object, "_meta");
  return out;
}

CallToolParams CallToolParams::decode(const json::ValueDecoder& params) {
  auto object = params.object();
  CallToolParams out;
  out.name = object.required("name").string();
  if (auto arguments = object.optional("arguments")) {
    auto members = arguments->object();
    Value::Object converted;
    // Each member is converted on its own; insert_or_assign keeps the last value of a repeated
    // key.
    for (json::Member member : members.view())
      converted.insert_or_assign(std::string(member.key), Value::fromJSON(member.value));
    out.arguments = std::move(converted);
  }
  out.meta = optionalValue(object, "_meta");
  return out;
}

}  // namespace mcp
