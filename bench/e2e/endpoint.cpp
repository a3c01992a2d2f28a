/*
 * Encodes tool calls either as JSON-RPC lines for the bridge or as length-prefixed frames for the
 * host socket, queues them in an OutBuffer, and cuts replies from an InBuffer by the same
 * protocol. run() keeps up to a window of calls in flight over one poll loop and checks each reply
 * against the ids it sent. send() and exchange() handle single messages such as initialize.
 * nextId_ carries over between runs, so ids never repeat on one endpoint.
 */
#include "bench/e2e/endpoint.hpp"

#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "bench/e2e/host_double.hpp"

namespace bench {

namespace {

std::string_view toolName(Tool tool) { return tool == Tool::small ? "small" : "big"; }

std::size_t expectedTextSize(Tool tool) {
  // A reply's text must match these sizes exactly: 4 bytes for small, 1,000,000 for big.
  return tool == Tool::small ? HostDouble::smallText.size() : HostDouble::bigTextSize;
}

std::string excerpt(std::string_view text) {
  constexpr std::size_t most = 300;
  return text.size() <= most ? std::string(text) : std::string(text.substr(0, most)) + "...";
}

}  // namespace

Endpoint::Endpoint(Protocol protocol, int readFd, int writeFd, std::string label)
    : protocol_(protocol), readFd_(readFd), writeFd_(writeFd), label_(std::move(label)) {}

void Endpoint::appendMessage(std::string_view message) {
  std::string& raw = out_.raw();
  if (protocol_ == Protocol::socket) {
    std::size_t n = message.size();
    // The length is a 4-byte big-endian prefix: a 300-byte message gets 00 00 01 2C.
    const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)};
    raw.append(header, 4).append(message);
  } else {
    raw.append(message).push_back('\n');
  }
}

void Endpoint::appendCall(std::uint64_t id, Tool tool) {
  char digits[24];
  // A uint64 needs at most 20 digits, so 24 bytes always suffice.
  auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  std::string message;
  message.reserve(128);
  if (protocol_ == Protocol::mcp) {
    message.append(R"({"jsonrpc":"2.0","id":)").append(digits, end).append(R"(,"method":"tools/call","params":{"name":")");
  } else {
    message.append(R"({"id":)").append(digits, end).append(R"(,"method":"call_tool","params":{"name":")");
  }
  // For MCP and id 7 this gives
  // {"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"small","arguments":{"text":"ping","count":1}}}.
  message.append(toolName(tool)).append(R"(","arguments":{"text":"ping","count":1}}})");
  appendMessage(message);
}

std::optional<std::string_view> Endpoint::nextReply() {
  return protocol_ == Protocol::socket ? in_.nextFrame() : in_.nextLine();
}

std::uint64_t Endpoint::check(std::string_view reply, Tool tool) {
  // The reply lies in an InBuffer, which keeps the padding simdjson reads past it.
  simdjson::dom::element root;
  // false asks simdjson to parse in place without copying, which relies on the InBuffer padding.
  if (auto err = parser_.parse(reply.data(), reply.size(), false).get(root))
    throw BenchError(label_ + ": a reply is not JSON (" + simdjson::error_message(err) + "): " + excerpt(reply));
  std::uint64_t id = 0;
  std::string_view text;
  if (root["id"].get(id) != simdjson::SUCCESS ||
      root["result"]["content"].at(0)["text"].get(text) != simdjson::SUCCESS)
    throw BenchError(label_ + ": a reply is not a tool result: " + excerpt(reply));
  if (text.size() != expectedTextSize(tool))
    throw BenchError(label_ + ": a tool result has " + std::to_string(text.size()) + " bytes of text, not " +
                     std::to_string(expectedTextSize(tool)));
  return id;
}

CallRun Endpoint::run(Tool tool, std::size_t calls, std::size_t window, bool keepLatencies, Millis timeout) {
  CallRun result;
  result.calls = calls;
  if (keepLatencies) result.latenciesUs.reserve(calls);
  std::vector<Clock::time_point> sentAt(keepLatencies ? calls : 0);
  std::vector<bool> answered(calls);
  // The run owns ids base to base + calls - 1; a reply's id minus base indexes answered and
  // sentAt.
  const std::uint64_t base = nextId_;
  nextId_ += calls;
  std::size_t sent = 0, done = 0;

  const auto started = Clock::now();
  auto deadline = started + timeout;
  while (done < calls) {
    // sent - done is the number of calls in flight; with a window of 1 each call waits for the
    // previous reply.
    while (sent - done < window && sent < calls) {
      if (keepLatencies) sentAt[sent] = Clock::now();
      appendCall(base + sent, tool);
      ++sent;
    }
    out_.flushSome(writeFd_);

    pollfd fds[2] = {{readFd_, POLLIN, 0}, {writeFd_, POLLOUT, 0}};
    nfds_t count = 1;
    if (!out_.empty()) {
      // On the socket both directions share one descriptor, so POLLOUT joins the same entry. The
      // bridge's stdin needs a second entry.
      if (writeFd_ == readFd_) fds[0].events |= POLLOUT;
      else count = 2;
    }
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left < 0)
      throw BenchError(label_ + ": timed out with " + std::to_string(sent - done) + " calls unanswered (" +
                       std::to_string(done) + " of " + std::to_string(calls) + " done)");
    // The extra millisecond keeps a remaining time under one millisecond from becoming a zero
    // timeout that spins.
    int r = ::poll(fds, count, static_cast<int>(left) + 1);
    if (r < 0 && errno != EINTR) throw BenchError(std::string("poll: ") + std::strerror(errno));
    if (r <= 0) continue;
    // A wakeup for writing only loops back to the flush at the top.
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;

    in_.readSome(readFd_, label_.c_str());
    const auto now = Clock::now();
    while (auto reply = nextReply()) {
      std::uint64_t id = check(*reply, tool);
      // A reply's id must be one already sent and not yet answered, so duplicates and stray ids
      // throw.
      if (id < base || id - base >= sent || answered[id - base])
        throw BenchError(label_ + ": a reply with an unexpected id " + std::to_string(id));
      answered[id - base] = true;
      // Latency runs from queueing the call to the read that brought its reply; every reply from
      // one read shares the same end time.
      if (keepLatencies) result.latenciesUs.push_back(micros(sentAt[id - base], now));
      ++done;
      // The deadline restarts on each reply, so timeout bounds the gap between replies rather than
      // the whole run.
      deadline = now + timeout;
    }
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return result;
}

void Endpoint::send(std::string_view message, Clock::time_point deadline) {
  appendMessage(message);
  out_.flushSome(writeFd_);
  while (!out_.empty()) {
    short revents = waitFor(writeFd_, POLLOUT, deadline, label_.c_str());
    // A write to a closed peer fails inside flushSome instead and throws there.
    if (revents & (POLLERR | POLLNVAL)) throw BenchError(label_ + ": the peer has gone");
    out_.flushSome(writeFd_);
  }
}

std::string Endpoint::exchange(std::string_view message, Clock::time_point deadline) {
  send(message, deadline);
  for (;;) {
    // A reply already buffered by an earlier read is returned without waiting. It is copied
    // because the view dies at the next readSome.
    if (auto reply = nextReply()) return std::string(*reply);
    waitFor(readFd_, POLLIN, deadline, label_.c_str());
    in_.readSome(readFd_, label_.c_str());
  }
}

}  // namespace bench
