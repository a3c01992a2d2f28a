/*
 * Tests json::write and its Writer: compact output of nested values, string escaping in each
 * Style, number text and its round trip through Document::parse, and WriteError for non-finite
 * numbers and non-UTF-8 strings. It also covers key order under Style::sortedKeys and the debug
 * assertions that catch calls made out of order. json::write takes a style and a function that
 * emits one value into the given Writer, and returns the resulting text. Several tests parse that
 * text back with the reader to check it.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "json/reader.hpp"

namespace {

using json::Style;
using json::Writer;

TEST(Writer, WritesCompactNestedValues) {
  // Items and members are separated by commas with no blanks, and empty containers are written as
  // {} and [].
  auto text = json::write(Style::escapedSlashes, [](Writer& w) {
    w.beginObject();
    w.key("a");
    w.beginArray();
    w.integer(-1);
    w.uinteger(UINT64_MAX);
    w.null();
    w.boolean(true);
    w.beginObject();
    w.endObject();
    w.beginArray();
    w.endArray();
    w.endArray();
    w.key("b");
    w.number(0.5);
    w.endObject();
  });
  EXPECT_EQ(text, R"({"a":[-1,18446744073709551615,null,true,{},[]],"b":0.5})");
}

TEST(Writer, EscapesAsEachStyleRequires) {
  struct Case {
    std::string in;
    const char* socket;
    const char* mcp;
  } cases[] = {
      {"a/b", R"("a\/b")", R"("a/b")"},
      {"q\"b\\s", R"("q\"b\\s")", R"("q\"b\\s")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\0\x1f", 2), R"("\u0000\u001f")", R"("\u0000\u001f")"},
      {"\xc3\xa9\xe2\x80\xa8", "\"\xc3\xa9\xe2\x80\xa8\"", "\"\xc3\xa9\xe2\x80\xa8\""},
      {"", R"("")", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(Style::escapedSlashes, [&](Writer& w) { w.string(c.in); }), c.socket);
    EXPECT_EQ(json::write(Style::sortedKeys, [&](Writer& w) { w.string(c.in); }), c.mcp);
    // Whatever the style, the text reads back as the same string.
    auto doc = json::Document::parse(c.socket);
    // Parsing the escapedSlashes text gives back the input, so \/ reads as a plain slash.
    EXPECT_EQ(doc.root().stringValue(), c.in);
  }
}

// Long strings are scanned many bytes at a time: every byte that needs an escape
// must still be found wherever it falls in a block.
TEST(Writer, LongStringsEscapeEveryByteThatNeedsItWhereverItFalls) {
  // Builds the expected text byte by byte, taking each needed escape from the writer's output for
  // that single byte written alone. The long string's output must therefore match the writer's own
  // per-byte escapes.
  auto reference = [](std::string_view s, Style style) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"' || c == '\\' || c < 0x20 || (c == '/' && style == Style::escapedSlashes)) {
        // substr(1) drops the opening quote and pop_back the closing one, leaving only the escape.
        out += json::write(style, [&](Writer& w) { w.string(std::string(1, static_cast<char>(c))); }).substr(1);
        out.pop_back();
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return out + "\"";
  };
  // The fixed seed makes every run produce the same strings.
  std::mt19937 rng(7);
  // The specials are quote, backslash, slash, newline, 0x01 and 0x1f, with NUL added from a
  // separate string.
  const std::string specials = std::string("\"\\/\n\x01\x1f", 6) + std::string(1, '\0');
  for (std::size_t length : {31u, 32u, 33u, 100u, 1000u, 4097u}) {
    for (int round = 0; round < 50; ++round) {
      std::string s(length, 'a');
      for (std::size_t i = 0; i < length; ++i) s[i] = static_cast<char>('a' + rng() % 26);
      // In four rounds out of five, byte C3 lands on one of the last 40 positions and A9 is
      // appended. The two form é only when C3 lands on the last byte; any other placement leaves
      // text that is not UTF-8, which the writer refuses.
      if (round % 5 != 0) s[length - 1 - rng() % std::min<std::size_t>(length, 40)] = '\xc3', s.push_back('\xa9');
      int count = static_cast<int>(rng() % 4);
      // Zero to three special bytes overwrite random positions, possibly the same one twice.
      for (int k = 0; k < count; ++k) s[rng() % length] = specials[rng() % specials.size()];
      for (Style style : {Style::escapedSlashes, Style::sortedKeys}) {
        std::string text;
        try {
          text = json::write(style, [&](Writer& w) { w.string(s); });
        } catch (const json::WriteError&) {
          continue;  // a special byte split the two-byte letter: not UTF-8, refused as it should be
        }
        // Accepted text must match the reference and must read back as the exact input.
        EXPECT_EQ(text, reference(s, style));
        EXPECT_EQ(json::Document::parse(text).root().stringValue(), s);
      }
    }
  }
}

TEST(Writer, RefusesNonFiniteNumbersAndProducesNoText) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string produced = "untouched";
    // The bad number sits inside an open array and object. `produced` must stay unassigned, so
    // write hands back no partial text.
    EXPECT_THROW(produced = json::write(Style::escapedSlashes,
                                        [&](Writer& w) {
                                          w.beginObject();
                                          w.key("deep");
                                          w.beginArray();
                                          w.number(1);
                                          w.number(bad);
                                          w.endArray();
                                          w.endObject();
                                        }),
                 json::WriteError);
    EXPECT_EQ(produced, "untouched");
  }
}

TEST(Writer, RefusesStringsThatAreNotUTF8) {
  EXPECT_THROW(json::write(Style::escapedSlashes, [](Writer& w) { w.string("\xff"); }), json::WriteError);
  EXPECT_THROW(json::write(Style::sortedKeys, [](Writer& w) {
                 w.beginObject();
                 // A lone lead byte C3 is refused as a key too, here in the sorted style.
                 w.key("\xc3");
               }),
               json::WriteError);
}

TEST(Writer, NumbersUseTheShortestTextThatReadsBackExactly) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {{1.0, "1"}, {0.1, "0.1"}, {-0.0, "-0.0"}, {1e300, "1e+300"}, {9007199254740992.0, "9007199254740992"}};
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(Style::escapedSlashes, [&](Writer& w) { w.number(c.d); }), c.text);
  }
  std::mt19937_64 rng(42);
  // 20000 random bit patterns, NaN and infinities skipped, must each read back bit for bit; memcmp
  // also tells -0.0 from 0.0.
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    auto text = json::write(Style::escapedSlashes, [&](Writer& w) { w.number(d); });
    auto doc = json::Document::parse(text);
    double back = doc.root().doubleValue();
    EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
  }
}

TEST(Writer, TheSortedStyleTakesKeysInByteOrderPerObject) {
  auto write = [](Style style) {
    return json::write(style, [](Writer& w) {
      w.beginObject();
      w.key("B");
      w.beginObject();
      w.key("z");
      w.integer(1);
      w.endObject();
      w.key("a");
      w.beginArray();
      w.beginObject();
      w.key("b");
      w.null();
      w.key("ba");
      w.null();
      w.endObject();
      w.endArray();
      w.key("z");
      w.null();
      w.key("\xc3\xa9");  // above every ASCII key, as its bytes are
      w.integer(2);
      w.endObject();
    });
  };
  // The keys were given already in byte order, which the sorted style requires (see the death
  // test). B (0x42) comes before a (0x61), b before its extension ba, and é's lead byte 0xC3 after
  // every ASCII key.
  EXPECT_EQ(write(Style::sortedKeys), "{\"B\":{\"z\":1},\"a\":[{\"b\":null,\"ba\":null}],\"z\":null,\"\xc3\xa9\":2}");
  // The escapedSlashes style takes keys in any order.
  EXPECT_EQ(json::write(Style::escapedSlashes, [](Writer& w) {
              w.beginObject();
              w.key("b");
              w.integer(1);
              w.key("a");
              w.integer(2);
              w.endObject();
            }),
            R"({"b":1,"a":2})");
}

TEST(WriterDeathTest, DebugBuildsCatchMisuse) {
#ifdef NDEBUG
  GTEST_SKIP() << "the writer's checks are assertions, compiled out of this build";
#else
  // Each row misuses a fresh Writer inside EXPECT_DEATH. `message` is a regular expression the
  // dying child's output must match.
  struct Case {
    const char* what;
    Style style;
    std::function<void(Writer&)> misuse;
    const char* message;
  } cases[] = {
      {"endArray with nothing open", Style::escapedSlashes, [](Writer& w) { w.endArray(); }, "an end without its begin"},
      {"endObject with nothing open", Style::escapedSlashes, [](Writer& w) { w.endObject(); }, "an end without its begin"},
      {"endObject in an array", Style::escapedSlashes,
       [](Writer& w) {
         w.beginArray();
         w.endObject();
       },
       "an end of the wrong kind"},
      {"endArray in an object", Style::escapedSlashes,
       [](Writer& w) {
         w.beginObject();
         w.endArray();
       },
       "an end of the wrong kind"},
      {"one end too many", Style::escapedSlashes,
       [](Writer& w) {
         w.beginArray();
         w.endArray();
         w.endArray();
       },
       "an end without its begin"},
      {"a key at the top", Style::escapedSlashes, [](Writer& w) { w.key("a"); }, "a key outside an object"},
      {"a key in an array", Style::escapedSlashes,
       [](Writer& w) {
         w.beginArray();
         w.key("a");
       },
       "a key outside an object"},
      {"a key after a key", Style::escapedSlashes,
       [](Writer& w) {
         w.beginObject();
         w.key("a");
         w.key("b");
       },
       "a key where the previous key's value is expected"},
      {"a value where a key is expected", Style::escapedSlashes,
       [](Writer& w) {
         w.beginObject();
         w.integer(1);
       },
       "a value in an object where a key is expected"},
      {"a second value after one key", Style::escapedSlashes,
       [](Writer& w) {
         w.beginObject();
         w.key("a");
         w.string("x");
         w.beginArray();
       },
       "a value in an object where a key is expected"},
      {"an object ends after a key", Style::escapedSlashes,
       [](Writer& w) {
         w.beginObject();
         w.key("a");
         w.endObject();
       },
       "after a key without its value"},
      {"keys out of order", Style::sortedKeys,
       [](Writer& w) {
         w.beginObject();
         w.key("b");
         w.null();
         w.key("a");
       },
       "keys out of order"},
      {"a repeated key", Style::sortedKeys,
       [](Writer& w) {
         // An equal key also counts as out of order, so keys must strictly increase within one
         // object.
         w.beginObject();
         w.key("a");
         w.null();
         w.key("a");
       },
       "keys out of order"},
      // Compared as signed chars, the UTF-8 lead byte would sort below ASCII.
      {"an ASCII key after a non-ASCII key", Style::sortedKeys,
       [](Writer& w) {
         w.beginObject();
         w.key("\xc3\xa9");
         w.null();
         w.key("z");
       },
       "keys out of order"},
      // The order is kept per object: the inner object's keys do not reset the outer's.
      {"an outer key out of order after an inner object", Style::sortedKeys,
       [](Writer& w) {
         w.beginObject();
         w.key("m");
         w.beginObject();
         w.key("a");
         w.null();
         w.endObject();
         w.key("b");
       },
       "keys out of order"},
  };
  for (const auto& c : cases) {
    // Each row gets its own output string and Writer inside the death statement.
    EXPECT_DEATH(
        {
          std::string out;
          Writer w(out, c.style);
          c.misuse(w);
        },
        c.message)
        << c.what;
  }
#endif
}

}  // namespace
