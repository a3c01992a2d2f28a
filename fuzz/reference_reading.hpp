// Plain readings of the host application's records, made member by member from the
// JSON reader's document tree, for the fuzz targets to hold the real readers to.
//
// Each gives either the record or the error that the real reader must throw: its
// kind and coding path, for the first member that is wrong in reading order. A
// missing key is reported at the path of the object that lacks it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_value.hpp"
#include "core/tool.hpp"
#include "core/wire.hpp"
#include "json/decoder.hpp"
#include "json/reader.hpp"

namespace fuzz::reference {

// The error the real reader must throw, compared against the thrown `json::DecodeError` by
// `matches`.
struct Failure {
  json::DecodeErrorKind kind;
  json::CodingPath path;
  // Checked only where the record fixes the text (the content-type error).
  std::optional<std::string> description = std::nullopt;
};

// Every construction in this file sets exactly one of `value` and `failure`, so callers test
// `failure` and then read `*value`.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::optional<Failure> failure;

  // Leaves `value` empty and moves the path and text into the failure; `description` stays unset
  // unless the record fixes the message.
  static Outcome failed(json::DecodeErrorKind kind, json::CodingPath path,
                        std::optional<std::string> description = std::nullopt) {
    return Outcome{std::nullopt, Failure{kind, std::move(path), std::move(description)}};
  }
  static Outcome failed(Failure f) { return Outcome{std::nullopt, std::move(f)}; }
};

// The last member under exactly this key.
inline std::optional<json::Element> member(json::ObjectView object, std::string_view key) {
  std::optional<json::Element> found;
  for (json::Member m : object)
    if (m.key == key) found = m.value;
  return found;
}

// The reader's failure for an element that is not of the wanted kind.
inline std::optional<Failure> kindFailure(json::Element e, json::Kind wanted, const json::CodingPath& path) {
  // A null where another kind is wanted gives `valueNotFound`; any other wrong kind gives
  // `typeMismatch`. For example, `"id": null` gives `valueNotFound` at `["id"]`, and `"id": "7"`
  // gives `typeMismatch` at `["id"]`.
  if (e.kind() == wanted) return std::nullopt;
  return Failure{e.kind() == json::Kind::null ? json::DecodeErrorKind::valueNotFound
                                              : json::DecodeErrorKind::typeMismatch,
                 path};
}

// Takes the path by value, so the caller's path is left unchanged for reporting later members of
// the same object.
inline json::CodingPath append(json::CodingPath path, json::PathItem item) {
  path.push_back(std::move(item));
  return path;
}

// A required member of a string kind; the failure otherwise.
inline Outcome<std::string> requiredString(json::ObjectView object, std::string_view key,
                                           const json::CodingPath& at) {
  const auto e = member(object, key);
  // A missing key is reported at the enclosing object's path. A wrong kind is reported one step
  // deeper: for item 2 of content, a missing "text" fails at `["content", 2]`, while `"text": 5`
  // fails at `["content", 2, "text"]`.
  if (!e) return Outcome<std::string>::failed(json::DecodeErrorKind::keyNotFound, at);
  if (auto f = kindFailure(*e, json::Kind::string, append(at, std::string(key))))
    return Outcome<std::string>::failed(*f);
  return Outcome<std::string>{std::string(e->stringValue()), std::nullopt};
}

// Checks members in a fixed order: id, then result, then error. The first failure in that order is
// the one returned, whatever else is wrong later.
inline Outcome<pellarin::MCPWireResponse> wireResponse(json::Element root) {
  using R = Outcome<pellarin::MCPWireResponse>;
  using json::DecodeErrorKind;
  if (auto f = kindFailure(root, json::Kind::object, {})) return R::failed(*f);
  const json::ObjectView object = root.objectValue();
  pellarin::MCPWireResponse reply;

  const auto id = member(object, "id");
  if (!id) return R::failed(DecodeErrorKind::keyNotFound, {});
  if (auto f = kindFailure(*id, json::Kind::number, {"id"})) return R::failed(*f);
  // A number not written as an integer literal, such as `1.0`, or one that `uint64Value` gives no
  // value for, is `dataCorrupted` at `["id"]`.
  if (!id->isIntegerLiteral() || !id->uint64Value()) return R::failed(DecodeErrorKind::dataCorrupted, {"id"});
  reply.id = *id->uint64Value();

  // An absent or null result leaves `reply.result` unset. Any other kind goes to
  // `JSONValue::decode` unchecked, so result never produces a failure here.
  if (const auto result = member(object, "result"); result && !result->isNull())
    reply.result = pellarin::JSONValue::decode(json::ValueDecoder(*result));

  // A null error counts as absent, so a reply may carry neither result nor error.
  if (const auto error = member(object, "error"); error && !error->isNull()) {
    if (auto f = kindFailure(*error, json::Kind::object, {"error"})) return R::failed(*f);
    const json::ObjectView fields = error->objectValue();
    pellarin::MCPWireError wireError;
    const auto code = member(fields, "code");
    // A missing code is reported at `["error"]`, the object that lacks it, not at `["error",
    // "code"]`.
    if (!code) return R::failed(DecodeErrorKind::keyNotFound, {"error"});
    if (auto f = kindFailure(*code, json::Kind::number, {"error", "code"})) return R::failed(*f);
    if (!code->isIntegerLiteral() || !code->int64Value())
      return R::failed(DecodeErrorKind::dataCorrupted, {"error", "code"});
    wireError.code = *code->int64Value();
    // The message is read only after the code passes, so a bad code hides a bad message.
    auto message = requiredString(fields, "message", {"error"});
    if (message.failure) return R::failed(*message.failure);
    wireError.message = std::move(*message.value);
    reply.error = std::move(wireError);
  }
  return R{std::move(reply), std::nullopt};
}

inline Outcome<pellarin::MCPContent> content(json::Element item, const json::CodingPath& at) {
  using R = Outcome<pellarin::MCPContent>;
  if (auto f = kindFailure(item, json::Kind::object, at)) return R::failed(*f);
  const json::ObjectView fields = item.objectValue();
  // The type is read before the text, so an item with an unknown type fails on the type even when
  // it has no text.
  auto type = requiredString(fields, "type", at);
  if (type.failure) return R::failed(*type.failure);
  // Only "text" is accepted. An item with type "image" fails with `dataCorrupted` at `at` plus
  // "type", carrying the description "Unknown content type image", the only failure whose text is
  // compared.
  if (*type.value != "text")
    return R::failed(json::DecodeErrorKind::dataCorrupted, append(at, "type"), "Unknown content type " + *type.value);
  auto text = requiredString(fields, "text", at);
  if (text.failure) return R::failed(*text.failure);
  return R{pellarin::MCPContent{std::move(*text.value)}, std::nullopt};
}

inline Outcome<pellarin::MCPToolResult> toolResult(json::Element root) {
  using R = Outcome<pellarin::MCPToolResult>;
  using json::DecodeErrorKind;
  if (auto f = kindFailure(root, json::Kind::object, {})) return R::failed(*f);
  const json::ObjectView object = root.objectValue();
  pellarin::MCPToolResult result;

  const auto items = member(object, "content");
  // A missing content is reported at the root path `{}`.
  if (!items) return R::failed(DecodeErrorKind::keyNotFound, {});
  if (auto f = kindFailure(*items, json::Kind::array, {"content"})) return R::failed(*f);
  std::size_t index = 0;
  for (json::Element item : items->arrayValue()) {
    // The post-increment gives the first element the path `["content", 0]`, matching the reader's
    // array index.
    auto c = content(item, {"content", index++});
    if (c.failure) return R::failed(*c.failure);
    result.content.push_back(std::move(*c.value));
  }

  // isError is looked at only after every content item reads, so a bad item outranks a missing or
  // mistyped isError.
  const auto isError = member(object, "isError");
  if (!isError) return R::failed(DecodeErrorKind::keyNotFound, {});
  if (auto f = kindFailure(*isError, json::Kind::boolean, {"isError"})) return R::failed(*f);
  result.isError = isError->boolValue();
  return R{std::move(result), std::nullopt};
}

inline Outcome<pellarin::MCPToolDescriptor> descriptor(json::Element e, const json::CodingPath& at) {
  using R = Outcome<pellarin::MCPToolDescriptor>;
  if (auto f = kindFailure(e, json::Kind::object, at)) return R::failed(*f);
  const json::ObjectView fields = e.objectValue();
  pellarin::MCPToolDescriptor d;
  auto name = requiredString(fields, "name", at);
  if (name.failure) return R::failed(*name.failure);
  d.name = std::move(*name.value);
  auto description = requiredString(fields, "description", at);
  if (description.failure) return R::failed(*description.failure);
  d.description = std::move(*description.value);
  const auto schema = member(fields, "inputSchema");
  // inputSchema only has to be present; any kind, null included, is decoded as it stands. A
  // missing one fails at the descriptor's path, such as `["tools", 1]`.
  if (!schema) return R::failed(json::DecodeErrorKind::keyNotFound, at);
  d.inputSchema = pellarin::JSONValue::decode(json::ValueDecoder(*schema));
  return R{std::move(d), std::nullopt};
}

inline Outcome<std::vector<pellarin::MCPToolDescriptor>> toolsPayload(json::Element root) {
  using R = Outcome<std::vector<pellarin::MCPToolDescriptor>>;
  if (auto f = kindFailure(root, json::Kind::object, {})) return R::failed(*f);
  const auto tools = member(root.objectValue(), "tools");
  if (!tools) return R::failed(json::DecodeErrorKind::keyNotFound, {});
  if (auto f = kindFailure(*tools, json::Kind::array, {"tools"})) return R::failed(*f);
  std::vector<pellarin::MCPToolDescriptor> list;
  std::size_t index = 0;
  for (json::Element e : tools->arrayValue()) {
    // Items are read in order and the first failing descriptor ends the reading; descriptors read
    // before it are dropped with the list.
    auto d = descriptor(e, {"tools", index++});
    if (d.failure) return R::failed(*d.failure);
    list.push_back(std::move(*d.value));
  }
  return R{std::move(list), std::nullopt};
}

// Whether a thrown reading error is the one the plain reading predicts.
inline bool matches(const json::DecodeError& e, const Failure& f) {
  // The description is compared only when the reference sets one; otherwise the kind and the full
  // coding path must match.
  return e.kind() == f.kind && e.codingPath() == f.path && (!f.description || e.description() == *f.description);
}

inline std::string describe(const Failure& f) {
  // Gives the kind's name, " at ", the path's text, and, when set, ": " with the description, for
  // the fuzz failure message.
  return std::string(json::decodeErrorKindName(f.kind)) + " at " + json::pathText(f.path) +
         (f.description ? ": " + *f.description : std::string());
}

}  // namespace fuzz::reference
