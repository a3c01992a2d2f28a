// Start-up and serving.
//
// The program's own operations are free functions of namespace PellarinMCP, declared
// one unit to a header (socket_path, conversions, tools_payload, tool_listing,
// tool_calling, registration and this one), so that a file reaches Asio or the MCP
// server only when it uses them.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace pellarin::PellarinMCP {

// Process entry: runs start-up and serves until standard input ends. Never returns:
// the process ends with status 0 after serving, or 1 after a start-up failure.
[[noreturn]] void main();

// Start-up and serving on the task facility; returns once the message loop has
// ended and the answers already formed have been written.
boost::asio::awaitable<void> run(bool stdinUsable, bool stdoutUsable);

}  // namespace pellarin::PellarinMCP
