#include "json/writer.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cmath>

#include "json/utf8.hpp"

namespace json {

namespace {

// 0: copy as is; 1: needs an escape. "/" is decided by the style.
constexpr auto escapeTable = [] {
  struct Table { bool needs[256]; } t{};
  for (int c = 0; c < 0x20; ++c) t.needs[c] = true;
  t.needs[static_cast<unsigned char>('"')] = true;
  t.needs[static_cast<unsigned char>('\\')] = true;
  return t;
}();

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '/': out += "\\/"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(buf, 6);
    }
  }
}

}  // namespace

namespace {

// True when one of the 8 bytes of `w` needs an escape: below 0x20, '"', '\\', or
// (escapedSlashes style) '/'. Bytes of 0x80 and above never do.
inline bool wordNeedsEscape(std::uint64_t w, bool escapeSlash) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  auto zeroByte = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
  std::uint64_t hit = ((w - ones * 0x20) & ~w & highs)  // bytes < 0x20
                      | zeroByte(w ^ (ones * '"')) | zeroByte(w ^ (ones * '\\'));
  if (escapeSlash) hit |= zeroByte(w ^ (ones * '/'));
  return hit != 0;
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s, Style style) {
  // Text that is not UTF-8 would make a document that no peer can read: refuse it
  // here rather than send a corrupted message.
  if (!isValidUTF8(s)) throw WriteError("String is not valid UTF-8");
  const bool escapeSlash = style == Style::escapedSlashes;
  // Room for some escapes and for what follows the string (a comma, a brace):
  // an exact fit makes the next byte written move the whole text.
  out.reserve(out.size() + s.size() + s.size() / 16 + 64);
  out.push_back('"');
  std::size_t runStart = 0;
  // Looks at one byte: the clean run before an escape goes out whole, then the escape.
  auto scan = [&](std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (escapeTable.needs[c] || (escapeSlash && c == '/')) {
      out.append(s.data() + runStart, i - runStart);
      appendEscape(out, c);
      runStart = i + 1;
    }
  };
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (n < 32) {
    // Keys and short values: the plain loop is cheaper than setting up the wide one.
    for (; i < n; ++i) scan(i);
  }
  while (i < n) {
    // Skip clean bytes 16 or 8 at a time; look at bytes one by one only near an escape.
#if defined(__SSE2__)
    {
      const __m128i below = _mm_set1_epi8(0x20 - 128);
      const __m128i flip = _mm_set1_epi8(-128);
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i slash = _mm_set1_epi8(escapeSlash ? '/' : '"');
      while (i + 16 <= n) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        __m128i hit = _mm_or_si128(_mm_cmplt_epi8(_mm_xor_si128(v, flip), below),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                                _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, slash))));
        if (_mm_movemask_epi8(hit) != 0) break;
        i += 16;
      }
    }
#endif
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (wordNeedsEscape(w, escapeSlash)) break;
      i += 8;
    }
    std::size_t stop = std::min(n, i + 8);
    for (; i < stop; ++i) scan(i);
  }
  out.append(s.data() + runStart, n - runStart);
  out.push_back('"');
}

void appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) throw WriteError("Unable to write a non-finite number (NaN or infinity) as JSON");
  // "-0" reads back as the integer 0 and loses its sign; "-0.0" is a double.
  if (d == 0 && std::signbit(d)) {
    out += "-0.0";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

namespace {

// Bits of a stack entry.
constexpr std::uint8_t hasMember = 1;
constexpr std::uint8_t objectBit = 2;

}  // namespace

void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  assert((stack_.empty() || !(stack_.back() & objectBit)) &&
         "json::Writer: a value in an object where a key is expected");
  nextMember();
}

void Writer::nextMember() {
  if (stack_.empty()) return;
  if (stack_.back() & hasMember) out_.push_back(',');
  stack_.back() |= hasMember;
}

void Writer::open(std::uint8_t container) {
  separate();
  out_.push_back(container == objectBit ? '{' : '[');
  stack_.push_back(container);
#ifndef NDEBUG
  if (container == objectBit) lastKeys_.emplace_back();
#endif
}

void Writer::close(std::uint8_t container) {
  assert(!stack_.empty() && "json::Writer: an end without its begin");
  assert((stack_.back() & objectBit) == container && "json::Writer: an end of the wrong kind");
  assert(!afterKey_ && "json::Writer: an object ends after a key without its value");
  stack_.pop_back();
  out_.push_back(container == objectBit ? '}' : ']');
#ifndef NDEBUG
  if (container == objectBit) lastKeys_.pop_back();
#endif
}

void Writer::null() {
  separate();
  out_ += "null";
}

void Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void Writer::number(double d) {
  if (!std::isfinite(d)) throw WriteError("Unable to write a non-finite number (NaN or infinity) as JSON");
  separate();
  appendNumber(out_, d);
}

void Writer::integer(std::int64_t i) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::uinteger(std::uint64_t u) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::string(std::string_view s) {
  separate();
  appendQuoted(out_, s, style_);
}

void Writer::raw(std::string_view json) {
  separate();
  out_ += json;
}

void Writer::beginArray() { open(0); }

void Writer::endArray() { close(0); }

void Writer::beginObject() { open(objectBit); }

void Writer::key(std::string_view k) {
  assert(!stack_.empty() && (stack_.back() & objectBit) && "json::Writer: a key outside an object");
  assert(!afterKey_ && "json::Writer: a key where the previous key's value is expected");
#ifndef NDEBUG
  // std::string compares as unsigned bytes, which is the order of UTF-8 code points.
  if (style_ == Style::sortedKeys) {
    assert((!(stack_.back() & hasMember) || lastKeys_.back() < k) &&
           "json::Writer: keys out of order (the sortedKeys style needs each key above the one before)");
    lastKeys_.back().assign(k);
  }
#endif
  nextMember();
  appendQuoted(out_, k, style_);
  out_.push_back(':');
  afterKey_ = true;
}

void Writer::endObject() { close(objectBit); }

}  // namespace json
