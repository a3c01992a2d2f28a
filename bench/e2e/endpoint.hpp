// One way for the driver to reach the host double's tools: through the bridge
// (MCP lines on its stdin and stdout) or straight over the host's socket (frames,
// the floor). Both sides build their requests, cut their replies and check them
// with the same code, so the driver's own cost is the same for both.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/e2e/io.hpp"

namespace bench {

enum class Tool { small, big };

struct CallRun {
  std::size_t calls = 0;
  double seconds = 0;
  std::vector<double> latenciesUs;  // in completion order; only when asked for
};

class Endpoint {
 public:
  enum class Protocol { mcp, socket };

  // The descriptors must be non-blocking; they stay owned by the caller.
  Endpoint(Protocol protocol, int readFd, int writeFd, std::string label);

  // Runs `calls` tool calls, keeping up to `window` in flight, and checks every
  // reply (its id, and a text of the tool's size). `timeout` bounds each wait for
  // progress; running past it throws BenchError.
  CallRun run(Tool tool, std::size_t calls, std::size_t window, bool keepLatencies, Millis timeout);

  // Sends one message as it is (a line or a frame payload) and returns the next
  // reply, whole (used for initialize). Throws at the deadline.
  std::string exchange(std::string_view message, Clock::time_point deadline);
  // Sends one message without waiting for an answer.
  void send(std::string_view message, Clock::time_point deadline);

 private:
  void appendCall(std::uint64_t id, Tool tool);
  void appendMessage(std::string_view message);
  std::optional<std::string_view> nextReply();
  // The reply's id after checking that it is a successful result of `tool`.
  std::uint64_t check(std::string_view reply, Tool tool);

  Protocol protocol_;
  int readFd_;
  int writeFd_;
  std::string label_;
  std::uint64_t nextId_ = 1;
  InBuffer in_;
  OutBuffer out_;
  simdjson::dom::parser parser_;
};

}  // namespace bench
