/*
 * Tests the order in which socketPath picks the socket location. A non-empty PELLARIN_MCP_SOCKET
 * is returned verbatim. Otherwise it uses an absolute XDG_CACHE_HOME, then HOME's .cache folder,
 * then TMPDIR, then /tmp. Each of these gets the same application folder and socket file name
 * appended. Environment clears the four variables the rule reads before each case and restores
 * them after it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "bridge/socket_path.hpp"

namespace {

namespace PellarinMCP = pellarin::PellarinMCP;

// Sets the variables the rule reads for one case and restores them afterwards.
class Environment {
 public:
  explicit Environment(const std::map<std::string, std::optional<std::string>>& values) {
    // All four are cleared first, so a variable the case does not list is unset rather than
    // inherited from the test run.
    for (const char* name : {"PELLARIN_MCP_SOCKET", "XDG_CACHE_HOME", "HOME", "TMPDIR"}) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(name);
    }
    // A nullopt value in the case leaves that variable unset.
    for (const auto& [name, value] : values)
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }
  // saved_ holds nullopt for variables that were unset before, so those are unset again rather
  // than set to an empty string.
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The cases also show that a trailing slash on HOME or TMPDIR is not doubled ("/home/u1/" gives
// "/home/u1/.cache/..."). They show that a relative XDG_CACHE_HOME such as "cache" is skipped in
// favour of HOME.
TEST(SocketPath, FollowsTheVariableThenTheCachesThenTheTemporaryDirectory) {
  using Vars = std::map<std::string, std::optional<std::string>>;
  struct Case {
    const char* name;
    Vars vars;
    std::string expected;
  } cases[] = {
      {"absolute variable", {{"PELLARIN_MCP_SOCKET", "/tmp/h.sock"}, {"HOME", "/home/u1"}}, "/tmp/h.sock"},
      {"tilde kept verbatim", {{"PELLARIN_MCP_SOCKET", "~/h.sock"}}, "~/h.sock"},
      {"blanks kept verbatim", {{"PELLARIN_MCP_SOCKET", " rel/h.sock "}}, " rel/h.sock "},
      {"empty variable means unset",
       {{"PELLARIN_MCP_SOCKET", ""}, {"HOME", "/home/u1"}},
       "/home/u1/.cache/com.vexlo.Pellarin/mcp.sock"},
      {"XDG caches first",
       {{"XDG_CACHE_HOME", "/var/cache/u1"}, {"HOME", "/home/u1"}},
       "/var/cache/u1/com.vexlo.Pellarin/mcp.sock"},
      {"relative XDG is ignored",
       {{"XDG_CACHE_HOME", "cache"}, {"HOME", "/home/u1/"}},
       "/home/u1/.cache/com.vexlo.Pellarin/mcp.sock"},
      {"no caches: TMPDIR", {{"TMPDIR", "/var/tmp/"}}, "/var/tmp/com.vexlo.Pellarin/mcp.sock"},
      {"nothing at all", {}, "/tmp/com.vexlo.Pellarin/mcp.sock"},
  };
  for (const auto& c : cases) {
    // env lives for one iteration only, so each case starts from the process environment as it was
    // before the test.
    Environment env(c.vars);
    EXPECT_EQ(PellarinMCP::socketPath(), c.expected) << c.name;
  }
}

}  // namespace
