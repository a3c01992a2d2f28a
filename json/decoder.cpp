/*
 * Typed reads over reader elements, each tracking where it stands in the document. Every
 * ValueDecoder holds a PathNode that points at its parent's node. That chain becomes a CodingPath
 * only in fail(), just before a DecodeError is thrown, so reads that succeed build no path. Typed
 * reads check the element's kind first: null becomes valueNotFound, any other wrong kind becomes
 * typeMismatch, and a number that is not an integer literal or does not fit the type becomes
 * dataCorrupted. ObjectDecoder and ArrayDecoder make child decoders whose nodes point back at
 * their owner's node.
 */
#include "json/decoder.hpp"

#include <algorithm>
#include <utility>

namespace json {

std::string_view decodeErrorKindName(DecodeErrorKind kind) noexcept {
  switch (kind) {
    case DecodeErrorKind::typeMismatch: return "typeMismatch";
    case DecodeErrorKind::keyNotFound: return "keyNotFound";
    case DecodeErrorKind::valueNotFound: return "valueNotFound";
    case DecodeErrorKind::dataCorrupted: return "dataCorrupted";
  }
  return "unknown";
}

// A path of "content", 1, "type" renders as content[1].type. A dot goes only before a key that
// follows something, so 0 then "a" renders as [0].a.
std::string pathText(const CodingPath& path) {
  if (path.empty()) return "(root)";
  std::string out;
  for (const auto& item : path) {
    if (const auto* key = std::get_if<std::string>(&item)) {
      if (!out.empty()) out.push_back('.');
      out += *key;
    } else {
      out.push_back('[');
      out += std::to_string(std::get<std::size_t>(item));
      out.push_back(']');
    }
  }
  return out;
}

DecodeError::DecodeError(DecodeErrorKind kind, CodingPath path, std::string description)
    : kind_(kind), path_(std::move(path)), description_(std::move(description)) {
  // The description may quote the data that was read (a content type, a number);
  // what() travels to peers that must not see another peer's data, so it names
  // only the kind and the place.
  what_ = std::string(decodeErrorKindName(kind_)) + " at " + pathText(path_);
}

// Collects nodes from the leaf up to the first root node, then reverses them into root-to-leaf
// order. Keys are copied into strings so the path outlives the nodes and the document.
CodingPath PathNode::materialize() const {
  CodingPath path;
  for (const PathNode* n = this; n && !n->isRoot; n = n->parent) {
    if (n->isIndex)
      path.emplace_back(n->index);
    else
      path.emplace_back(std::string(n->key));
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// Child nodes have isRoot false. Only the root constructor's default node ends the walk in
// materialize, and it adds nothing to the path.
ValueDecoder::ValueDecoder(Element element, const PathNode* parent, std::string_view key) noexcept
    : element_(element), node_{parent, key, 0, false, false} {}

ValueDecoder::ValueDecoder(Element element, const PathNode* parent, std::size_t index) noexcept
    : element_(element), node_{parent, {}, index, true, false} {}

void ValueDecoder::fail(DecodeErrorKind kind, std::string description) const {
  throw DecodeError(kind, node_.materialize(), std::move(description));
}

// Null is checked first, so a null read as a bool reports valueNotFound rather than typeMismatch.
void ValueDecoder::failTypeMismatch(std::string_view expected) const {
  if (element_.isNull())
    fail(DecodeErrorKind::valueNotFound,
         "Expected " + std::string(expected) + " value but found null instead");
  fail(DecodeErrorKind::typeMismatch, "Expected " + std::string(expected) + " but found " +
                                          std::string(kindName(element_.kind())) + " instead");
}

bool ValueDecoder::boolean() const {
  if (element_.kind() != Kind::boolean) failTypeMismatch("bool");
  return element_.boolValue();
}

std::string_view ValueDecoder::stringView() const {
  if (element_.kind() != Kind::string) failTypeMismatch("string");
  return element_.stringValue();
}

std::string ValueDecoder::string() const { return std::string(stringView()); }

double ValueDecoder::number() const {
  if (element_.kind() != Kind::number) failTypeMismatch("number");
  return element_.doubleValue();
}

// 3.0 is a number but not an integer literal, so int64Value gives nothing and the read is
// dataCorrupted. 9223372036854775808 fails the same way.
std::int64_t ValueDecoder::int64() const {
  if (element_.kind() != Kind::number) failTypeMismatch("Int64");
  if (auto v = element_.int64Value()) return *v;
  fail(DecodeErrorKind::dataCorrupted, "Number " + element_.numberText() + " does not fit in Int64");
}

// -1 is an integer literal that fits no uint64, so it is dataCorrupted rather than typeMismatch.
std::uint64_t ValueDecoder::uint64() const {
  if (element_.kind() != Kind::number) failTypeMismatch("UInt64");
  if (auto v = element_.uint64Value()) return *v;
  fail(DecodeErrorKind::dataCorrupted, "Number " + element_.numberText() + " does not fit in UInt64");
}

ObjectDecoder ValueDecoder::object() const& {
  if (element_.kind() != Kind::object) failTypeMismatch("object");
  return ObjectDecoder(element_.objectValue(), *this);
}

ArrayDecoder ValueDecoder::array() const& {
  if (element_.kind() != Kind::array) failTypeMismatch("array");
  return ArrayDecoder(element_.arrayValue(), *this);
}

// The child's node keeps a view of key and points at the owner's node. Both must stay alive while
// the child can still fail.
ValueDecoder ObjectDecoder::required(std::string_view key) const {
  auto found = object_.find(key);
  if (!found)
    owner_->fail(DecodeErrorKind::keyNotFound, "No value associated with key \"" + std::string(key) + "\"");
  return ValueDecoder(*found, &owner_->path(), key);
}

// A member holding null counts as missing here, while required() hands it back and lets the typed
// read report valueNotFound.
OptionalDecoder ObjectDecoder::optional(std::string_view key) const {
  auto found = object_.find(key);
  if (!found || found->isNull()) return std::nullopt;
  return ValueDecoder(*found, &owner_->path(), key);
}

}  // namespace json
