/*
 * Implements the JSON value as a variant whose strings, arrays and objects live in
 * reference-counted nodes, with an empty string, array or object held as a null node pointer. An
 * object keeps its members in the given order plus an index sorted by each key's canonical Unicode
 * form. That index serves lookup, equality and duplicate removal, where the last of equivalent
 * keys wins. Releasing a node frees nested containers from a work list instead of by recursion.
 * Values are built from a parsed element tree, written through a JSON writer, compared with
 * canonical string equality and hashed so that equal values hash alike.
 */
#include "core/json_value.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>

#include "core/record_text.hpp"
#include "core/unicode.hpp"

namespace pellarin {

namespace detail {

// Holds the text of a non-empty string; the string constructor gives an empty string no node.
struct StringNode : Node {
  explicit StringNode(std::string s) : Node(NodeType::string), text(std::move(s)) {}
  std::string text;
};

// Owns the items of a non-empty array; releaseNode takes the items' container references out
// before deleting it.
struct ArrayNode : Node {
  explicit ArrayNode(JSONValue::Array a) : Node(NodeType::array), items(std::move(a)) {}
  JSONValue::Array items;
};

struct ObjectNode : Node {
  ObjectNode() : Node(NodeType::object) {}

  // Uses the key itself when canonicalKeys is empty, which buildObject allows only when every key
  // is already canonical; i is a member index.
  std::string_view canonicalKey(std::uint32_t i) const noexcept {
    return canonicalKeys.empty() ? std::string_view(members[i].first) : std::string_view(canonicalKeys[i]);
  }

  // Members in the order given, with duplicates already removed; byKey and canonicalKeys index
  // into this vector.
  std::vector<JSONValue::Member> members;
  // Member indices sorted by canonical key: the lookup index.
  std::vector<std::uint32_t> byKey;
  // Canonical form of each member's key, parallel to members; left empty when every
  // key is its own canonical form (the usual case: ASCII keys).
  std::vector<std::string> canonicalKeys;
};

// Gathers the reads of private node pointers in one place. The typed getters require the value to
// hold that kind, since std::get throws otherwise, and return nullptr for an empty string or
// container.
struct Access {
  static Node* node(const NodeRef& ref) noexcept { return ref.node_; }

  // Takes the reference a value holds on an array or object block out of the value
  // (which is left an empty container) and hands the block back; nullptr for other
  // kinds. Strings are leaves and are released the ordinary way.
  static Node* takeContainer(JSONValue& v) noexcept {
    NodeRef* ref = nullptr;
    if (auto* a = std::get_if<JSONValue::arrayIndex>(&v.v_)) ref = a;
    else if (auto* o = std::get_if<JSONValue::objectIndex>(&v.v_)) ref = o;
    if (!ref) return nullptr;
    // The block's reference passes to the caller, and the value keeps a null pointer, which reads
    // as an empty container.
    return std::exchange(ref->node_, nullptr);
  }

  static const StringNode* string(const JSONValue& v) noexcept {
    return static_cast<const StringNode*>(std::get<JSONValue::stringIndex>(v.v_).node_);
  }
  static const ArrayNode* array(const JSONValue& v) noexcept {
    return static_cast<const ArrayNode*>(std::get<JSONValue::arrayIndex>(v.v_).node_);
  }
  static const ObjectNode* object(const JSONValue::Object& o) noexcept {
    return static_cast<const ObjectNode*>(o.node_);
  }
  static const ObjectNode* object(const JSONValue& v) noexcept {
    return object(std::get<JSONValue::objectIndex>(v.v_));
  }
  static const JSONValue::Object& objectRef(const JSONValue& v) noexcept {
    return std::get<JSONValue::objectIndex>(v.v_);
  }
};

namespace {

// Hands a child's reference over to the doomed list when it was the last one.
void doom(JSONValue& child, Node*& doomed) noexcept {
  Node* node = Access::takeContainer(child);
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference; the
  // node then goes onto the doomed list instead of being freed here.
  if (node && node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    node->nextDoomed = doomed;
    doomed = node;
  }
}

}  // namespace

void releaseNode(Node* node) noexcept {
  if (node->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Children whose last reference dies with their parent are detached first and
  // freed from this loop, never from inside the parent's destructor: a value nested
  // a hundred thousand deep is freed in constant stack.
  node->nextDoomed = nullptr;
  // The list starts with the node itself. Each pass deletes one node after putting its dying
  // children on the list, so [[[1]]] takes three passes. String nodes add nothing to the list.
  Node* doomed = node;
  while (doomed) {
    Node* current = doomed;
    doomed = current->nextDoomed;
    switch (current->type) {
      case NodeType::string: delete static_cast<StringNode*>(current); break;
      case NodeType::array: {
        auto* a = static_cast<ArrayNode*>(current);
        for (JSONValue& item : a->items) doom(item, doomed);
        delete a;
        break;
      }
      case NodeType::object: {
        auto* o = static_cast<ObjectNode*>(current);
        for (JSONValue::Member& m : o->members) doom(m.second, doomed);
        delete o;
        break;
      }
    }
  }
}

}  // namespace detail

using detail::Access;

namespace {

// Target for asString when a string value has no node, so an empty string still yields a pointer
// to an empty std::string.
const std::string& emptyString() {
  static const std::string empty;
  return empty;
}

const JSONValue::Array& emptyArray() {
  static const JSONValue::Array empty;
  return empty;
}

// An empty member list gives nullptr, which is how an empty object is held; otherwise the node
// takes the members and builds the sorted index.
detail::ObjectNode* buildObject(std::vector<JSONValue::Member>&& members) {
  if (members.empty()) return nullptr;
  auto node = std::make_unique<detail::ObjectNode>();
  node->members = std::move(members);
  const std::size_t n = node->members.size();

  bool allTrivial = true;
  for (const auto& m : node->members) {
    if (!unicode::isTriviallyCanonical(m.first)) {
      allTrivial = false;
      break;
    }
  }
  // If even one key is not trivially canonical, every key gets a stored canonical form, so
  // canonicalKey can index the vector in one way.
  if (!allTrivial) {
    node->canonicalKeys.reserve(n);
    std::string scratch;
    for (const auto& m : node->members) node->canonicalKeys.emplace_back(unicode::canonicalForm(m.first, scratch));
  }

  node->byKey.resize(n);
  std::iota(node->byKey.begin(), node->byKey.end(), std::uint32_t{0});
  // Stable, so equivalent keys stay in the order given and the last one of each run
  // is the one that wins.
  std::stable_sort(node->byKey.begin(), node->byKey.end(), [&](std::uint32_t a, std::uint32_t b) {
    return node->canonicalKey(a) < node->canonicalKey(b);
  });

  // Sorting puts equivalent keys next to each other, so one pass over neighbours shows whether any
  // duplicate exists.
  bool duplicates = false;
  for (std::size_t i = 1; i < n && !duplicates; ++i)
    duplicates = node->canonicalKey(node->byKey[i - 1]) == node->canonicalKey(node->byKey[i]);
  if (!duplicates) return node.release();

  std::vector<bool> dropped(n, false);
  // In each run of equal keys, every entry but the last in sort order is dropped; the stable sort
  // makes that last one the member given last. For members a:1, b:2, a:3, byKey sorts to 0,2,1,
  // member 0 is dropped, and b:2 and a:3 remain.
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (node->canonicalKey(node->byKey[i]) == node->canonicalKey(node->byKey[i + 1])) dropped[node->byKey[i]] = true;

  // newIndex maps each kept index to its place in kept, so byKey keeps its sorted order without a
  // second sort; in the example it becomes 1,0.
  std::vector<std::uint32_t> newIndex(n, 0);
  std::vector<JSONValue::Member> kept;
  std::vector<std::string> keptKeys;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (dropped[i]) continue;
    newIndex[i] = static_cast<std::uint32_t>(kept.size());
    kept.push_back(std::move(node->members[i]));
    if (!node->canonicalKeys.empty()) keptKeys.push_back(std::move(node->canonicalKeys[i]));
  }
  std::vector<std::uint32_t> byKey;
  byKey.reserve(kept.size());
  for (std::uint32_t i : node->byKey)
    if (!dropped[i]) byKey.push_back(newIndex[i]);
  node->members = std::move(kept);
  node->canonicalKeys = std::move(keptKeys);
  node->byKey = std::move(byKey);
  return node.release();
}

// The member of `node` under a key whose canonical form is `canonical`.
const JSONValue* findCanonical(const detail::ObjectNode* node, std::string_view canonical) noexcept {
  // The binary search needs a canonical key, and callers such as find canonicalize first; after
  // duplicate removal at most one member matches.
  auto it = std::lower_bound(node->byKey.begin(), node->byKey.end(), canonical,
                             [&](std::uint32_t i, std::string_view k) { return node->canonicalKey(i) < k; });
  if (it == node->byKey.end() || node->canonicalKey(*it) != canonical) return nullptr;
  return &node->members[*it].second;
}

// Thrown by fromElement for an element outside the six kinds it handles; JSONValue::decode turns
// it into a decode failure.
struct Unreadable {};

// Recurses once per nesting level. Numbers are read as double, and members pass through the Object
// constructor, so duplicate keys collapse to the last one.
JSONValue fromElement(json::Element e) {
  switch (e.kind()) {
    case json::Kind::null: return JSONValue();
    case json::Kind::boolean: return JSONValue(e.boolValue());
    case json::Kind::number: return JSONValue(e.doubleValue());
    case json::Kind::string: return JSONValue(std::string(e.stringValue()));
    case json::Kind::array: {
      json::ArrayView view = e.arrayValue();
      JSONValue::Array items;
      items.reserve(view.size());
      for (json::Element item : view) items.push_back(fromElement(item));
      return JSONValue(std::move(items));
    }
    case json::Kind::object: {
      json::ObjectView view = e.objectValue();
      std::vector<JSONValue::Member> members;
      members.reserve(view.size());
      for (json::Member m : view) members.emplace_back(std::string(m.key), fromElement(m.value));
      return JSONValue(JSONValue::Object(std::move(members)));
    }
  }
  throw Unreadable{};
}

bool arraysEqual(const JSONValue::Array& a, const JSONValue::Array& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

bool objectsEqual(const detail::ObjectNode* a, const detail::ObjectNode* b) {
  // Pointer equality covers two empty objects, both nullptr, and a shared node.
  if (a == b) return true;
  if (!a || !b) return false;  // one empty, the other not
  if (a->members.size() != b->members.size()) return false;
  // Keys are unique, so equal key sets walk in step through the two indexes.
  for (std::size_t i = 0; i < a->byKey.size(); ++i)
    if (a->canonicalKey(a->byKey[i]) != b->canonicalKey(b->byKey[i])) return false;
  // This pass runs only after every key has matched, so values are compared under the same key.
  for (std::size_t i = 0; i < a->byKey.size(); ++i)
    if (!(a->members[a->byKey[i]].second == b->members[b->byKey[i]].second)) return false;
  return true;
}

}  // namespace

// --- Object ---------------------------------------------------------------

JSONValue::Object::Object(std::vector<Member> members) : NodeRef(buildObject(std::move(members))) {}

JSONValue::Object::Object(std::initializer_list<Member> members)
    : Object(std::vector<Member>(members.begin(), members.end())) {}

std::size_t JSONValue::Object::size() const noexcept {
  const auto* node = Access::object(*this);
  return node ? node->members.size() : 0;
}

// The key is canonicalized on each lookup, so a canonically equivalent spelling still finds the
// member.
const JSONValue* JSONValue::Object::find(std::string_view key) const {
  const auto* node = Access::object(*this);
  if (!node) return nullptr;
  std::string scratch;
  return findCanonical(node, unicode::canonicalForm(key, scratch));
}

// An empty object gives nullptr for both begin and end, an empty range.
JSONValue::Object::const_iterator JSONValue::Object::begin() const noexcept {
  const auto* node = Access::object(*this);
  return node ? node->members.data() : nullptr;
}

JSONValue::Object::const_iterator JSONValue::Object::end() const noexcept {
  const auto* node = Access::object(*this);
  return node ? node->members.data() + node->members.size() : nullptr;
}

bool operator==(const JSONValue::Object& a, const JSONValue::Object& b) {
  return objectsEqual(Access::object(a), Access::object(b));
}

// --- JSONValue ------------------------------------------------------------

JSONValue::JSONValue(std::string s)
    : v_(std::in_place_index<stringIndex>, s.empty() ? nullptr : new detail::StringNode(std::move(s))) {}

JSONValue::JSONValue(Array a)
    : v_(std::in_place_index<arrayIndex>, a.empty() ? nullptr : new detail::ArrayNode(std::move(a))) {}

std::optional<bool> JSONValue::boolValue() const noexcept {
  if (const bool* b = std::get_if<booleanIndex>(&v_)) return *b;
  return std::nullopt;
}

std::optional<double> JSONValue::numberValue() const noexcept {
  if (const double* d = std::get_if<numberIndex>(&v_)) return *d;
  return std::nullopt;
}

// Accepts only finite whole numbers within int64: 3.0 gives 3, while 3.5, NaN and 2^63 give
// nothing.
std::optional<std::int64_t> JSONValue::intValue() const noexcept {
  const double* d = std::get_if<numberIndex>(&v_);
  if (!d) return std::nullopt;
  const double n = *d;
  // Infinity equals its own rounding and passes this test, so the next check rejects it.
  if (std::isnan(n) || n != std::round(n)) return std::nullopt;
  // -2^63 is exact as a double; 2^63 is the first value out of range.
  constexpr double lowest = -9223372036854775808.0;
  constexpr double limit = 9223372036854775808.0;
  if (std::isinf(n) || n < lowest || n >= limit) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

std::optional<std::string> JSONValue::stringValue() const {
  if (const std::string* s = asString()) return *s;
  return std::nullopt;
}

// These accessors return the contents by value; asString, asArray and asObject return pointers
// into the value.
std::optional<JSONValue::Array> JSONValue::arrayValue() const {
  if (const Array* a = asArray()) return *a;
  return std::nullopt;
}

std::optional<JSONValue::Object> JSONValue::objectValue() const {
  if (const Object* o = asObject()) return *o;
  return std::nullopt;
}

// Gives nothing both for a non-object and for a missing key, and looks up the key canonically.
std::optional<JSONValue> JSONValue::operator[](std::string_view key) const {
  if (const Object* o = asObject())
    if (const JSONValue* v = o->find(key)) return *v;
  return std::nullopt;
}

// nullptr only when the value is not a string; a string without a node points at the shared empty
// string.
const std::string* JSONValue::asString() const noexcept {
  if (kind() != Kind::string) return nullptr;
  const auto* node = Access::string(*this);
  return node ? &node->text : &emptyString();
}

const JSONValue::Array* JSONValue::asArray() const noexcept {
  if (kind() != Kind::array) return nullptr;
  const auto* node = Access::array(*this);
  return node ? &node->items : &emptyArray();
}

// The Object itself is stored in the variant, so no empty fallback is needed.
const JSONValue::Object* JSONValue::asObject() const noexcept { return std::get_if<objectIndex>(&v_); }

void JSONValue::encode(json::Writer& writer) const {
  switch (kind()) {
    case Kind::null: writer.null(); return;
    case Kind::boolean: writer.boolean(std::get<booleanIndex>(v_)); return;
    case Kind::number: writer.number(std::get<numberIndex>(v_)); return;
    case Kind::string: writer.string(*asString()); return;
    case Kind::array:
      writer.beginArray();
      for (const JSONValue& item : *asArray()) item.encode(writer);
      writer.endArray();
      return;
    case Kind::object: {
      const auto* node = Access::object(*this);
      writer.beginObject();
      // sortedKeys orders members by the bytes of each key as given, not by its canonical form;
      // other styles keep the members' stored order.
      if (node && writer.style() == json::Style::sortedKeys) {
        std::vector<const Member*> sorted;
        sorted.reserve(node->members.size());
        for (const Member& m : node->members) sorted.push_back(&m);
        std::sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
        for (const Member* m : sorted) {
          writer.key(m->first);
          m->second.encode(writer);
        }
      } else if (node) {
        for (const Member& m : node->members) {
          writer.key(m.first);
          m.second.encode(writer);
        }
      }
      writer.endObject();
      return;
    }
  }
}

JSONValue JSONValue::decode(const json::ValueDecoder& decoder) {
  // The element tree is already validated, so every element has one of the six
  // kinds; a nested element that fits none fails the whole value here, at the path of
  // the outermost value, not at the element's own path.
  try {
    return fromElement(decoder.element());
  } catch (const Unreadable&) {
    decoder.fail(json::DecodeErrorKind::dataCorrupted, "Value is not a valid JSON type");
  }
}

JSONValue JSONValue::parse(std::string_view text) { return detail::parseRecord<JSONValue>(text); }

std::string JSONValue::toJSON(json::Style style) const {
  return json::write(style, [&](json::Writer& w) { encode(w); });
}

// Each kind feeds its own tag word first, so null (tag 0) and false (tag 1, then byte 0) never
// feed the same stream.
void JSONValue::hash(Hasher& hasher) const {
  switch (kind()) {
    case Kind::null: hasher.word(0); return;
    case Kind::boolean:
      hasher.word(1);
      hasher.byte(std::get<booleanIndex>(v_) ? 1 : 0);
      return;
    case Kind::number: {
      hasher.word(2);
      double d = std::get<numberIndex>(v_);
      if (d == 0) d = 0;  // -0 hashes as +0, since they are equal
      std::uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      hasher.word(bits);
      return;
    }
    case Kind::string:
      hasher.word(3);
      hasher.string(*asString());
      return;
    case Kind::array: {
      const Array& items = *asArray();
      hasher.word(4);
      // The item count goes in before the items, so [[1],2] and [[1,2]] feed different words.
      hasher.word(items.size());
      for (const JSONValue& item : items) item.hash(hasher);
      return;
    }
    case Kind::object: {
      hasher.word(5);
      // Each member is hashed on its own copy of the stream and the results are
      // XORed, so the order of members cannot matter.
      std::uint64_t combined = 0;
      for (const Member& m : *asObject()) {
        Hasher member = hasher;
        // The key goes in by its canonical form, which matches the canonical key equality used by
        // ==.
        member.string(m.first);
        m.second.hash(member);
        combined ^= member.finalize();
      }
      hasher.word(combined);
      return;
    }
  }
}

// Each call uses a fresh hasher with the fixed seed, so equal values give equal results.
std::uint64_t JSONValue::hashValue() const {
  Hasher hasher;
  hash(hasher);
  return hasher.finalize();
}

bool operator==(const JSONValue& a, const JSONValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JSONValue::Kind::null: return true;
    case JSONValue::Kind::boolean: return *a.boolValue() == *b.boolValue();
    // Numbers compare as doubles, so -0 equals +0 and a NaN equals nothing, not even itself.
    case JSONValue::Kind::number: return *a.numberValue() == *b.numberValue();
    case JSONValue::Kind::string: return unicode::canonicallyEqual(*a.asString(), *b.asString());
    case JSONValue::Kind::array: {
      const auto* na = Access::array(a);
      const auto* nb = Access::array(b);
      // A shared node, including two empty arrays that are both nullptr, is equal without walking
      // the items.
      if (na == nb) return true;
      return arraysEqual(*a.asArray(), *b.asArray());
    }
    case JSONValue::Kind::object: return objectsEqual(Access::object(a), Access::object(b));
  }
  return false;
}

}  // namespace pellarin
