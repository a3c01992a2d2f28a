/*
 * Serves canned replies on a Unix socket from one thread. The constructor builds the reply texts,
 * binds and listens, and starts serve(). serve() polls the listening socket and every connection,
 * cuts whole frames from each connection's InBuffer, answers them by method into that connection's
 * OutBuffer, and flushes. The destructor sets the stop flag, which serve() checks at least every
 * tickMs, joins the thread, then closes and removes the socket.
 */
#include "bench/e2e/host_double.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <simdjson.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/e2e/io.hpp"

namespace bench {

namespace {

// How often the threads look at the stop flag while nothing happens.
constexpr int tickMs = 50;

std::string textResult(std::string_view text) {
  // The text is inserted without escaping, so callers pass only text free of quotes and
  // backslashes.
  return std::string(R"({"content":[{"type":"text","text":")") + std::string(text) + R"("}],"isError":false})";
}

const std::string& smallResult() {
  static const std::string r = textResult(HostDouble::smallText);
  return r;
}

// Plain letters: no escapes, so the text is as long in JSON as in bytes.
const std::string& bigResult() {
  static const std::string r = [] {
    std::string text(HostDouble::bigTextSize, 'x');
    // The letters cycle through the alphabet: index 0 is 'a', index 27 is 'b'.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    return textResult(text);
  }();
  return r;
}

const std::string& toolsResult() {
  static const std::string r =
      R"({"tools":[{"name":"small","description":"Answers pong.","inputSchema":{"type":"object"}},)"
      R"({"name":"big","description":"Answers a long text.","inputSchema":{"type":"object"}}]})";
  return r;
}

void appendFrame(OutBuffer& out, std::uint64_t id, std::string_view member, std::string_view value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  std::string& raw = out.raw();
  // 32 covers the fixed punctuation (11 bytes) plus up to 20 digits of id.
  raw.reserve(raw.size() + 4 + 32 + member.size() + value.size());
  const std::size_t header = raw.size();
  // Four zero bytes hold the place of the length prefix, which is filled in once the payload's
  // size is known.
  raw.append(4, '\0');
  raw.append(R"({"id":)").append(digits, end).append(",\"").append(member).append("\":").append(value).push_back('}');
  // For id 3, member result and value {}, the payload {"id":3,"result":{}} is 20 bytes, so the
  // header becomes 00 00 00 14.
  const std::size_t length = raw.size() - header - 4;
  raw[header] = static_cast<char>((length >> 24) & 0xff);
  raw[header + 1] = static_cast<char>((length >> 16) & 0xff);
  raw[header + 2] = static_cast<char>((length >> 8) & 0xff);
  raw[header + 3] = static_cast<char>(length & 0xff);
}

// One reply for one request payload; a payload that is no request is passed over.
// The payload lies in an InBuffer, which keeps the padding simdjson reads past it.
void answer(simdjson::dom::parser& parser, std::string_view payload, OutBuffer& out) {
  simdjson::dom::element request;
  // A payload that does not parse, or lacks id or method, gets no reply at all, so a notification
  // is never answered.
  if (parser.parse(payload.data(), payload.size(), false).get(request) != simdjson::SUCCESS) return;
  std::uint64_t id = 0;
  std::string_view method;
  if (request["id"].get(id) != simdjson::SUCCESS || request["method"].get(method) != simdjson::SUCCESS) return;
  if (method == "register") return appendFrame(out, id, "result", "{}");
  if (method == "list_tools") return appendFrame(out, id, "result", toolsResult());
  std::string_view name;
  if (method == "call_tool" && request["params"]["name"].get(name) == simdjson::SUCCESS) {
    if (name == "small") return appendFrame(out, id, "result", smallResult());
    if (name == "big") return appendFrame(out, id, "result", bigResult());
  }
  // Any other method, or a call_tool with another or no tool name, gets the -32601 error.
  appendFrame(out, id, "error", R"({"code":-32601,"message":"unknown"})");
}

}  // namespace

namespace {

struct Connection {
  int fd = -1;
  InBuffer in;
  OutBuffer out;
};

}  // namespace

HostDouble::HostDouble(std::string path) : path_(std::move(path)) {
  // Built before any connection, so that no reply pays for it.
  (void)smallResult();
  (void)bigResult();
  (void)toolsResult();

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The size check uses >= so that a terminating zero still fits in the zeroed sun_path.
  if (path_.size() >= sizeof address.sun_path) throw BenchError("socket path too long: " + path_);
  std::memcpy(address.sun_path, path_.data(), path_.size());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw BenchError(std::string("socket: ") + std::strerror(errno));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || ::listen(listenFd_, 64) < 0) {
    std::string why = std::strerror(errno);
    // closeQuietly sets listenFd_ to -1, so the destructor does not close it a second time.
    closeQuietly(listenFd_);
    throw BenchError("bind/listen " + path_ + ": " + why);
  }
  setNonBlocking(listenFd_);
  // Started last, so serve() only ever sees a bound, listening, non-blocking socket.
  thread_ = std::thread([this] { serve(); });
}

HostDouble::~HostDouble() {
  // serve() sees the flag within one tick, since its poll waits at most tickMs.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  // Closed only after the join, because serve() polls this descriptor until it returns.
  closeQuietly(listenFd_);
  ::unlink(path_.c_str());
}

void HostDouble::serve() {
  simdjson::dom::parser parser;
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<pollfd> fds;
  while (!stopping_) {
    fds.clear();
    // fds is rebuilt on each pass: entry 0 is the listener and entry i + 1 belongs to
    // connections[i]. POLLOUT is asked for only while output waits, so an idle connection does not
    // wake the loop.
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& c : connections)
      fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    int r = ::poll(fds.data(), fds.size(), tickMs);
    // A timeout or a failed poll (such as EINTR) just goes around and looks at the stop flag
    // again.
    if (r <= 0) continue;

    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& c = *connections[i];
      short revents = fds[i + 1].revents;
      try {
        if (revents & (POLLIN | POLLHUP | POLLERR)) {
          // A peer that closed its end makes readSome throw, which ends this connection below.
          c.in.readSome(c.fd, "host double");
          while (auto payload = c.in.nextFrame()) answer(parser, *payload, c.out);
        }
        if (!c.out.empty()) c.out.flushSome(c.fd);
      } catch (const BenchError&) {
        // The peer closed its end or the connection failed: this connection is done.
        closeQuietly(c.fd);
      }
    }
    // Closed connections have fd -1 and are dropped here, after the loop that indexes fds.
    std::erase_if(connections, [](const std::unique_ptr<Connection>& c) { return c->fd < 0; });

    // New connections are accepted only after the pass over the old ones, so the indices into fds
    // still match. A new connection is first polled on the next pass.
    if (fds[0].revents & POLLIN) {
      int fd;
      // The listener is non-blocking, so this takes every pending connection and stops at EAGAIN.
      while ((fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        connections.push_back(std::move(c));
      }
    }
  }
  for (auto& c : connections) closeQuietly(c->fd);
}

}  // namespace bench
