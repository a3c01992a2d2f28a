// Requests to the host application, its replies and the errors they carry.
//
// One JSON object per frame. This looks like JSON-RPC but is not: there is no
// "jsonrpc" member, ids are unsigned 64-bit integers and every request has one.
// Ids and codes are written digit for digit and read only from integer literals
// (a number written with a fraction or an exponent is refused, even 1.0 or 1e0).
// Readers accept members in any order and pass over members they do not know.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/hasher.hpp"
#include "core/json_value.hpp"
#include "json/decoder.hpp"
#include "json/writer.hpp"

namespace pellarin {

// `register` is a C++ keyword, hence the trailing underscore.
enum class MCPWireMethod { listTools, callTool, register_ };

// "list_tools", "call_tool", "register".
std::string_view rawValue(MCPWireMethod method) noexcept;
// The method whose raw string is exactly `raw` (case-sensitive, whole string).
std::optional<MCPWireMethod> wireMethodFromRawValue(std::string_view raw) noexcept;
// A method hashes as its raw string does.
void hash(Hasher& hasher, MCPWireMethod method);

struct MCPWireError {
  std::int64_t code = 0;
  std::string message;

  static constexpr std::int64_t parseErrorCode = -32700;
  static constexpr std::int64_t methodNotFoundCode = -32601;
  static constexpr std::int64_t invalidParamsCode = -32602;
  static constexpr std::int64_t internalErrorCode = -32603;
  static constexpr std::int64_t serverErrorCode = -32001;

  void encode(json::Writer& writer) const;
  static MCPWireError decode(const json::ValueDecoder& decoder);
  std::string toJSON() const;
  static MCPWireError parse(std::string_view text);

  // Messages compare by Unicode canonical equivalence.
  friend bool operator==(const MCPWireError& a, const MCPWireError& b);
};

struct MCPWireRequest {
  std::uint64_t id = 0;
  // The raw string of an MCPWireMethod when the bridge builds it; carried unchanged
  // otherwise.
  std::string method;
  JSONValue params;

  // "id", "method" and "params" are always written; a non-finite number inside
  // params makes the writer throw json::WriteError.
  void encode(json::Writer& writer) const;
  static MCPWireRequest decode(const json::ValueDecoder& decoder);
  std::string toJSON() const;
  static MCPWireRequest parse(std::string_view text);
};

struct MCPWireResponse {
  std::uint64_t id = 0;
  // Absent members are left out of the text. A present result holding null is
  // written as "result": null, which reads back as absent.
  std::optional<JSONValue> result;
  std::optional<MCPWireError> error;

  void encode(json::Writer& writer) const;
  // A missing or null "result" or "error" reads as absent; an "error" that does not
  // read as an MCPWireError fails the whole reply, whatever "result" holds.
  static MCPWireResponse decode(const json::ValueDecoder& decoder);
  std::string toJSON() const;
  static MCPWireResponse parse(std::string_view text);
};

}  // namespace pellarin
