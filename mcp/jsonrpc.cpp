#include "mcp/jsonrpc.hpp"

#include "json/utf8.hpp"

#include <charconv>
#include <vector>

#include <simdjson.h>

#include "json/writer.hpp"

namespace mcp::jsonrpc {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view text, std::size_t i) {
  while (i < text.size() && isSpace(text[i])) ++i;
  return i;
}

// Index just past the string literal that starts at text[i] (a quote).
std::size_t skipString(std::string_view text, std::size_t i) {
  ++i;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return std::min(i + 1, text.size());
}

// Index just past the value that starts at text[i]. Containers are skipped by
// counting brackets outside strings, so no depth of nesting needs recursion.
std::size_t skipValue(std::string_view text, std::size_t i) {
  if (i >= text.size()) return i;
  char c = text[i];
  if (c == '"') return skipString(text, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (i < text.size()) {
      char d = text[i];
      if (d == '"') {
        i = skipString(text, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < text.size() && !isSpace(text[i]) && text[i] != ',' && text[i] != ']' && text[i] != '}') ++i;
  return i;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the string literal text[start, end) (quotes included) spells `key`. The
// keys looked for are ASCII, so an escape of anything else never matches.
bool literalEquals(std::string_view literal, std::string_view key) {
  if (literal.size() < 2) return false;
  std::string_view body = literal.substr(1, literal.size() - 2);
  if (body.find('\\') == std::string_view::npos) return body == key;
  std::string decoded;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      decoded.push_back(body[i]);
      continue;
    }
    if (++i >= body.size()) return false;
    switch (body[i]) {
      case 'u': {
        if (i + 4 >= body.size()) return false;
        int v = 0;
        for (int k = 1; k <= 4; ++k) {
          int h = hexDigit(body[i + k]);
          if (h < 0) return false;
          v = v * 16 + h;
        }
        if (v >= 0x80) return false;
        decoded.push_back(static_cast<char>(v));
        i += 4;
        break;
      }
      case 'b': decoded.push_back('\b'); break;
      case 'f': decoded.push_back('\f'); break;
      case 'n': decoded.push_back('\n'); break;
      case 'r': decoded.push_back('\r'); break;
      case 't': decoded.push_back('\t'); break;
      default: decoded.push_back(body[i]); break;
    }
  }
  return decoded == key;
}

bool isIntegerText(std::string_view text) {
  std::size_t i = text.starts_with('-') ? 1 : 0;
  if (i >= text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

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
  if (detail_ && !simdjson::validate_utf8(detail_->data(), detail_->size())) detail_ = json::repairUTF8(*detail_);
  message_ = std::string(errorName(code));
  if (detail_) {
    message_ += ": ";
    message_ += *detail_;
  }
}

std::optional<std::string_view> rawValueText(std::string_view text, std::span<const PathStep> path) {
  std::size_t i = skipSpace(text, 0);
  for (const PathStep& step : path) {
    if (const std::size_t* index = std::get_if<std::size_t>(&step)) {
      if (i >= text.size() || text[i] != '[') return std::nullopt;
      i = skipSpace(text, i + 1);
      for (std::size_t k = 0;; ++k) {
        if (i >= text.size() || text[i] == ']') return std::nullopt;
        if (k == *index) break;
        i = skipSpace(text, skipValue(text, i));
        if (i >= text.size() || text[i] != ',') return std::nullopt;
        i = skipSpace(text, i + 1);
      }
      continue;
    }
    std::string_view key = std::get<std::string_view>(step);
    if (i >= text.size() || text[i] != '{') return std::nullopt;
    i = skipSpace(text, i + 1);
    std::optional<std::size_t> found;
    while (i < text.size() && text[i] == '"') {
      std::size_t keyEnd = skipString(text, i);
      bool matches = literalEquals(text.substr(i, keyEnd - i), key);
      i = skipSpace(text, keyEnd);
      if (i >= text.size() || text[i] != ':') return std::nullopt;
      i = skipSpace(text, i + 1);
      if (matches) found = i;
      i = skipSpace(text, skipValue(text, i));
      if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
    }
    if (!found) return std::nullopt;
    i = *found;
  }
  std::size_t end = skipValue(text, i);
  if (end <= i) return std::nullopt;
  return text.substr(i, end - i);
}

std::optional<Id> readId(json::Element element, const Origin& origin, std::span<const PathStep> pathInMessage) {
  switch (element.kind()) {
    case json::Kind::string: {
      Id id;
      json::appendQuoted(id.text, element.stringValue(), json::Style::mcp);
      return id;
    }
    case json::Kind::number: {
      char buffer[24];
      std::to_chars_result r{};
      if (auto i = element.int64Value())
        r = std::to_chars(buffer, buffer + sizeof buffer, *i);
      else if (auto u = element.uint64Value())
        r = std::to_chars(buffer, buffer + sizeof buffer, *u);
      if (r.ptr) return Id{std::string(buffer, r.ptr)};
      // Beyond 64 bits the tree holds only a double; the line still has the digits.
      std::vector<PathStep> path;
      if (origin.batchIndex) path.emplace_back(*origin.batchIndex);
      path.insert(path.end(), pathInMessage.begin(), pathInMessage.end());
      auto raw = rawValueText(origin.line, path);
      if (raw && isIntegerText(*raw)) return Id{std::string(*raw)};
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

Message classify(json::Element element, const Origin& origin) {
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
    static constexpr PathStep idPath[] = {std::string_view("id")};
    m.id = readId(*id, origin, idPath);
    if (!m.id) {
      m.problem = "Request id must be a string or an integer";
      return m;
    }
  }
  std::optional<json::Element> params = object.find("params");
  if (params && params->isNull()) params.reset();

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
  json::Writer w(out, json::Style::mcp);
  w.beginObject();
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
