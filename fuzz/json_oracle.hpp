// An independent, deliberately plain JSON reader (RFC 8259), for the fuzz targets
// to hold the real reader to: which texts are JSON, and what they hold.
//
// It follows the real reader's documented bounds: the whole text must be valid
// UTF-8; a \u escape must not leave a surrogate unpaired; a value may sit at most
// json::maxDepth levels deep (the root is level 1, so 1024 nested arrays are
// accepted only when the innermost is empty); a number that rounds to infinity is
// refused. Numbers are read with strtod, which glibc rounds correctly.
#pragma once

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace fuzz::oracle {

// One node of what the oracle read; `kind` says which fields count: `boolean` for booleans,
// `number`, `text`, `integerForm`, `int64` and `uint64` for numbers, `text` for strings, `items`
// for arrays, and `keys` with `values` for objects.
struct Value {
  json::Kind kind = json::Kind::null;
  bool boolean = false;
  double number = 0;
  bool integerForm = false;  // no fraction, no exponent
  // Set only for an integer token that `std::from_chars` reads whole into the type, so "-5" has
  // only `int64` and "18446744073709551615" has only `uint64`.
  std::optional<std::int64_t> int64;
  std::optional<std::uint64_t> uint64;
  std::string text;  // a string's bytes, or a number's token
  std::vector<Value> items;
  // Members as written, repeats included (parallel lists: Value is incomplete here).
  std::vector<std::string> keys;
  // `values[j]` belongs to `keys[j]`; repeated keys stay, so a caller can decide which one wins.
  std::vector<Value> values;
};

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The remaining count includes the lead byte, so it must exceed `n`; a lone "\xC3" at the end
    // gives 1 <= 1 and is refused.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // For example, E0 80 80 assembles to 0 (< 0x800, overlong), ED A0 80 to 0xD800 (a surrogate)
    // and F4 90 80 80 to 0x110000 (too high); all three are refused.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // The whole text is checked for UTF-8 first, so `string` can copy bytes at or above 0x80
  // unchecked. The root is read at depth 1, and anything but whitespace after it refuses the text.
  std::optional<Value> read() {
    if (!validUTF8(s_)) return std::nullopt;
    Value v;
    skipSpace();
    if (!value(v, 1)) return std::nullopt;
    skipSpace();
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // `substr` clamps at the end, so a cut-off tail such as "tru" compares unequal instead of
  // reading past the text.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // The depth check comes before looking at the character, so even a scalar at depth `maxDepth +
  // 1` is refused.
  bool value(Value& v, std::size_t depth) {
    if (depth > json::maxDepth) return false;
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      // The kind is set before the literal is matched; on a mismatch the whole read returns
      // nullopt, so the half-filled value is never seen.
      case 'n': v.kind = json::Kind::null; return literal("null");
      case 't': v.kind = json::Kind::boolean; v.boolean = true; return literal("true");
      case 'f': v.kind = json::Kind::boolean; v.boolean = false; return literal("false");
      case '"': v.kind = json::Kind::string; return string(v.text);
      case '[': return array(v, depth);
      case '{': return object(v, depth);
      // Every other first character goes to `number`, which refuses anything that cannot start a
      // number.
      default: return number(v);
    }
  }

  // `[]` is handled before the loop because the loop demands a value after every comma, which is
  // what makes "[1,]" fail.
  bool array(Value& v, std::size_t depth) {
    v.kind = json::Kind::array;
    ++i_;
    skipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      Value item;
      skipSpace();
      if (!value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      skipSpace();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return false;
      ++i_;
    }
  }

  bool object(Value& v, std::size_t depth) {
    v.kind = json::Kind::object;
    ++i_;
    skipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skipSpace();
      std::string key;
      // Only a quoted string may be a key, so `{1:2}` and `{}` followed by junk both stop here or
      // in `read`.
      if (i_ >= s_.size() || s_[i_] != '"' || !string(key)) return false;
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      skipSpace();
      Value member;
      if (!value(member, depth + 1)) return false;
      v.keys.push_back(std::move(key));
      v.values.push_back(std::move(member));
      skipSpace();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return false;
      ++i_;
    }
  }

  // Checks for four characters before reading any, so a short tail cannot read past the end; `i_`
  // still advances on a bad digit, but the caller then gives up.
  std::optional<std::uint32_t> hex4() {
    if (s_.size() - i_ < 4) return std::nullopt;
    std::uint32_t u = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      u <<= 4;
      if (c >= '0' && c <= '9') u |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') u |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') u |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return u;
  }

  // Assumes `cp` is at most 0x10FFFF and not a surrogate, which `string` ensures before calling
  // it.
  static void putUTF8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool string(std::string& out) {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      // Raw control characters must be escaped in JSON strings, so any byte below 0x20 refuses the
      // text.
      if (c < 0x20) return false;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto u = hex4();
          if (!u) return false;
          std::uint32_t cp = *u;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!literal("\\u")) return false;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          putUTF8(out, cp);
          break;
        }
        default: return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A leading "0" takes exactly one digit, so "01" reads only "0" and the stray "1" then fails the
  // whole read. A fraction or exponent needs at least one digit.
  bool number(Value& v) {
    const std::size_t start = i_;
    v.kind = json::Kind::number;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (digit(s_[i_])) {
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    } else {
      return false;
    }
    v.integerForm = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      v.integerForm = false;
      ++i_;
      if (i_ >= s_.size() || !digit(s_[i_])) return false;
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      v.integerForm = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !digit(s_[i_])) return false;
      while (i_ < s_.size() && digit(s_[i_])) ++i_;
    }
    v.text = std::string(s_.substr(start, i_ - start));
    const char* first = v.text.data();
    const char* last = first + v.text.size();
    if (v.integerForm) {
      std::int64_t i;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) v.int64 = i;
      std::uint64_t u;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) v.uint64 = u;
      // `from_chars` into an unsigned type fails on the "-" of "-0", so `uint64` is set by hand to
      // match `int64`.
      if (v.int64 == 0) v.uint64 = 0;  // -0 is the whole number 0
    }
    errno = 0;
    v.number = std::strtod(v.text.c_str(), nullptr);
    // Only infinity is refused: "1e400" becomes infinity and fails, while "1e-400" underflows to 0
    // and is accepted.
    return std::isfinite(v.number);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Builds a fresh `Reader`, because a `Reader`'s position only moves forward and each one reads a
// single text.
inline std::optional<Value> read(std::string_view text) { return Reader(text).read(); }

}  // namespace fuzz::oracle
