#include "bridge/registration.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bridge/app_socket_client.hpp"
#include "json/utf8.hpp"

namespace pellarin {

namespace {

constexpr std::string_view separator = " \xC2\xB7 ";  // a space, U+00B7 MIDDLE DOT, a space

std::string currentDirectory() {
  std::vector<char> buffer(256);
  while (true) {
    if (::getcwd(buffer.data(), buffer.size())) return std::string(buffer.data());
    if (errno != ERANGE) return {};  // e.g. the directory was removed: no name to show
    buffer.resize(buffer.size() * 2);
  }
}

std::string lastPathComponent(const std::string& path) {
  if (path.empty()) return {};
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  std::size_t start = path.rfind('/', end);
  return path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

std::string PellarinMCP::clientDisplayName(std::string_view clientName) {
  std::string component = lastPathComponent(currentDirectory());
  if (component.empty() || component == "/") return std::string(clientName);
  std::string name(clientName);
  name += separator;
  // Directory names on Linux are bytes, not text; a name that is not UTF-8 could
  // not be sent to the host at all, so its stray bytes are shown as U+FFFD instead.
  name += json::repairUTF8(component);
  return name;
}

boost::asio::awaitable<void> PellarinMCP::onInitialize(mcp::Implementation clientInfo,
                                                       mcp::ClientCapabilities /*capabilities*/,
                                                       std::shared_ptr<AppSocketClient> client) {
  co_await client->register_(clientDisplayName(clientInfo.name));
}

}  // namespace pellarin
