/*
 * Tests JSONValue, a tree of null, boolean, number, string, array and object values whose arrays
 * and objects are shared between copies. It covers kind-specific accessors, the intValue
 * conversion, and objects that keep insertion order but merge canonically equivalent keys, with
 * the last occurrence winning. It also covers reading through JSONValue::parse under a depth
 * bound, writing in two styles, equality and hashing that agree, and very deep or shared trees
 * that copy, destroy and cross threads.
 */
#include "core/json_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.hpp"

namespace pellarin {
namespace {

using Kind = JSONValue::Kind;
using Array = JSONValue::Array;
using Object = JSONValue::Object;

// NaN and the infinities are used to show where numbers are refused or compare unequal.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

const std::string precomposed = "\xC3\xA9";   // U+00E9
const std::string decomposed = "e\xCC\x81";   // e + U+0301

// Copies the raw bit pattern, so tests can compare doubles exactly and feed them to a Hasher the
// way value hashing does.
std::uint64_t bitsOf(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// Wraps innermost in `depth` single-element arrays, built from the inside out without recursion. A
// depth of 0 returns innermost itself.
JSONValue nestedArrays(std::size_t depth, JSONValue innermost = JSONValue(1.0)) {
  JSONValue v = std::move(innermost);
  for (std::size_t i = 0; i < depth; ++i) {
    Array a;
    a.push_back(std::move(v));
    v = JSONValue(std::move(a));
  }
  return v;
}

// Does the same with single-member objects keyed "k", with the string "leaf" at the bottom.
JSONValue nestedObjects(std::size_t depth) {
  JSONValue v = JSONValue("leaf");
  for (std::size_t i = 0; i < depth; ++i) v = JSONValue(Object{{"k", std::move(v)}});
  return v;
}

// --- kinds and accessors -------------------------------------------------

TEST(JSONValue, EachKindAnswersOnlyItsOwnAccessor) {
  // values and kinds are parallel arrays. For index i, only the accessor matching kinds[i] may
  // give a value or a non-null pointer.
  const JSONValue values[] = {JSONValue(true), JSONValue(2.5), JSONValue("s"), JSONValue(Array{1.0}),
                              JSONValue(Object{{"a", 1.0}}), JSONValue()};
  const Kind kinds[] = {Kind::boolean, Kind::number, Kind::string, Kind::array, Kind::object, Kind::null};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const JSONValue& v = values[i];
    EXPECT_EQ(v.kind(), kinds[i]);
    EXPECT_EQ(v.boolValue().has_value(), kinds[i] == Kind::boolean);
    EXPECT_EQ(v.numberValue().has_value(), kinds[i] == Kind::number);
    EXPECT_EQ(v.stringValue().has_value(), kinds[i] == Kind::string);
    // The as... accessors return pointers into the value, null for other kinds. The ...Value
    // accessors return optionals instead.
    EXPECT_EQ(v.asString() != nullptr, kinds[i] == Kind::string);
    EXPECT_EQ(v.arrayValue().has_value(), kinds[i] == Kind::array);
    EXPECT_EQ(v.asArray() != nullptr, kinds[i] == Kind::array);
    EXPECT_EQ(v.objectValue().has_value(), kinds[i] == Kind::object);
    EXPECT_EQ(v.asObject() != nullptr, kinds[i] == Kind::object);
  }
  EXPECT_EQ(values[0].boolValue(), true);
  EXPECT_EQ(values[1].numberValue(), 2.5);
  EXPECT_EQ(values[2].stringValue(), "s");
  EXPECT_EQ(values[3].arrayValue(), Array{1.0});
  EXPECT_EQ(values[4].objectValue()->size(), 1u);
}

TEST(JSONValue, EmptyPayloadsAreStillTheirKind) {
  EXPECT_EQ(JSONValue("").kind(), Kind::string);
  EXPECT_EQ(*JSONValue("").asString(), "");
  EXPECT_EQ(JSONValue(Array{}).kind(), Kind::array);
  EXPECT_TRUE(JSONValue(Array{}).asArray()->empty());
  EXPECT_EQ(JSONValue(Object{}).kind(), Kind::object);
  EXPECT_TRUE(JSONValue(Object{}).asObject()->empty());
  EXPECT_EQ(JSONValue(nullptr).kind(), Kind::null);
  // An int argument makes a number holding 7.0.
  EXPECT_EQ(JSONValue(7).numberValue(), 7.0);
}

TEST(JSONValue, MovedFromValueIsNull) {
  JSONValue a("text");
  JSONValue b(std::move(a));
  EXPECT_EQ(a.kind(), Kind::null);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.stringValue(), "text");
}

TEST(JSONValue, IntValue) {
  struct Case {
    JSONValue value;
    std::optional<std::int64_t> expected;
  };
  // intValue answers only for finite numbers that are whole and fit in int64. -2^63 fits exactly,
  // 2^63 is one past the maximum, and the neighbouring doubles on each side fall inside or
  // outside. -0.0 gives 0, and strings or booleans give nullopt even when they look numeric.
  const Case cases[] = {
      {3.0, 3},
      {3.5, std::nullopt},
      {-2.5, std::nullopt},
      {-0.0, 0},
      {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
      {9223372036854775808.0, std::nullopt},
      {9223372036854774784.0, 9223372036854774784LL},  // largest double below 2^63
      {-9223372036854777856.0, std::nullopt},          // next double below -2^63
      {inf, std::nullopt},
      {-inf, std::nullopt},
      {nan, std::nullopt},
      {JSONValue("3"), std::nullopt},
      {JSONValue(true), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.intValue(), c.expected) << c.value.toJSON();
  EXPECT_EQ(JSONValue(-0.0).intValue(), 0);
}

TEST(JSONValue, Subscript) {
  JSONValue object(Object{{"a", 1.0}, {precomposed, "accent"}});
  EXPECT_EQ(object["a"], JSONValue(1.0));
  // Lookup matches canonically equivalent keys, so the decomposed spelling finds the member stored
  // under the precomposed one. Missing keys and non-object values give nullopt rather than
  // throwing.
  EXPECT_EQ(object[decomposed], JSONValue("accent"));  // any canonically equivalent spelling
  EXPECT_EQ(object["b"], std::nullopt);
  EXPECT_EQ(JSONValue(Object{})["a"], std::nullopt);
  EXPECT_EQ(JSONValue(Array{"a"})["a"], std::nullopt);
  EXPECT_EQ(JSONValue("a")["a"], std::nullopt);
  EXPECT_EQ(JSONValue()["a"], std::nullopt);
}

// --- objects ---------------------------------------------------------------

TEST(JSONValueObject, KeepsOrderAndFindsByKey) {
  // Members stay in insertion order, not sorted. find("M") fails, so lookup is case-sensitive.
  Object o{{"z", 1.0}, {"a", 2.0}, {"m", 3.0}};
  ASSERT_EQ(o.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : o) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  ASSERT_NE(o.find("m"), nullptr);
  EXPECT_EQ(*o.find("m"), JSONValue(3.0));
  EXPECT_EQ(o.find("M"), nullptr);
  EXPECT_EQ(o.find(""), nullptr);
}

TEST(JSONValueObject, EquivalentKeysAreOneKeyAndTheLastWins) {
  // Construction merges the two equivalent spellings into one member holding the later value, 3.0.
  // Both spellings then find the same member.
  Object o{{precomposed, 1.0}, {"x", 2.0}, {decomposed, 3.0}};
  ASSERT_EQ(o.size(), 2u);
  ASSERT_NE(o.find(precomposed), nullptr);
  EXPECT_EQ(*o.find(precomposed), JSONValue(3.0));
  EXPECT_EQ(o.find(decomposed), o.find(precomposed));
  // The surviving member keeps the spelling and the position of its last occurrence.
  std::vector<std::string> keys;
  for (const auto& member : o) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"x", decomposed}));

  // Same rule for exact repeats and for a key given three times.
  Object repeated{{"a", 1.0}, {"a", 2.0}, {"b", 0.0}, {"a", 3.0}};
  // The three "a" entries collapse to one holding 3.0.
  EXPECT_EQ(repeated.size(), 2u);
  EXPECT_EQ(*repeated.find("a"), JSONValue(3.0));

  // A sign that normalizes to ASCII collides with the ASCII key.
  Object kelvin{{"K", 1.0}, {"\xE2\x84\xAA", 2.0}};
  EXPECT_EQ(kelvin.size(), 1u);
  EXPECT_EQ(*kelvin.find("K"), JSONValue(2.0));
}

TEST(JSONValueObject, ReadingRepeatedKeysFollowsTheSameRule) {
  // parse applies the same merge: the second "a" replaces the first, leaving two members.
  JSONValue v = JSONValue::parse(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(v.asObject()->size(), 2u);
  EXPECT_EQ(v["a"], JSONValue(3.0));
  JSONValue accents = JSONValue::parse("{\"" + precomposed + "\":1,\"" + decomposed + "\":2}");
  EXPECT_EQ(accents.asObject()->size(), 1u);
  EXPECT_EQ(accents[precomposed], JSONValue(2.0));
}

TEST(JSONValueObject, LargeObjectLookup) {
  std::vector<JSONValue::Member> members;
  // Members are built from int values. The test then looks up every 7th key, and "key5000" is one
  // past the last.
  for (int i = 0; i < 5000; ++i) members.emplace_back("key" + std::to_string(i), JSONValue(i));
  Object o(std::move(members));
  ASSERT_EQ(o.size(), 5000u);
  for (int i = 0; i < 5000; i += 7) {
    const JSONValue* v = o.find("key" + std::to_string(i));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->numberValue(), i);
  }
  EXPECT_EQ(o.find("key5000"), nullptr);
}

// --- reading ---------------------------------------------------------------

TEST(JSONValueRead, EachJSONKindMapsToOneKind) {
  // An escaped slash reads back as a plain "/".
  EXPECT_EQ(JSONValue::parse("null"), JSONValue());
  EXPECT_EQ(JSONValue::parse("true"), JSONValue(true));
  EXPECT_EQ(JSONValue::parse("true").kind(), Kind::boolean);
  EXPECT_EQ(JSONValue::parse("\"123\""), JSONValue("123"));
  EXPECT_EQ(JSONValue::parse("[1, null]"), JSONValue(Array{1.0, JSONValue()}));
  JSONValue object = JSONValue::parse(R"({"only": null})");
  ASSERT_EQ(object.asObject()->size(), 1u);
  EXPECT_EQ(object["only"], JSONValue());
  EXPECT_EQ(JSONValue::parse("[]"), JSONValue(Array{}));
  EXPECT_EQ(JSONValue::parse("{}"), JSONValue(Object{}));
  EXPECT_EQ(JSONValue::parse(R"("a\/b")"), JSONValue("a/b"));
}

TEST(JSONValueRead, Numbers) {
  struct Case {
    const char* text;
    double expected;
  };
  // Numbers are held as doubles. 2^53 + 1 rounds to 2^53, integers beyond 64 bits round to the
  // nearest double, and the largest double and the smallest subnormal read exactly.
  const Case cases[] = {
      {"1", 1.0},
      {"1.0", 1.0},
      {"1e0", 1.0},
      {"-0.5", -0.5},
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1 is held as 2^53
      {"18446744073709551615", 18446744073709551615.0},
      {"18446744073709551616", 1.8446744073709552e19},  // beyond 64 bits: the nearest double
      {"-9223372036854775809", -9223372036854775808.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"5e-324", 5e-324},
  };
  for (const Case& c : cases) {
    JSONValue v = JSONValue::parse(c.text);
    ASSERT_EQ(v.kind(), Kind::number) << c.text;
    EXPECT_EQ(*v.numberValue(), c.expected) << c.text;
  }
}

TEST(JSONValueRead, TextThatIsNotJSONIsTheReadersError) {
  // maxDepth + 1 nested arrays is one level too deep. At 100000 levels the reader must still end
  // with ParseError.
  std::string tooDeep = std::string(json::maxDepth + 1, '[') + std::string(json::maxDepth + 1, ']');
  std::string farTooDeep = std::string(100000, '[') + std::string(100000, ']');
  // The other failures are exponents that overflow a double, a trailing comma, trailing text,
  // empty text, invalid UTF-8 in a string, and a missing colon.
  for (const std::string& text : {std::string("1e400"), std::string("-1e400"), std::string("[1,]"),
                                  std::string("[1] x"), std::string(""), std::string("\"\xFF\""),
                                  std::string("{\"a\" 1}"), tooDeep, farTooDeep}) {
    EXPECT_THROW(JSONValue::parse(text), json::ParseError) << text.substr(0, 20);
  }
}

TEST(JSONValueRead, DeepestAcceptedNestingWorksEverywhere) {
  // Exactly maxDepth levels is accepted and round-trips, compares and hashes. One level fewer
  // compares unequal.
  std::string text = std::string(json::maxDepth, '[') + std::string(json::maxDepth, ']');
  JSONValue a = JSONValue::parse(text);
  JSONValue b = JSONValue::parse(text);
  EXPECT_EQ(a.toJSON(), text);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashValue(), b.hashValue());
  EXPECT_NE(a, nestedArrays(json::maxDepth - 1));
}

// --- writing ---------------------------------------------------------------

TEST(JSONValueWrite, Styles) {
  JSONValue v(Object{{"path", "a/b"}, {"list", Array{1.0, 2.5, true, JSONValue(), Object{}, Array{}}}});
  // escapedSlashes keeps member order and writes "/" as "\/". Whole numbers are written without a
  // fraction, so 1.0 appears as 1.
  EXPECT_EQ(v.toJSON(json::Style::escapedSlashes), R"({"path":"a\/b","list":[1,2.5,true,null,{},[]]})");
  // The sortedKeys style sorts keys by their bytes and leaves "/" alone.
  EXPECT_EQ(v.toJSON(json::Style::sortedKeys), R"({"list":[1,2.5,true,null,{},[]],"path":"a/b"})");
  EXPECT_EQ(JSONValue(Array{}).toJSON(), "[]");
  EXPECT_EQ(JSONValue(Object{}).toJSON(), "{}");
}

TEST(JSONValueWrite, RoundTrips) {
  // Each text is read, written in both styles and read back. The result must equal the first value
  // and hash the same. The texts include control characters, an escaped NUL, a surrogate pair and
  // empty keys.
  const char* texts[] = {
      "null",
      "false",
      "-12.75",
      "1e+300",
      R"("")",
      R"("tab\t quote\" back\\ nul\u0000 ctl\u001f \u00e9 \ud83d\ude00")",
      "[]",
      "{}",
      R"([[],{},[[null]],{"":{"":[]}}])",
      R"({"name":"tool","inputSchema":{"type":"object","properties":{"x":{"type":"number"}},"required":["x"]}})",
  };
  for (const char* text : texts) {
    JSONValue v = JSONValue::parse(text);
    for (json::Style style : {json::Style::escapedSlashes, json::Style::sortedKeys}) {
      JSONValue back = JSONValue::parse(v.toJSON(style));
      EXPECT_EQ(back, v) << text;
      EXPECT_EQ(back.hashValue(), v.hashValue()) << text;
    }
  }
}

TEST(JSONValueWrite, EveryFiniteDoubleComesBackBitForBit) {
  std::mt19937_64 rng(2024);
  std::vector<double> samples = {0.1, 1.0 / 3, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                                 9007199254740993.0, 1.8446744073709552e19, 123456789.0};
  // Random 64-bit patterns that form finite doubles bring the sample up to 3000. The fixed seed
  // makes the set repeatable.
  while (samples.size() < 3000) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) samples.push_back(d);
  }
  for (double d : samples) {
    std::string text = JSONValue(d).toJSON();
    double back = *JSONValue::parse(text).numberValue();
    // Zero is compared by value, so -0.0 may come back as +0.0. Every other sample must come back
    // with identical bits.
    if (d == 0) {
      EXPECT_EQ(back, 0.0);
    } else {
      EXPECT_EQ(bitsOf(back), bitsOf(d)) << text;
    }
  }
}

TEST(JSONValueWrite, NonFiniteNumbersFailTheWholeWrite) {
  JSONValue deepNaN(Object{{"a", Array{1.0, Object{{"b", Array{"x", nan}}}}}});
  // A non-finite number anywhere, even 500 arrays down, throws WriteError before the assignment.
  // No partial text is ever returned.
  for (const JSONValue& v : {JSONValue(nan), JSONValue(inf), JSONValue(-inf), deepNaN, nestedArrays(500, inf)}) {
    for (json::Style style : {json::Style::escapedSlashes, json::Style::sortedKeys}) {
      std::string text = "untouched";
      EXPECT_THROW(text = v.toJSON(style), json::WriteError);
      EXPECT_EQ(text, "untouched");
    }
  }
}

TEST(JSONValueWrite, StringThatIsNotUTF8IsRefused) {
  // A value holding invalid UTF-8 can be built, but writing it throws.
  EXPECT_THROW(JSONValue(std::string("\xFF")).toJSON(), json::WriteError);
}

// --- equality and hashing ------------------------------------------------

TEST(JSONValueEquality, Table) {
  struct Case {
    JSONValue a, b;
    bool equal;
  };
  // Numbers compare by value, so 0 equals -0 and NaN never equals itself. Strings compare by
  // canonical equivalence. Arrays compare by order and length, and objects ignore member order.
  const Case cases[] = {
      {JSONValue(), JSONValue(), true},
      {JSONValue(), JSONValue(false), false},
      {JSONValue(0.0), JSONValue(false), false},
      {JSONValue(true), JSONValue(true), true},
      {JSONValue(true), JSONValue(false), false},
      {JSONValue(0.0), JSONValue(-0.0), true},
      {JSONValue(1.0), JSONValue(1.0 + 1e-15), false},
      {JSONValue(nan), JSONValue(nan), false},
      {JSONValue("1"), JSONValue(1.0), false},
      {JSONValue(precomposed), JSONValue(decomposed), true},
      {JSONValue("\xE2\x84\xAA"), JSONValue("K"), true},
      {JSONValue("e"), JSONValue(decomposed), false},
      {JSONValue(Array{}), JSONValue(Object{}), false},
      {JSONValue(Array{1.0, 2.0}), JSONValue(Array{1.0, 2.0}), true},
      {JSONValue(Array{1.0, 2.0}), JSONValue(Array{2.0, 1.0}), false},
      {JSONValue(Array{1.0}), JSONValue(Array{1.0, 1.0}), false},
      {JSONValue(Array{nan}), JSONValue(Array{nan}), false},
      {JSONValue(Object{{"a", 1.0}, {"b", 2.0}}), JSONValue(Object{{"b", 2.0}, {"a", 1.0}}), true},
      {JSONValue(Object{{"a", 1.0}}), JSONValue(Object{{"a", 1.0}, {"b", 2.0}}), false},
      {JSONValue(Object{{"a", 1.0}}), JSONValue(Object{{"b", 1.0}}), false},
      {JSONValue(Object{{"a", 1.0}}), JSONValue(Object{{"a", 2.0}}), false},
      {JSONValue(Object{{precomposed, decomposed}}), JSONValue(Object{{decomposed, precomposed}}), true},
      {JSONValue(Object{{"a", Object{}}}), JSONValue(Object{{"a", Array{}}}), false},
      {JSONValue::parse(R"({"x":[1,{"y":"z"}],"w":null})"), JSONValue::parse(R"({"w":null,"x":[1,{"y":"z"}]})"), true},
      {JSONValue::parse(R"({"x":[1,{"y":"z"}]})"), JSONValue::parse(R"({"x":[1,{"y":"Z"}]})"), false},
  };
  // Each pair is checked in both directions. Equal pairs must also hash alike.
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.toJSON() << " vs " << c.b.toJSON();
    EXPECT_EQ(c.b == c.a, c.equal) << c.b.toJSON() << " vs " << c.a.toJSON();
    if (c.equal) {
      EXPECT_EQ(c.a.hashValue(), c.b.hashValue()) << c.a.toJSON();
    }
  }
}

TEST(JSONValueEquality, SharedStorageIsEqualAtOnceEvenWithNaN) {
  // copy shares a's array storage, as the equal pointers show. Shared storage compares equal even
  // with a NaN element, but a separately built array holding NaN does not.
  JSONValue a(Array{nan});
  JSONValue copy = a;
  EXPECT_EQ(copy.asArray(), a.asArray());
  EXPECT_EQ(a, copy);
  EXPECT_NE(a, JSONValue(Array{nan}));
}

TEST(JSONValueHash, FeedFollowsTheTable) {
  // {"k": [true, -0.0, null, "s", 2.5]} fed by hand.
  Hasher expected;
  // The feed uses kind tags: 0 null, 1 boolean then a byte, 2 number then its bits, 3 string then
  // the string, 4 array then its count, 5 object. A member is hashed on a copy of the hasher taken
  // after the object tag, fed its key and value, and the finalized result goes back as a word.
  expected.word(5);
  Hasher member = expected;
  member.string("k");
  member.word(4);
  member.word(5);
  member.word(1);
  member.byte(1);
  member.word(2);
  member.word(0);  // -0 is fed as +0
  member.word(0);
  member.word(3);
  member.string("s");
  member.word(2);
  member.word(bitsOf(2.5));
  expected.word(member.finalize());

  JSONValue v(Object{{"k", Array{true, -0.0, JSONValue(), "s", 2.5}}});
  EXPECT_EQ(v.hashValue(), expected.finalize());

  Hasher f;
  f.word(0);
  // null is fed as the tag 0 alone.
  EXPECT_EQ(JSONValue().hashValue(), f.finalize());
}

TEST(JSONValueHash, ObjectHashIsTheXorOfItsMembers) {
  Hasher base;
  base.word(5);
  // Member hashes are combined with XOR before being fed, so member order does not change an
  // object's hash. An empty object feeds 0 after its tag.
  auto memberHash = [&](std::string_view key, const JSONValue& value) {
    Hasher m = base;
    m.string(key);
    value.hash(m);
    return m.finalize();
  };
  Hasher expected = base;
  expected.word(memberHash("a", 1.0) ^ memberHash("b", "x"));
  EXPECT_EQ(JSONValue(Object{{"b", "x"}, {"a", 1.0}}).hashValue(), expected.finalize());

  Hasher empty;
  empty.word(5);
  empty.word(0);
  EXPECT_EQ(JSONValue(Object{}).hashValue(), empty.finalize());
}

TEST(JSONValueHash, DistinguishesDifferentValues) {
  const JSONValue values[] = {JSONValue(),          JSONValue(false),     JSONValue(true),
                              JSONValue(0.0),       JSONValue(1.0),       JSONValue(""),
                              JSONValue("0"),       JSONValue(Array{}),   JSONValue(Object{}),
                              JSONValue(Array{JSONValue()}), JSONValue(Object{{"", JSONValue()}}),
                              JSONValue(Array{1.0, 2.0}), JSONValue(Array{2.0, 1.0}),
                              JSONValue(Object{{"a", "b"}}), JSONValue(Object{{"b", "a"}})};
  // All 15 values must hash pairwise differently. These include the empty containers, a reordered
  // array, and an object with key and value swapped.
  for (std::size_t i = 0; i < std::size(values); ++i)
    for (std::size_t j = i + 1; j < std::size(values); ++j)
      EXPECT_NE(values[i].hashValue(), values[j].hashValue()) << values[i].toJSON() << " " << values[j].toJSON();
}

// --- depth, sharing and threads ---------------------------------------------

TEST(JSONValueDepth, HundredThousandLevelsCopyAndDestroy) {
  // At the end of each block a 100000-level chain is destroyed, which must complete.
  constexpr std::size_t depth = 100000;
  {
    JSONValue arrays = nestedArrays(depth);
    JSONValue copy = arrays;  // one reference count, not a walk
    EXPECT_EQ(copy.asArray(), arrays.asArray());
    // Dropping arrays releases one owner. Walking the copy all 100000 levels shows the chain is
    // still intact.
    arrays = JSONValue();  // the copy keeps the whole chain alive
    const JSONValue* v = &copy;
    for (std::size_t i = 0; i < depth; ++i) v = &(*v->asArray())[0];
    EXPECT_EQ(*v, JSONValue(1.0));
  }
  {
    JSONValue objects = nestedObjects(depth);
    JSONValue copy = objects;
    // Both values find the same member pointer, so object storage is shared too.
    EXPECT_EQ(copy.asObject()->find("k"), objects.asObject()->find("k"));
  }
}

TEST(JSONValueDepth, SharedInnerPartSurvivesTheOuterChain) {
  JSONValue inner = nestedArrays(50000, "inner");
  JSONValue outer = nestedObjects(0);
  {
    // chain wraps inner and shares it, and outer keeps chain under "chain" after this block ends.
    JSONValue chain = nestedArrays(50000, inner);
    outer = JSONValue(Object{{"chain", chain}});
  }
  outer = JSONValue();  // tears down the outer chain, stops at the shared part
  const JSONValue* v = &inner;
  // inner must still be reachable to its bottom after the outer chain is gone.
  for (std::size_t i = 0; i < 50000; ++i) v = &(*v->asArray())[0];
  EXPECT_EQ(*v, JSONValue("inner"));
}

TEST(JSONValueDepth, BuiltValuesBeyondTheReadersBoundStillWriteCompareAndHash) {
  // Values built in code are not bound by maxDepth. At four times the bound they must still
  // compare, hash, and write in both styles.
  constexpr std::size_t depth = 4 * json::maxDepth;
  JSONValue a = nestedArrays(depth);
  JSONValue b = nestedArrays(depth);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashValue(), b.hashValue());
  std::string text = a.toJSON();
  EXPECT_EQ(text, std::string(depth, '[') + "1" + std::string(depth, ']'));
  JSONValue c = nestedObjects(depth);
  EXPECT_EQ(c, nestedObjects(depth));
  EXPECT_EQ(c.hashValue(), nestedObjects(depth).hashValue());
  EXPECT_NO_THROW(c.toJSON(json::Style::sortedKeys));
}

TEST(JSONValueThreads, CopiesOfSharedValuesMayLiveOnManyThreads) {
  // shared is only read across threads. Each thread copies it and one of its members 2000 times,
  // so shared storage is copied and released concurrently.
  const JSONValue shared = JSONValue::parse(R"({"a":[1,2,{"b":"c"}],"d":"e"})");
  const std::uint64_t hash = shared.hashValue();
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      int good = 0;
      for (int i = 0; i < 2000; ++i) {
        JSONValue copy = shared;
        JSONValue part = *copy["a"];
        // Every iteration must see an equal value, the same hash and the three-element array.
        if (copy == shared && copy.hashValue() == hash && part.asArray()->size() == 3) ++good;
      }
      // Each thread writes only its own slot of ok.
      ok[t] = good;
    });
  }
  for (auto& th : threads) th.join();
  for (int good : ok) EXPECT_EQ(good, 2000);
}

}  // namespace
}  // namespace pellarin
