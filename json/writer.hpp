// Compact, streaming JSON writer with the program's two output styles.
//
// escapedSlashes: "/" is escaped as "\/"; object members go out in the order given
//                 (what the host application's socket speaks).
// sortedKeys:     "/" is written plain; callers hand object members over in sorted
//                 order (by their UTF-8 bytes) - the writer does not reorder what it
//                 is given (what goes to the MCP client).
//
// The writer trusts its callers for nesting (every end matches its begin, keys only
// in objects, a value after each key) and, in the sortedKeys style, for the key order.
// Debug builds assert both, so that a record writer that breaks them fails its
// tests instead of sending a malformed or unsorted document.
//
// A number that is NaN or infinite cannot be written: number() throws WriteError.
// Callers that must produce all or nothing write into a scratch string and drop it
// on failure (see json::write below).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace json {

enum class Style { escapedSlashes, sortedKeys };

class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Writer {
 public:
  Writer(std::string& out, Style style) noexcept : out_(out), style_(style) {}

  Style style() const noexcept { return style_; }

  void null();
  void boolean(bool b);
  void number(double d);  // shortest text that reads back as the same double
  void integer(std::int64_t i);
  void uinteger(std::uint64_t u);
  void string(std::string_view s);
  // Bytes that are already valid JSON text for one value, written as they are.
  void raw(std::string_view json);

  void beginArray();
  void endArray();
  void beginObject();
  void key(std::string_view k);
  void endObject();

 private:
  // Before a value: a comma unless it follows a key or opens its container.
  void separate();
  // Before a member or element: a comma unless it is the container's first.
  void nextMember();
  void open(std::uint8_t container);
  void close(std::uint8_t container);

  std::string& out_;
  Style style_;
  // One entry per open container: its kind and whether it has had a member yet.
  std::vector<std::uint8_t> stack_;
  // A key was just written, so the value that follows takes no comma.
  bool afterKey_ = false;
  // Debug builds only: the last key of each open object, to check the sorted order.
  // The member is there in every build so that the layout does not depend on NDEBUG.
  std::vector<std::string> lastKeys_;
};

// Appends `s` as a JSON string literal (with quotes) in the given style.
void appendQuoted(std::string& out, std::string_view s, Style style);

// Appends the shortest JSON text of a finite double; throws WriteError otherwise.
void appendNumber(std::string& out, double d);

// Runs fn(Writer&) on a scratch string and returns its text; when fn throws,
// nothing is returned and the exception passes on.
template <class Fn>
std::string write(Style style, Fn&& fn) {
  std::string out;
  Writer w(out, style);
  fn(w);
  return out;
}

}  // namespace json
