/*
 * Tests Hasher, which folds words, bytes and strings into one 64-bit result. A copy carries the
 * accumulated state and then diverges on its own. finalize can be called again without changing
 * the state. Feeds that differ in type, order or string boundaries hash differently. Strings are
 * fed so that canonically equivalent Unicode spellings hash alike.
 */
#include "core/hasher.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pellarin {
namespace {

template <class Fn>
std::uint64_t hashOf(Fn&& feed) {
  Hasher h;
  feed(h);
  return h.finalize();
}

TEST(Hasher, SameFeedSameHashAndCopiesFork) {
  Hasher a;
  a.word(42);
  // b copies a's state after word(42), so feeding "x" to both gives equal results until b alone
  // gets byte(1).
  Hasher b = a;
  a.string("x");
  b.string("x");
  EXPECT_EQ(a.finalize(), b.finalize());
  b.byte(1);
  EXPECT_NE(a.finalize(), b.finalize());
  EXPECT_EQ(a.finalize(), a.finalize());  // finalize does not consume the state
}

TEST(Hasher, FeedsAreDistinguished) {
  std::set<std::uint64_t> seen;
  auto add = [&](std::uint64_t h) { EXPECT_TRUE(seen.insert(h).second); };
  add(hashOf([](Hasher&) {}));
  add(hashOf([](Hasher& h) { h.word(1); }));
  add(hashOf([](Hasher& h) { h.byte(1); }));
  add(hashOf([](Hasher& h) { h.word(0); }));
  add(hashOf([](Hasher& h) { h.byte(0); }));
  add(hashOf([](Hasher& h) { h.word(1); h.word(2); }));
  add(hashOf([](Hasher& h) { h.word(2); h.word(1); }));
  // "ab","c" and "a","bc" must differ, so string boundaries are part of the feed and not just the
  // concatenated bytes. The empty string and a single NUL byte must differ too.
  add(hashOf([](Hasher& h) { h.string("ab"); h.string("c"); }));
  add(hashOf([](Hasher& h) { h.string("a"); h.string("bc"); }));
  add(hashOf([](Hasher& h) { h.string(""); }));
  add(hashOf([](Hasher& h) { h.string(std::string(1, '\0')); }));
}

TEST(Hasher, StringLengthsAndBitsAllMatter) {
  std::set<std::uint64_t> seen;
  // Every length from 0 to 70 of the same byte gives a distinct hash, and so does each single-bit
  // flip of a 40-byte string. Both loops insert into one set, so a collision across them also
  // fails.
  for (std::size_t n = 0; n <= 70; ++n) EXPECT_TRUE(seen.insert(hashOf([&](Hasher& h) { h.string(std::string(n, 'a')); })).second);
  const std::string base(40, 'q');
  for (std::size_t i = 0; i < base.size(); ++i) {
    for (int bit = 0; bit < 7; ++bit) {  // stay ASCII: the feed is bytewise there
      std::string s = base;
      s[i] = static_cast<char>(s[i] ^ (1 << bit));
      EXPECT_TRUE(seen.insert(hashOf([&](Hasher& h) { h.string(s); })).second) << i << ":" << bit;
    }
  }
}

TEST(Hasher, CanonicallyEquivalentStringsFeedAlike) {
  auto str = [](std::string s) { return hashOf([&](Hasher& h) { h.string(s); }); };
  // The NUL-prefixed pair shows that a leading NUL does not stop normalization. The last line
  // shows that a lone invalid byte is not treated like a valid two-byte sequence.
  EXPECT_EQ(str("caf\xC3\xA9"), str("cafe\xCC\x81"));
  EXPECT_EQ(str("\xE2\x84\xAA"), str("K"));
  EXPECT_EQ(str(std::string("\0e\xCC\x81", 4)), str(std::string("\0\xC3\xA9", 3)));
  EXPECT_NE(str("caf\xC3\xA9"), str("cafe"));
  EXPECT_NE(str("\xFF"), str("\xC3\xBF"));
}

}  // namespace
}  // namespace pellarin
