// Announcing the MCP client to the host when it initializes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mcp/server.hpp"

namespace pellarin {
class AppSocketClient;
}  // namespace pellarin

namespace pellarin::PellarinMCP {

// The client's name, followed by " · " and the current directory's last component
// when there is one.
std::string clientDisplayName(std::string_view clientName);

boost::asio::awaitable<void> onInitialize(mcp::Implementation clientInfo, mcp::ClientCapabilities capabilities,
                                          std::shared_ptr<AppSocketClient> client);

}  // namespace pellarin::PellarinMCP
