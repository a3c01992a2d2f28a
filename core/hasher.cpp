#include "core/hasher.hpp"

#include <cstring>
#include <string>

#include "core/unicode.hpp"

namespace pellarin {

namespace {

__extension__ typedef unsigned __int128 uint128;

constexpr std::uint64_t k0 = 0xA0761D6478BD642FULL;
constexpr std::uint64_t k1 = 0xE7037ED1A0B428DBULL;
constexpr std::uint64_t k2 = 0x8EBC6AF09C88C6E3ULL;
constexpr std::uint64_t k3 = 0x589965CC75374CC3ULL;

// Folded 128-bit product: a fast mixer with good avalanche when neither side is
// a constant the input can cancel.
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
  uint128 r = static_cast<uint128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t load64(const unsigned char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

void Hasher::word(std::uint64_t w) noexcept {
  state_ = mix(state_ ^ k0, w ^ k1);
  ++count_;
}

void Hasher::byte(std::uint8_t b) noexcept {
  // Its own constant, so that a byte and the word of the same number differ.
  state_ = mix(state_ ^ k2, (static_cast<std::uint64_t>(b) + 1) * k3);
  ++count_;
}

void Hasher::bytes(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  word(n);  // the length keeps "ab"+"c" apart from "a"+"bc"
  while (n >= 16) {
    state_ = mix(load64(p) ^ k1 ^ state_, load64(p + 8) ^ k0);
    p += 16;
    n -= 16;
  }
  if (n > 0) {
    unsigned char tail[16] = {};
    std::memcpy(tail, p, n);
    state_ = mix(load64(tail) ^ k1 ^ state_, load64(tail + 8) ^ k2);
  }
  ++count_;
}

void Hasher::string(std::string_view s) {
  if (unicode::isTriviallyCanonical(s)) {
    bytes(s);
    return;
  }
  std::string scratch;
  bytes(unicode::canonicalForm(s, scratch));
}

std::uint64_t Hasher::finalize() const noexcept {
  std::uint64_t h = mix(state_ ^ k3, count_ ^ k0);
  // splitmix64's finalizer spreads the last product over all bits.
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 31;
  return h;
}

}  // namespace pellarin
