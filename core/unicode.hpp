// Canonical equivalence of UTF-8 strings, the string equality of the whole wire
// protocol: two strings are equal when their NFC forms are.
//
// Internal to core/. Text that is not valid UTF-8 has no normal form; it stands for
// itself, byte for byte, so equality stays an equivalence relation and hashing can
// agree with it.
#pragma once

#include <string>
#include <string_view>

namespace pellarin::unicode {

// True when the bytes are their own canonical form without asking utf8proc. Every
// code point below U+0300 (lead bytes below 0xCC) is NFC-stable and never combines
// with its neighbours, so such text - ASCII, Latin-1 and the Latin extensions, or any
// invalid text built from those bytes - needs no normalization.
bool isTriviallyCanonical(std::string_view s) noexcept;

// The canonical form of `s`: `s` itself when it is trivially canonical or not valid
// UTF-8, otherwise its NFC form written into `scratch`. The result views either `s`
// or `scratch`.
std::string_view canonicalForm(std::string_view s, std::string& scratch);

// Unicode canonical equivalence; identical bytes are equal at once.
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace pellarin::unicode
