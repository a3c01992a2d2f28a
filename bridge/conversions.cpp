/*
 * Converts values recursively in both directions between the host's JSONValue and the MCP
 * library's mcp::Value, mapping each kind to its counterpart and rebuilding arrays and objects
 * element by element through the same function. Numbers are where kinds differ: JSONValue keeps
 * only doubles, so mcpValue decides which become integers, and jsonValue turns integers back into
 * doubles.
 */
#include "bridge/conversions.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pellarin {

namespace {

// Below 2^53 every integral double is exactly an integer and back.
constexpr double exactIntegerLimit = 9007199254740992.0;

}  // namespace

mcp::Value PellarinMCP::mcpValue(const JSONValue& value) {
  switch (value.kind()) {
    case JSONValue::Kind::boolean: return mcp::Value(*value.boolValue());
    case JSONValue::Kind::number: {
      // For example 3.0 becomes the integer 3, while 2.5 (rounds to 3) and infinity (not below the
      // limit) stay doubles; the limit also keeps the int64 cast in range.
      double d = *value.numberValue();
      // std::round rounds halves away from zero; NaN compares unequal and stays a double.
      if (std::round(d) == d && std::fabs(d) < exactIntegerLimit)
        return mcp::Value(static_cast<std::int64_t>(d));
      return mcp::Value(d);
    }
    case JSONValue::Kind::string: return mcp::Value(*value.asString());
    case JSONValue::Kind::array: {
      const auto& items = *value.asArray();
      mcp::Value::Array out;
      out.reserve(items.size());
      for (const auto& item : items) out.push_back(mcpValue(item));
      return mcp::Value(std::move(out));
    }
    case JSONValue::Kind::object: {
      mcp::Value::Object out;
      for (const auto& [key, member] : *value.asObject()) out.emplace(key, mcpValue(member));
      return mcp::Value(std::move(out));
    }
    case JSONValue::Kind::null: return mcp::Value(nullptr);
  }
  // Reached only for a kind outside those handled above, which becomes null.
  return mcp::Value(nullptr);
}

JSONValue PellarinMCP::jsonValue(const mcp::Value& value) {
  switch (value.kind()) {
    case mcp::Value::Kind::null: return JSONValue();
    case mcp::Value::Kind::boolean: return JSONValue(*value.asBool());
    // The default rounding mode is to nearest, ties to even.
    case mcp::Value::Kind::integer: return JSONValue(static_cast<double>(*value.asInt()));
    case mcp::Value::Kind::number: return JSONValue(*value.asDouble());
    case mcp::Value::Kind::string: return JSONValue(*value.asString());
    // Binary data has no JSON kind, so it leaves as text; mcpValue turns that text into a string,
    // not back into data.
    case mcp::Value::Kind::data: return JSONValue(mcp::base64Encode(value.asData()->bytes));
    case mcp::Value::Kind::array: {
      const auto& items = *value.asArray();
      JSONValue::Array out;
      out.reserve(items.size());
      for (const auto& item : items) out.push_back(jsonValue(item));
      return JSONValue(std::move(out));
    }
    case mcp::Value::Kind::object: {
      const auto& members = *value.asObject();
      // Members are gathered in the MCP object's own iteration order and handed to
      // JSONValue::Object as one list.
      std::vector<std::pair<std::string, JSONValue>> out;
      out.reserve(members.size());
      for (const auto& [key, member] : members) out.emplace_back(key, jsonValue(member));
      return JSONValue(JSONValue::Object(std::move(out)));
    }
  }
  return JSONValue();
}

}  // namespace pellarin
