// JSONValue: one JSON value, the model of every free-form piece of JSON that the
// wire protocol carries (request params, reply results, input schemas).
//
// A value never changes once built. Strings, arrays and objects live in shared,
// reference-counted storage, so copies are cheap and may be used from any number of
// threads at once. Every number is a double: JSON has no integer kind here.
//
// Strings and object keys compare by Unicode canonical equivalence, and hashing
// agrees with that. Object keys are unique under the same equivalence; each keeps the
// spelling it was given.
//
// Depth: reading is bounded by the JSON reader (json::maxDepth). Writing, equality
// and hashing recurse once per level and are sized for what the reader accepts plus
// the few levels that records and conversions add; copying is O(1) and destruction
// is iterative, so they work at any depth.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/hasher.hpp"
#include "json/decoder.hpp"
#include "json/writer.hpp"

namespace pellarin {

namespace detail {

enum class NodeType : std::uint8_t { string, array, object };

// Header of every shared storage block.
struct Node {
  explicit Node(NodeType t) noexcept : type(t) {}
  std::atomic<std::size_t> refs{1};
  // Links blocks waiting to be freed, so that tearing down a deep value needs
  // neither recursion nor memory.
  Node* nextDoomed = nullptr;
  NodeType type;
};

void releaseNode(Node* node) noexcept;

// Owning handle on one storage block; a null handle stands for the empty string,
// array or object, which need no storage.
class NodeRef {
 public:
  NodeRef() noexcept = default;
  explicit NodeRef(Node* adopted) noexcept : node_(adopted) {}
  NodeRef(const NodeRef& other) noexcept : node_(other.node_) {
    if (node_) node_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  NodeRef(NodeRef&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  NodeRef& operator=(NodeRef other) noexcept {
    std::swap(node_, other.node_);
    return *this;
  }
  ~NodeRef() {
    if (node_) releaseNode(node_);
  }

 protected:
  Node* node_ = nullptr;
  friend struct Access;
};

class StringRef : public NodeRef {
  using NodeRef::NodeRef;
};
class ArrayRef : public NodeRef {
  using NodeRef::NodeRef;
};

struct Access;

}  // namespace detail

class JSONValue {
 public:
  enum class Kind { boolean, number, string, array, object, null };

  using Array = std::vector<JSONValue>;
  using Member = std::pair<std::string, JSONValue>;

  // An immutable map from string keys to values, in shared storage. Keys are unique
  // under canonical equivalence: when several given keys are equivalent, the last of
  // them wins with its spelling, its value and its position. Lookup goes through an
  // index of normalized keys. Iteration yields the members in the order given.
  class Object : private detail::NodeRef {
   public:
    using const_iterator = const Member*;

    Object() noexcept = default;
    Object(std::vector<Member> members);
    Object(std::initializer_list<Member> members);

    std::size_t size() const noexcept;
    bool empty() const noexcept { return node_ == nullptr; }
    // The member's value whose key is canonically equivalent to `key`.
    const JSONValue* find(std::string_view key) const;

    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;

    // Same members, keys compared by canonical equivalence, values by ==.
    friend bool operator==(const Object& a, const Object& b);

   private:
    friend class JSONValue;
    friend struct detail::Access;
  };

  JSONValue() noexcept : v_(std::in_place_index<nullIndex>) {}
  JSONValue(std::nullptr_t) noexcept : JSONValue() {}
  JSONValue(bool b) noexcept : v_(std::in_place_index<booleanIndex>, b) {}
  JSONValue(double d) noexcept : v_(std::in_place_index<numberIndex>, d) {}
  // Integers become numbers (the nearest double beyond 2^53).
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  JSONValue(I i) noexcept : JSONValue(static_cast<double>(i)) {}
  JSONValue(std::string s);
  JSONValue(const char* s) : JSONValue(std::string(s)) {}
  JSONValue(Array a);
  JSONValue(Object o) noexcept : v_(std::in_place_index<objectIndex>, std::move(o)) {}

  JSONValue(const JSONValue&) noexcept = default;
  JSONValue& operator=(const JSONValue&) noexcept = default;
  // A moved-from value is null.
  JSONValue(JSONValue&& other) noexcept : v_(std::move(other.v_)) { other.v_.emplace<nullIndex>(); }
  JSONValue& operator=(JSONValue&& other) noexcept {
    if (this != &other) {
      v_ = std::move(other.v_);
      other.v_.emplace<nullIndex>();
    }
    return *this;
  }
  ~JSONValue() = default;

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool isNull() const noexcept { return kind() == Kind::null; }

  // Copies of the payload when the value is of that kind; nothing otherwise.
  std::optional<bool> boolValue() const noexcept;
  std::optional<double> numberValue() const noexcept;
  // The number when it is integral and within the signed 64-bit range; -0 gives 0.
  std::optional<std::int64_t> intValue() const noexcept;
  std::optional<std::string> stringValue() const;
  std::optional<Array> arrayValue() const;
  std::optional<Object> objectValue() const;
  // The member with this key (canonical equivalence) of an object; nothing for
  // other kinds and for a missing key.
  std::optional<JSONValue> operator[](std::string_view key) const;

  // Views without copying; nullptr when the value is of another kind.
  const std::string* asString() const noexcept;
  const Array* asArray() const noexcept;
  const Object* asObject() const noexcept;

  // Writes exactly one JSON value. Numbers go out as doubles; a NaN or an infinity
  // makes the writer throw json::WriteError. In the sortedKeys style object members are
  // handed over sorted by the bytes of their keys, as that style requires.
  void encode(json::Writer& writer) const;
  // Reads any JSON value. Should a nested element fit no kind, the whole value fails
  // with dataCorrupted "Value is not a valid JSON type" at this decoder's path.
  static JSONValue decode(const json::ValueDecoder& decoder);
  // Parses text (json::ParseError when it is not JSON) and reads it as above.
  static JSONValue parse(std::string_view text);
  // All or nothing: throws json::WriteError and returns no text on failure.
  std::string toJSON(json::Style style = json::Style::escapedSlashes) const;

  void hash(Hasher& hasher) const;
  std::uint64_t hashValue() const;

  // Equality by content: numbers by IEEE 754 (NaN unequal to itself, +0 == -0),
  // strings and keys by canonical equivalence. Arrays or objects that share their
  // storage are equal at once, even with a NaN inside.
  friend bool operator==(const JSONValue& a, const JSONValue& b);

 private:
  static constexpr std::size_t booleanIndex = 0;
  static constexpr std::size_t numberIndex = 1;
  static constexpr std::size_t stringIndex = 2;
  static constexpr std::size_t arrayIndex = 3;
  static constexpr std::size_t objectIndex = 4;
  static constexpr std::size_t nullIndex = 5;

  friend struct detail::Access;

  // Alternatives in the order of Kind.
  std::variant<bool, double, detail::StringRef, detail::ArrayRef, Object, std::monostate> v_;
};

}  // namespace pellarin
