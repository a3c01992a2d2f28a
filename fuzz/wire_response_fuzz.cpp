// Any text read as the host application's reply, held to a plain reading of the
// same document (reference_reading.hpp): the record succeeds exactly when that
// reading does, with the same id, result and error, and otherwise fails with the
// error of the first wrong member in reading order. What reads must write, and
// read back the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_value.hpp"
#include "core/wire.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/reference_reading.hpp"
#include "json/decoder.hpp"
#include "json/reader.hpp"

namespace {

using pellarin::JSONValue;
using pellarin::MCPWireResponse;

constexpr std::string_view target = "wire response";

bool sameReply(const MCPWireResponse& a, const MCPWireResponse& b) {
  const bool sameResult = a.result.has_value() == b.result.has_value() && (!a.result || *a.result == *b.result);
  // Messages are kept as received: equal bytes, not only equivalent text.
  const bool sameError = a.error.has_value() == b.error.has_value() &&
                         (!a.error || (*a.error == *b.error && a.error->message == b.error->message));
  return a.id == b.id && sameResult && sameError;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::optional<fuzz::reference::Outcome<MCPWireResponse>> expected;
  try {
    json::Document document = json::Document::parse(text);
    expected = fuzz::reference::wireResponse(document.root());
  } catch (const json::ParseError&) {
  }

  MCPWireResponse reply;
  try {
    reply = MCPWireResponse::parse(text);
  } catch (const json::ParseError& e) {
    if (expected) fuzz::fail(target, "refused text that the reader accepts", text, e);
    return 0;
  } catch (const json::DecodeError& e) {
    if (!expected) fuzz::fail(target, "a decode error for text that is not JSON", text, e);
    if (!expected->failure) fuzz::fail(target, "refused a valid reply", text, e);
    if (!fuzz::reference::matches(e, *expected->failure))
      fuzz::fail(target, "failed with another error than " + fuzz::reference::describe(*expected->failure), text, e);
    return 0;
  }
  if (!expected) fuzz::fail(target, "read text that is not JSON", text);
  if (expected->failure) fuzz::fail(target, "read a reply that must fail with " + fuzz::reference::describe(*expected->failure), text);
  if (!sameReply(reply, *expected->value)) fuzz::fail(target, "read other values than the document holds", text);
  if (reply.result && reply.result->isNull()) fuzz::fail(target, "a null result reads as present", text);

  std::string written;
  try {
    written = reply.toJSON();
  } catch (const json::WriteError& e) {
    fuzz::fail(target, "a reply read from JSON does not write", text, e);
  }
  if (!reply.result && !reply.error && written != "{\"id\":" + std::to_string(reply.id) + "}")
    fuzz::fail(target, "a reply with neither member writes more than its id", written);
  MCPWireResponse again;
  try {
    again = MCPWireResponse::parse(written);
  } catch (const std::exception& e) {
    fuzz::fail(target, "a written reply does not read back", written, e);
  }
  if (!sameReply(again, reply)) fuzz::fail(target, "written and read back, the reply differs", written);
  return 0;
}
