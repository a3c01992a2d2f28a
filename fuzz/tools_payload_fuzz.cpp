// The bridge's readings of the host's replies: a JSON value read from any text,
// then PellarinMCP::decodeToolsPayload and PellarinMCP::decodeToolResult (write the
// value, read the text back as the record), held to the plain readings of
// reference_reading.hpp made on the original document. The tool list's schemas
// then go through the conversion to MCP values and back, which must give every
// number's bits back (but the sign of zero) and lose nothing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/conversions.hpp"
#include "bridge/tools_payload.hpp"
#include "core/json_value.hpp"
#include "core/tool.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/reference_reading.hpp"
#include "json/decoder.hpp"
#include "json/reader.hpp"
#include "mcp/value.hpp"

namespace {

using pellarin::JSONValue;
using pellarin::MCPToolDescriptor;
using pellarin::MCPToolResult;
namespace PellarinMCP = pellarin::PellarinMCP;

constexpr std::string_view target = "tools payload";

// Checks that the reader's outcome is the reference's: the same record, or the
// same error kind at the same path.
template <class T, class Same, class Read>
void compare(const fuzz::reference::Outcome<T>& expected, Read&& read, Same&& same, std::string_view what,
             std::string_view text) {
  try {
    const T got = read();
    if (expected.failure)
      fuzz::fail(target, std::string(what) + " read a value that must fail with " + fuzz::reference::describe(*expected.failure),
                 text);
    if (!same(got, *expected.value)) fuzz::fail(target, std::string(what) + " read other values than the document holds", text);
  } catch (const json::DecodeError& e) {
    if (!expected.failure) fuzz::fail(target, std::string(what) + " refused a valid value", text, e);
    if (!fuzz::reference::matches(e, *expected.failure))
      fuzz::fail(target, std::string(what) + " failed with another error than " + fuzz::reference::describe(*expected.failure),
                 text, e);
  }
}

bool sameDescriptors(const std::vector<MCPToolDescriptor>& a, const std::vector<MCPToolDescriptor>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i]) || a[i].name != b[i].name || a[i].description != b[i].description) return false;
  return true;
}

bool sameResult(const MCPToolResult& a, const MCPToolResult& b) {
  if (!(a == b)) return false;
  for (std::size_t i = 0; i < a.content.size(); ++i)
    if (a.content[i].text != b.content[i].text) return false;
  return true;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The conversion's integer rule: integral, and below 2^53 in magnitude.
bool integral(double d) { return std::round(d) == d && std::fabs(d) < 9007199254740992.0; }

// `m` is `v` converted: kinds as the rule says, every string, key and element kept.
bool converted(const JSONValue& v, const mcp::Value& m) {
  switch (v.kind()) {
    case JSONValue::Kind::null: return m.isNull();
    case JSONValue::Kind::boolean: return m.asBool() && *m.asBool() == *v.boolValue();
    case JSONValue::Kind::number: {
      const double d = *v.numberValue();
      if (integral(d)) return m.asInt() && static_cast<double>(*m.asInt()) == d;
      return m.asDouble() && sameBits(*m.asDouble(), d);
    }
    case JSONValue::Kind::string: return m.asString() && *m.asString() == *v.asString();
    case JSONValue::Kind::array: {
      const auto* items = m.asArray();
      if (!items || items->size() != v.asArray()->size()) return false;
      for (std::size_t i = 0; i < items->size(); ++i)
        if (!converted((*v.asArray())[i], (*items)[i])) return false;
      return true;
    }
    case JSONValue::Kind::object: {
      const auto* members = m.asObject();
      if (!members || members->size() != v.asObject()->size()) return false;
      for (const auto& [key, member] : *v.asObject()) {
        auto it = members->find(key);
        if (it == members->end() || !converted(member, it->second)) return false;
      }
      return true;
    }
  }
  return false;
}

// `back` is `v` bit for bit, but -0 may come back as +0.
bool sameThereAndBack(const JSONValue& v, const JSONValue& back) {
  if (v.kind() != back.kind()) return false;
  switch (v.kind()) {
    case JSONValue::Kind::null: return true;
    case JSONValue::Kind::boolean: return v.boolValue() == back.boolValue();
    case JSONValue::Kind::number: {
      const double a = *v.numberValue(), b = *back.numberValue();
      return sameBits(a, b) || (a == 0 && b == 0 && !std::signbit(b));
    }
    case JSONValue::Kind::string: return *v.asString() == *back.asString();
    case JSONValue::Kind::array: {
      const auto& a = *v.asArray();
      const auto& b = *back.asArray();
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!sameThereAndBack(a[i], b[i])) return false;
      return true;
    }
    case JSONValue::Kind::object: {
      const auto& a = *v.asObject();
      const auto& b = *back.asObject();
      if (a.size() != b.size()) return false;
      for (const auto& [key, member] : a) {
        // Same spelling, not only an equivalent one.
        const JSONValue::Member* match = nullptr;
        for (const auto& candidate : b)
          if (candidate.first == key) match = &candidate;
        if (!match || !sameThereAndBack(member, match->second)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  JSONValue value;
  try {
    value = JSONValue::parse(text);
  } catch (const json::ParseError&) {
    return 0;
  }
  json::Document document = json::Document::parse(text);

  compare(
      fuzz::reference::toolsPayload(document.root()), [&] { return PellarinMCP::decodeToolsPayload(value).tools; },
      sameDescriptors, "decodeToolsPayload", text);
  compare(
      fuzz::reference::toolResult(document.root()), [&] { return PellarinMCP::decodeToolResult(value); }, sameResult,
      "decodeToolResult", text);

  const mcp::Value converted = PellarinMCP::mcpValue(value);
  if (!::converted(value, converted)) fuzz::fail(target, "mcpValue did not convert kind by kind", text);
  const JSONValue back = PellarinMCP::jsonValue(converted);
  if (!sameThereAndBack(value, back)) fuzz::fail(target, "jsonValue(mcpValue(v)) is not v", text);
  return 0;
}
