// Reading JSON text into a validated document tree.
//
// The tree is simdjson's DOM: every document is validated whole (UTF-8, escapes,
// trailing text, depth) before anything is handed out, and each number remembers
// whether it was written as an integer and, when it fits 64 bits, its exact value.
// Elements are views into their Document and must not outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace json {

// Deepest nesting of arrays and objects that the reader accepts. Every recursive
// walk in the program (writing, equality, hashing, conversion, destruction) is
// sized for this bound.
inline constexpr std::size_t maxDepth = 1024;

// The text is not JSON (syntax, encoding, depth or a number outside the double range).
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Kind { null, boolean, number, string, array, object };

// Name of a kind for error texts: "null", "bool", "number", "string", "array", "object".
std::string_view kindName(Kind kind) noexcept;

class Element;

class ArrayView {
 public:
  class iterator;
  explicit ArrayView(simdjson::dom::array a) noexcept : a_(a) {}
  iterator begin() const noexcept;
  iterator end() const noexcept;
  std::size_t size() const noexcept { return a_.size(); }

 private:
  simdjson::dom::array a_;
};

struct Member;

class ObjectView {
 public:
  class iterator;
  explicit ObjectView(simdjson::dom::object o) noexcept : o_(o) {}
  iterator begin() const noexcept;
  iterator end() const noexcept;
  std::size_t size() const noexcept { return o_.size(); }
  // The member with exactly this key (byte for byte); when a key is repeated,
  // the last occurrence wins, as it does when an object becomes a value.
  std::optional<Element> find(std::string_view key) const noexcept;

 private:
  simdjson::dom::object o_;
};

class Element {
 public:
  explicit Element(simdjson::dom::element e) noexcept : e_(e) {}

  Kind kind() const noexcept;
  bool isNull() const noexcept { return kind() == Kind::null; }

  // Each accessor requires the matching kind (checked by the caller through kind()).
  bool boolValue() const noexcept;
  std::string_view stringValue() const noexcept;
  double doubleValue() const noexcept;  // every number, the nearest double
  // Exact integer value when the number was written as an integer that fits.
  std::optional<std::int64_t> int64Value() const noexcept;
  std::optional<std::uint64_t> uint64Value() const noexcept;
  // Written as an integer literal (no fraction, no exponent) within the 64-bit range.
  bool isIntegerLiteral() const noexcept;
  ArrayView arrayValue() const noexcept;
  ObjectView objectValue() const noexcept;

  // Shortest text of a number, for error messages.
  std::string numberText() const;

  simdjson::dom::element raw() const noexcept { return e_; }

 private:
  simdjson::dom::element e_;
};

struct Member {
  std::string_view key;
  Element value;
};

class ArrayView::iterator {
 public:
  explicit iterator(simdjson::dom::array::iterator it) noexcept : it_(it) {}
  Element operator*() const noexcept { return Element(*it_); }
  iterator& operator++() noexcept { ++it_; return *this; }
  bool operator!=(const iterator& o) const noexcept { return it_ != o.it_; }
  bool operator==(const iterator& o) const noexcept { return !(it_ != o.it_); }

 private:
  simdjson::dom::array::iterator it_;
};

class ObjectView::iterator {
 public:
  explicit iterator(simdjson::dom::object::iterator it) noexcept : it_(it) {}
  Member operator*() const noexcept { return Member{it_.key(), Element(it_.value())}; }
  iterator& operator++() noexcept { ++it_; return *this; }
  bool operator!=(const iterator& o) const noexcept { return it_ != o.it_; }
  bool operator==(const iterator& o) const noexcept { return !(it_ != o.it_); }

 private:
  simdjson::dom::object::iterator it_;
};

inline ArrayView::iterator ArrayView::begin() const noexcept { return iterator(a_.begin()); }
inline ArrayView::iterator ArrayView::end() const noexcept { return iterator(a_.end()); }
inline ObjectView::iterator ObjectView::begin() const noexcept { return iterator(o_.begin()); }
inline ObjectView::iterator ObjectView::end() const noexcept { return iterator(o_.end()); }

// One parsed document. Move-only; it owns (or borrows from a per-thread pool) the
// parser whose buffers hold the tree.
class Document {
 public:
  // Throws ParseError when the text is not exactly one JSON value (whitespace around it allowed).
  static Document parse(std::string_view text);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  Element root() const noexcept { return Element(root_); }

 private:
  Document() = default;
  std::unique_ptr<simdjson::dom::parser> parser_;
  simdjson::dom::element root_;
};

}  // namespace json
