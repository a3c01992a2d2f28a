// Any text read as a tool call's result, held to a plain reading of the same
// document (reference_reading.hpp); what reads must write and read back equal,
// with the same hash.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/tool.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/reference_reading.hpp"
#include "json/decoder.hpp"
#include "json/reader.hpp"

namespace {

using pellarin::MCPToolResult;

// The target's name given to every `fuzz::fail` in this file.
constexpr std::string_view target = "tool result";

// Texts are kept as received: equal bytes, not only equivalent text.
bool sameBytes(const MCPToolResult& a, const MCPToolResult& b) {
  // Compares the count, isError and each text byte for byte, on top of the `operator==` check the
  // callers also make.
  if (a.content.size() != b.content.size() || a.isError != b.isError) return false;
  for (std::size_t i = 0; i < a.content.size(); ++i)
    if (a.content[i].text != b.content[i].text) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Left empty when `json::Document` refuses the text, so a later `ParseError` from the real
  // reader is expected exactly when this is empty.
  std::optional<fuzz::reference::Outcome<MCPToolResult>> expected;
  try {
    json::Document document = json::Document::parse(text);
    expected = fuzz::reference::toolResult(document.root());
  } catch (const json::ParseError&) {
  }

  MCPToolResult result;
  try {
    result = MCPToolResult::parse(text);
  } catch (const json::ParseError& e) {
    // A parse error is right only when the document reader also refused the text.
    if (expected) fuzz::fail(target, "refused text that the reader accepts", text, e);
    return 0;
  } catch (const json::DecodeError& e) {
    if (!expected) fuzz::fail(target, "a decode error for text that is not JSON", text, e);
    // A decode error needs a predicted failure with the same kind and path.
    if (!expected->failure) fuzz::fail(target, "refused a valid result", text, e);
    if (!fuzz::reference::matches(e, *expected->failure))
      fuzz::fail(target, "failed with another error than " + fuzz::reference::describe(*expected->failure), text, e);
    return 0;
  }
  if (!expected) fuzz::fail(target, "read text that is not JSON", text);
  if (expected->failure)
    fuzz::fail(target, "read a result that must fail with " + fuzz::reference::describe(*expected->failure), text);
  // Any success must match the plain reading in both equality and exact bytes.
  if (!sameBytes(result, *expected->value) || !(result == *expected->value))
    fuzz::fail(target, "read other values than the document holds", text);

  std::string joined;
  // Builds the expected joined text as the items' texts with no separator: texts "ab" and "c" must
  // give "abc".
  for (const auto& item : result.content) joined += item.text;
  if (result.joinedText() != joined) fuzz::fail(target, "joinedText is not the texts in order", text);

  std::string written;
  try {
    // A result that was read must write without error, then read back equal and with the same
    // hash.
    written = result.toJSON();
  } catch (const json::WriteError& e) {
    fuzz::fail(target, "a result read from JSON does not write", text, e);
  }
  MCPToolResult again;
  try {
    again = MCPToolResult::parse(written);
  } catch (const std::exception& e) {
    fuzz::fail(target, "a written result does not read back", written, e);
  }
  if (!sameBytes(again, result) || !(again == result)) fuzz::fail(target, "written and read back, the result differs", written);
  if (again.hashValue() != result.hashValue()) fuzz::fail(target, "equal results hash differently", written);
  return 0;
}
