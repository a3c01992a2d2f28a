#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bridge/app_socket_client.hpp"
#include "bridge/pellarin_mcp.hpp"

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

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) { n = 3; lo = 0xA0; }
  else if (c == 0xED) { n = 3; hi = 0x9F; }
  else if (c >= 0xE1 && c <= 0xEF) n = 3;
  else if (c == 0xF0) { n = 4; lo = 0x90; }
  else if (c == 0xF4) { n = 4; hi = 0x8F; }
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else return 0;
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

// Directory names on Linux are bytes, not text; a name that is not UTF-8 could not be
// sent to the host at all, so its stray bytes are shown as U+FFFD instead.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string PellarinMCP::clientDisplayName(std::string_view clientName) {
  std::string component = lastPathComponent(currentDirectory());
  if (component.empty() || component == "/") return std::string(clientName);
  std::string name(clientName);
  name += separator;
  name += validUTF8(component);
  return name;
}

boost::asio::awaitable<void> PellarinMCP::onInitialize(mcp::Implementation clientInfo,
                                                       mcp::ClientCapabilities /*capabilities*/,
                                                       std::shared_ptr<AppSocketClient> client) {
  co_await client->register_(clientDisplayName(clientInfo.name));
}

}  // namespace pellarin
