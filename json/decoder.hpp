// Decoding typed records from a document tree, with coding paths.
//
// A ValueDecoder is an element plus the path (object keys and array indices) that
// led to it from the root. Every failure is a DecodeError of one of four kinds,
// carrying that path; the first failure ends the reading of the whole record.
//
// Decoders are cheap values, but a child decoder points at its parent's path
// node: keep the parent alive (in scope) while its children are used. Natural
// recursive-descent code does exactly that, and the compiler refuses to take an
// object or array decoder from a temporary ValueDecoder (or through a temporary
// OptionalDecoder), whose node would be gone before the child reports an error:
// name the parent in a variable first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/reader.hpp"

namespace json {

enum class DecodeErrorKind { typeMismatch, keyNotFound, valueNotFound, dataCorrupted };

std::string_view decodeErrorKindName(DecodeErrorKind kind) noexcept;

// One step of a coding path: an object key or an array index.
using PathItem = std::variant<std::string, std::size_t>;
using CodingPath = std::vector<PathItem>;

// Renders a path as `content[1].type`; the root is rendered as `(root)`.
std::string pathText(const CodingPath& path);

class DecodeError : public std::exception {
 public:
  DecodeError(DecodeErrorKind kind, CodingPath path, std::string description);

  DecodeErrorKind kind() const noexcept { return kind_; }
  const CodingPath& codingPath() const noexcept { return path_; }
  const std::string& description() const noexcept { return description_; }
  // "<kind> at <path>", e.g. `keyNotFound at content[1]`: never the description,
  // which may quote the data that was read.
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  DecodeErrorKind kind_;
  CodingPath path_;
  std::string description_;
  std::string what_;
};

// A node of a coding path, linked to its parent; built on the stack as decoding descends.
struct PathNode {
  const PathNode* parent = nullptr;
  std::string_view key;      // used when !isIndex
  std::size_t index = 0;     // used when isIndex
  bool isIndex = false;
  bool isRoot = true;

  CodingPath materialize() const;
};

class ObjectDecoder;
class ArrayDecoder;
class OptionalDecoder;

class ValueDecoder {
 public:
  // A decoder at the root of a document.
  explicit ValueDecoder(Element element) noexcept : element_(element) {}
  ValueDecoder(Element element, const PathNode* parent, std::string_view key) noexcept;
  ValueDecoder(Element element, const PathNode* parent, std::size_t index) noexcept;

  Element element() const noexcept { return element_; }
  const PathNode& path() const noexcept { return node_; }
  CodingPath codingPath() const { return node_.materialize(); }
  bool isNull() const noexcept { return element_.isNull(); }

  // Typed reads. A JSON null where a value is required is valueNotFound; any
  // other kind than the one asked for is typeMismatch; an integer that is not
  // written as an integer literal, or does not fit the type, is dataCorrupted.
  bool boolean() const;
  std::string string() const;
  std::string_view stringView() const;  // valid while the document lives
  double number() const;
  std::int64_t int64() const;
  std::uint64_t uint64() const;
  ObjectDecoder object() const&;
  ArrayDecoder array() const&;
  ObjectDecoder object() const&& = delete;
  ArrayDecoder array() const&& = delete;

  // Errors at this decoder's path.
  [[noreturn]] void fail(DecodeErrorKind kind, std::string description) const;
  [[noreturn]] void failTypeMismatch(std::string_view expected) const;

 private:
  Element element_;
  PathNode node_;
};

class ObjectDecoder {
 public:
  ObjectDecoder(ObjectView object, const ValueDecoder& owner) noexcept
      : object_(object), owner_(&owner) {}
  ObjectDecoder(ObjectView object, const ValueDecoder&& owner) = delete;

  // The member under exactly this key; keyNotFound when it is missing.
  ValueDecoder required(std::string_view key) const;
  // The member under this key, or nothing when it is missing or a JSON null.
  OptionalDecoder optional(std::string_view key) const;
  bool contains(std::string_view key) const noexcept { return object_.find(key).has_value(); }

  ObjectView view() const noexcept { return object_; }
  const ValueDecoder& owner() const noexcept { return *owner_; }

 private:
  ObjectView object_;
  const ValueDecoder* owner_;
};

// A std::optional<ValueDecoder> that lends its decoder out only while it is named.
// std::optional's -> gives a plain pointer even on a temporary, and the const&
// object() or array() taken through it would point at a path node destroyed with
// the temporary: `o.optional("a")->object()` must not compile. * on a temporary
// already gives an rvalue, which object() and array() refuse.
class OptionalDecoder : public std::optional<ValueDecoder> {
 public:
  using std::optional<ValueDecoder>::optional;

  ValueDecoder* operator->() & noexcept { return std::optional<ValueDecoder>::operator->(); }
  const ValueDecoder* operator->() const& noexcept { return std::optional<ValueDecoder>::operator->(); }
  const ValueDecoder* operator->() && = delete;
  const ValueDecoder* operator->() const&& = delete;
};

class ArrayDecoder {
 public:
  ArrayDecoder(ArrayView array, const ValueDecoder& owner) noexcept : array_(array), owner_(&owner) {}
  ArrayDecoder(ArrayView array, const ValueDecoder&& owner) = delete;

  std::size_t size() const noexcept { return array_.size(); }
  // Calls fn(ValueDecoder&) for each element in order, each with its index in the path.
  template <class Fn>
  void forEach(Fn&& fn) const {
    std::size_t index = 0;
    for (Element e : array_) {
      ValueDecoder child(e, &owner_->path(), index++);
      fn(child);
    }
  }

 private:
  ArrayView array_;
  const ValueDecoder* owner_;
};

}  // namespace json
