// The data-URL rule and the Base64 coding under it, held to a plain reading here.
//
// The form, exactly: "data:", a media type without "," or ";", optionally
// ";charset=" and a charset of one or more such characters, optionally ";base64",
// then "," and the payload. When the whole string contains ";base64," the payload
// is Base64 (standard alphabet, length a multiple of four, at most two "=" at the
// end); otherwise its percent-escapes are decoded and the result must be UTF-8.
// What decodes must survive being written as a data URL and read again, the
// library's JSON reading must apply the rule at any depth, and Base64 must round
// trip for any bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/json_oracle.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/value.hpp"

namespace {

constexpr std::string_view target = "data url";
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::optional<std::string> referenceBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const std::size_t v = alphabet.find(text[i]);
    if (v == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> referencePercent(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (text.size() - i < 3 || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
    i += 2;
  }
  if (!fuzz::oracle::validUTF8(out)) return std::nullopt;
  return out;
}

bool plain(char c) { return c != ',' && c != ';'; }

std::optional<mcp::Data> referenceDataURL(std::string_view s) {
  if (!s.starts_with("data:")) return std::nullopt;
  std::size_t i = 5;
  const std::size_t typeStart = i;
  while (i < s.size() && plain(s[i])) ++i;
  const std::string_view mediaType = s.substr(typeStart, i - typeStart);
  std::optional<std::string_view> charset;
  if (s.substr(i).starts_with(";charset=")) {
    const std::size_t start = i + 9;
    std::size_t end = start;
    while (end < s.size() && plain(s[end])) ++end;
    if (end == start) return std::nullopt;
    charset = s.substr(start, end - start);
    i = end;
  }
  if (s.substr(i).starts_with(";base64")) i += 7;
  if (i >= s.size() || s[i] != ',') return std::nullopt;
  const std::string_view payload = s.substr(i + 1);

  auto bytes = s.find(";base64,") != std::string_view::npos ? referenceBase64(payload) : referencePercent(payload);
  if (!bytes) return std::nullopt;
  std::string mime = mediaType.empty() ? "text/plain" : std::string(mediaType);
  if (charset && mime.starts_with("text/")) mime += ";charset=" + std::string(*charset);
  return mcp::Data{std::move(*bytes), std::move(mime)};
}

void checkBase64(std::string_view bytes) {
  const std::string encoded = mcp::base64Encode(bytes);
  if (encoded.size() != (bytes.size() + 2) / 3 * 4) fuzz::fail(target, "Base64 text of the wrong length", bytes);
  const std::size_t body = encoded.find_first_not_of(alphabet);
  if (body != std::string::npos && encoded.find_first_not_of('=', body) != std::string::npos)
    fuzz::fail(target, "Base64 text outside the alphabet, or padding inside it", encoded);
  if (encoded.size() - (body == std::string::npos ? encoded.size() : body) > 2)
    fuzz::fail(target, "more than two padding characters", encoded);
  const auto decoded = mcp::base64Decode(encoded);
  if (!decoded || *decoded != bytes) fuzz::fail(target, "Base64 does not round trip", bytes);
}

// The value the library reads from `json`, which holds `s` at {"a": [s]}.
const mcp::Value* nested(const mcp::Value& root) {
  const auto* object = root.asObject();
  if (!object || object->size() != 1 || !object->contains("a")) return nullptr;
  const auto* array = object->at("a").asArray();
  if (!array || array->size() != 1) return nullptr;
  return &(*array)[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  checkBase64(s);
  if (const auto decoded = mcp::base64Decode(s)) {
    const auto expected = referenceBase64(s);
    if (!expected || *expected != *decoded) fuzz::fail(target, "base64Decode accepts what the rule refuses, or reads other bytes", s);
    checkBase64(*decoded);
  } else if (referenceBase64(s)) {
    fuzz::fail(target, "base64Decode refuses valid Base64", s);
  }

  const auto got = mcp::parseDataURL(s);
  const auto expected = referenceDataURL(s);
  if (got.has_value() != expected.has_value())
    fuzz::fail(target, got ? "decoded a string that is not a data URL" : "refused a valid data URL", s);
  if (got) {
    if (got->bytes != expected->bytes) fuzz::fail(target, "decoded other bytes", s);
    if (got->mimeType != expected->mimeType) fuzz::fail(target, "wrong MIME type", s);
    const std::string url = mcp::dataURL(*got);
    const auto again = mcp::parseDataURL(url);
    if (!again || *again != *got) fuzz::fail(target, "a data URL written from decoded data reads back otherwise", url);
  }

  // Read as JSON by the library, the string becomes Data exactly when the rule says,
  // also inside containers; written back, it reads as the same value.
  if (!fuzz::oracle::validUTF8(s)) return 0;
  std::string text = "{\"a\":[";
  json::appendQuoted(text, s, json::Style::sortedKeys);
  text += "]}";
  json::Document document = json::Document::parse(text);
  const mcp::Value value = mcp::Value::fromJSON(document.root());
  const mcp::Value* inner = nested(value);
  if (!inner) fuzz::fail(target, "the library lost the shape of {\"a\": [s]}", text);
  if (got) {
    if (!inner->asData() || *inner->asData() != *got) fuzz::fail(target, "JSON reading did not make the data", text);
  } else if (!inner->asString() || *inner->asString() != s) {
    fuzz::fail(target, "JSON reading changed a string that is no data URL", text);
  }
  const std::string written = value.toJSON();
  json::Document reread = json::Document::parse(written);
  if (!(mcp::Value::fromJSON(reread.root()) == value)) fuzz::fail(target, "written and read again, the value differs", written);
  return 0;
}
