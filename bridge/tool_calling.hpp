// The tools/call handler.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "mcp/tools.hpp"

namespace pellarin {
class AppSocketClient;
}  // namespace pellarin

namespace pellarin::PellarinMCP {

// Forwards the call to the host and gives its text content and error flag back.
boost::asio::awaitable<mcp::CallToolResult> handleCallTool(mcp::CallToolParams params,
                                                           std::shared_ptr<AppSocketClient> client);

}  // namespace pellarin::PellarinMCP
