// A small MCP server: JSON-RPC 2.0 over a standard input/output transport.
//
// The server answers initialize and ping itself and hands every other request to
// the handler registered for its method. Each request runs as a coroutine of its
// own on the transport's executor, so a handler that waits never holds up the next
// line; answers go out as they complete. A handler that throws is answered with
// -32603 "Internal error: " + what(), with data {"detail": what()}.
//
// Thread-safety: the server may be driven by an io_context that several threads
// run; registration may happen at any time and affects requests read after it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mcp/server_error.hpp"
#include "mcp/tools.hpp"
#include "mcp/value.hpp"

namespace mcp {

namespace asio = boost::asio;

class StdioTransport;

struct Implementation {
  std::string name;
  std::string version;
  std::optional<std::string> title;
  friend bool operator==(const Implementation&, const Implementation&) = default;
};

struct ClientCapabilities {
  Value raw;  // the client's "capabilities" object as it came
};

struct ServerCapabilities {
  struct Tools {
    std::optional<bool> listChanged;
  };
  std::optional<Tools> tools;
};

struct Configuration {
  // When strict, requests other than initialize and ping are refused until an
  // initialize request has completed.
  bool strict = false;
};

class Server {
 public:
  // A handler gets the request's params (null when the request has none).
  using MethodHandler = std::function<asio::awaitable<Value>(Value params)>;
  using ListToolsHandler = std::function<asio::awaitable<ListToolsResult>(ListToolsParams)>;
  using CallToolHandler = std::function<asio::awaitable<CallToolResult>(CallToolParams)>;
  // Awaited before the initialize result is formed; if it throws, the initialize
  // request is answered with that error and the client is not initialized.
  using InitializeHook = std::function<asio::awaitable<void>(Implementation clientInfo, ClientCapabilities)>;

  Server(Implementation serverInfo, std::optional<std::string> instructions, ServerCapabilities capabilities,
         Configuration configuration = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // One handler per method name; a later registration replaces the earlier one.
  Server& withMethodHandler(std::string method, MethodHandler handler);
  // tools/list; params that are not an object, or a cursor that is not a string, get -32602.
  Server& onListTools(ListToolsHandler handler);
  // tools/call; params without a string "name", or whose "arguments" is not an
  // object, get -32602.
  Server& onCallTool(CallToolHandler handler);

  // Installs initialize (which awaits the hook) and ping, opens the transport and
  // starts the message loop, then returns without waiting for a message. Throws
  // ServerError when a descriptor cannot be made non-blocking, or when the server
  // has already been started.
  asio::awaitable<void> start(std::shared_ptr<StdioTransport> transport, InitializeHook onInitialize);

  // Completes once the message loop has ended: the input has ended or failed.
  // Requests still running go on, and their answers are still sent.
  asio::awaitable<void> waitUntilCompleted();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mcp
