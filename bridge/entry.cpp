#include "bridge/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "bridge/app_socket_client.hpp"
#include "bridge/registration.hpp"
#include "bridge/socket_path.hpp"
#include "bridge/tool_calling.hpp"
#include "bridge/tool_listing.hpp"
#include "mcp/server.hpp"
#include "mcp/sigpipe.hpp"
#include "mcp/stdio_transport.hpp"

namespace pellarin {

namespace asio = boost::asio;

namespace {

constexpr std::string_view failurePrefix = "pellarin-mcp: ";
constexpr std::chrono::seconds idleOutputLimit{1};

// A standard descriptor that is closed at start would be taken by the next descriptor
// opened (the host socket, the reactor's own), and the program would then read MCP from
// the host or write its failure line into the socket. /dev/null holds the number
// instead; a closed stdin or stdout is then reported as unusable by the server's start.
bool holdStandardDescriptor(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return true;
  int placeholder = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (placeholder >= 0 && placeholder != fd) {
    // Only possible when a lower descriptor was also closed; that one is handled in turn.
    ::dup2(placeholder, fd);
    ::close(placeholder);
  }
  return false;
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AppSocketError& e) {
    return e.description();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

[[noreturn]] void failStartUp(const std::exception_ptr& failure) {
  std::string line(failurePrefix);
  line += describe(failure);
  line.push_back('\n');
  // One write request; whatever becomes of it, the exit status is 1.
  while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
  }
  std::_Exit(1);
}

}  // namespace

asio::awaitable<void> PellarinMCP::run(bool stdinUsable, bool stdoutUsable) {
  auto executor = co_await asio::this_coro::executor;

  auto client = std::make_shared<AppSocketClient>(executor, socketPath());
  client->startReading();

  mcp::ServerCapabilities capabilities;
  capabilities.tools = mcp::ServerCapabilities::Tools{false};
  auto server = std::make_shared<mcp::Server>(mcp::Implementation{"pellarin", "0.1.0", std::nullopt}, std::nullopt,
                                              capabilities, mcp::Configuration{false});
  server->onListTools([client](mcp::ListToolsParams) { return handleListTools(client); });
  server->onCallTool([client](mcp::CallToolParams params) { return handleCallTool(std::move(params), client); });

  auto transport = std::make_shared<mcp::StdioTransport>(executor, stdinUsable ? STDIN_FILENO : -1,
                                                         stdoutUsable ? STDOUT_FILENO : -1);
  // Named first, for the g++ 12 fault explained at suspend() in mcp/waiter.hpp.
  mcp::Server::InitializeHook hook = [client](mcp::Implementation info, mcp::ClientCapabilities caps) {
    return onInitialize(std::move(info), std::move(caps), client);
  };
  co_await server->start(transport, std::move(hook));
  co_await server->waitUntilCompleted();
  // The answers already formed still go to a client that reads them; one that has
  // stopped reading cannot keep the process alive after its input has ended.
  // Answers that come from the host from here on are dropped, as requests still
  // waiting at the end of input may be: the process ends as soon as the flush
  // completes, and would cut off in mid-line an answer then being written.
  transport->seal();
  co_await transport->flush(idleOutputLimit);
}

void PellarinMCP::main() {
  bool stdinUsable = holdStandardDescriptor(STDIN_FILENO);
  bool stdoutUsable = holdStandardDescriptor(STDOUT_FILENO);
  holdStandardDescriptor(STDERR_FILENO);
  // A host or client that has gone must fail a write, not end the process.
  mcp::ignoreSIGPIPE();

  // Never destroyed: the process ends with _Exit while requests may still be in flight,
  // and destructors running under the pool's threads would be unsafe.
  auto* context = new asio::io_context();
  auto* outcome = new std::promise<std::exception_ptr>();
  auto finished = outcome->get_future();
  asio::co_spawn(*context, run(stdinUsable, stdoutUsable),
                 [outcome](std::exception_ptr failure) { outcome->set_value(failure); });

  // One thread serves everything: the work per message is small and the bridge waits on
  // pipes and the socket, so more threads only add hand-offs between them (measured:
  // a small tool call took about three times as long with four threads as with one).
  std::thread([context] { context->run(); }).detach();

  if (std::exception_ptr failure = finished.get()) failStartUp(failure);
  std::_Exit(0);
}

}  // namespace pellarin
