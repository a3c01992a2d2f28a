/*
 * Implements the three tool records. Each record writes one JSON object to a json::Writer,
 * choosing its member order by the writer's style, and reads back from a ValueDecoder that
 * requires every member. toJSON, parse and hashValue are thin wrappers that pass encode, decode
 * and hash through the record_text helpers. MCPToolResult is built from MCPContent and reuses that
 * type's encode, decode, hash and == for each item.
 */
#include "core/tool.hpp"

#include "core/record_text.hpp"
#include "core/unicode.hpp"

namespace pellarin {

using detail::parseRecord;
using detail::recordJSON;
using detail::recordHash;

namespace {

// Serves as both the tag every item is written with and the only tag decode accepts, so the two
// directions cannot drift apart.
constexpr std::string_view textType = "text";

}  // namespace

// --- MCPContent ---

void MCPContent::encode(json::Writer& writer) const {
  writer.beginObject();
  // "text" sorts before "type" for the sortedKeys style.
  if (writer.style() == json::Style::sortedKeys) {
    writer.key("text");
    writer.string(text);
    writer.key("type");
    writer.string(textType);
  } else {
    // Other styles put the tag first, so a reader sees the kind before the payload.
    writer.key("type");
    writer.string(textType);
    writer.key("text");
    writer.string(text);
  }
  writer.endObject();
}

MCPContent MCPContent::decode(const json::ValueDecoder& decoder) {
  json::ObjectDecoder object = decoder.object();
  // The tag is checked before "text" is read, so an item with an unknown type is refused at "type"
  // whatever its "text" holds.
  json::ValueDecoder type = object.required("type");
  std::string_view typeName = type.stringView();
  if (typeName != textType)
    type.fail(json::DecodeErrorKind::dataCorrupted, "Unknown content type " + std::string(typeName));
  return MCPContent{object.required("text").string()};
}

std::string MCPContent::toJSON() const { return recordJSON(*this); }

MCPContent MCPContent::parse(std::string_view text) { return parseRecord<MCPContent>(text); }

void MCPContent::hash(Hasher& hasher) const {
  hasher.word(0);  // the index of the text case
  hasher.string(text);
}

std::uint64_t MCPContent::hashValue() const { return recordHash(*this); }

// Only the text is compared, because the type is the same for every item.
bool operator==(const MCPContent& a, const MCPContent& b) { return unicode::canonicallyEqual(a.text, b.text); }

// --- MCPToolDescriptor ---

void MCPToolDescriptor::encode(json::Writer& writer) const {
  writer.beginObject();
  // The sortedKeys style takes members sorted by key.
  if (writer.style() == json::Style::sortedKeys) {
    writer.key("description");
    writer.string(description);
    writer.key("inputSchema");
    // The schema writes its own object members sorted in this style too; a NaN or infinity
    // anywhere inside it makes the writer throw partway through this object.
    inputSchema.encode(writer);
    writer.key("name");
    writer.string(name);
  } else {
    // Outside sortedKeys the members go out in declaration order: name, description, inputSchema.
    writer.key("name");
    writer.string(name);
    writer.key("description");
    writer.string(description);
    writer.key("inputSchema");
    inputSchema.encode(writer);
  }
  writer.endObject();
}

MCPToolDescriptor MCPToolDescriptor::decode(const json::ValueDecoder& decoder) {
  json::ObjectDecoder object = decoder.object();
  MCPToolDescriptor descriptor;
  descriptor.name = object.required("name").string();
  descriptor.description = object.required("description").string();
  // The member must be present, but any JSON value is accepted for it, null included, because
  // JSONValue::decode reads every kind.
  descriptor.inputSchema = JSONValue::decode(object.required("inputSchema"));
  return descriptor;
}

std::string MCPToolDescriptor::toJSON() const { return recordJSON(*this); }

MCPToolDescriptor MCPToolDescriptor::parse(std::string_view text) { return parseRecord<MCPToolDescriptor>(text); }

void MCPToolDescriptor::hash(Hasher& hasher) const {
  // Hashes the same three fields that == compares, each through a hash that agrees with canonical
  // equivalence, so equal descriptors hash alike.
  hasher.string(name);
  hasher.string(description);
  inputSchema.hash(hasher);
}

std::uint64_t MCPToolDescriptor::hashValue() const { return recordHash(*this); }

bool operator==(const MCPToolDescriptor& a, const MCPToolDescriptor& b) {
  return unicode::canonicallyEqual(a.name, b.name) && unicode::canonicallyEqual(a.description, b.description) &&
         a.inputSchema == b.inputSchema;
}

// --- MCPToolResult ---

MCPToolResult MCPToolResult::make(std::string text, bool isError) {
  MCPToolResult result;
  result.content.push_back(MCPContent{std::move(text)});
  result.isError = isError;
  return result;
}

std::string MCPToolResult::joinedText() const {
  // The lengths are summed first so the result is allocated once; for example, items "ab" and
  // "cde" reserve 5 and give "abcde", and no items give an empty string.
  std::size_t size = 0;
  for (const MCPContent& item : content) size += item.text.size();
  std::string joined;
  joined.reserve(size);
  for (const MCPContent& item : content) joined += item.text;
  return joined;
}

void MCPToolResult::encode(json::Writer& writer) const {
  // "content" already sorts before "isError" by bytes, so one member order satisfies every style
  // and no branch on style is needed.
  writer.beginObject();
  writer.key("content");
  writer.beginArray();
  for (const MCPContent& item : content) item.encode(writer);
  writer.endArray();
  writer.key("isError");
  writer.boolean(isError);
  writer.endObject();
}

MCPToolResult MCPToolResult::decode(const json::ValueDecoder& decoder) {
  json::ObjectDecoder object = decoder.object();
  MCPToolResult result;
  json::ValueDecoder content = object.required("content");
  json::ArrayDecoder items = content.array();
  // Items are decoded in order, and the first one that fails to read fails the whole result.
  result.content.reserve(items.size());
  items.forEach([&](const json::ValueDecoder& item) { result.content.push_back(MCPContent::decode(item)); });
  // The flag is required even though it defaults to false; a reply without it fails.
  result.isError = object.required("isError").boolean();
  return result;
}

std::string MCPToolResult::toJSON() const { return recordJSON(*this); }

MCPToolResult MCPToolResult::parse(std::string_view text) { return parseRecord<MCPToolResult>(text); }

void MCPToolResult::hash(Hasher& hasher) const {
  // The item count comes first so that results with different numbers of items feed the hasher
  // different sequences.
  hasher.word(content.size());
  for (const MCPContent& item : content) item.hash(hasher);
  hasher.byte(isError ? 1 : 0);
}

std::uint64_t MCPToolResult::hashValue() const { return recordHash(*this); }

bool operator==(const MCPToolResult& a, const MCPToolResult& b) {
  // Cheap size and flag checks come first; items are then compared pairwise, so the same texts in
  // a different order are unequal.
  if (a.content.size() != b.content.size() || a.isError != b.isError) return false;
  for (std::size_t i = 0; i < a.content.size(); ++i)
    if (!(a.content[i] == b.content[i])) return false;
  return true;
}

}  // namespace pellarin
