// A streaming 64-bit hasher for the core's values and records.
//
// Values feed it words, bytes and strings in an order fixed by their type; equal
// values feed it alike. Strings go in by their canonical form, so canonically
// equivalent strings feed the same thing. The seed is fixed: hash values are never
// stored or sent, and a fixed seed keeps them reproducible within a test.
// A Hasher is a small value: copying it forks the stream (objects hash each member
// on a copy).
#pragma once

#include <cstdint>
#include <string_view>

namespace pellarin {

class Hasher {
 public:
  Hasher() noexcept = default;

  void word(std::uint64_t w) noexcept;
  void byte(std::uint8_t b) noexcept;
  // The same feed for canonically equivalent strings.
  void string(std::string_view s);
  std::uint64_t finalize() const noexcept;

 private:
  void bytes(std::string_view s) noexcept;

  std::uint64_t state_ = 0x243F6A8885A308D3ULL;
  std::uint64_t count_ = 0;
};

}  // namespace pellarin
