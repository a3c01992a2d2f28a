#include "bridge/socket_path.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace pellarin {

namespace {

std::string environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool isAbsolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// Joins without doubling the "/" that some directories are reported with.
std::string join(std::string base, std::string_view component) {
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base != "/") base.push_back('/');
  base.append(component);
  return base;
}

// The per-user caches directory, as the XDG rules give it; empty when there is none.
std::string cachesDirectory() {
  std::string xdg = environment("XDG_CACHE_HOME");
  if (isAbsolute(xdg)) return xdg;
  std::string home = environment("HOME");
  if (isAbsolute(home)) return join(home, ".cache");
  return {};
}

std::string temporaryDirectory() {
  std::string tmp = environment("TMPDIR");
  return isAbsolute(tmp) ? tmp : std::string("/tmp");
}

}  // namespace

std::string PellarinMCP::socketPath() {
  std::string configured = environment("PELLARIN_MCP_SOCKET");
  if (!configured.empty()) return configured;
  std::string base = cachesDirectory();
  if (base.empty()) base = temporaryDirectory();
  return join(join(base, "com.vexlo.Pellarin"), "mcp.sock");
}

}  // namespace pellarin
