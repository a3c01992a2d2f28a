// The host application's tool records: a tool's descriptor, one item of a tool's
// output, and the outcome of a call.
//
// Every member is always written and required on reading; members that are not
// keys of a record are passed over. Strings compare by Unicode canonical
// equivalence and hash through Hasher::string, consistently with ==.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/hasher.hpp"
#include "core/json_value.hpp"
#include "json/decoder.hpp"
#include "json/writer.hpp"

namespace pellarin {

// One item of a tool's output. Text is its only kind, written
// {"type": "text", "text": ...}; reading any other "type" fails with dataCorrupted
// "Unknown content type <type>" at the item's "type".
struct MCPContent {
  std::string text;

  void encode(json::Writer& writer) const;
  static MCPContent decode(const json::ValueDecoder& decoder);
  std::string toJSON() const;
  static MCPContent parse(std::string_view text);

  void hash(Hasher& hasher) const;
  std::uint64_t hashValue() const;
  friend bool operator==(const MCPContent& a, const MCPContent& b);
};

struct MCPToolDescriptor {
  std::string name;
  std::string description;
  // Any JSON value, null included; the member itself is required.
  JSONValue inputSchema;

  void encode(json::Writer& writer) const;
  static MCPToolDescriptor decode(const json::ValueDecoder& decoder);
  std::string toJSON() const;
  static MCPToolDescriptor parse(std::string_view text);

  void hash(Hasher& hasher) const;
  std::uint64_t hashValue() const;
  friend bool operator==(const MCPToolDescriptor& a, const MCPToolDescriptor& b);
};

struct MCPToolResult {
  std::vector<MCPContent> content;
  bool isError = false;

  // One text item holding `text`.
  static MCPToolResult make(std::string text, bool isError);
  // The texts of all items in order, with nothing between them.
  std::string joinedText() const;

  void encode(json::Writer& writer) const;
  static MCPToolResult decode(const json::ValueDecoder& decoder);
  std::string toJSON() const;
  static MCPToolResult parse(std::string_view text);

  void hash(Hasher& hasher) const;
  std::uint64_t hashValue() const;
  friend bool operator==(const MCPToolResult& a, const MCPToolResult& b);
};

}  // namespace pellarin
