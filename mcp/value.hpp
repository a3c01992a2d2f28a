// The MCP value: the JSON values that handlers receive and return.
//
// Unlike plain JSON it keeps integers apart from other numbers (an integer literal
// that fits 64 bits stays exact) and it has a kind for binary data. JSON has no
// binary kind, so data travels as a data URL: a request string in data-URL form is
// read as Data, and Data is written back as a data URL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace json {
class Element;
class Writer;
}  // namespace json

namespace mcp {

struct Data {
  std::string bytes;
  std::optional<std::string> mimeType;

  friend bool operator==(const Data&, const Data&) = default;
};

class Value {
 public:
  // The order matches the alternatives of the storage below.
  enum class Kind { null, boolean, integer, number, string, data, array, object };

  using Array = std::vector<Value>;
  // std::string orders by unsigned bytes, which is the UTF-8 order the output needs.
  using Object = std::map<std::string, Value>;

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : storage_(b) {}
  Value(std::int64_t i) noexcept : storage_(i) {}
  Value(int i) noexcept : storage_(std::int64_t{i}) {}
  Value(double d) noexcept : storage_(d) {}
  Value(std::string s) noexcept : storage_(std::move(s)) {}
  Value(const char* s) : storage_(std::string(s)) {}
  Value(Data d) noexcept : storage_(std::move(d)) {}
  Value(Array a) noexcept : storage_(std::move(a)) {}
  Value(Object o) noexcept : storage_(std::move(o)) {}

  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
  bool isNull() const noexcept { return kind() == Kind::null; }

  // Each is nullptr when the value is of another kind.
  const bool* asBool() const noexcept { return std::get_if<bool>(&storage_); }
  const std::int64_t* asInt() const noexcept { return std::get_if<std::int64_t>(&storage_); }
  const double* asDouble() const noexcept { return std::get_if<double>(&storage_); }
  const std::string* asString() const noexcept { return std::get_if<std::string>(&storage_); }
  const Data* asData() const noexcept { return std::get_if<Data>(&storage_); }
  const Array* asArray() const noexcept { return std::get_if<Array>(&storage_); }
  const Object* asObject() const noexcept { return std::get_if<Object>(&storage_); }
  std::string* asString() noexcept { return std::get_if<std::string>(&storage_); }
  Data* asData() noexcept { return std::get_if<Data>(&storage_); }
  Array* asArray() noexcept { return std::get_if<Array>(&storage_); }
  Object* asObject() noexcept { return std::get_if<Object>(&storage_); }

  // Reads a JSON value as the client meant it. An integer literal within the int64
  // range is an integer, every other number a double; a string in data-URL form
  // becomes Data, at every depth. When an object repeats a key, the last one wins.
  static Value fromJSON(json::Element element);

  // Data is written as a data URL with Base64 payload. Throws json::WriteError for a
  // NaN or an infinity, and for a string that is not UTF-8.
  void write(json::Writer& writer) const;
  // Compact text in the MCP output style.
  std::string toJSON() const;

  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Data, Array, Object> storage_;
};

// A string of the form data:[<type>][;charset=<charset>][;base64],<payload> (exactly,
// case-sensitive) whose payload decodes. Base64 payloads use the standard alphabet
// with padding; other payloads are percent-decoded and must give UTF-8 text. The MIME
// type is the type, "text/plain" when it is empty, with the charset appended to text
// types. Anything else gives nothing.
std::optional<Data> parseDataURL(std::string_view text);

// The data URL that parseDataURL reads back as the same bytes; without a MIME type
// the data is labelled application/octet-stream.
std::string dataURL(const Data& data);

// Standard alphabet, padded, no line breaks.
std::string base64Encode(std::string_view bytes);
// Standard alphabet; the length must be a multiple of four, with at most two "="
// at the end and no other characters.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace mcp
