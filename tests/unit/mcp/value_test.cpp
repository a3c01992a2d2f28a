/*
 * Checks mcp::Value: parsing data URLs, strict Base64, building Values from parsed JSON, and
 * writing them back out as compact JSON with sorted keys. String values that are valid data URLs
 * become Data at any depth, and Data is written back as a Base64 data URL. Reading keeps integers
 * exact while they fit in int64. Writing refuses non-finite numbers and text that is not valid
 * UTF-8.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/value.hpp"

namespace {

using mcp::Data;
using mcp::Value;

// The parsed document lives only for this call, so Value::fromJSON must build a Value that owns
// its contents.
Value read(std::string_view text) {
  auto document = json::Document::parse(text);
  return Value::fromJSON(document.root());
}

TEST(DataURL, FormAndDecodingDecideWhatBecomesData) {
  struct Case {
    const char* text;
    // An empty bytes means parseDataURL must refuse the text, so a string that merely looks like a
    // data URL stays a plain string.
    std::optional<std::string> bytes;  // nothing: stays a string
    const char* mimeType;
  } cases[] = {
      {"data:image/png;base64,AAEC", std::string("\x00\x01\x02", 3), "image/png"},
      {"data:;base64,YWJj", "abc", "text/plain"},
      {"data:,hello%20world", "hello world", "text/plain"},
      {"data:,", "", "text/plain"},
      {"data:;base64,", "", "text/plain"},
      {"data:text/plain;charset=utf-8,caf%C3%A9", "caf\xC3\xA9", "text/plain;charset=utf-8"},
      {"data:;charset=ascii,x", "x", "text/plain;charset=ascii"},
      {"data:application/json;charset=utf-8;base64,e30=", "{}", "application/json"},
      {"data:text/csv,a,b,c", "a,b,c", "text/csv"},
      {"data:,payload;base64,with marker", std::nullopt, nullptr},  // marker in the payload: not Base64
      {"data:;base64,YWJ", std::nullopt, nullptr},                  // not a multiple of four
      {"data:;base64,YW=j", std::nullopt, nullptr},                 // padding inside
      {"data:;base64,Y===", std::nullopt, nullptr},
      {"data:;base64,YW J", std::nullopt, nullptr},
      {"data:,%", std::nullopt, nullptr},
      {"data:,%4", std::nullopt, nullptr},
      {"data:,%zz", std::nullopt, nullptr},
      {"data:,%FF", std::nullopt, nullptr},  // escapes that are not UTF-8 text
      {"data:text/plain;name=x,abc", std::nullopt, nullptr},
      {"data:;charset=,abc", std::nullopt, nullptr},
      {"data:;base64x,abc", std::nullopt, nullptr},
      {"data:;base64;charset=x,YWJj", std::nullopt, nullptr},
      {"Data:,abc", std::nullopt, nullptr},
      {"data:;BASE64,YWJj", std::nullopt, nullptr},
      {"data:abc", std::nullopt, nullptr},
      {"https://example.com/x", std::nullopt, nullptr},
  };
  // As the table shows, an empty MIME type becomes text/plain, a charset is kept only without the
  // base64 marker, and percent escapes must decode to UTF-8. The scheme and the "base64" marker
  // are matched case-sensitively, and "name=" or an empty charset is refused.
  for (const auto& c : cases) {
    auto data = mcp::parseDataURL(c.text);
    if (!c.bytes) {
      EXPECT_FALSE(data) << c.text;
      continue;
    }
    ASSERT_TRUE(data) << c.text;
    EXPECT_EQ(data->bytes, *c.bytes) << c.text;
    EXPECT_EQ(data->mimeType, std::string(c.mimeType)) << c.text;
  }
}

TEST(Base64, EncodesPaddedAndDecodesStrictly) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"}, {std::string("\0\0\0", 3), "AAAA"},
  };
  // Each case is checked in both directions; "+/+/" shows the standard alphabet, not the URL-safe
  // one.
  for (const auto& c : cases) {
    EXPECT_EQ(mcp::base64Encode(c.bytes), c.text);
    EXPECT_EQ(mcp::base64Decode(c.text), c.bytes) << c.text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // All 256 byte values survive an encode and decode round trip.
  EXPECT_EQ(mcp::base64Decode(mcp::base64Encode(all)), all);
  // Decoding is strict: length must be a multiple of four, padding may appear only at the end and
  // at most twice, and URL-safe characters and newlines are refused.
  for (const char* bad : {"Y", "YQ", "YQ=", "YQ===", "====", "Y=Q=", "YQ-_", "YQ==YQ==", "YW\nJj"})
    EXPECT_FALSE(mcp::base64Decode(bad)) << bad;
}

// Integers that fit in int64 stay integers. One past INT64_MAX becomes a double, and a fraction or
// exponent always gives a double, even in "1.0".
TEST(ValueFromJSON, NumbersKeepIntegersExact) {
  struct Case {
    const char* text;
    Value expected;
  } cases[] = {
      {"0", Value(0)},
      {"-7", Value(-7)},
      {"9223372036854775807", Value(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", Value(9223372036854775808.0)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"1.0", Value(1.0)},
      {"1e2", Value(100.0)},
      {"0.1", Value(0.1)},
      {"-2.5E-3", Value(-0.0025)},
  };
  for (const auto& c : cases) {
    Value v = read(c.text);
    // The kind is compared on its own, so a number read as the wrong one of integer or double
    // fails even if the values compare equal.
    EXPECT_EQ(v.kind(), c.expected.kind()) << c.text;
    EXPECT_EQ(v, c.expected) << c.text;
  }
}

TEST(ValueFromJSON, DataURLsBecomeDataAtEveryDepth) {
  // "e" is not valid Base64, so it must stay the original string rather than fail the read.
  Value v = read(R"({"a":[{"b":"data:;base64,YWJj"}],"c":"data:,x","d":"plain","e":"data:;base64,@@@@"})");
  const auto& object = *v.asObject();
  const Value& nested = object.at("a").asArray()->at(0).asObject()->at("b");
  ASSERT_EQ(nested.kind(), Value::Kind::data);
  EXPECT_EQ(nested.asData()->bytes, "abc");
  EXPECT_EQ(object.at("c").asData()->bytes, "x");
  EXPECT_EQ(*object.at("d").asString(), "plain");
  EXPECT_EQ(*object.at("e").asString(), "data:;base64,@@@@");  // a payload that does not decode stays as read
}

TEST(ValueFromJSON, KindsAndRepeatedKeys) {
  Value v = read(R"({"k":1,"n":null,"t":true,"s":"x","a":[],"o":{},"k":2})");
  const auto& o = *v.asObject();
  // Seven members with "k" repeated give six entries, and the later "k" (2) wins.
  EXPECT_EQ(o.size(), 6u);
  EXPECT_EQ(o.at("k"), Value(2));
  EXPECT_TRUE(o.at("n").isNull());
  EXPECT_EQ(o.at("t"), Value(true));
  EXPECT_EQ(o.at("a"), Value(Value::Array{}));
  EXPECT_EQ(o.at("o"), Value(Value::Object{}));
  // Asking for the wrong kind gives a null pointer, not a conversion.
  EXPECT_EQ(o.at("s").asInt(), nullptr);
}

TEST(ValueWrite, CompactSortedWithDataAsURLs) {
  Value::Object o;
  o["z"] = Value(1);
  o["a/b"] = Value("x/y");
  o["_m"] = Value(Value::Array{Value(nullptr), Value(false), Value(0.5), Value(-3)});
  o["\xC3\xA9"] = Value(1e300);
  o["d"] = Value(Data{"abc", "image/png"});
  o["e"] = Value(Data{"ab", std::nullopt});
  // Keys sort bytewise: "_m" < "a/b" < "d" < "e" < "z" < the two-byte key starting 0xC3. Data
  // without a MIME type is written as application/octet-stream, and 1e300 is written as "1e+300".
  EXPECT_EQ(Value(o).toJSON(),
            R"({"_m":[null,false,0.5,-3],"a/b":"x/y","d":"data:image/png;base64,YWJj",)"
            R"("e":"data:application/octet-stream;base64,YWI=","z":1,")"
            "\xC3\xA9"
            R"(":1e+300})");
}

TEST(ValueWrite, DataRoundTripsThroughItsURL) {
  for (const Data& d : {Data{std::string("\x00\xFF", 2), "image/png"}, Data{"", "text/plain"},
                        Data{"text", "text/plain;charset=utf-8"}}) {
    // Writing Data as a URL and parsing it back must give an equal Data, including empty bytes and
    // a MIME type with a charset.
    auto back = mcp::parseDataURL(mcp::dataURL(d));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
  }
}

TEST(ValueWrite, NonFiniteNumbersAndBadTextFailTheWrite) {
  // NaN and infinity, even nested in an array, and a string that is not UTF-8 each throw
  // WriteError rather than producing text.
  EXPECT_THROW(Value(std::nan("")).toJSON(), json::WriteError);
  EXPECT_THROW(Value(Value::Array{Value(std::numeric_limits<double>::infinity())}).toJSON(), json::WriteError);
  EXPECT_THROW(Value(std::string("\xFF")).toJSON(), json::WriteError);
}

TEST(ValueFromJSON, SurvivesTheDeepestDocumentTheReaderAccepts) {
  // Arrays nested maxDepth - 2 deep around one object, so copying, comparing and writing are all
  // exercised at the reader's depth limit.
  std::string text = std::string(json::maxDepth - 2, '[') + "{\"k\":\"data:,x\"}" + std::string(json::maxDepth - 2, ']');
  Value v = read(text);
  Value copy = v;
  EXPECT_EQ(copy, v);
  std::string back = v.toJSON();
  // Compact output matches the input except that "data:,x" (7 bytes) is rewritten as
  // "data:text/plain;base64,eA==" (27 bytes), making the text exactly 20 bytes longer.
  EXPECT_EQ(back.size(), text.size() + std::string_view("data:text/plain;base64,eA==").size() -
                                           std::string_view("data:,x").size());
}

}  // namespace
