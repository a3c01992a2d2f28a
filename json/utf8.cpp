/*
 * Checks UTF-8 with simdjson and repairs failing text by walking its bytes: each well-formed
 * sequence found by sequenceLength is copied, and each byte starting none becomes U+FFFD.
 */
#include "json/utf8.hpp"

#include <simdjson.h>

namespace json {

namespace {

// Length of the well-formed sequence that starts at s[i], or 0 when there is none.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // Second-byte range by lead: E0 and F0 bar overlong forms, ED bars surrogates, F4 stops at
  // U+10FFFF; C0, C1 and F5 up take the else.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c == 0xE0) {
    n = 3;
    lo = 0xA0;
  } else if (c == 0xED) {
    n = 3;
    hi = 0x9F;
  } else if (c >= 0xE1 && c <= 0xEF) {
    n = 3;
  } else if (c == 0xF0) {
    n = 4;
    lo = 0x90;
  } else if (c == 0xF4) {
    n = 4;
    hi = 0x8F;
  } else if (c >= 0xF1 && c <= 0xF3) {
    n = 4;
  } else {
    return 0;
  }
  if (i + n > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

bool isValidUTF8(std::string_view text) noexcept { return simdjson::validate_utf8(text.data(), text.size()); }

std::string repairUTF8(std::string_view text) {
  if (isValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = sequenceLength(text, i)) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      // One U+FFFD per bad byte: a cut-off E2 82 at the end gives two.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace json
