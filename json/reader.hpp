// Reading JSON text into a validated document tree.
//
// The tree is simdjson's DOM: every document is validated whole (UTF-8, escapes,
// trailing text, depth) before anything is handed out, and each number remembers
// whether it was written as an integer and, when it fits 64 bits, its exact value.
// Elements are views into their Document and must not outlive it.
//
// simdjson stays out of this header: its DOM handles are held as opaque bytes and
// only json/reader.cpp looks inside them, so that the many files reading documents
// do not each compile the parser's headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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
struct Member;

namespace detail {

struct WideIntegers;
struct PooledParser;

// A simdjson DOM handle (an element, array, object or one of their iterators)
// stored as bytes. reader.cpp checks that each handle fits and is trivially
// copyable; nothing outside it reads the bytes. Equal bytes are the same position
// in the same document, which lets iterators compare without a call.
struct alignas(8) Handle {
  unsigned char bytes[16];
  friend bool operator==(const Handle& a, const Handle& b) noexcept {
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
  }
};

}  // namespace detail

class ArrayView {
 public:
  class iterator;
  iterator begin() const noexcept;
  iterator end() const noexcept;
  std::size_t size() const noexcept;

 private:
  friend class Element;
  ArrayView(detail::Handle a, const detail::WideIntegers* wide) noexcept : a_(a), wide_(wide) {}
  detail::Handle a_;
  const detail::WideIntegers* wide_;
};

class ObjectView {
 public:
  class iterator;
  iterator begin() const noexcept;
  iterator end() const noexcept;
  std::size_t size() const noexcept;
  // The member with exactly this key (byte for byte); when a key is repeated,
  // the last occurrence wins, as it does when an object becomes a value.
  std::optional<Element> find(std::string_view key) const noexcept;

 private:
  friend class Element;
  ObjectView(detail::Handle o, const detail::WideIntegers* wide) noexcept : o_(o), wide_(wide) {}
  detail::Handle o_;
  const detail::WideIntegers* wide_;
};

class Element {
 public:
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

  // The decimal text of a number written as an integer literal, of any length:
  // beyond 64 bits the tree holds only the nearest double, and this is the only
  // way back to the digits. Nothing for other kinds and for numbers written with
  // a fraction or an exponent. "-0" reads as the integer 0 and gives "0".
  std::optional<std::string> integerText() const;

  // Shortest text of a number, for error messages.
  std::string numberText() const;

 private:
  friend class ArrayView;
  friend class ObjectView;
  friend class Document;
  Element(detail::Handle e, const detail::WideIntegers* wide) noexcept : e_(e), wide_(wide) {}
  detail::Handle e_;
  // The document's texts of widened integers; null unless it had any.
  const detail::WideIntegers* wide_;
};

struct Member {
  std::string_view key;
  Element value;
};

class ArrayView::iterator {
 public:
  Element operator*() const noexcept;
  iterator& operator++() noexcept;
  bool operator==(const iterator& o) const noexcept { return it_ == o.it_; }
  bool operator!=(const iterator& o) const noexcept { return !(it_ == o.it_); }

 private:
  friend class ArrayView;
  iterator(detail::Handle it, const detail::WideIntegers* wide) noexcept : it_(it), wide_(wide) {}
  detail::Handle it_;
  const detail::WideIntegers* wide_;
};

class ObjectView::iterator {
 public:
  Member operator*() const noexcept;
  iterator& operator++() noexcept;
  bool operator==(const iterator& o) const noexcept { return it_ == o.it_; }
  bool operator!=(const iterator& o) const noexcept { return !(it_ == o.it_); }

 private:
  friend class ObjectView;
  iterator(detail::Handle it, const detail::WideIntegers* wide) noexcept : it_(it), wide_(wide) {}
  detail::Handle it_;
  const detail::WideIntegers* wide_;
};

// One parsed document. Move-only; it owns (or borrows from a per-thread pool) the
// parser whose buffers hold the tree.
class Document {
 public:
  // Throws ParseError when the text is not exactly one JSON value (whitespace around it
  // allowed), and std::bad_alloc when memory runs out, whatever the text.
  static Document parse(std::string_view text);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  Element root() const noexcept { return Element(root_, wide_.get()); }

 private:
  Document() noexcept;
  std::unique_ptr<detail::PooledParser> parser_;
  std::unique_ptr<detail::WideIntegers> wide_;
  detail::Handle root_;
};

}  // namespace json
