// The tools/list handler.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "mcp/tools.hpp"

namespace pellarin {
class AppSocketClient;
}  // namespace pellarin

namespace pellarin::PellarinMCP {

// Asks the host for its tools and gives them to the client in the host's order.
boost::asio::awaitable<mcp::ListToolsResult> handleListTools(std::shared_ptr<AppSocketClient> client);

}  // namespace pellarin::PellarinMCP
