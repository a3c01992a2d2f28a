/*
 * Tests the conversions between JSONValue and mcp::Value in both directions. Each test runs a
 * value through PellarinMCP::mcpValue, PellarinMCP::jsonValue or both, then checks the kind, the
 * value or the exact bits. The tests pin down where numbers switch between integer and floating
 * kinds, how data bytes become base64 strings, and that nesting survives up to the parser's depth
 * limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "bridge/conversions.hpp"

namespace {

using pellarin::JSONValue;
namespace PellarinMCP = pellarin::PellarinMCP;

// Copies the double's bytes into an integer so tests compare exact bit patterns; == would treat
// -0.0 and 0.0 as equal and NaN as unequal to itself.
std::uint64_t bitsOf(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// The cut is 2^53 = 9007199254740992: 2^53 - 1 becomes an integer, while 2^53 itself, though
// integral, stays a number, as do fractions, infinities and NaN; -0.0 counts as integral and
// becomes integer 0.
TEST(McpValueFromJSON, NumbersBecomeIntegersOnlyWhenIntegralAndBelowTwoToThe53) {
  struct Case {
    double in;
    bool integer;
    std::int64_t asInteger;
  } cases[] = {
      {3.0, true, 3},
      {-4.0, true, -4},
      {-0.0, true, 0},
      {9007199254740991.0, true, 9007199254740991},
      {-9007199254740991.0, true, -9007199254740991},
      {3.5, false, 0},
      {0.1, false, 0},
      {9007199254740992.0, false, 0},
      {-9007199254740992.0, false, 0},
      {1e300, false, 0},
      {std::numeric_limits<double>::infinity(), false, 0},
      {-std::numeric_limits<double>::infinity(), false, 0},
      {std::nan(""), false, 0},
  };
  for (const auto& c : cases) {
    auto v = PellarinMCP::mcpValue(JSONValue(c.in));
    if (c.integer) {
      ASSERT_EQ(v.kind(), mcp::Value::Kind::integer) << c.in;
      EXPECT_EQ(*v.asInt(), c.asInteger) << c.in;
    } else {
      ASSERT_EQ(v.kind(), mcp::Value::Kind::number) << c.in;
      EXPECT_EQ(bitsOf(*v.asDouble()), bitsOf(c.in)) << c.in;
    }
  }
}

TEST(JSONValueFromMcp, IntegersRoundToNearestDoubleAndDataBecomesBase64) {
  // 2^53 + 1 has no exact double, and the nearest one, 2^53, is expected; likewise int64 max, 2^63
  // - 1, rounds up to 2^63.
  EXPECT_EQ(PellarinMCP::jsonValue(mcp::Value(std::int64_t{9007199254740993})).numberValue(), 9007199254740992.0);
  EXPECT_EQ(PellarinMCP::jsonValue(mcp::Value(std::numeric_limits<std::int64_t>::max())).numberValue(),
            9223372036854775808.0);
  EXPECT_EQ(PellarinMCP::jsonValue(mcp::Value(std::numeric_limits<std::int64_t>::min())).numberValue(),
            -9223372036854775808.0);
  // Base64 pads to whole groups of four characters: 3 bytes give four characters, 2 bytes end in
  // one '=', and 1 byte ends in two; the MIME type does not appear in the result.
  struct Case {
    const char* bytes;
    std::optional<std::string> mime;
    const char* base64;
  } cases[] = {
      {"abc", std::string("text/plain"), "YWJj"},
      {"ab", std::nullopt, "YWI="},
      {"a", std::string("image/png"), "YQ=="},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto v = PellarinMCP::jsonValue(mcp::Value(mcp::Data{c.bytes, c.mime}));
    EXPECT_EQ(v.stringValue(), std::string(c.base64)) << c.bytes;
  }
  auto nan = PellarinMCP::jsonValue(mcp::Value(std::nan("")));
  EXPECT_TRUE(std::isnan(*nan.numberValue()));
}

TEST(Conversions, NestedValuesKeepTheirShapeAtEveryDepth) {
  auto parsed = JSONValue::parse(
      R"({"a":[{"b":{"c":[1,2.5,"s",null,true]}},[]],"e":{},"deep":[[[[[7]]]]]})");
  auto m = PellarinMCP::mcpValue(parsed);
  const auto& obj = *m.asObject();
  const auto& c = *obj.at("a").asArray()->at(0).asObject()->at("b").asObject()->at("c").asArray();
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].kind(), mcp::Value::Kind::integer);
  EXPECT_EQ(c[1].kind(), mcp::Value::Kind::number);
  EXPECT_EQ(c[2].kind(), mcp::Value::Kind::string);
  EXPECT_EQ(c[3].kind(), mcp::Value::Kind::null);
  EXPECT_EQ(c[4].kind(), mcp::Value::Kind::boolean);
  EXPECT_TRUE(obj.at("a").asArray()->at(1).asArray()->empty());
  EXPECT_TRUE(obj.at("e").asObject()->empty());
  const mcp::Value* deep = &obj.at("deep");
  // Steps through the five nested arrays to reach the innermost 7.
  for (int i = 0; i < 5; ++i) deep = &deep->asArray()->at(0);
  EXPECT_EQ(deep->kind(), mcp::Value::Kind::integer);

  // There and back gives the value it started from.
  EXPECT_EQ(PellarinMCP::jsonValue(m), parsed);
}

TEST(Conversions, ThereAndBackIsExactBitForBitExceptNegativeZero) {
  for (double d : {0.1, 1e300, 9007199254740992.0, -3.0, 5e-324, 1.7976931348623157e308}) {
    auto back = PellarinMCP::jsonValue(PellarinMCP::mcpValue(JSONValue(d)));
    EXPECT_EQ(bitsOf(*back.numberValue()), bitsOf(d)) << d;
  }
  // -0.0 goes over as integer 0, so it comes back as +0.0.
  auto zero = PellarinMCP::jsonValue(PellarinMCP::mcpValue(JSONValue(-0.0)));
  EXPECT_EQ(bitsOf(*zero.numberValue()), bitsOf(0.0));
}

TEST(Conversions, SurviveTheDeepestValueTheReaderAccepts) {
  // json::maxDepth opening brackets followed by as many closing ones, the deepest nesting the
  // parser accepts, must convert both ways unchanged.
  std::string text = std::string(json::maxDepth, '[') + std::string(json::maxDepth, ']');
  auto parsed = JSONValue::parse(text);
  auto back = PellarinMCP::jsonValue(PellarinMCP::mcpValue(parsed));
  EXPECT_EQ(back, parsed);
}

}  // namespace
