/*
 * Maps wire method names to and from their strings and implements the three frame records: errors,
 * requests and replies. Each record's encode writes one JSON object, decode reads one from a
 * ValueDecoder, and toJSON and parse wrap these through the record_text helpers. Requests carry
 * free-form params and replies carry a free-form result as JSONValue, and a reply's error is read
 * and written by MCPWireError itself.
 */
#include "core/wire.hpp"

#include "core/record_text.hpp"
#include "core/unicode.hpp"

namespace pellarin {

using detail::parseRecord;
using detail::recordJSON;

std::string_view rawValue(MCPWireMethod method) noexcept {
  // Any value outside the three enumerators, such as one cast from an integer, falls through to
  // the empty view below.
  switch (method) {
    case MCPWireMethod::listTools: return "list_tools";
    case MCPWireMethod::callTool: return "call_tool";
    case MCPWireMethod::register_: return "register";
  }
  return {};
}

std::optional<MCPWireMethod> wireMethodFromRawValue(std::string_view raw) noexcept {
  // A new method has to be added both to this list and to rawValue's switch; "call_tool" gives
  // callTool, while "Call_Tool" gives nothing.
  for (MCPWireMethod m : {MCPWireMethod::listTools, MCPWireMethod::callTool, MCPWireMethod::register_})
    if (raw == rawValue(m)) return m;
  return std::nullopt;
}

// A method hashes exactly like hasher.string(rawValue(method)), for example the bytes "call_tool".
void hash(Hasher& hasher, MCPWireMethod method) { hasher.string(rawValue(method)); }

// --- MCPWireError ---

void MCPWireError::encode(json::Writer& writer) const {
  writer.beginObject();
  writer.key("code");
  writer.integer(code);
  writer.key("message");
  writer.string(message);
  writer.endObject();
}

MCPWireError MCPWireError::decode(const json::ValueDecoder& decoder) {
  json::ObjectDecoder object = decoder.object();
  MCPWireError error;
  error.code = object.required("code").int64();
  error.message = object.required("message").string();
  return error;
}

std::string MCPWireError::toJSON() const { return recordJSON(*this); }

MCPWireError MCPWireError::parse(std::string_view text) { return parseRecord<MCPWireError>(text); }

bool operator==(const MCPWireError& a, const MCPWireError& b) {
  // The integer codes are compared first because that check is cheap; messages use canonical
  // equivalence.
  return a.code == b.code && unicode::canonicallyEqual(a.message, b.message);
}

// --- MCPWireRequest ---

void MCPWireRequest::encode(json::Writer& writer) const {
  writer.beginObject();
  writer.key("id");
  writer.uinteger(id);
  writer.key("method");
  writer.string(method);
  writer.key("params");
  // Params are always written, even when they hold null, giving "params": null.
  params.encode(writer);
  writer.endObject();
}

MCPWireRequest MCPWireRequest::decode(const json::ValueDecoder& decoder) {
  json::ObjectDecoder object = decoder.object();
  MCPWireRequest request;
  request.id = object.required("id").uint64();
  request.method = object.required("method").string();
  // "params" must be present, but it may hold any JSON value.
  request.params = JSONValue::decode(object.required("params"));
  return request;
}

std::string MCPWireRequest::toJSON() const { return recordJSON(*this); }

MCPWireRequest MCPWireRequest::parse(std::string_view text) { return parseRecord<MCPWireRequest>(text); }

// --- MCPWireResponse ---

void MCPWireResponse::encode(json::Writer& writer) const {
  // The lambda lets both member orders share one error branch; an absent error writes nothing.
  auto writeError = [&] {
    if (error) {
      writer.key("error");
      error->encode(writer);
    }
  };
  writer.beginObject();
  // The sortedKeys style takes members sorted by key; "error" sorts first.
  if (writer.style() == json::Style::sortedKeys) writeError();
  writer.key("id");
  writer.uinteger(id);
  if (result) {
    writer.key("result");
    result->encode(writer);
  }
  if (writer.style() != json::Style::sortedKeys) writeError();
  writer.endObject();
}

MCPWireResponse MCPWireResponse::decode(const json::ValueDecoder& decoder) {
  json::ObjectDecoder object = decoder.object();
  MCPWireResponse response;
  response.id = object.required("id").uint64();
  // Nothing requires exactly one of the two members, so a reply may carry both or neither.
  if (auto result = object.optional("result")) response.result = JSONValue::decode(*result);
  if (auto error = object.optional("error")) response.error = MCPWireError::decode(*error);
  return response;
}

std::string MCPWireResponse::toJSON() const { return recordJSON(*this); }

MCPWireResponse MCPWireResponse::parse(std::string_view text) { return parseRecord<MCPWireResponse>(text); }

}  // namespace pellarin
