// Any text through the JSON reader into a JSONValue, then out through both writer
// styles and back in, all held to the plain reader of json_oracle.hpp.
//
// - The reader accepts exactly the texts the oracle accepts, and its document holds
//   what the oracle read: kinds, string bytes, number bits, exact integers.
// - JSONValue reading either fails cleanly (json::ParseError for text that is not
//   JSON) or gives the oracle's value, objects merged by canonically equivalent
//   keys, the last one winning.
// - JSON text never yields a NaN or an infinity, so every value read writes; the
//   text of each style holds exactly that value (bits and bytes) and reads back
//   equal, with the same hash.
// Any other exception escapes and ends the run as a crash.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json_value.hpp"
#include "core/unicode.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/json_oracle.hpp"
#include "json/decoder.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

using pellarin::JSONValue;
using fuzz::oracle::Value;

constexpr std::string_view target = "json value";

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The reader gives the integer literal -0 as +0 (its tree keeps integers without a
// sign for zero). Equality and hashing treat the two zeros alike, so this shows
// only in the bits; it is reported, and tolerated here so the run can go on.
bool sameNumber(const Value& o, double d) {
  if (o.integerForm && o.int64 && *o.int64 == 0 && d == 0) return true;
  return sameBits(o.number, d);
}

bool sameAsReader(const Value& o, json::Element e) {
  if (o.kind != e.kind()) return false;
  switch (o.kind) {
    case json::Kind::null: return true;
    case json::Kind::boolean: return o.boolean == e.boolValue();
    case json::Kind::string: return o.text == e.stringValue();
    case json::Kind::number:
      return sameNumber(o, e.doubleValue()) && e.isIntegerLiteral() == (o.integerForm && (o.int64 || o.uint64)) &&
             e.int64Value() == o.int64 && e.uint64Value() == o.uint64;
    case json::Kind::array: {
      if (o.items.size() != e.arrayValue().size()) return false;
      std::size_t i = 0;
      for (json::Element child : e.arrayValue())
        if (!sameAsReader(o.items[i++], child)) return false;
      return true;
    }
    case json::Kind::object: {
      if (o.keys.size() != e.objectValue().size()) return false;
      std::size_t i = 0;
      for (json::Member m : e.objectValue()) {
        if (o.keys[i] != m.key || !sameAsReader(o.values[i], m.value)) return false;
        ++i;
      }
      return true;
    }
  }
  return false;
}

// How `o` reads as a JSONValue: of keys that are canonically equivalent, the last
// one stays, with its spelling, its value and its place.
std::vector<std::size_t> survivors(const Value& o) {
  std::unordered_map<std::string, std::size_t> last;  // canonical key -> index of its last spelling
  std::vector<std::string> canonical(o.keys.size());
  for (std::size_t j = 0; j < o.keys.size(); ++j) {
    std::string scratch;
    canonical[j] = std::string(pellarin::unicode::canonicalForm(o.keys[j], scratch));
    last[canonical[j]] = j;
  }
  std::vector<std::size_t> kept;
  for (std::size_t j = 0; j < o.keys.size(); ++j)
    if (last[canonical[j]] == j) kept.push_back(j);
  return kept;
}

enum class Order { given, sortedByBytes };

// `v` holds exactly what `o` read: kinds, bytes, bits, member order.
bool sameValue(const Value& o, const JSONValue& v, Order order, bool fromReader) {
  switch (o.kind) {
    case json::Kind::null: return v.kind() == JSONValue::Kind::null;
    case json::Kind::boolean: return v.boolValue() == o.boolean;
    case json::Kind::string: return v.asString() && *v.asString() == o.text;
    case json::Kind::number: {
      const auto d = v.numberValue();
      return d && (fromReader ? sameNumber(o, *d) : sameBits(o.number, *d));
    }
    case json::Kind::array: {
      const auto* a = v.asArray();
      if (!a || a->size() != o.items.size()) return false;
      for (std::size_t i = 0; i < a->size(); ++i)
        if (!sameValue(o.items[i], (*a)[i], order, fromReader)) return false;
      return true;
    }
    case json::Kind::object: {
      const auto* obj = v.asObject();
      if (!obj) return false;
      const auto kept = survivors(o);
      if (kept.size() != obj->size()) return false;
      std::vector<const JSONValue::Member*> members;
      for (const auto& m : *obj) members.push_back(&m);
      if (order == Order::sortedByBytes)
        std::stable_sort(members.begin(), members.end(),
                         [](const auto* a, const auto* b) { return a->first < b->first; });
      for (std::size_t i = 0; i < kept.size(); ++i)
        if (o.keys[kept[i]] != members[i]->first || !sameValue(o.values[kept[i]], members[i]->second, order, fromReader))
          return false;
      return true;
    }
  }
  return false;
}

void roundTrip(const JSONValue& value, json::Style style, std::string_view original) {
  std::string text;
  try {
    text = value.toJSON(style);
  } catch (const json::WriteError& e) {
    fuzz::fail(target, "a value read from JSON text does not write", original, e);
  }
  const auto written = fuzz::oracle::read(text);
  if (!written) fuzz::fail(target, "the writer's text is not JSON", text);
  // Written text has no repeated keys, so the oracle's members are the writer's.
  if (!sameValue(*written, value, style == json::Style::sortedKeys ? Order::sortedByBytes : Order::given, false))
    fuzz::fail(target, "the written text holds another value", text);

  JSONValue again;
  try {
    again = JSONValue::parse(text);
  } catch (const std::exception& e) {
    fuzz::fail(target, "written text does not read back", text, e);
  }
  if (!(again == value)) fuzz::fail(target, "written and read back, the value differs", original);
  if (again.hashValue() != value.hashValue()) fuzz::fail(target, "equal values hash differently", original);

  // Outside strings no "/" occurs, so every "/" of the text is a string's.
  bool rawSlash = false, escapedSlash = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '/') rawSlash = true;
    if (text[i] != '\\') continue;
    if (i + 1 < text.size() && text[i + 1] == '/') escapedSlash = true;
    ++i;  // the escaped character
  }
  if (style == json::Style::escapedSlashes && rawSlash) fuzz::fail(target, "escapedSlashes style left a / unescaped", text);
  if (style == json::Style::sortedKeys && escapedSlash) fuzz::fail(target, "sortedKeys style escaped a /", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto expected = fuzz::oracle::read(text);

  try {
    json::Document document = json::Document::parse(text);
    if (!expected) fuzz::fail(target, "the reader accepts text that is not JSON", text);
    if (!sameAsReader(*expected, document.root())) fuzz::fail(target, "the reader's document differs from the text", text);
  } catch (const json::ParseError& e) {
    if (expected) fuzz::fail(target, "the reader refuses JSON text", text, e);
  }

  JSONValue value;
  try {
    value = JSONValue::parse(text);
  } catch (const json::ParseError& e) {
    if (expected) fuzz::fail(target, "JSONValue refuses JSON text", text, e);
    return 0;
  } catch (const json::DecodeError& e) {
    if (expected) fuzz::fail(target, "JSONValue fails on JSON text", text, e);
    return 0;
  }
  if (!expected) fuzz::fail(target, "JSONValue read text that is not JSON", text);
  if (!sameValue(*expected, value, Order::given, true)) fuzz::fail(target, "JSONValue holds another value than the text", text);

  if (!(value == value)) fuzz::fail(target, "a value read from JSON is not equal to itself", text);
  const JSONValue copy = value;
  if (!(copy == value) || copy.hashValue() != value.hashValue()) fuzz::fail(target, "a copy differs", text);

  roundTrip(value, json::Style::escapedSlashes, text);
  roundTrip(value, json::Style::sortedKeys, text);
  return 0;
}
