/*
 * Builds the benchmark inputs as strings, with no randomness, so every run gets the same bytes.
 * Most builders write their strings through the local appendQuoted wrapper, so all quoted text
 * uses the escaped-slash style. Each builder returns a fresh string and keeps no state between
 * calls. toolResultJSON and percentDataURL build on toolOutputText, and base64DataURL on the MCP
 * Base64 encoder.
 */
#include "bench/micro/fixtures.hpp"

#include <string_view>

#include "json/writer.hpp"
#include "mcp/value.hpp"

namespace bench {

namespace {

// Fixes the escaped-slash style so that every quoted string in these fixtures is written the same
// way.
void appendQuoted(std::string& out, std::string_view s) { json::appendQuoted(out, s, json::Style::escapedSlashes); }

}  // namespace

std::string toolOutputText(std::size_t bytes) {
  static constexpr std::string_view lines[] = {
      "int main(int argc, char** argv) {\n",
      "\tstd::printf(\"%s: r\\u00e9sum\\u00e9 of %d items\\n\", argv[0], argc);\n",
      "    // caf\xc3\xa9 na\xc3\xafve \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e text in a comment\n",
      "    path = \"C:\\\\Users\\\\someone\\\\file.txt\"; /* see https://example.org/a/b */\n",
      "}\n",
      "2025-01-01T12:00:00Z INFO request handled in 12 ms status=200 bytes=5123\n",
  };
  std::string text;
  // Each sample line is well under 128 bytes, so the final append, which may run past bytes, stays
  // within this reserve.
  text.reserve(bytes + 128);
  // The loop cycles through the sample lines and stops once the length reaches bytes, so the text
  // usually ends a little past bytes before the cut below.
  for (std::size_t i = 0; text.size() < bytes; ++i) text.append(lines[i % std::size(lines)]);
  // Cut at a character boundary.
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // The cut steps back over bytes of the form 10xxxxxx, so the text may end slightly shorter than
  // bytes. When text.size() equals bytes, text[cut] is the terminating null, so nothing moves.
  text.resize(cut);
  return text;
}

std::string toolResultJSON(std::size_t textBytes) {
  std::string out = R"({"content":[{"type":"text","text":)";
  // The text goes through JSON escaping, so the reply is longer than textBytes.
  appendQuoted(out, toolOutputText(textBytes));
  out += R"(}],"isError":false})";
  return out;
}

// resultJSON is spliced in raw and must already be valid JSON.
std::string replyJSON(std::uint64_t id, const std::string& resultJSON) {
  return R"({"id":)" + std::to_string(id) + R"(,"result":)" + resultJSON + "}";
}

std::string toolsListJSON(std::size_t tools) {
  std::string out = R"({"tools":[)";
  for (std::size_t i = 0; i < tools; ++i) {
    if (i) out += ',';
    std::string n = std::to_string(i);
    // Every descriptor has the same shape and differs only in the number n in its name and
    // description.
    out += R"({"name":"tool_)" + n + R"(","description":"Does thing number )" + n +
           R"( to the open document: reads the selection, applies the change and returns a summary of what changed.",)"
           R"("inputSchema":{"type":"object","properties":{)"
           R"("path":{"type":"string","description":"File to work on, relative to the project root."},)"
           R"("line":{"type":"integer","minimum":1,"description":"First line, 1-based."},)"
           R"("count":{"type":"integer","minimum":0,"maximum":10000,"default":1},)"
           R"("mode":{"type":"string","enum":["replace","insert","append","delete"],"default":"replace"},)"
           R"("options":{"type":"object","properties":{"dryRun":{"type":"boolean","default":false},)"
           R"("encoding":{"type":"string","default":"utf-8"},"ratio":{"type":"number","default":0.5}},)"
           R"("additionalProperties":false},)"
           R"("tags":{"type":"array","items":{"type":"string"},"maxItems":16})"
           R"(},"required":["path","line"],"additionalProperties":false}})";
  }
  out += "]}";
  return out;
}

std::string largeObjectJSON(std::size_t members, Keys keys) {
  // "résumé_ångström_<i>" spelled precomposed (NFC) or decomposed (NFD).
  const std::string_view e = keys == Keys::nfd ? "e\xcc\x81" : "\xc3\xa9";
  // NFC and NFD keys differ only in these two pieces. The rest of the key is the same bytes in
  // both spellings.
  const std::string_view a = keys == Keys::nfd ? "a\xcc\x8a" : "\xc3\xa5";
  auto key = [&](std::string_view ascii, std::size_t i) {
    std::string k;
    if (keys == Keys::ascii) {
      k = std::string(ascii);
    } else {
      k.append("r").append(e).append("sum").append(e).append("_").append(a).append("ngstr\xc3\xb6m_");
      k.append(ascii);
    }
    // The "_<i>" suffix keeps keys unique across members. For example, key("size", 3) in ASCII
    // mode gives "size_3".
    return k + "_" + std::to_string(i);
  };
  std::string out = "{";
  for (std::size_t i = 0; i < members; ++i) {
    if (i) out += ',';
    appendQuoted(out, key("member", i));
    out += ":{";
    appendQuoted(out, key("name", i));
    out += R"(:"value text )" + std::to_string(i) + "\",";
    appendQuoted(out, key("size", i));
    // Gives a fractional number that varies by member. For example, i = 30 gives 1110 % 1000 =
    // 110, written as "110.5".
    out += ":" + std::to_string(i * 37 % 1000) + ".5,";
    appendQuoted(out, key("flag", i));
    out += i % 2 ? ":true," : ":false,";
    appendQuoted(out, key("items", i));
    out += R"(:["alpha","beta",1,2,3,null]})";
  }
  out += "}";
  return out;
}

std::string base64DataURL(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // A fixed byte pattern covering all 256 values. i = 0 gives 7, i = 1 gives 138, and i = 2 gives
  // 269 & 255 = 13.
  for (std::size_t i = 0; i < bytes; ++i) raw[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return "data:application/octet-stream;base64," + mcp::base64Encode(raw);
}

std::string percentDataURL(std::size_t bytes) {
  // Here bytes is the length of the text before encoding. The URL comes out longer because each
  // escaped byte takes three characters.
  std::string text = toolOutputText(bytes);
  std::string out = "data:text/plain;charset=utf-8,";
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    // The URI unreserved characters pass through. Every other byte, including each byte of a
    // multibyte character, is escaped.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Writes the high nibble, then the low one. For example, a space (0x20) becomes "%20" and a
      // tab becomes "%09".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace bench
