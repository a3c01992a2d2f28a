/*
 * Tests json::Document::parse and the Element views it hands out. The tests cover which kinds it
 * reads, which texts it refuses with ParseError, the nesting bound, exact integers and the double
 * reading beyond 64 bits, integerText, string escapes, object lookup, and documents that stay
 * readable alongside others. Two helpers serve the table tests. `at` walks a path of keys and
 * indices down from an element. `written` turns an element back into compact JSON so that a row
 * can state which value a path found.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using json::Document;
using json::Kind;
using json::ParseError;

// One step from a value into a container: an object key or an array index.
using Step = std::variant<std::string_view, std::size_t>;

// The element at `path` below `element`, or nothing when a step finds nothing.
std::optional<json::Element> at(json::Element element, const std::vector<Step>& path) {
  // Each step either narrows `element` or ends the walk with nullopt; a step that meets the wrong
  // container kind also gives nullopt.
  for (const Step& step : path) {
    if (const auto* key = std::get_if<std::string_view>(&step)) {
      if (element.kind() != Kind::object) return std::nullopt;
      // find resolves a repeated key to its last occurrence, as the lookup test below expects.
      auto found = element.objectValue().find(*key);
      if (!found) return std::nullopt;
      element = *found;
      continue;
    }
    // An index step needs an array. The array is walked item by item, counting up to `index`, so
    // an index past the end leaves `item` empty; index 2 of [1,2] is an example.
    if (element.kind() != Kind::array) return std::nullopt;
    std::size_t index = std::get<std::size_t>(step);
    std::optional<json::Element> item;
    std::size_t k = 0;
    for (json::Element e : element.arrayValue())
      if (k++ == index) item = e;
    if (!item) return std::nullopt;
    element = *item;
  }
  // An empty path returns the starting element itself.
  return element;
}

// The element written back as compact JSON, members in document order, so that
// a row can say which value a path found whatever its kind.
std::string written(json::Element element) {
  switch (element.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return element.boolValue() ? "true" : "false";
    case Kind::number:
      // An integer literal comes back as it was written; any other number comes back as its number
      // text.
      return element.integerText().value_or(element.numberText());
    case Kind::string: {
      std::string out = "\"";
      for (char ch : element.stringValue()) {
        // Only the quote and the backslash are escaped; every other byte goes out raw.
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
      }
      return out + "\"";
    }
    case Kind::array: {
      std::string out = "[";
      // The comma goes before every item but the first: until the first item is added, `out` holds
      // only "[".
      for (json::Element item : element.arrayValue()) out += (out.size() > 1 ? "," : "") + written(item);
      return out + "]";
    }
    case Kind::object: {
      std::string out = "{";
      for (json::Member m : element.objectValue())
        out += (out.size() > 1 ? ",\"" : "\"") + std::string(m.key) + "\":" + written(m.value);
      return out + "}";
    }
  }
  // Returned only when kind() matches none of the cases above.
  return "?";
}

TEST(Reader, ReadsEveryKindAtTheRootAndInside) {
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {
      {"null", Kind::null},     {"true", Kind::boolean}, {"false", Kind::boolean}, {"0", Kind::number},
      {"-1.5e3", Kind::number}, {"\"x\"", Kind::string}, {"[]", Kind::array},      {"{}", Kind::object},
      {" \n\t[1, null] \r\n", Kind::array},
  };
  // Blanks, newlines, tabs and carriage returns around the root value are accepted.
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
  // Each text must be refused as a whole. The NUL row is built with an explicit length of 4 so the
  // byte after [1] is really part of the text.
  for (const auto& text : cases) {
    EXPECT_THROW(Document::parse(text), ParseError) << text;
  }
}

TEST(Reader, NestingIsBoundedAndPastTheBoundIsACleanError) {
  // maxDepth nested arrays parse and one more fails. 100000 levels, closed or not, must also end
  // in ParseError.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(Document::parse(nested(json::maxDepth)));
  EXPECT_THROW(Document::parse(nested(json::maxDepth + 1)), ParseError);
  EXPECT_THROW(Document::parse(nested(100000)), ParseError);
  EXPECT_THROW(Document::parse(std::string(100000, '[')), ParseError);
}

TEST(Reader, IntegersKeepTheirExactValueWhenTheyFit) {
  auto max = Document::parse("18446744073709551615");
  // UINT64_MAX fits uint64 but not int64, INT64_MIN is the reverse, and 0 fits both.
  EXPECT_TRUE(max.root().isIntegerLiteral());
  EXPECT_EQ(max.root().uint64Value(), UINT64_MAX);
  EXPECT_EQ(max.root().int64Value(), std::nullopt);

  auto min = Document::parse("-9223372036854775808");
  EXPECT_EQ(min.root().int64Value(), INT64_MIN);
  EXPECT_EQ(min.root().uint64Value(), std::nullopt);

  auto zero = Document::parse("0");
  EXPECT_EQ(zero.root().uint64Value(), 0u);
  EXPECT_EQ(zero.root().int64Value(), 0);

  // 2^53+1 = 9007199254740993 keeps its exact value as an integer, but as a double it rounds to
  // 9007199254740992.
  auto odd = Document::parse("9007199254740993");
  EXPECT_EQ(odd.root().int64Value(), 9007199254740993);
  EXPECT_EQ(odd.root().doubleValue(), 9007199254740992.0);

  // A fraction or an exponent makes a number no integer literal even when its value is whole, so
  // int64Value gives nothing.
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
  // One past either end, 2^64 or -2^63-1, is no integer literal any more and reads as the nearest
  // double; -9223372036854775809 rounds to exactly -2^63.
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
  // Trailing text after a wide integer is refused as well.
  EXPECT_THROW(Document::parse("[18446744073709551616] x"), ParseError);
}

TEST(Reader, IntegerTextIsTheLiteralAsWritten) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"0", "0"},
      {"-0", "0"},  // the tree reads it as the integer 0
      {"42", "42"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
      {"1.5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"-0.0", std::nullopt},
      {"12345678901234567890123e2", std::nullopt},
      {"12345678901234567890123.5", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {R"("12")", std::nullopt},
      {"[12345678901234567890123]", std::nullopt},
      {R"({"a":12345678901234567890123})", std::nullopt},
  };
  // The root gets text only when it is a number written without a fraction or exponent, at any
  // width, and -0 gives "0". A string, a literal or a container at the root gives nothing, even
  // when the container holds a wide integer.
  for (const auto& c : cases) {
    auto doc = Document::parse(c.text);
    EXPECT_EQ(doc.root().integerText(), c.expected) << c.text;
  }
}

TEST(Reader, IntegerTextFollowsTheElementThroughContainers) {
  struct Case {
    const char* text;
    std::vector<Step> path;
    std::optional<std::string> expected;
    // The found element written back, where its kind is not a number.
    std::optional<std::string> found = std::nullopt;
  } cases[] = {
      {R"({"id":123456789012345678901234567890})", {"id"}, "123456789012345678901234567890"},
      // Blanks everywhere, and strings holding brackets, commas and digits.
      {R"( { "a" : "x,}]" , "id" : -12 } )", {"id"}, "-12"},
      {R"( { "a" : "x,}][{\"1234567890123456789012" , "id" : -123456789012345678901234 } )", {"id"},
       "-123456789012345678901234"},
      // A repeated key resolves to its last occurrence, as find() does.
      {R"({"id":1,"id":2})", {"id"}, "2"},
      {R"({"id":11111111111111111111111,"id":22222222222222222222222})", {"id"}, "22222222222222222222222"},
      {R"({"id":11111111111111111111111,"id":2})", {"id"}, "2"},
      // Keys are compared once their escapes are read.
      {R"({"\u0069d":7})", {"id"}, "7"},
      {R"({"id":77777777777777777777777})", {"id"}, "77777777777777777777777"},
      {R"({"\u0069d":77777777777777777777777})", {"id"}, "77777777777777777777777"},
      {R"({"i\"d":7})", {"id"}, std::nullopt},
      {R"({"i\"d":77777777777777777777777,"id":88888888888888888888888})", {"id"}, "88888888888888888888888"},
      // Keys of nested objects are not the outer object's keys.
      {R"({"x":{"id":5},"y":[{"id":6}]})", {"id"}, std::nullopt},
      {R"({"x":{"id":55555555555555555555555},"y":[{"id":6}],"id":66666666666666666666666})", {"id"},
       "66666666666666666666666"},
      // Batches and nested containers before the element.
      {R"([{"id":1},{"a":[1,[2]],"id":{"b":"]"}}])", {std::size_t{1}, "id"}, std::nullopt, R"({"b":"]"})"},
      {R"([{"id":10000000000000000000000},{"a":[1,[20000000000000000000000]],"id":-30000000000000000000000}])",
       {std::size_t{1}, "id"}, "-30000000000000000000000"},
      {R"([{"id":10000000000000000000000},{"a":[1,[20000000000000000000000]],"id":-30000000000000000000000}])",
       {std::size_t{0}, "id"}, "10000000000000000000000"},
      {R"([{"id":10000000000000000000000},{"a":[1,[20000000000000000000000]],"id":-30000000000000000000000}])",
       {std::size_t{1}, "a", std::size_t{1}, std::size_t{0}}, "20000000000000000000000"},
      {R"([1.5e300,{"a":[-1,{"b":"[\"]"}],"id":99999999999999999999},2.5])", {std::size_t{1}, "id"},
       "99999999999999999999"},
      {R"([1,2])", {std::size_t{2}}, std::nullopt},
      {R"({"params":{"requestId":99999999999999999999}})", {"params", "requestId"}, "99999999999999999999"},
      {R"("text")", {"id"}, std::nullopt},
      {R"("text")", {}, std::nullopt},
  };
  // `at` walks the row's path; a path that finds nothing yields nullopt, which must match the
  // expected text.
  for (const auto& c : cases) {
    auto doc = Document::parse(c.text);
    auto element = at(doc.root(), c.path);
    EXPECT_EQ(element ? element->integerText() : std::nullopt, c.expected) << c.text;
    // Rows with `found` also compare the reached element as JSON, so a nullopt text is checked to
    // come from landing on {"b":"]"} rather than from finding nothing.
    if (c.found) {
      EXPECT_EQ(element ? std::optional(written(*element)) : std::nullopt, c.found) << c.text;
    }
  }
}

TEST(Reader, IntegerTextOfManyWideLiteralsAndAtTheDepthBound) {
  std::string text = "[";
  std::vector<std::string> literals;
  // 2000 literals of 24 digits each (six from 100000+i, then 18 zeros), all beyond 64 bits, every
  // odd one negative. Every third item, i % 3 == 0, is wrapped in an object beside the string "1".
  for (int i = 0; i < 2000; ++i) {
    literals.push_back((i % 2 ? "-" : "") + std::to_string(100000 + i) + "000000000000000000");
    if (i) text += ",";
    text += i % 3 ? literals.back() : "{\"n\":" + literals.back() + ",\"s\":\"1\"}";
  }
  text += "]";
  auto doc = Document::parse(text);
  std::size_t i = 0;
  for (json::Element item : doc.root().arrayValue()) {
    // A wrapped item's literal is its member n.
    json::Element number = item.kind() == Kind::object ? *item.objectValue().find("n") : item;
    EXPECT_EQ(number.integerText(), literals[i]) << i;
    ++i;
  }
  EXPECT_EQ(i, literals.size());

  // The number itself takes one level of the bound.
  const std::size_t depth = json::maxDepth - 1;
  std::string deep = std::string(depth, '[') + "-98765432109876543210987" + std::string(depth, ']');
  // The document is moved before it is read, so integerText must still find the literal through
  // the Document it was moved into.
  Document moved = Document::parse(deep);
  Document deepDoc = std::move(moved);
  json::Element e = deepDoc.root();
  // Each step takes the only item of the array, depth times, to reach the number.
  for (std::size_t d = 0; d < depth; ++d) e = *e.arrayValue().begin();
  EXPECT_EQ(e.integerText(), "-98765432109876543210987");
}

TEST(Reader, StringsMayHoldNulAndEveryEscape) {
  auto doc = Document::parse(R"(["a\u0000b", "\/\"\\\b\f\n\r\t", "\u00e9\ud83d\ude00"])");
  auto arr = doc.root().arrayValue();
  auto it = arr.begin();
  // The expected string is built with length 3 so that its NUL is kept.
  EXPECT_EQ((*it).stringValue(), std::string("a\0b", 3));
  ++it;
  EXPECT_EQ((*it).stringValue(), "/\"\\\b\f\n\r\t");
  ++it;
  EXPECT_EQ((*it).stringValue(), "\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(Reader, ObjectLookupIsExactAndTheLastRepeatedKeyWins) {
  auto doc = Document::parse(R"({"id":1,"ID":2,"id":3})");
  auto obj = doc.root().objectValue();
  // id occurs twice and the later value, 3, wins. Lookup is exact in case and bytes, so Id and "id
  // " find nothing.
  EXPECT_EQ(obj.find("id")->int64Value(), 3);
  EXPECT_EQ(obj.find("ID")->int64Value(), 2);
  EXPECT_FALSE(obj.find("Id").has_value());
  EXPECT_FALSE(obj.find("id ").has_value());
}

TEST(Reader, DocumentsStayValidWhileOthersAreParsedOnTheSameThread) {
  auto first = Document::parse(R"({"a":"first"})");
  auto second = Document::parse(R"({"a":"second"})");
  // Moving `first` keeps its elements readable, and parsing `second` after it left `first`'s
  // content intact.
  Document moved = std::move(first);
  EXPECT_EQ(moved.root().objectValue().find("a")->stringValue(), "first");
  EXPECT_EQ(second.root().objectValue().find("a")->stringValue(), "second");
}

}  // namespace
