// The MCP server library handling what the client writes, driven in-process.
//
// Each input is the whole of standard input (usually one line). It is served by a
// fresh mcp::Server on a StdioTransport whose descriptors are two memory files, so
// nothing blocks and the answers can be read back once the io_context has run
// out of work. Handlers are registered for tools/list, tools/call and a method
// "echo" that returns its params, so the library's reading and writing of values
// is exercised both ways.
//
// Checked: no crash, leak or hang; every line written is valid UTF-8 and JSON, a
// response object (or a batch of them) with "jsonrpc": "2.0", an id, and exactly
// one of result and error; no more lines than were read; a request's answer echoes
// its id; "echo" gives back the value it was sent; initialize negotiates the
// protocol version as documented.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/json_oracle.hpp"
#include "json/reader.hpp"
#include "mcp/server.hpp"
#include "mcp/stdio_transport.hpp"
#include "mcp/tools.hpp"
#include "mcp/value.hpp"

namespace {

namespace asio = boost::asio;
using fuzz::oracle::Value;

constexpr std::string_view target = "server line";
constexpr std::string_view versions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

class MemoryFile {
 public:
  explicit MemoryFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }

  void fill(std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("write failed");
      done += static_cast<std::size_t>(n);
    }
    ::lseek(fd_, 0, SEEK_SET);
  }

  std::string contents() const {
    std::string out;
    char buffer[65536];
    ssize_t n;
    std::size_t offset = 0;
    while ((n = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(offset))) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      offset += static_cast<std::size_t>(n);
    }
    return out;
  }

 private:
  int fd_;
};

std::string serve(std::string_view input) {
  MemoryFile in("stdin"), out("stdout");
  in.fill(input);
  {
    asio::io_context context;
    auto transport = std::make_shared<mcp::StdioTransport>(context.get_executor(), in.fd(), out.fd());
    auto server = std::make_shared<mcp::Server>(mcp::Implementation{"fuzz", "0.1.0", std::nullopt}, std::nullopt,
                                                mcp::ServerCapabilities{mcp::ServerCapabilities::Tools{false}});
    server->onListTools([](mcp::ListToolsParams params) -> asio::awaitable<mcp::ListToolsResult> {
      mcp::ListToolsResult result;
      mcp::Tool tool;
      tool.name = "echo";
      tool.description = "";
      tool.inputSchema = mcp::Value::Object{{"type", "object"}};
      result.tools.push_back(std::move(tool));
      result.nextCursor = params.cursor;
      result.meta = params.meta;
      co_return result;
    });
    server->onCallTool([](mcp::CallToolParams params) -> asio::awaitable<mcp::CallToolResult> {
      if (params.name == "fail") throw std::runtime_error("the tool failed");
      mcp::CallToolResult result;
      result.content.push_back(mcp::TextContent{params.name, std::nullopt, std::nullopt});
      if (params.arguments) result.structuredContent = mcp::Value(*params.arguments);
      result.meta = params.meta;
      co_return result;
    });
    server->withMethodHandler("echo", [](mcp::Value params) -> asio::awaitable<mcp::Value> { co_return params; });
    asio::co_spawn(
        context,
        [server, transport]() -> asio::awaitable<void> {
          co_await server->start(transport, [](mcp::Implementation, mcp::ClientCapabilities) -> asio::awaitable<void> {
            co_return;
          });
          co_await server->waitUntilCompleted();
          co_await transport->flush();
        },
        asio::detached);
    context.run();
  }
  return out.contents();
}

const Value* member(const Value& object, std::string_view key) {
  const Value* found = nullptr;
  for (std::size_t i = 0; i < object.keys.size(); ++i)
    if (object.keys[i] == key) found = &object.values[i];
  return found;
}

// An id as text to compare: a string's bytes in quotes, or an integer's digits.
std::optional<std::string> idText(const Value* id) {
  if (!id) return std::nullopt;
  if (id->kind == json::Kind::string) return "\"" + id->text + "\"";
  if (id->kind == json::Kind::number && id->integerForm) return id->text == "-0" ? "0" : id->text;
  return std::nullopt;
}

void checkAnswer(const Value& answer, std::string_view line) {
  if (answer.kind != json::Kind::object) fuzz::fail(target, "an answer that is not an object", line);
  const Value* version = member(answer, "jsonrpc");
  if (!version || version->kind != json::Kind::string || version->text != "2.0")
    fuzz::fail(target, "an answer without \"jsonrpc\": \"2.0\"", line);
  if (!member(answer, "id")) fuzz::fail(target, "an answer without an id", line);
  const Value* result = member(answer, "result");
  const Value* error = member(answer, "error");
  if ((result != nullptr) == (error != nullptr)) fuzz::fail(target, "an answer without exactly one of result and error", line);
  if (error) {
    const Value* code = error->kind == json::Kind::object ? member(*error, "code") : nullptr;
    const Value* message = error->kind == json::Kind::object ? member(*error, "message") : nullptr;
    if (!code || code->kind != json::Kind::number || !code->int64 || !message || message->kind != json::Kind::string)
      fuzz::fail(target, "an error without an integer code and a string message", line);
    // A detail goes out twice: after the code's name in the message, and as data.
    if (const Value* data = member(*error, "data")) {
      const Value* detail = data->kind == json::Kind::object ? member(*data, "detail") : nullptr;
      if (!detail || detail->kind != json::Kind::string || !message->text.ends_with(": " + detail->text))
        fuzz::fail(target, "an error whose data is not the detail of its message", line);
    }
  }
  if (answer.keys.size() != 3) fuzz::fail(target, "an answer with members besides id, jsonrpc and result or error", line);
}

// Equal values, where a number may come back as the other kind of number: JSON has
// one kind, and a double with an integral value is written as an integer literal,
// which reads back as an integer.
bool sameNumbersAside(const mcp::Value& a, const mcp::Value& b) {
  const auto* ai = a.asInt();
  const auto* bi = b.asInt();
  const auto* ad = a.asDouble();
  const auto* bd = b.asDouble();
  if (ai && bd) return static_cast<double>(*ai) == *bd && *bd >= -0x1p63 && *bd < 0x1p63 && static_cast<std::int64_t>(*bd) == *ai;
  if (ad && bi) return sameNumbersAside(b, a);
  if (a.kind() != b.kind()) return false;
  if (const auto* items = a.asArray()) {
    if (items->size() != b.asArray()->size()) return false;
    for (std::size_t i = 0; i < items->size(); ++i)
      if (!sameNumbersAside((*items)[i], (*b.asArray())[i])) return false;
    return true;
  }
  if (const auto* members = a.asObject()) {
    if (members->size() != b.asObject()->size()) return false;
    for (auto i = members->begin(), j = b.asObject()->begin(); i != members->end(); ++i, ++j)
      if (i->first != j->first || !sameNumbersAside(i->second, j->second)) return false;
    return true;
  }
  return a == b;
}

bool isString(const Value* v, std::string_view text) {
  return v && v->kind == json::Kind::string && v->text == text;
}

std::optional<std::int64_t> errorCode(const Value& answer) {
  const Value* error = member(answer, "error");
  if (!error) return std::nullopt;
  return member(*error, "code")->int64;
}

// What can be told about the answer to one well-formed request with a valid id.
void checkRequest(const Value& request, std::string_view line, const Value& answer, std::string_view answerText) {
  const std::string both = std::string(line) + "\n" + std::string(answerText);
  const Value* method = member(request, "method");
  if (idText(member(answer, "id")) != idText(member(request, "id")))
    fuzz::fail(target, "the answer does not echo the request's id", both);

  const std::string& name = method->text;
  const bool known = name == "initialize" || name == "ping" || name == "tools/list" || name == "tools/call" || name == "echo";
  const auto code = errorCode(answer);
  if (!known) {
    const Value* error = member(answer, "error");
    if (code != -32601 || !isString(member(*error, "message"), "Method not found: Unknown method: " + name) ||
        !isString(member(*member(*error, "data"), "detail"), "Unknown method: " + name))
      fuzz::fail(target, "an unknown method not answered with -32601 and its name", both);
    return;
  }
  if (code == -32601) fuzz::fail(target, "a registered method answered as unknown", both);

  const Value* params = member(request, "params");
  if (name == "tools/call" && params && params->kind == json::Kind::object && isString(member(*params, "name"), "fail")) {
    // The handler throws for this tool; unless the params are refused, that is the answer.
    if (member(answer, "result")) fuzz::fail(target, "a tool that throws was answered with a result", both);
    if (code == -32603 && !isString(member(*member(answer, "error"), "message"), "Internal error: the tool failed"))
      fuzz::fail(target, "a handler's error not answered as Internal error: and its text", both);
  }

  const Value* result = member(answer, "result");
  if (!result) return;
  if (name == "ping" && (result->kind != json::Kind::object || !result->keys.empty()))
    fuzz::fail(target, "ping answered with something else than {}", both);
  if (name == "echo") {
    json::Document requestDocument = json::Document::parse(line);
    json::Document answerDocument = json::Document::parse(answerText);
    const auto sentParams = requestDocument.root().objectValue().find("params");
    const mcp::Value sent = sentParams ? mcp::Value::fromJSON(*sentParams) : mcp::Value();
    const mcp::Value got = mcp::Value::fromJSON(*answerDocument.root().objectValue().find("result"));
    if (!sameNumbersAside(got, sent)) fuzz::fail(target, "echo gave back another value", both);
  } else if (name == "initialize") {
    const Value* version = member(*result, "protocolVersion");
    if (!version || version->kind != json::Kind::string) fuzz::fail(target, "initialize without a protocol version", both);
    std::string_view expected = versions[0];
    const Value* requested = params && params->kind == json::Kind::object ? member(*params, "protocolVersion") : nullptr;
    for (std::string_view v : versions)
      if (isString(requested, v)) expected = v;
    if (version->text != expected) fuzz::fail(target, "initialize negotiated the wrong version", both);
  }
}

// One line holding one message: how many answers it must get, and what they say.
void checkMessage(std::string_view line, const std::vector<std::string_view>& answers) {
  const auto request = fuzz::oracle::read(line);
  if (!request || request->kind != json::Kind::object) return;
  const Value* method = member(*request, "method");
  const Value* id = member(*request, "id");
  if (!method && (member(*request, "result") || member(*request, "error"))) {
    if (!answers.empty()) fuzz::fail(target, "a response from the client was answered", line);
    return;
  }
  const Value* params = member(*request, "params");
  const bool wellFormed = isString(member(*request, "jsonrpc"), "2.0") && method && method->kind == json::Kind::string &&
                          (!params || params->kind == json::Kind::null || params->kind == json::Kind::object ||
                           params->kind == json::Kind::array);
  if (!wellFormed) return;
  if (!id) {
    if (!answers.empty()) fuzz::fail(target, "a notification was answered", line);
    return;
  }
  if (!idText(id)) return;
  if (answers.size() != 1) fuzz::fail(target, "a request not answered exactly once", line);
  const auto answer = fuzz::oracle::read(answers[0]);
  if (answer->kind != json::Kind::object) fuzz::fail(target, "a single request answered with a batch", line);
  checkRequest(*request, line, *answer, answers[0]);
}

// One line holding a batch: every answer that names an id names one of the batch's.
void checkBatch(std::string_view line, const std::vector<std::string_view>& answers) {
  const auto batch = fuzz::oracle::read(line);
  if (!batch || batch->kind != json::Kind::array || answers.size() != 1) return;
  std::vector<std::string> ids;
  for (const Value& item : batch->items)
    if (item.kind == json::Kind::object)
      if (auto id = idText(member(item, "id"))) ids.push_back(*id);
  const auto answer = fuzz::oracle::read(answers[0]);
  if (answer->kind != json::Kind::array) return;
  for (const Value& item : answer->items) {
    const auto id = idText(member(item, "id"));
    if (id && std::find(ids.begin(), ids.end(), *id) == ids.end())
      fuzz::fail(target, "a batch answer names an id that no request had", std::string(line) + "\n" + std::string(answers[0]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string output = serve(input);

  std::size_t lines = 0;
  for (std::size_t start = 0; start < input.size();) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    if (input.substr(start, end - start).find_first_not_of(" \t\r") != std::string_view::npos) ++lines;
    start = end + 1;
  }

  std::vector<std::string_view> answers;
  if (!output.empty()) {
    if (output.back() != '\n') fuzz::fail(target, "the output does not end with a line feed", output);
    for (std::size_t start = 0; start < output.size();) {
      const std::size_t end = output.find('\n', start);
      answers.push_back(std::string_view(output).substr(start, end - start));
      start = end + 1;
    }
  }
  if (answers.size() > lines) fuzz::fail(target, "more answers than lines", input);

  for (std::string_view answer : answers) {
    if (!fuzz::oracle::validUTF8(answer)) fuzz::fail(target, "an answer that is not UTF-8", answer);
    const auto value = fuzz::oracle::read(answer);
    if (!value) fuzz::fail(target, "an answer that is not JSON", answer);
    if (value->kind == json::Kind::array) {
      if (value->items.empty()) fuzz::fail(target, "an empty batch answer", answer);
      for (const Value& item : value->items) checkAnswer(item, answer);
    } else {
      checkAnswer(*value, answer);
    }
  }

  if (lines == 1 && input.find('\n') >= input.find_last_not_of(" \t\r\n")) {
    checkMessage(input, answers);
    checkBatch(input, answers);
  }
  return 0;
}
