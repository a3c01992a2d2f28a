/*
 * Checks how MCP tool records are written to JSON and how tool-call and tool-list parameters are
 * decoded from it. Written records are compared as whole texts, produced with sorted keys so that
 * the member order is fixed. Decoded parameters are parsed from literal JSON and either checked
 * member by member or expected to raise json::DecodeError.
 */
#include <gtest/gtest.h>

#include "json/decoder.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/tools.hpp"

namespace {

using mcp::Value;

template <class T>
std::string text(const T& record) {
  // Sorted keys make each expected text a single fixed string, whatever order the record writes
  // its members in.
  return json::write(json::Style::sortedKeys, [&](json::Writer& w) { record.write(w); });
}

Value schema() { return Value(Value::Object{{"type", Value("object")}}); }

TEST(ToolWrite, AbsentMembersAndEmptyAnnotationsAreLeftOut) {
  mcp::Tool bare;
  bare.name = "t";
  bare.inputSchema = schema();
  // An unset optional member and an annotations block with no hints set are both left out of the
  // text.
  EXPECT_EQ(text(bare), R"({"inputSchema":{"type":"object"},"name":"t"})");

  mcp::Tool described = bare;
  described.description = "";
  // Whether a member is written depends on it being set, not on it being non-empty: an empty
  // description still appears.
  EXPECT_EQ(text(described), R"({"description":"","inputSchema":{"type":"object"},"name":"t"})");
}

TEST(ToolWrite, EveryMemberInByteOrder) {
  mcp::Tool tool;
  tool.name = "n";
  tool.title = "T";
  tool.description = "d/e";
  tool.inputSchema = schema();
  tool.icons = Value(Value::Array{});
  tool.outputSchema = schema();
  tool.meta = Value(Value::Object{{"k", Value(1)}});
  tool.annotations.title = "A";
  tool.annotations.readOnlyHint = true;
  tool.annotations.destructiveHint = false;
  tool.annotations.idempotentHint = true;
  tool.annotations.openWorldHint = false;
  // Keys come out in byte order, so "_meta" (underscore, 0x5F) sorts before every lowercase key;
  // the slash in "d/e" is written unescaped, and an empty icons array is still written.
  EXPECT_EQ(text(tool),
            R"({"_meta":{"k":1},"annotations":{"destructiveHint":false,"idempotentHint":true,)"
            R"("openWorldHint":false,"readOnlyHint":true,"title":"A"},"description":"d/e","icons":[],)"
            R"("inputSchema":{"type":"object"},"name":"n","outputSchema":{"type":"object"},"title":"T"})");

  mcp::Tool oneHint;
  oneHint.name = "h";
  oneHint.annotations.openWorldHint = true;
  // A single hint is enough to write the annotations block. The schema was never set here, yet
  // "inputSchema" is still written, as null.
  EXPECT_EQ(text(oneHint), R"({"annotations":{"openWorldHint":true},"inputSchema":null,"name":"h"})");
}

TEST(ListToolsResultWrite, OnlyToolsUnlessMoreIsSet) {
  mcp::ListToolsResult empty;
  // The tools array is written even when it is empty; nextCursor and _meta are not.
  EXPECT_EQ(text(empty), R"({"tools":[]})");
  mcp::ListToolsResult full;
  // The third position of the aggregate is the description, as the expected text shows. Two tools
  // sharing the name "a" are both kept and written in insertion order.
  full.tools.push_back(mcp::Tool{"a", std::nullopt, "x", schema(), std::nullopt, std::nullopt, std::nullopt, {}});
  full.tools.push_back(mcp::Tool{"a", std::nullopt, "y", schema(), std::nullopt, std::nullopt, std::nullopt, {}});
  full.nextCursor = "c";
  full.meta = Value(Value::Object{});
  EXPECT_EQ(text(full), R"({"_meta":{},"nextCursor":"c","tools":[)"
                        R"({"description":"x","inputSchema":{"type":"object"},"name":"a"},)"
                        R"({"description":"y","inputSchema":{"type":"object"},"name":"a"}]})");
}

TEST(CallToolResultWrite, ContentItemsAndOptionalMembers) {
  mcp::CallToolResult result;
  result.content.push_back(mcp::TextContent{"one", std::nullopt, std::nullopt});
  result.content.push_back(mcp::TextContent{"two\n", Value(Value::Object{{"p", Value(1)}}), Value(Value::Object{})});
  result.isError = false;
  // Each text item gains "type":"text". Its optional annotations and _meta appear only when set,
  // the newline is written as the escape \n, and isError appears once it has been set, even to
  // false.
  EXPECT_EQ(text(result), R"({"content":[{"text":"one","type":"text"},)"
                          R"({"_meta":{},"annotations":{"p":1},"text":"two\n","type":"text"}],"isError":false})");

  mcp::CallToolResult structured;
  // A Data value nested inside structuredContent is written as a Base64 data URL carrying its MIME
  // type.
  structured.structuredContent = Value(Value::Object{{"x", Value(mcp::Data{"ab", "image/png"})}});
  structured.meta = Value(1);
  EXPECT_EQ(text(structured),
            R"({"_meta":1,"content":[],"structuredContent":{"x":"data:image/png;base64,YWI="}})");

  mcp::CallToolResult empty;
  // A default result still writes its empty content array and nothing more.
  EXPECT_EQ(text(empty), R"({"content":[]})");
}

template <class Params>
Params decode(std::string_view params) {
  // The document is a local that outlives the decoder, which reads from its root during
  // Params::decode.
  auto document = json::Document::parse(params);
  json::ValueDecoder decoder(document.root());
  return Params::decode(decoder);
}

TEST(CallToolParamsDecode, NameArgumentsAndMeta) {
  auto p = decode<mcp::CallToolParams>(
      R"({"name":"data:,x","arguments":{"n":3,"f":2.5,"blob":"data:;base64,YWJj","z":null},"_meta":{"progressToken":1}})");
  EXPECT_EQ(p.name, "data:,x");  // a name is a string, never data
  ASSERT_TRUE(p.arguments);
  EXPECT_EQ(p.arguments->at("n"), Value(3));
  EXPECT_EQ(p.arguments->at("f"), Value(2.5));
  // A string argument that is a valid data URL is decoded into Data; with no MIME type given, it
  // gets text/plain.
  EXPECT_EQ(p.arguments->at("blob"), Value(mcp::Data{"abc", "text/plain"}));
  EXPECT_TRUE(p.arguments->at("z").isNull());
  EXPECT_EQ(p.meta, Value(Value::Object{{"progressToken", Value(1)}}));

  // An empty name is accepted. Arguments that are missing or null both leave the optional empty.
  EXPECT_FALSE(decode<mcp::CallToolParams>(R"({"name":""})").arguments);
  EXPECT_FALSE(decode<mcp::CallToolParams>(R"({"name":"a","arguments":null})").arguments);
  // An empty object, by contrast, gives arguments that are present but empty.
  EXPECT_TRUE(decode<mcp::CallToolParams>(R"({"name":"a","arguments":{}})").arguments->empty());
}

TEST(CallToolParamsDecode, RefusesWhatIsNotAToolCall) {
  for (const char* bad : {R"({})", R"({"name":null})", R"({"name":5})", R"({"name":"a","arguments":[]})",
                          R"({"name":"a","arguments":"x"})", R"([])", R"("name")"}) {
    // The name must be a string, arguments must be an object or null, and the parameters must be
    // an object; any other shape raises DecodeError.
    EXPECT_THROW(decode<mcp::CallToolParams>(bad), json::DecodeError) << bad;
  }
}

TEST(ListToolsParamsDecode, CursorIsOptionalButMustBeAString) {
  EXPECT_EQ(decode<mcp::ListToolsParams>("{}"), mcp::ListToolsParams{});
  EXPECT_EQ(decode<mcp::ListToolsParams>(R"({"cursor":"c"})").cursor, "c");
  // A null cursor counts as absent, while a cursor of any other non-string type is refused.
  EXPECT_EQ(decode<mcp::ListToolsParams>(R"({"cursor":null})").cursor, std::nullopt);
  EXPECT_THROW(decode<mcp::ListToolsParams>(R"({"cursor":1})"), json::DecodeError);
  EXPECT_THROW(decode<mcp::ListToolsParams>(R"([])"), json::DecodeError);
}

}  // namespace
