/*
 * Tests the two decoders that turn parsed JSON values into bridge types. decodeToolsPayload keeps
 * the tools array in order, accepts repeated names and ignores members it does not use. Any
 * failure throws a json::DecodeError whose kind and coding path point at the first bad place, and
 * no partial payload is returned. decodeToolResult accepts only text content items and needs an
 * explicit boolean isError.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge/tools_payload.hpp"
#include "json/decoder.hpp"

namespace {

using pellarin::JSONValue;
namespace PellarinMCP = pellarin::PellarinMCP;

TEST(ToolsPayload, ReadsDescriptorsInOrderAndIgnoresOtherMembers) {
  // Both descriptors are named "a", so duplicates are not rejected. "title" and "nextCursor" are
  // ignored, and a null inputSchema is kept as a null JSONValue rather than refused.
  auto payload = PellarinMCP::decodeToolsPayload(JSONValue::parse(
      R"({"tools":[{"name":"a","description":"","inputSchema":{"minimum":1}},)"
      R"({"name":"a","description":"again","inputSchema":null,"title":"T"}],"nextCursor":"x"})"));
  ASSERT_EQ(payload.tools.size(), 2u);
  EXPECT_EQ(payload.tools[0].name, "a");
  EXPECT_EQ(payload.tools[0].description, "");
  EXPECT_EQ(payload.tools[1].description, "again");
  EXPECT_EQ(payload.tools[1].inputSchema, JSONValue());
  EXPECT_TRUE(PellarinMCP::decodeToolsPayload(JSONValue::parse(R"({"tools":[]})")).tools.empty());
}

TEST(ToolsPayload, FailsWholeWithTheReadersError) {
  struct Case {
    const char* text;
    json::DecodeErrorKind kind;
    const char* path;
  } cases[] = {
      {"null", json::DecodeErrorKind::valueNotFound, "(root)"},
      {"[]", json::DecodeErrorKind::typeMismatch, "(root)"},
      {"{}", json::DecodeErrorKind::keyNotFound, "(root)"},
      {R"({"tools":null})", json::DecodeErrorKind::valueNotFound, "tools"},
      {R"({"tools":{}})", json::DecodeErrorKind::typeMismatch, "tools"},
      {R"({"tools":[{"name":"a","description":"d","inputSchema":{}},{"name":"b","inputSchema":{}}]})",
       json::DecodeErrorKind::keyNotFound, "tools[1]"},
  };
  // Each text must throw. Reaching ADD_FAILURE means it was read. The path "tools[1]" shows that
  // the second descriptor, which lacks "description", is reported by its index.
  for (const auto& c : cases) {
    try {
      PellarinMCP::decodeToolsPayload(JSONValue::parse(c.text));
      ADD_FAILURE() << "read " << c.text;
    } catch (const json::DecodeError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.text;
      EXPECT_EQ(json::pathText(e.codingPath()), c.path) << c.text;
    }
  }
}

TEST(ToolResult, ReadsTextItemsAndRefusesEverythingElse) {
  // Member order inside a content item does not matter, and "structuredContent" is ignored.
  auto result = PellarinMCP::decodeToolResult(JSONValue::parse(
      R"({"content":[{"type":"text","text":"a"},{"text":"b","type":"text"}],"isError":true,"structuredContent":{}})"));
  ASSERT_EQ(result.content.size(), 2u);
  // joinedText concatenates the text items with no separator, giving "ab".
  EXPECT_EQ(result.joinedText(), "ab");
  EXPECT_TRUE(result.isError);

  // The refused inputs are a null root, a missing isError, a null isError, a non-text item, and
  // content given as an object instead of an array.
  for (const char* bad : {"null", R"({"content":[]})", R"({"content":[],"isError":null})",
                          R"({"content":[{"type":"image","data":""}],"isError":false})",
                          R"({"content":{"type":"text","text":"a"},"isError":false})"}) {
    EXPECT_THROW(PellarinMCP::decodeToolResult(JSONValue::parse(bad)), json::DecodeError) << bad;
  }
}

}  // namespace
