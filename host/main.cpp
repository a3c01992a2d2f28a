// pellarin-sample-host: a small stand-in for the host application.
//
// Listens on a Unix-domain socket, reads length-prefixed request frames on any
// number of connections and answers each request in the order it arrived. A client
// may send many requests before reading any reply.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/frame.hpp"
#include "core/socket_path_limit.hpp"
#include "core/wire.hpp"
#include "host/sample_tools.hpp"

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

constexpr char usage[] =
    "usage: pellarin-sample-host SOCKET_PATH\n"
    "\n"
    "Plays the host application for pellarin-mcp: listens on the Unix socket\n"
    "SOCKET_PATH (at most 103 bytes; a stale socket file there is removed\n"
    "first) and answers register, list_tools and call_tool for the tools\n"
    "echo, add, fail and wire_error. Stops on SIGINT or SIGTERM and removes\n"
    "the socket file.\n";

// One reply frame; a reply too large for a frame becomes an error reply, so the
// client is never left waiting.
std::string replyFrame(const pellarin::MCPWireResponse& response) {
  try {
    return pellarin::MCPFrameCodec::encode(response.toJSON());
  } catch (const std::exception&) {
    pellarin::MCPWireResponse tooLarge{
        response.id, std::nullopt,
        pellarin::MCPWireError{pellarin::MCPWireError::internalErrorCode, "The reply is too large for a frame."}};
    return pellarin::MCPFrameCodec::encode(tooLarge.toJSON());
  }
}

// A frame that is not a request has no id to answer to, so it is passed over.
std::optional<pellarin::MCPWireRequest> readRequest(const std::string& payload) {
  try {
    return pellarin::MCPWireRequest::parse(payload);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

asio::awaitable<void> serve(stream_protocol::socket socket) {
  pellarin::MCPFrameDecoder decoder;
  std::vector<char> buffer(64 * 1024);
  try {
    for (;;) {
      std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
      // Throws on an oversize header; the connection is then dropped, since the
      // stream can no longer be cut into frames.
      std::vector<std::string> frames = decoder.append(std::string_view(buffer.data(), n));
      std::string replies;
      for (const std::string& payload : frames) {
        if (auto request = readRequest(payload)) replies += replyFrame(pellarin::sample::answer(*request));
      }
      if (!replies.empty()) co_await asio::async_write(socket, asio::buffer(replies), asio::use_awaitable);
    }
  } catch (const std::exception&) {
    // End of stream, a failed read or write, or a framing error: this connection is done.
  }
}

asio::awaitable<void> listen(stream_protocol::acceptor acceptor) {
  for (;;) {
    stream_protocol::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

// Only a socket is removed: any other file at the path is left for bind to refuse.
void removeStaleSocket(const std::string& path) {
  struct stat info{};
  if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) unlink(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '\0') {
    std::fputs(usage, stderr);
    return 2;
  }
  const std::string path = argv[1];
  if (path.size() > pellarin::maxSocketPathBytes) {
    std::fprintf(stderr, "pellarin-sample-host: %s: the path is %zu bytes long; pellarin-mcp accepts at most %zu\n",
                 path.c_str(), path.size(), pellarin::maxSocketPathBytes);
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);

  try {
    asio::io_context io;
    // Ready for SIGTERM before the socket file exists, and so before saying we listen:
    // a signal that comes early is then served by io.run(), which removes the file,
    // rather than ending the process with the file left behind.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    removeStaleSocket(path);
    stream_protocol::acceptor acceptor(io, stream_protocol::endpoint(path));
    std::fprintf(stderr, "pellarin-sample-host: listening on %s\n", path.c_str());
    asio::co_spawn(io, listen(std::move(acceptor)), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
    unlink(path.c_str());
  } catch (const boost::system::system_error& e) {
    // Its what() carries Asio's source location; the plain message is enough here.
    std::fprintf(stderr, "pellarin-sample-host: %s: %s\n", path.c_str(), e.code().message().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pellarin-sample-host: %s: %s\n", path.c_str(), e.what());
    return 1;
  }
  return 0;
}
