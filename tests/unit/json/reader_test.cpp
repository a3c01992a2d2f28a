#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using json::Document;
using json::Kind;
using json::ParseError;

TEST(Reader, ReadsEveryKindAtTheRootAndInside) {
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {
      {"null", Kind::null},     {"true", Kind::boolean}, {"false", Kind::boolean}, {"0", Kind::number},
      {"-1.5e3", Kind::number}, {"\"x\"", Kind::string}, {"[]", Kind::array},      {"{}", Kind::object},
      {" \n\t[1, null] \r\n", Kind::array},
  };
  for (const auto& c : cases) {
    auto doc = Document::parse(c.text);
    EXPECT_EQ(doc.root().kind(), c.kind) << c.text;
  }
}

TEST(Reader, RefusesWhatIsNotJSON) {
  const std::string cases[] = {
      "",                       // nothing
      "   ",                    // only blanks
      "[1] x",                  // trailing text
      "[1] [2]",                // two values
      "{\"a\":1,}",             // trailing comma
      "{'a':1}",                // single quotes
      "01",                     // leading zero
      "1.",                     // fraction without digits
      "+1",                     // plus sign
      ".5",                     // no integer part
      "NaN",                    // not a JSON number
      "Infinity",               //
      "1e400",                  // beyond the double range
      "-1e400",                 //
      "\"\\x41\"",              // bad escape
      "\"\\ud800\"",            // lone surrogate escape
      "\"a\x01b\"",             // raw control character
      "\"\xff\"",               // invalid UTF-8
      "\"\xc3\"",               // truncated UTF-8
      "\"\xed\xa0\x80\"",       // UTF-8 encoded surrogate
      "[1,2",                   // unterminated
      "\"abc",                  //
      "tru",                    //
      std::string("[1]\0", 4),  // a NUL after the value
  };
  for (const auto& text : cases) {
    EXPECT_THROW(Document::parse(text), ParseError) << text;
  }
}

TEST(Reader, NestingIsBoundedAndPastTheBoundIsACleanError) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(Document::parse(nested(json::maxDepth)));
  EXPECT_THROW(Document::parse(nested(json::maxDepth + 1)), ParseError);
  EXPECT_THROW(Document::parse(nested(100000)), ParseError);
  EXPECT_THROW(Document::parse(std::string(100000, '[')), ParseError);
}

TEST(Reader, IntegersKeepTheirExactValueWhenTheyFit) {
  auto max = Document::parse("18446744073709551615");
  EXPECT_TRUE(max.root().isIntegerLiteral());
  EXPECT_EQ(max.root().uint64Value(), UINT64_MAX);
  EXPECT_EQ(max.root().int64Value(), std::nullopt);

  auto min = Document::parse("-9223372036854775808");
  EXPECT_EQ(min.root().int64Value(), INT64_MIN);
  EXPECT_EQ(min.root().uint64Value(), std::nullopt);

  auto zero = Document::parse("0");
  EXPECT_EQ(zero.root().uint64Value(), 0u);
  EXPECT_EQ(zero.root().int64Value(), 0);

  auto odd = Document::parse("9007199254740993");
  EXPECT_EQ(odd.root().int64Value(), 9007199254740993);
  EXPECT_EQ(odd.root().doubleValue(), 9007199254740992.0);

  for (const char* notLiteral : {"1.0", "1e0", "-0.0"}) {
    auto doc = Document::parse(notLiteral);
    EXPECT_FALSE(doc.root().isIntegerLiteral()) << notLiteral;
    EXPECT_EQ(doc.root().int64Value(), std::nullopt) << notLiteral;
  }
}

TEST(Reader, IntegersBeyondSixtyFourBitsReadAsTheNearestDouble) {
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775808.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    auto doc = Document::parse(c.text);
    EXPECT_EQ(doc.root().kind(), Kind::number) << c.text;
    EXPECT_FALSE(doc.root().isIntegerLiteral()) << c.text;
    EXPECT_EQ(doc.root().doubleValue(), c.expected) << c.text;
  }
  // Inside containers, and next to strings that look like numbers, which stay strings.
  auto doc = Document::parse(R"({"s":"18446744073709551616","n":[18446744073709551616,1],"t":"\"1"})");
  auto obj = doc.root().objectValue();
  EXPECT_EQ(obj.find("s")->stringValue(), "18446744073709551616");
  auto arr = obj.find("n")->arrayValue();
  auto it = arr.begin();
  EXPECT_EQ((*it).doubleValue(), 18446744073709551616.0);
  ++it;
  EXPECT_EQ((*it).int64Value(), 1);
  EXPECT_EQ(obj.find("t")->stringValue(), "\"1");
  // The second reading still refuses what is not JSON.
  EXPECT_THROW(Document::parse("[18446744073709551616, 1e400]"), ParseError);
  EXPECT_THROW(Document::parse("[18446744073709551616] x"), ParseError);
}

TEST(Reader, StringsMayHoldNulAndEveryEscape) {
  auto doc = Document::parse(R"(["a\u0000b", "\/\"\\\b\f\n\r\t", "\u00e9\ud83d\ude00"])");
  auto arr = doc.root().arrayValue();
  auto it = arr.begin();
  EXPECT_EQ((*it).stringValue(), std::string("a\0b", 3));
  ++it;
  EXPECT_EQ((*it).stringValue(), "/\"\\\b\f\n\r\t");
  ++it;
  EXPECT_EQ((*it).stringValue(), "\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(Reader, ObjectLookupIsExactAndTheLastRepeatedKeyWins) {
  auto doc = Document::parse(R"({"id":1,"ID":2,"id":3})");
  auto obj = doc.root().objectValue();
  EXPECT_EQ(obj.find("id")->int64Value(), 3);
  EXPECT_EQ(obj.find("ID")->int64Value(), 2);
  EXPECT_FALSE(obj.find("Id").has_value());
  EXPECT_FALSE(obj.find("id ").has_value());
}

TEST(Reader, DocumentsStayValidWhileOthersAreParsedOnTheSameThread) {
  auto first = Document::parse(R"({"a":"first"})");
  auto second = Document::parse(R"({"a":"second"})");
  Document moved = std::move(first);
  EXPECT_EQ(moved.root().objectValue().find("a")->stringValue(), "first");
  EXPECT_EQ(second.root().objectValue().find("a")->stringValue(), "second");
}

}  // namespace
