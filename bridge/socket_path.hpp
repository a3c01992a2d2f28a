// Where the host application listens.
#pragma once

#include <string>

namespace pellarin::PellarinMCP {

// $PELLARIN_MCP_SOCKET when set and not empty, else the per-user caches directory
// (or the temporary directory) joined with com.vexlo.Pellarin/mcp.sock.
std::string socketPath();

}  // namespace pellarin::PellarinMCP
