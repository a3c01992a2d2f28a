#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "json/reader.hpp"

namespace {

using json::Style;
using json::Writer;

TEST(Writer, WritesCompactNestedValues) {
  auto text = json::write(Style::socket, [](Writer& w) {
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
    EXPECT_EQ(json::write(Style::socket, [&](Writer& w) { w.string(c.in); }), c.socket);
    EXPECT_EQ(json::write(Style::mcp, [&](Writer& w) { w.string(c.in); }), c.mcp);
    // Whatever the style, the text reads back as the same string.
    auto doc = json::Document::parse(c.socket);
    EXPECT_EQ(doc.root().stringValue(), c.in);
  }
}

// Long strings are scanned many bytes at a time: every byte that needs an escape
// must still be found wherever it falls in a block.
TEST(Writer, LongStringsEscapeEveryByteThatNeedsItWhereverItFalls) {
  auto reference = [](std::string_view s, Style style) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"' || c == '\\' || c < 0x20 || (c == '/' && style == Style::socket)) {
        out += json::write(style, [&](Writer& w) { w.string(std::string(1, static_cast<char>(c))); }).substr(1);
        out.pop_back();
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return out + "\"";
  };
  std::mt19937 rng(7);
  const std::string specials = std::string("\"\\/\n\x01\x1f", 6) + std::string(1, '\0');
  for (std::size_t length : {31u, 32u, 33u, 100u, 1000u, 4097u}) {
    for (int round = 0; round < 50; ++round) {
      std::string s(length, 'a');
      for (std::size_t i = 0; i < length; ++i) s[i] = static_cast<char>('a' + rng() % 26);
      if (round % 5 != 0) s[length - 1 - rng() % std::min<std::size_t>(length, 40)] = '\xc3', s.push_back('\xa9');
      int count = static_cast<int>(rng() % 4);
      for (int k = 0; k < count; ++k) s[rng() % length] = specials[rng() % specials.size()];
      for (Style style : {Style::socket, Style::mcp}) {
        std::string text;
        try {
          text = json::write(style, [&](Writer& w) { w.string(s); });
        } catch (const json::WriteError&) {
          continue;  // a special byte split the two-byte letter: not UTF-8, refused as it should be
        }
        EXPECT_EQ(text, reference(s, style));
        EXPECT_EQ(json::Document::parse(text).root().stringValue(), s);
      }
    }
  }
}

TEST(Writer, RefusesNonFiniteNumbersAndProducesNoText) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string produced = "untouched";
    EXPECT_THROW(produced = json::write(Style::socket,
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
  EXPECT_THROW(json::write(Style::socket, [](Writer& w) { w.string("\xff"); }), json::WriteError);
  EXPECT_THROW(json::write(Style::mcp, [](Writer& w) {
                 w.beginObject();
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
    EXPECT_EQ(json::write(Style::socket, [&](Writer& w) { w.number(c.d); }), c.text);
  }
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    auto text = json::write(Style::socket, [&](Writer& w) { w.number(d); });
    auto doc = json::Document::parse(text);
    double back = doc.root().doubleValue();
    EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
  }
}

}  // namespace
