#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <utf8proc.h>

namespace pellarin::unicode {
namespace {

std::string utf8(char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  return std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
}

std::string nfc(const std::string& s) {
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                        &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  EXPECT_GE(n, 0);
  std::string result(reinterpret_cast<char*>(out), n < 0 ? 0 : static_cast<std::size_t>(n));
  std::free(out);
  return result;
}

// The fast path skips normalization for every code point below U+0300; check that
// claim against utf8proc itself, one by one and all run together.
TEST(Unicode, CodePointsBelowU0300AreTheirOwnNormalForm) {
  std::string all;
  for (char32_t cp = 0; cp < 0x300; ++cp) {
    std::string s = utf8(cp);
    ASSERT_TRUE(isTriviallyCanonical(s)) << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(nfc(s), s) << std::hex << static_cast<unsigned>(cp);
    all += s;
  }
  EXPECT_EQ(nfc(all), all);
  EXPECT_FALSE(isTriviallyCanonical(utf8(0x300)));
  EXPECT_FALSE(isTriviallyCanonical(utf8(0x212A)));
}

TEST(Unicode, TrivialCheckSeesEveryByteAtEveryPosition) {
  for (int b = 0; b < 256; ++b) {
    for (std::size_t pos = 0; pos < 19; ++pos) {
      std::string s(19, 'a');
      s[pos] = static_cast<char>(b);
      ASSERT_EQ(isTriviallyCanonical(s), b < 0xCC) << "byte " << b << " at " << pos;
    }
  }
}

TEST(Unicode, CanonicalForm) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"e\xCC\x81", "\xC3\xA9"},                          // e + U+0301 -> U+00E9
      {"\xE2\x84\xAA", "K"},                              // KELVIN SIGN -> K
      {std::string("a\0e\xCC\x81z", 6), std::string("a\0\xC3\xA9z", 5)},  // NUL does not end the text
      {"a\xCC\xA3\xCC\x81", "\xE1\xBA\xA1\xCC\x81"},        // marks reordered and composed
      {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},         // Hangul jamo -> syllable
      {"\xCC\x81\xFF", "\xCC\x81\xFF"},                    // not UTF-8: left as it is
  };
  for (const Case& c : cases) {
    std::string scratch;
    EXPECT_EQ(canonicalForm(c.input, scratch), c.expected);
  }
}

TEST(Unicode, CanonicalEquality) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"\xC3\xA9", "e\xCC\x81", true},
      {"\xE2\x84\xAA", "K", true},   // only one side is ASCII, yet they are equal
      {"K", "\xE2\x84\xAA", true},
      {"\xE2\x84\xAA", "k", false},
      {"a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81", true},
      {std::string("\0e\xCC\x81", 4), std::string("\0\xC3\xA9", 3), true},
      {std::string("\0e\xCC\x81", 4), "\xC3\xA9", false},
      {"\xCC\x81\xFF", "\xCC\x81\xFF", true},
      {"\xCC\x81\xFF", "\xCC\x81", false},
      {"\xFF", "\xC3\xBF", false},  // an invalid byte never equals the code point
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonicallyEqual(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

}  // namespace
}  // namespace pellarin::unicode
