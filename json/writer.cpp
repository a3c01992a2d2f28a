#include "json/writer.hpp"

#include <charconv>
#include <cmath>

#include <simdjson.h>

namespace json {

namespace {

// 0: copy as is; 1: needs an escape. "/" is decided by the style.
constexpr auto escapeTable = [] {
  struct Table { bool needs[256]; } t{};
  for (int c = 0; c < 0x20; ++c) t.needs[c] = true;
  t.needs[static_cast<unsigned char>('"')] = true;
  t.needs[static_cast<unsigned char>('\\')] = true;
  return t;
}();

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '/': out += "\\/"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(buf, 6);
    }
  }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s, Style style) {
  // Text that is not UTF-8 would make a document that no peer can read: refuse it
  // here rather than send a corrupted message.
  if (!simdjson::validate_utf8(s.data(), s.size())) throw WriteError("String is not valid UTF-8");
  const bool escapeSlash = style == Style::socket;
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (escapeTable.needs[c] || (escapeSlash && c == '/')) {
      out.append(s.data() + runStart, i - runStart);
      appendEscape(out, c);
      runStart = i + 1;
    }
  }
  out.append(s.data() + runStart, s.size() - runStart);
  out.push_back('"');
}

void appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) throw WriteError("Unable to write a non-finite number (NaN or infinity) as JSON");
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!stack_.empty()) {
    if (stack_.back()) out_.push_back(',');
    stack_.back() = 1;
  }
}

void Writer::null() {
  separate();
  out_ += "null";
}

void Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void Writer::number(double d) {
  if (!std::isfinite(d)) throw WriteError("Unable to write a non-finite number (NaN or infinity) as JSON");
  separate();
  appendNumber(out_, d);
}

void Writer::integer(std::int64_t i) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::uinteger(std::uint64_t u) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::string(std::string_view s) {
  separate();
  appendQuoted(out_, s, style_);
}

void Writer::raw(std::string_view json) {
  separate();
  out_ += json;
}

void Writer::beginArray() {
  separate();
  out_.push_back('[');
  stack_.push_back(0);
}

void Writer::endArray() {
  stack_.pop_back();
  out_.push_back(']');
}

void Writer::beginObject() {
  separate();
  out_.push_back('{');
  stack_.push_back(0);
}

void Writer::key(std::string_view k) {
  separate();
  appendQuoted(out_, k, style_);
  out_.push_back(':');
  afterKey_ = true;
}

void Writer::endObject() {
  stack_.pop_back();
  out_.push_back('}');
}

}  // namespace json
