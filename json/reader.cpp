#include "json/reader.hpp"

#include <charconv>
#include <utility>
#include <vector>

namespace json {

namespace {

// Parsers keep their buffers between documents; reusing them saves an allocation
// per message. Each thread keeps a couple; a parser that grew for a huge document
// is dropped rather than pooled so that one large reply does not pin its memory.
constexpr std::size_t pooledParsers = 2;
constexpr std::size_t pooledCapacityLimit = 4u << 20;

std::vector<std::unique_ptr<simdjson::dom::parser>>& parserPool() {
  thread_local std::vector<std::unique_ptr<simdjson::dom::parser>> pool;
  return pool;
}

std::unique_ptr<simdjson::dom::parser> takeParser() {
  auto& pool = parserPool();
  if (!pool.empty()) {
    auto p = std::move(pool.back());
    pool.pop_back();
    return p;
  }
  return std::make_unique<simdjson::dom::parser>();
}

void giveBack(std::unique_ptr<simdjson::dom::parser> p) {
  if (!p || p->capacity() > pooledCapacityLimit) return;
  auto& pool = parserPool();
  if (pool.size() < pooledParsers) pool.push_back(std::move(p));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// simdjson's DOM refuses integer literals beyond the 64-bit range, but JSON allows
// them and they must read as the nearest double. This copy of the text gives each
// such literal a fractional part, which makes simdjson read it as a double, correctly
// rounded. Only literals outside strings are touched; everything else is validated
// by the second parse as before.
std::string widenHugeIntegers(std::string_view text, bool& changed) {
  std::string out;
  out.reserve(text.size() + 16);
  changed = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < n && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
      j = std::min(j + 1, n);
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '-' || isDigit(c)) {
      std::size_t j = i + (c == '-' ? 1 : 0);
      while (j < n && isDigit(text[j])) ++j;
      bool integer = !(j < n && (text[j] == '.' || text[j] == 'e' || text[j] == 'E'));
      std::size_t end = j;
      if (!integer) {
        while (end < n && (isDigit(text[end]) || text[end] == '.' || text[end] == 'e' || text[end] == 'E' ||
                           text[end] == '+' || text[end] == '-'))
          ++end;
      }
      std::string_view token = text.substr(i, end - i);
      out.append(token);
      if (integer && token.size() >= 19) {
        bool fits;
        if (c == '-') {
          std::int64_t v;
          auto r = std::from_chars(token.data(), token.data() + token.size(), v);
          fits = r.ec == std::errc() && r.ptr == token.data() + token.size();
        } else {
          std::uint64_t v;
          auto r = std::from_chars(token.data(), token.data() + token.size(), v);
          fits = r.ec == std::errc() && r.ptr == token.data() + token.size();
        }
        if (!fits) {
          out.append(".0");
          changed = true;
        }
      }
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

[[noreturn]] void throwParseError(simdjson::error_code code) {
  throw ParseError(std::string("The given data was not valid JSON: ") + simdjson::error_message(code));
}

}  // namespace

std::string_view kindName(Kind kind) noexcept {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return "bool";
    case Kind::number: return "number";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
  }
  return "unknown";
}

Document Document::parse(std::string_view text) {
  Document doc;
  doc.parser_ = takeParser();
  auto result = doc.parser_->parse(text.data(), text.size(), true);
  simdjson::error_code err = result.get(doc.root_);
  if (err == simdjson::NUMBER_ERROR) {
    bool changed = false;
    std::string widened = widenHugeIntegers(text, changed);
    if (changed) err = doc.parser_->parse(widened.data(), widened.size(), true).get(doc.root_);
  }
  if (err != simdjson::SUCCESS) throwParseError(err);
  return doc;
}

Document::Document(Document&& other) noexcept
    : parser_(std::move(other.parser_)), root_(other.root_) {}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    giveBack(std::move(parser_));
    parser_ = std::move(other.parser_);
    root_ = other.root_;
  }
  return *this;
}

Document::~Document() { giveBack(std::move(parser_)); }

Kind Element::kind() const noexcept {
  switch (e_.type()) {
    case simdjson::dom::element_type::ARRAY: return Kind::array;
    case simdjson::dom::element_type::OBJECT: return Kind::object;
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE: return Kind::number;
    case simdjson::dom::element_type::STRING: return Kind::string;
    case simdjson::dom::element_type::BOOL: return Kind::boolean;
    case simdjson::dom::element_type::NULL_VALUE: return Kind::null;
  }
  return Kind::null;
}

bool Element::boolValue() const noexcept {
  bool b = false;
  b = e_.get_bool().value_unsafe();
  return b;
}

std::string_view Element::stringValue() const noexcept {
  std::string_view s;
  s = e_.get_string().value_unsafe();
  return s;
}

double Element::doubleValue() const noexcept {
  switch (e_.type()) {
    case simdjson::dom::element_type::INT64: {
      std::int64_t v = 0;
      v = e_.get_int64().value_unsafe();
      return static_cast<double>(v);
    }
    case simdjson::dom::element_type::UINT64: {
      std::uint64_t v = 0;
      v = e_.get_uint64().value_unsafe();
      return static_cast<double>(v);
    }
    default: {
      double d = 0;
      d = e_.get_double().value_unsafe();
      return d;
    }
  }
}

std::optional<std::int64_t> Element::int64Value() const noexcept {
  std::int64_t v = 0;
  switch (e_.type()) {
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
      if (e_.get_int64().get(v) == simdjson::SUCCESS) return v;
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<std::uint64_t> Element::uint64Value() const noexcept {
  std::uint64_t v = 0;
  switch (e_.type()) {
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
      if (e_.get_uint64().get(v) == simdjson::SUCCESS) return v;
      return std::nullopt;
    default: return std::nullopt;
  }
}

bool Element::isIntegerLiteral() const noexcept {
  auto t = e_.type();
  return t == simdjson::dom::element_type::INT64 || t == simdjson::dom::element_type::UINT64;
}

ArrayView Element::arrayValue() const noexcept {
  simdjson::dom::array a;
  a = e_.get_array().value_unsafe();
  return ArrayView(a);
}

ObjectView Element::objectValue() const noexcept {
  simdjson::dom::object o;
  o = e_.get_object().value_unsafe();
  return ObjectView(o);
}

std::string Element::numberText() const {
  char buf[64];
  std::to_chars_result r{};
  switch (e_.type()) {
    case simdjson::dom::element_type::INT64: {
      std::int64_t v = 0;
      v = e_.get_int64().value_unsafe();
      r = std::to_chars(buf, buf + sizeof buf, v);
      break;
    }
    case simdjson::dom::element_type::UINT64: {
      std::uint64_t v = 0;
      v = e_.get_uint64().value_unsafe();
      r = std::to_chars(buf, buf + sizeof buf, v);
      break;
    }
    default: r = std::to_chars(buf, buf + sizeof buf, doubleValue()); break;
  }
  return std::string(buf, r.ptr);
}

std::optional<Element> ObjectView::find(std::string_view key) const noexcept {
  std::optional<Element> found;
  for (auto it = o_.begin(); it != o_.end(); ++it) {
    if (it.key() == key) found.emplace(it.value());
  }
  return found;
}

}  // namespace json
