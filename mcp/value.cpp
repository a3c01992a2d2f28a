/*
 * Converts between decoded JSON and Value, with one special case: a JSON string that parses as a
 * data URL becomes Data holding the decoded bytes and media type, and Data is written back as a
 * Base64 data URL. The Base64 and percent-decoding helpers serve that path. parseDataURL picks one
 * of them by the ";base64," marker and fails whenever its decoder does, which leaves the string as
 * plain text. Writing walks the Value tree recursively, and toJSON writes with sorted keys.
 */
#include "mcp/value.hpp"

#include <array>

#include "json/reader.hpp"
#include "json/utf8.hpp"
#include "json/writer.hpp"

namespace mcp {

namespace {

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The reverse of the alphabet: each of its 64 characters maps to its index and every other byte to
// -1, which base64Decode treats as invalid.
constexpr auto base64Values = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(base64Alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}();

// Returns -1 for anything that is not a hexadecimal digit in either case.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A '%' needs two more characters: for "a%4" (size 3, i = 1), 1 + 2 >= 3 and decoding fails.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]);
    int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: "%2F" gives 2 * 16 + 15 = 47, one byte, and i then skips the two digits.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // The payload is text: escapes that do not spell UTF-8 make no text at all.
  if (!json::isValidUTF8(out)) return std::nullopt;
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  // Each whole group of three bytes is packed into 24 bits and split into four 6-bit indexes, high
  // bits first.
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(base64Alphabet[(v >> 18) & 63]);
    out.push_back(base64Alphabet[(v >> 12) & 63]);
    out.push_back(base64Alphabet[(v >> 6) & 63]);
    out.push_back(base64Alphabet[v & 63]);
  }
  // One leftover byte gives two characters and "==", two leftover bytes give three characters and
  // "="; 4 bytes thus encode to 4 + 4 = 8 characters.
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    out.push_back(base64Alphabet[(v >> 18) & 63]);
    out.push_back(base64Alphabet[(v >> 12) & 63]);
    out += "==";
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out.push_back(base64Alphabet[(v >> 18) & 63]);
    out.push_back(base64Alphabet[(v >> 12) & 63]);
    out.push_back(base64Alphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // Only padded input is accepted, so the length must be a multiple of four.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Counts one or two trailing '='; a '=' anywhere else maps to -1 below and fails the decode.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t dataLength = text.size() - padding;
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < dataLength; ++i) {
    std::int8_t v = base64Values[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // Each character adds 6 bits, and once 8 or more are held the top 8 are emitted. Unsigned
    // wrap-around drops only bits already emitted, since at most 13 are still pending. For "AB==",
    // two characters give 12 bits: one byte, and the 4 bits left over are dropped.
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<Data> parseDataURL(std::string_view text) {
  constexpr std::string_view scheme = "data:";
  constexpr std::string_view charsetMarker = ";charset=";
  constexpr std::string_view base64Marker = ";base64";
  // Accepts data:[type][;charset=X][;base64],payload and nothing else; any other parameter makes
  // it fail, so fromJSON keeps the string as plain text.
  if (!text.starts_with(scheme)) return std::nullopt;

  std::size_t i = scheme.size();
  // The media type runs up to the first ',' or ';' and may be empty.
  std::size_t typeEnd = text.find_first_of(",;", i);
  if (typeEnd == std::string_view::npos) return std::nullopt;
  std::string_view mediaType = text.substr(i, typeEnd - i);
  i = typeEnd;

  std::optional<std::string_view> charset;
  if (text.substr(i).starts_with(charsetMarker)) {
    std::size_t start = i + charsetMarker.size();
    std::size_t end = text.find_first_of(",;", start);
    // An empty charset, or one with no ',' or ';' after it, fails.
    if (end == std::string_view::npos || end == start) return std::nullopt;
    charset = text.substr(start, end - start);
    i = end;
  }
  if (text.substr(i).starts_with(base64Marker)) i += base64Marker.size();
  // After the optional parts the comma must follow at once: "data:text/plain;x,a" fails here.
  if (i >= text.size() || text[i] != ',') return std::nullopt;
  std::string_view payload = text.substr(i + 1);

  // The marker is looked for in the whole string; in a payload it can never belong
  // to valid Base64, so the outcome is the same as looking only before the comma.
  std::optional<std::string> bytes =
      text.find(";base64,") != std::string_view::npos ? base64Decode(payload) : percentDecode(payload);
  if (!bytes) return std::nullopt;

  // Without a media type, text/plain is assumed. The charset is kept only for text/ types, so
  // "data:text/plain;charset=utf-8,a%20b" gives "a b" typed "text/plain;charset=utf-8", while a
  // charset on an image type is dropped.
  std::string mimeType = mediaType.empty() ? std::string("text/plain") : std::string(mediaType);
  if (charset && mimeType.starts_with("text/")) {
    mimeType += charsetMarker;
    mimeType += *charset;
  }
  return Data{std::move(*bytes), std::move(mimeType)};
}

std::string dataURL(const Data& data) {
  std::string out = "data:";
  // Data without a media type is written as application/octet-stream. The payload always goes out
  // in Base64, so a percent-encoded URL read in comes back out Base64-encoded.
  out += data.mimeType ? std::string_view(*data.mimeType) : std::string_view("application/octet-stream");
  out += ";base64,";
  out += base64Encode(data.bytes);
  return out;
}

Value Value::fromJSON(json::Element element) {
  switch (element.kind()) {
    case json::Kind::null: return Value();
    case json::Kind::boolean: return Value(element.boolValue());
    case json::Kind::number:
      // Numbers that fit int64 stay integers; all others become doubles.
      if (auto i = element.int64Value()) return Value(*i);
      return Value(element.doubleValue());
    case json::Kind::string: {
      std::string_view s = element.stringValue();
      // A data-URL string becomes Data; any other string, a malformed data URL included, stays a
      // string.
      if (auto data = parseDataURL(s)) return Value(std::move(*data));
      return Value(std::string(s));
    }
    case json::Kind::array: {
      auto items = element.arrayValue();
      Array out;
      out.reserve(items.size());
      for (json::Element item : items) out.push_back(fromJSON(item));
      return Value(std::move(out));
    }
    case json::Kind::object: {
      Object out;
      // insert_or_assign keeps the last value of a repeated key.
      for (json::Member member : element.objectValue())
        out.insert_or_assign(std::string(member.key), fromJSON(member.value));
      return Value(std::move(out));
    }
  }
  // Reached only for a kind the switch does not list, which reads as null.
  return Value();
}

void Value::write(json::Writer& w) const {
  switch (kind()) {
    case Kind::null: w.null(); return;
    case Kind::boolean: w.boolean(*asBool()); return;
    case Kind::integer: w.integer(*asInt()); return;
    case Kind::number: w.number(*asDouble()); return;
    case Kind::string: w.string(*asString()); return;
    // Data goes out as a data-URL string, the form that fromJSON reads back.
    case Kind::data: w.string(dataURL(*asData())); return;
    case Kind::array:
      w.beginArray();
      for (const Value& item : *asArray()) item.write(w);
      w.endArray();
      return;
    case Kind::object:
      w.beginObject();
      for (const auto& [key, member] : *asObject()) {
        w.key(key);
        member.write(w);
      }
      w.endObject();
      return;
  }
}

std::string Value::toJSON() const {
  return json::write(json::Style::sortedKeys, [this](json::Writer& w) { write(w); });
}

bool operator==(const Value& a, const Value& b) noexcept { return a.storage_ == b.storage_; }

}  // namespace mcp
