/*
 * Checks json::repairUTF8 on a table. Valid UTF-8, NUL included, comes back unchanged. Each stray
 * byte becomes one U+FFFD, so an overlong form, an encoded surrogate or a sequence above U+10FFFF
 * gives one replacement per byte, and a cut sequence gives one per byte left.
 */
#include "json/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// U+FFFD, the replacement character, in its UTF-8 bytes.
const std::string replacement = "\xEF\xBF\xBD";

TEST(RepairUTF8, KeepsValidTextAndReplacesEachStrayByte) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"bad \xFF byte", "bad " + replacement + " byte"},
      {"cut \xE2\x82", "cut " + replacement + replacement},
      {"\xC0\xAF", replacement + replacement},                               // overlong "/"
      {"\xED\xA0\x80", replacement + replacement + replacement},             // encoded surrogate
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(json::repairUTF8(c.in), c.out);
}

}  // namespace
