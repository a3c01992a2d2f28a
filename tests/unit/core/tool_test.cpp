/*
 * Tests the tool records: a text content item, a tool result built from a list of contents plus an
 * error flag, and a tool descriptor with a name, a description and an input schema. Each record is
 * written to JSON, parsed back, compared and hashed. Parsing checks members in a fixed order, and
 * each failure reports its decode-error kind and the coding path to the member that failed.
 * Equality and hashing treat canonically equivalent strings as equal. Writing a non-finite number
 * throws rather than giving back partial text.
 */
#include "core/tool.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/unit/core/decode_error.hpp"

namespace pellarin {
namespace {

using json::DecodeErrorKind;
using testing::decodeErrorOf;
using testing::expectReadFailure;
using testing::path;
using Object = JSONValue::Object;
using Array = JSONValue::Array;

// These two byte strings are the same text, one precomposed and one decomposed. The equality and
// hash tests use them to show that strings are compared by canonical equivalence, not byte by
// byte.
const std::string precomposed = "caf\xC3\xA9";
const std::string decomposed = "cafe\xCC\x81";

// Builds a fresh descriptor on each call. The equality test can then change one copy while the
// other stays as the reference.
MCPToolDescriptor sampleDescriptor() {
  return MCPToolDescriptor{
      "open_file", "Opens a file/folder",
      JSONValue::parse(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})")};
}

// --- content -------------------------------------------------------------------

TEST(MCPContent, WritesTwoMembers) {
  JSONValue written = JSONValue::parse(MCPContent{"hello"}.toJSON());
  EXPECT_EQ(written, JSONValue(Object{{"type", "text"}, {"text", "hello"}}));
  EXPECT_EQ(written.asObject()->size(), 2u);
  // toJSON escapes the slash as "\/". The sortedKeys writer on the next line leaves it as it is
  // and orders the members alphabetically. Both spellings must read back to the same value.
  EXPECT_EQ(MCPContent{"a/b"}.toJSON(), R"({"type":"text","text":"a\/b"})");
  EXPECT_EQ(json::write(json::Style::sortedKeys, [](json::Writer& w) { MCPContent{"a/b"}.encode(w); }),
            R"({"text":"a/b","type":"text"})");
}

TEST(MCPContent, ReadsInAnyOrder) {
  EXPECT_EQ(MCPContent::parse(R"({"type":"text","text":"hi"})").text, "hi");
  // Member order does not matter when reading, and unknown members such as "annotations" are
  // passed over.
  EXPECT_EQ(MCPContent::parse(R"({"text":"hi","type":"text","annotations":{}})").text, "hi");
}

TEST(MCPContent, UnknownTypes) {
  // The type must match "text" exactly. Case, a trailing space and an empty string are all
  // rejected as dataCorrupted at path ["type"], and the description names the rejected type.
  for (std::string type : {"image", "Text", "", "text ", "resource"}) {
    auto error = decodeErrorOf([&] { MCPContent::parse(R"({"type":")" + type + R"(","text":"x"})"); });
    ASSERT_TRUE(error) << type;
    EXPECT_EQ(error->kind(), DecodeErrorKind::dataCorrupted);
    EXPECT_EQ(error->codingPath(), path({"type"}));
    EXPECT_EQ(error->description(), "Unknown content type " + type);
  }
}

TEST(MCPContent, ReaderErrorsComeBeforeTheContentTypeError) {
  struct Case {
    const char* text;
    DecodeErrorKind kind;
    json::CodingPath path;
  };
  // A missing key reports an empty path because it is the enclosing object that lacks it. A wrong
  // JSON type or a null reports the member's own path. Each of these comes out before any check of
  // the type's value.
  const Case cases[] = {
      {R"({"text":"x"})", DecodeErrorKind::keyNotFound, {}},
      {R"({"type":"text"})", DecodeErrorKind::keyNotFound, {}},
      {R"({"type":7,"text":"x"})", DecodeErrorKind::typeMismatch, path({"type"})},
      {R"({"type":null,"text":"x"})", DecodeErrorKind::valueNotFound, path({"type"})},
      {R"({"type":"text","text":["x"]})", DecodeErrorKind::typeMismatch, path({"text"})},
      {R"("text")", DecodeErrorKind::typeMismatch, {}},
  };
  for (const Case& c : cases) {
    expectReadFailure(c.text, c.kind, c.path, [](const std::string& t) { MCPContent::parse(t); });
  }
  // With no "text" member the content-type error still wins for a wrong type: the
  // member "text" is never looked at.
  auto error = decodeErrorOf([] { MCPContent::parse(R"({"type":"image"})"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description(), "Unknown content type image");
}

// --- results -----------------------------------------------------------------

TEST(MCPToolResult, MakeAndJoinedText) {
  MCPToolResult made = MCPToolResult::make("boom", true);
  ASSERT_EQ(made.content.size(), 1u);
  EXPECT_EQ(made.content[0].text, "boom");
  EXPECT_TRUE(made.isError);
  // joinedText puts the texts together with no separator: "a", "b" and "c" give "abc", and no
  // contents give an empty string.
  EXPECT_EQ((MCPToolResult{{{"a"}, {"b"}, {"c"}}, false}).joinedText(), "abc");
  EXPECT_EQ((MCPToolResult{{}, false}).joinedText(), "");
}

TEST(MCPToolResult, Reads) {
  // Extra members such as structuredContent are ignored, and the contents keep their array order
  // whatever their member order.
  MCPToolResult r = MCPToolResult::parse(
      R"({"structuredContent":{"x":1},"isError":false,"content":[{"type":"text","text":"a"},{"text":"b","type":"text"}]})");
  EXPECT_EQ(r, (MCPToolResult{{{"a"}, {"b"}}, false}));
  MCPToolResult empty = MCPToolResult::parse(R"({"content":[],"isError":false})");
  EXPECT_TRUE(empty.content.empty());
  EXPECT_FALSE(empty.isError);
  EXPECT_EQ(empty.joinedText(), "");
}

TEST(MCPToolResult, ReadFailures) {
  struct Case {
    const char* text;
    DecodeErrorKind kind;
    json::CodingPath path;
  };
  // A bad item fails the whole result, and its path includes the array index, here 1. isError is
  // required and must be a real boolean: null, 0 and "false" are all rejected. content must be an
  // array, not a single object.
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"}],"isError":false})",
       DecodeErrorKind::dataCorrupted, path({"content", std::size_t{1}, "type"})},
      {R"({"content":[{"type":"text","text":"a"},{"type":"text"}],"isError":false})", DecodeErrorKind::keyNotFound,
       path({"content", std::size_t{1}})},
      {R"({"content":[]})", DecodeErrorKind::keyNotFound, {}},
      {R"({"content":[],"isError":null})", DecodeErrorKind::valueNotFound, path({"isError"})},
      {R"({"content":[],"isError":0})", DecodeErrorKind::typeMismatch, path({"isError"})},
      {R"({"content":[],"isError":"false"})", DecodeErrorKind::typeMismatch, path({"isError"})},
      {R"({"content":{"type":"text","text":"a"},"isError":false})", DecodeErrorKind::typeMismatch, path({"content"})},
      {R"({"isError":false})", DecodeErrorKind::keyNotFound, {}},
  };
  for (const Case& c : cases) {
    expectReadFailure(c.text, c.kind, c.path, [](const std::string& t) { MCPToolResult::parse(t); });
  }
}

TEST(MCPToolResult, EqualityAndHash) {
  MCPToolResult ab{{{"a"}, {"b"}}, false};
  // Order, flag and count all count for equality: swapping "a" and "b", flipping isError or
  // dropping one item each give a different result.
  EXPECT_NE(ab, (MCPToolResult{{{"b"}, {"a"}}, false}));
  EXPECT_NE(ab, (MCPToolResult{{{"a"}, {"b"}}, true}));
  EXPECT_NE(ab, (MCPToolResult{{{"a"}}, false}));
  MCPToolResult accented{{{precomposed}}, true};
  MCPToolResult equivalent{{{decomposed}}, true};
  EXPECT_EQ(accented, equivalent);
  EXPECT_EQ(accented.hashValue(), equivalent.hashValue());

  // The expected hash is built in the same order as the result's own hash. First comes word 2 for
  // the content count. Then each item adds a word 0 followed by its text, the same as MCPContent's
  // own hash checked just below. Last comes byte 0 for isError false.
  Hasher expected;
  expected.word(2);
  expected.word(0);
  expected.string("a");
  expected.word(0);
  expected.string("b");
  expected.byte(0);
  EXPECT_EQ(ab.hashValue(), expected.finalize());
  Hasher content;
  content.word(0);
  content.string("a");
  EXPECT_EQ(MCPContent{"a"}.hashValue(), content.finalize());
}

// --- descriptors ---------------------------------------------------------------

TEST(MCPToolDescriptor, Reads) {
  // An empty description and a null inputSchema are accepted, and unknown members such as title
  // and annotations are skipped.
  MCPToolDescriptor d = MCPToolDescriptor::parse(
      R"({"title":"T","annotations":{"readOnlyHint":true},"inputSchema":null,"description":"","name":"n"})");
  EXPECT_EQ(d.name, "n");
  EXPECT_EQ(d.description, "");
  EXPECT_EQ(d.inputSchema.kind(), JSONValue::Kind::null);
}

TEST(MCPToolDescriptor, ReadFailures) {
  struct Case {
    const char* text;
    DecodeErrorKind kind;
    json::CodingPath path;
  };
  // All three members are required, so leaving out any of them is keyNotFound with an empty path.
  // name and description must be strings, not numbers, objects or null.
  const Case cases[] = {
      {R"({"name":"n","inputSchema":{}})", DecodeErrorKind::keyNotFound, {}},
      {R"({"name":"n","description":"d"})", DecodeErrorKind::keyNotFound, {}},
      {R"({"description":"d","inputSchema":{}})", DecodeErrorKind::keyNotFound, {}},
      {R"({"name":5,"description":"d","inputSchema":{}})", DecodeErrorKind::typeMismatch, path({"name"})},
      {R"({"name":"n","description":null,"inputSchema":{}})", DecodeErrorKind::valueNotFound, path({"description"})},
      {R"({"name":"n","description":{},"inputSchema":{}})", DecodeErrorKind::typeMismatch, path({"description"})},
  };
  for (const Case& c : cases) {
    expectReadFailure(c.text, c.kind, c.path, [](const std::string& t) { MCPToolDescriptor::parse(t); });
  }
}

TEST(MCPToolDescriptor, EqualityAndHash) {
  MCPToolDescriptor a = sampleDescriptor();
  MCPToolDescriptor b = sampleDescriptor();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashValue(), b.hashValue());
  b.inputSchema = JSONValue(Object{{"type", "object"}});
  EXPECT_NE(a, b);
  // Only the description differs here, and that alone is enough for the descriptors to be unequal.
  EXPECT_NE(a, (MCPToolDescriptor{"open_file", "Opens a file", a.inputSchema}));
  // The name and description swap spellings between the two sides, yet the descriptors are still
  // equal, because each string is compared by canonical equivalence.
  EXPECT_EQ((MCPToolDescriptor{precomposed, decomposed, JSONValue()}),
            (MCPToolDescriptor{decomposed, precomposed, JSONValue()}));

  // The descriptor hash is the name, then the description, then the schema's own hash fed into the
  // same hasher.
  Hasher expected;
  expected.string(a.name);
  expected.string(a.description);
  a.inputSchema.hash(expected);
  EXPECT_EQ(a.hashValue(), expected.finalize());
}

// --- writing and reading back ----------------------------------------------------

TEST(ToolRecords, RoundTrip) {
  // The cases cover the sample descriptor, empty strings with a null schema, and a schema that is
  // an array holding mixed values.
  const MCPToolDescriptor descriptors[] = {
      sampleDescriptor(),
      {"", "", JSONValue()},
      {"n", "d", JSONValue(Array{1.0, "two", false, Object{{"k", Array{}}}})},
  };
  const MCPToolResult results[] = {
      MCPToolResult::make("", false),
      {{}, true},
      {{{"line 1\n"}, {"\"quoted\" / slashed \\"}, {precomposed}}, false},
  };
  // Every record is written in both styles and must read back equal. So neither slash escaping nor
  // key order may change what is parsed.
  for (json::Style style : {json::Style::escapedSlashes, json::Style::sortedKeys}) {
    for (const auto& d : descriptors) {
      std::string text = json::write(style, [&](json::Writer& w) { d.encode(w); });
      EXPECT_EQ(MCPToolDescriptor::parse(text), d) << text;
    }
    for (const auto& r : results) {
      std::string text = json::write(style, [&](json::Writer& w) { r.encode(w); });
      EXPECT_EQ(MCPToolResult::parse(text), r) << text;
    }
  }
  EXPECT_EQ((MCPToolResult{{}, false}).toJSON(), R"({"content":[],"isError":false})");
  EXPECT_EQ(MCPToolDescriptor::parse(sampleDescriptor().toJSON()), sampleDescriptor());
}

TEST(ToolRecords, NonFiniteSchemaFailsTheWrite) {
  MCPToolDescriptor d{"n", "d", JSONValue(Object{{"maximum", std::numeric_limits<double>::infinity()}})};
  std::string text = "untouched";
  // The assignment runs only if toJSON returns. The text staying "untouched" shows that the
  // infinity makes toJSON throw WriteError instead of giving back any text.
  EXPECT_THROW(text = d.toJSON(), json::WriteError);
  EXPECT_EQ(text, "untouched");
}

}  // namespace
}  // namespace pellarin
