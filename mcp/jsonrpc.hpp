// JSON-RPC 2.0 messages as the server reads and answers them: telling requests,
// notifications and responses apart, request ids, and the text of answers.
// Used by the server only; it holds no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace mcp::jsonrpc {

inline constexpr int parseError = -32700;
inline constexpr int invalidRequest = -32600;
inline constexpr int methodNotFound = -32601;
inline constexpr int invalidParams = -32602;
inline constexpr int internalError = -32603;

// "Parse error", "Invalid Request", ...; "Server error" for any other code.
std::string_view errorName(int code) noexcept;

// An error answer. Its message is the code's name, followed by ": " and the detail
// when there is one; the detail also goes out as data {"detail": ...}.
class Error : public std::exception {
 public:
  explicit Error(int code, std::optional<std::string> detail = std::nullopt);

  int code() const noexcept { return code_; }
  const std::optional<std::string>& detail() const noexcept { return detail_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  int code_;
  std::optional<std::string> detail_;
  std::string message_;
};

// A request id as the JSON text that echoes it: a string literal (in the output
// style) or an integer literal, digit for digit as the client wrote it. Two ids
// are the same id exactly when their texts are equal.
struct Id {
  std::string text;
  friend bool operator==(const Id&, const Id&) = default;
};

// A string, or a number written as an integer literal (of any length), digit for
// digit as the client wrote it.
std::optional<Id> readId(json::Element element);

struct Message {
  // ignored: a malformed notification, which gets no answer either.
  enum class Kind { request, notification, response, invalid, ignored };
  Kind kind = Kind::invalid;
  std::optional<Id> id;  // requests; invalid messages whose id could be read
  std::string_view method;
  std::optional<json::Element> params;  // absent or null params are nothing
  std::string problem;                  // why an invalid message is invalid
};

Message classify(json::Element element);

// The whole text of an answer. Every answer goes out through the one envelope
// writer behind these two, with its members in the sortedKeys style's order:
//   {"error":{"code":...,"data":{"detail":...},"message":...},"id":...,"jsonrpc":"2.0"}
//   {"id":...,"jsonrpc":"2.0","result":...}
// A missing id is written as null; an error without a detail has no "data".
std::string answer(const std::optional<Id>& id, const Error& error);
// `writeResult` writes the result, one JSON value; when it throws (a number that
// JSON cannot hold), no answer is formed and the exception passes on.
using ResultWriter = std::function<void(json::Writer&)>;
std::string answer(const Id& id, const ResultWriter& writeResult);

}  // namespace mcp::jsonrpc
