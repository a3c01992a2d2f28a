#include "json/reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <simdjson.h>

namespace json {

namespace dom = simdjson::dom;

namespace detail {

// Texts of the integer literals that the reader had to widen to doubles, keyed by
// the identity of their elements (the handle's bytes, compared, never read), sorted
// so that a document holding many of them still answers each look-up quickly.
struct WideIntegers {
  struct Entry {
    detail::Handle element;
    std::string text;
  };
  std::vector<Entry> entries;

  static bool before(const detail::Handle& a, const detail::Handle& b) noexcept {
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) < 0;
  }
  const std::string* find(const detail::Handle& element) const noexcept {
    auto it = std::lower_bound(entries.begin(), entries.end(), element,
                               [](const Entry& e, const detail::Handle& h) { return before(e.element, h); });
    if (it == entries.end() || !(it->element == element)) return nullptr;
    return &it->text;
  }
};

struct PooledParser {
  dom::parser dom;
};

}  // namespace detail

using detail::PooledParser;
using detail::WideIntegers;

namespace {

template <class T>
constexpr bool fitsHandle = sizeof(T) == sizeof(detail::Handle) && alignof(T) <= alignof(detail::Handle) &&
                            std::is_trivially_copyable_v<T>;
static_assert(fitsHandle<dom::element>);
static_assert(fitsHandle<dom::array>);
static_assert(fitsHandle<dom::object>);
static_assert(fitsHandle<dom::array::iterator>);
static_assert(fitsHandle<dom::object::iterator>);
static_assert(std::is_trivially_copyable_v<detail::Handle>);
// Iterators compare by their bytes in the header: that is simdjson's own test (the
// position) only if the handle has no padding that could differ.
static_assert(std::has_unique_object_representations_v<dom::array::iterator>);
static_assert(std::has_unique_object_representations_v<dom::object::iterator>);

template <class T>
detail::Handle handle(const T& value) noexcept {
  return std::bit_cast<detail::Handle>(value);
}

template <class T>
T unwrap(const detail::Handle& h) noexcept {
  return std::bit_cast<T>(h);
}

// Parsers keep their buffers between documents; reusing them saves an allocation
// per message. Each thread keeps a couple; a parser that grew for a huge document
// is dropped rather than pooled so that one large reply does not pin its memory.
constexpr std::size_t pooledParsers = 2;
constexpr std::size_t pooledCapacityLimit = 4u << 20;

std::vector<std::unique_ptr<PooledParser>>& parserPool() {
  thread_local std::vector<std::unique_ptr<PooledParser>> pool;
  return pool;
}

std::unique_ptr<PooledParser> takeParser() {
  auto& pool = parserPool();
  if (!pool.empty()) {
    auto p = std::move(pool.back());
    pool.pop_back();
    return p;
  }
  return std::make_unique<PooledParser>();
}

void giveBack(std::unique_ptr<PooledParser> p) {
  if (!p || p->dom.capacity() > pooledCapacityLimit) return;
  auto& pool = parserPool();
  if (pool.size() < pooledParsers) pool.push_back(std::move(p));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An integer literal that simdjson could not hold: its ordinal among all the number
// literals of the text (in document order) and its text as written.
struct WidenedLiteral {
  std::size_t ordinal;
  std::string_view text;
};

// simdjson's DOM refuses integer literals beyond the 64-bit range, but JSON allows
// them and they must read as the nearest double. This copy of the text gives each
// such literal a fractional part, which makes simdjson read it as a double, correctly
// rounded. Only literals outside strings are touched; everything else is validated
// by the second parse as before. The literals widened are listed, so that their
// digits stay readable.
std::string widenHugeIntegers(std::string_view text, std::vector<WidenedLiteral>& widened) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t ordinal = 0;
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
          widened.push_back(WidenedLiteral{ordinal, token});
        }
      }
      ++ordinal;
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// Pairs the widened literals with their elements. The widened text parsed, so it
// is JSON, and in JSON text every token that the widening pass took for a number
// is a number literal: the k-th number element in document order is the k-th
// literal. The walk keeps its own stack (the parser bounds the depth) rather than
// recursing.
std::unique_ptr<WideIntegers> pairWidened(dom::element root, const std::vector<WidenedLiteral>& widened) {
  auto wide = std::make_unique<WideIntegers>();
  wide->entries.reserve(widened.size());
  std::size_t ordinal = 0;
  auto next = widened.begin();
  auto visitNumber = [&](dom::element e) {
    if (next != widened.end() && next->ordinal == ordinal) {
      wide->entries.push_back(WideIntegers::Entry{handle(e), std::string(next->text)});
      ++next;
    }
    ++ordinal;
  };

  struct Frame {
    bool isArray;
    dom::array::iterator arrayAt, arrayEnd;
    dom::object::iterator objectAt, objectEnd;
  };
  std::vector<Frame> stack;
  // Visits one element: numbers are counted, containers are entered.
  auto visit = [&](dom::element e) {
    switch (e.type()) {
      case dom::element_type::INT64:
      case dom::element_type::UINT64:
      case dom::element_type::DOUBLE: visitNumber(e); break;
      case dom::element_type::ARRAY: {
        dom::array a = e.get_array().value_unsafe();
        stack.push_back(Frame{true, a.begin(), a.end(), {}, {}});
        break;
      }
      case dom::element_type::OBJECT: {
        dom::object o = e.get_object().value_unsafe();
        stack.push_back(Frame{false, {}, {}, o.begin(), o.end()});
        break;
      }
      default: break;
    }
  };
  visit(root);
  while (!stack.empty() && next != widened.end()) {
    Frame& top = stack.back();
    if (top.isArray) {
      if (!(top.arrayAt != top.arrayEnd)) {
        stack.pop_back();
        continue;
      }
      dom::element e = *top.arrayAt;
      ++top.arrayAt;
      visit(e);  // may grow the stack: `top` is not used after this
    } else {
      if (!(top.objectAt != top.objectEnd)) {
        stack.pop_back();
        continue;
      }
      dom::element e = top.objectAt.value();
      ++top.objectAt;
      visit(e);
    }
  }
  std::sort(wide->entries.begin(), wide->entries.end(),
            [](const WideIntegers::Entry& a, const WideIntegers::Entry& b) { return WideIntegers::before(a.element, b.element); });
  return wide;
}

[[noreturn]] void throwParseError(simdjson::error_code code) {
  // The parser reports its own failed allocations as one of its errors, but running
  // out of memory says nothing about the text: a reader that took it for invalid
  // JSON would answer a parse error, or pass a good reply over as malformed.
  if (code == simdjson::MEMALLOC) throw std::bad_alloc();
  throw ParseError(std::string("The given data was not valid JSON: ") + simdjson::error_message(code));
}

dom::element asElement(const detail::Handle& h) noexcept { return unwrap<dom::element>(h); }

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

Document::Document() noexcept : root_(handle(dom::element())) {}

Document Document::parse(std::string_view text) {
  Document doc;
  doc.parser_ = takeParser();
  dom::element root;
  simdjson::error_code err = doc.parser_->dom.parse(text.data(), text.size(), true).get(root);
  if (err == simdjson::NUMBER_ERROR) {
    std::vector<WidenedLiteral> widened;
    std::string widenedText = widenHugeIntegers(text, widened);
    if (!widened.empty()) {
      err = doc.parser_->dom.parse(widenedText.data(), widenedText.size(), true).get(root);
      if (err == simdjson::SUCCESS) doc.wide_ = pairWidened(root, widened);
    }
  }
  if (err != simdjson::SUCCESS) throwParseError(err);
  doc.root_ = handle(root);
  return doc;
}

Document::Document(Document&& other) noexcept
    : parser_(std::move(other.parser_)), wide_(std::move(other.wide_)), root_(other.root_) {}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    giveBack(std::move(parser_));
    parser_ = std::move(other.parser_);
    wide_ = std::move(other.wide_);
    root_ = other.root_;
  }
  return *this;
}

Document::~Document() { giveBack(std::move(parser_)); }

Kind Element::kind() const noexcept {
  switch (asElement(e_).type()) {
    case dom::element_type::ARRAY: return Kind::array;
    case dom::element_type::OBJECT: return Kind::object;
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE: return Kind::number;
    case dom::element_type::STRING: return Kind::string;
    case dom::element_type::BOOL: return Kind::boolean;
    case dom::element_type::NULL_VALUE: return Kind::null;
  }
  return Kind::null;
}

bool Element::boolValue() const noexcept {
  bool b = false;
  b = asElement(e_).get_bool().value_unsafe();
  return b;
}

std::string_view Element::stringValue() const noexcept {
  std::string_view s;
  s = asElement(e_).get_string().value_unsafe();
  return s;
}

double Element::doubleValue() const noexcept {
  dom::element e = asElement(e_);
  switch (e.type()) {
    case dom::element_type::INT64: {
      std::int64_t v = 0;
      v = e.get_int64().value_unsafe();
      return static_cast<double>(v);
    }
    case dom::element_type::UINT64: {
      std::uint64_t v = 0;
      v = e.get_uint64().value_unsafe();
      return static_cast<double>(v);
    }
    default: {
      double d = 0;
      d = e.get_double().value_unsafe();
      return d;
    }
  }
}

std::optional<std::int64_t> Element::int64Value() const noexcept {
  dom::element e = asElement(e_);
  std::int64_t v = 0;
  switch (e.type()) {
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
      if (e.get_int64().get(v) == simdjson::SUCCESS) return v;
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<std::uint64_t> Element::uint64Value() const noexcept {
  dom::element e = asElement(e_);
  std::uint64_t v = 0;
  switch (e.type()) {
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
      if (e.get_uint64().get(v) == simdjson::SUCCESS) return v;
      return std::nullopt;
    default: return std::nullopt;
  }
}

bool Element::isIntegerLiteral() const noexcept {
  auto t = asElement(e_).type();
  return t == dom::element_type::INT64 || t == dom::element_type::UINT64;
}

ArrayView Element::arrayValue() const noexcept {
  dom::array a;
  a = asElement(e_).get_array().value_unsafe();
  return ArrayView(handle(a), wide_);
}

ObjectView Element::objectValue() const noexcept {
  dom::object o;
  o = asElement(e_).get_object().value_unsafe();
  return ObjectView(handle(o), wide_);
}

std::optional<std::string> Element::integerText() const {
  switch (asElement(e_).type()) {
    // Within 64 bits the tree holds the exact value, and its text is the literal's.
    case dom::element_type::INT64:
    case dom::element_type::UINT64: return numberText();
    case dom::element_type::DOUBLE:
      if (wide_) {
        if (const std::string* text = wide_->find(e_)) return *text;
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::string Element::numberText() const {
  dom::element e = asElement(e_);
  char buf[64];
  std::to_chars_result r{};
  switch (e.type()) {
    case dom::element_type::INT64: {
      std::int64_t v = 0;
      v = e.get_int64().value_unsafe();
      r = std::to_chars(buf, buf + sizeof buf, v);
      break;
    }
    case dom::element_type::UINT64: {
      std::uint64_t v = 0;
      v = e.get_uint64().value_unsafe();
      r = std::to_chars(buf, buf + sizeof buf, v);
      break;
    }
    default: r = std::to_chars(buf, buf + sizeof buf, doubleValue()); break;
  }
  return std::string(buf, r.ptr);
}

std::size_t ArrayView::size() const noexcept { return unwrap<dom::array>(a_).size(); }

ArrayView::iterator ArrayView::begin() const noexcept { return iterator(handle(unwrap<dom::array>(a_).begin()), wide_); }

ArrayView::iterator ArrayView::end() const noexcept { return iterator(handle(unwrap<dom::array>(a_).end()), wide_); }

Element ArrayView::iterator::operator*() const noexcept {
  return Element(handle(*unwrap<dom::array::iterator>(it_)), wide_);
}

ArrayView::iterator& ArrayView::iterator::operator++() noexcept {
  auto it = unwrap<dom::array::iterator>(it_);
  ++it;
  it_ = handle(it);
  return *this;
}

std::size_t ObjectView::size() const noexcept { return unwrap<dom::object>(o_).size(); }

ObjectView::iterator ObjectView::begin() const noexcept {
  return iterator(handle(unwrap<dom::object>(o_).begin()), wide_);
}

ObjectView::iterator ObjectView::end() const noexcept { return iterator(handle(unwrap<dom::object>(o_).end()), wide_); }

Member ObjectView::iterator::operator*() const noexcept {
  auto it = unwrap<dom::object::iterator>(it_);
  return Member{it.key(), Element(handle(it.value()), wide_)};
}

ObjectView::iterator& ObjectView::iterator::operator++() noexcept {
  auto it = unwrap<dom::object::iterator>(it_);
  ++it;
  it_ = handle(it);
  return *this;
}

std::optional<Element> ObjectView::find(std::string_view key) const noexcept {
  dom::object o = unwrap<dom::object>(o_);
  std::optional<Element> found;
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (it.key() == key) found.emplace(Element(handle(it.value()), wide_));
  }
  return found;
}

}  // namespace json
