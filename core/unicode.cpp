#include "core/unicode.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <utf8proc.h>

namespace pellarin::unicode {

namespace {

// Lead bytes from 0xCC on begin code points of U+0300 and above.
constexpr unsigned char firstNonTrivialByte = 0xCC;

}  // namespace

bool isTriviallyCanonical(std::string_view s) noexcept {
  // Eight bytes at a time: any byte at or above 0xCC has its top bit set and, once
  // 0x34 is added, a carry into the top bit that bytes below 0xCC never get.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  constexpr std::uint64_t bias = 0x3434343434343434ULL;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // Per byte: top bit set and (low seven bits + 0x34) >= 0x80  <=>  byte >= 0xCC.
    // Adding to the low seven bits of each byte never carries across bytes.
    if ((w & high & ((w & ~high) + bias)) != 0) return false;
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    if (*p >= firstNonTrivialByte) return false;
    ++p;
    --n;
  }
  return true;
}

std::string_view canonicalForm(std::string_view s, std::string& scratch) {
  if (isTriviallyCanonical(s)) return s;
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) {
    std::free(out);
    if (n == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
    return s;  // not UTF-8: the bytes stand for themselves
  }
  scratch.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return scratch;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const bool trivialA = isTriviallyCanonical(a);
  const bool trivialB = isTriviallyCanonical(b);
  if (trivialA && trivialB) return false;
  std::string scratchA, scratchB;
  std::string_view ca = trivialA ? a : canonicalForm(a, scratchA);
  std::string_view cb = trivialB ? b : canonicalForm(b, scratchB);
  return ca == cb;
}

}  // namespace pellarin::unicode
