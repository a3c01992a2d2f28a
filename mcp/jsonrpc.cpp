/*
 * Sorts an incoming JSON-RPC message into a response to pass over, a request, a notification, or a
 * problem to report, and builds answers. The request id is kept as JSON text, so answer writes it
 * back raw and unchanged; the envelope uses the sortedKeys style, with either an error object or a
 * result produced by the caller's callback.
 */
#include "mcp/jsonrpc.hpp"

#include "json/utf8.hpp"
#include "json/writer.hpp"

namespace mcp::jsonrpc {

std::string_view errorName(int code) noexcept {
  switch (code) {
    case parseError: return "Parse error";
    case invalidRequest: return "Invalid Request";
    case methodNotFound: return "Method not found";
    case invalidParams: return "Invalid params";
    case internalError: return "Internal error";
  }
  return "Server error";
}

Error::Error(int code, std::optional<std::string> detail) : code_(code), detail_(std::move(detail)) {
  // Details often come from exceptions of other code; the answer must stay valid JSON.
  if (detail_ && !json::isValidUTF8(*detail_)) detail_ = json::repairUTF8(*detail_);
  // The message is the code's name plus the detail, e.g. invalidParams with detail "x" gives
  // "Invalid params: x".
  message_ = std::string(errorName(code));
  if (detail_) {
    message_ += ": ";
    message_ += *detail_;
  }
}

std::optional<Id> readId(json::Element element) {
  switch (element.kind()) {
    case json::Kind::string: {
      Id id;
      // Quoted in the answer's sortedKeys style, so a "/" in the id stays plain when written raw.
      json::appendQuoted(id.text, element.stringValue(), json::Style::sortedKeys);
      return id;
    }
    case json::Kind::number:
      // Only integer literals qualify, kept as digits of any length; 1.5, 1e3 and a null id all
      // end in a problem.
      if (auto text = element.integerText()) return Id{std::move(*text)};
      return std::nullopt;
    default: return std::nullopt;
  }
}

Message classify(json::Element element) {
  Message m;
  if (element.kind() != json::Kind::object) {
    m.problem = "Message is not a JSON object";
    return m;
  }
  json::ObjectView object = element.objectValue();
  auto method = object.find("method");

  // A response from the client is passed over whatever its shape: answering it
  // could start an endless exchange of errors.
  if (!method && (object.find("result") || object.find("error"))) {
    m.kind = Message::Kind::response;
    return m;
  }

  auto id = object.find("id");
  if (id) {
    m.id = readId(*id);
    if (!m.id) {
      m.problem = "Request id must be a string or an integer";
      return m;
    }
  }
  std::optional<json::Element> params = object.find("params");
  // An explicit null params counts as absent.
  if (params && params->isNull()) params.reset();

  // Checks run in order and only the first failure is recorded.
  if (!method)
    m.problem = "Message has no method";
  else if (method->kind() != json::Kind::string)
    m.problem = "Method must be a string";
  else if (auto version = object.find("jsonrpc");
           !version || version->kind() != json::Kind::string || version->stringValue() != "2.0")
    m.problem = "The jsonrpc member must be \"2.0\"";
  else if (params && params->kind() != json::Kind::object && params->kind() != json::Kind::array)
    m.problem = "Params must be an object or an array";

  if (!m.problem.empty()) {
    // A notification is never answered, not even when it is malformed.
    if (!id && method && method->kind() == json::Kind::string) m.kind = Message::Kind::ignored;
    return m;
  }
  m.kind = id ? Message::Kind::request : Message::Kind::notification;
  m.method = method->stringValue();
  m.params = params;
  return m;
}

namespace {

// Members go in sorted order: "error" < "id" < "jsonrpc" < "result".
std::string envelope(const std::optional<Id>& id, const Error* error, const ResultWriter* writeResult) {
  std::string out;
  json::Writer w(out, json::Style::sortedKeys);
  w.beginObject();
  // Inside error, code, data and message are also in sorted order, as the sortedKeys style needs.
  if (error) {
    w.key("error");
    w.beginObject();
    w.key("code");
    w.integer(error->code());
    if (error->detail()) {
      w.key("data");
      w.beginObject();
      w.key("detail");
      w.string(*error->detail());
      w.endObject();
    }
    w.key("message");
    w.string(error->message());
    w.endObject();
  }
  w.key("id");
  // The id's text is already JSON, in the output style.
  w.raw(id ? std::string_view(id->text) : std::string_view("null"));
  w.key("jsonrpc");
  w.string("2.0");
  if (writeResult) {
    w.key("result");
    (*writeResult)(w);
  }
  w.endObject();
  return out;
}

}  // namespace

std::string answer(const std::optional<Id>& id, const Error& error) { return envelope(id, &error, nullptr); }

std::string answer(const Id& id, const ResultWriter& writeResult) { return envelope(id, nullptr, &writeResult); }

}  // namespace mcp::jsonrpc
