#include "bridge/app_socket_client.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/frame.hpp"
#include "core/socket_path_limit.hpp"
#include "json/decoder.hpp"
#include "json/reader.hpp"
#include "mcp/waiter.hpp"

namespace asio = boost::asio;

namespace pellarin {

namespace {

// Each read asks for this much; one event reads until the socket would block.
constexpr std::size_t readChunkBytes = 8192;

// A host that has gone must fail the write, not raise SIGPIPE and end the process.
// mcp::ignoreSIGPIPE() (mcp/sigpipe.hpp) is the process's owner of that; the client
// keeps a protection of its own as well, whatever the process's disposition is at
// the time, so that it stays safe in a program (or a test) that restores SIGPIPE's
// default after start-up: MSG_NOSIGNAL on each send where the system has the flag,
// and elsewhere SO_NOSIGPIPE on the socket, set when it is opened.
#ifdef MSG_NOSIGNAL
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;
#endif

}  // namespace

// ---------------------------------------------------------------------------
// AppSocketError

const char* AppSocketError::what() const noexcept {
  switch (case_) {
    case Case::socket: return "socket";
    case Case::connect: return "connect";
    case Case::wire: return "wire";
    case Case::pathTooLong: return "pathTooLong";
    case Case::peerClosed: return "peerClosed";
    case Case::encodeFailed: return "encodeFailed";
  }
  return "unknown";
}

std::string AppSocketError::description() const {
  std::string text = what();
  if (case_ == Case::socket || case_ == Case::connect) {
    text += '(';
    text += std::to_string(errno_);
    text += ')';
  }
  return text;
}

// ---------------------------------------------------------------------------
// The shared state. Write work and read events hold it weakly: releasing the client
// ends them.

struct AppSocketClient::State : std::enable_shared_from_this<State> {
  explicit State(asio::any_io_executor ex)
      : executor(std::move(ex)),
        readStrand(asio::make_strand(executor)),
        writeStrand(asio::make_strand(executor)),
        descriptor(readStrand) {}

  // A caller waits as a Waiter, resumed through its own executor, or through the
  // client's when it names none.
  using Caller = mcp::Waiter<CallSignature>;

  Caller caller(Handler handler) noexcept { return Caller(std::move(handler), executor); }

  // A caller taken out of the table is resumed through these, and nothing on the way
  // can throw: were anything to, the caller would be destroyed unanswered.
  // make_exception_ptr does not throw (a copy of the error that fails leaves the
  // failure in the pointer instead), and resume() ends the process rather than fail.
  static void fail(Caller caller, std::exception_ptr error) noexcept {
    std::move(caller).resume(std::move(error), JSONValue());
  }

  static void fail(Caller caller, AppSocketError error) noexcept {
    fail(std::move(caller), std::make_exception_ptr(std::move(error)));
  }

  // The caller waiting under `id`, taken out of the table; empty when there is none.
  // extract() hands the waiter over by move construction (see mcp::Waiter).
  auto take(std::uint64_t id) noexcept {
    std::lock_guard guard(lock);
    return pending.extract(id);
  }

  void complete(std::uint64_t id, Outcome outcome) noexcept {
    auto node = take(id);
    if (!node) return;
    if (auto* error = std::get_if<AppSocketError>(&outcome)) {
      fail(std::move(node.mapped()), std::move(*error));
    } else {
      std::move(node.mapped()).resume(nullptr, std::move(std::get<JSONValue>(outcome)));
    }
  }

  void complete(std::uint64_t id, std::exception_ptr error) noexcept {
    if (auto node = take(id)) fail(std::move(node.mapped()), std::move(error));
  }

  // Takes the whole table; with `close`, also refuses every later request.
  void failAll(bool close) noexcept {
    std::map<std::uint64_t, Caller> taken;
    {
      std::lock_guard guard(lock);
      if (close) closed = true;
      taken.swap(pending);
    }
    for (auto& entry : taken) fail(std::move(entry.second), AppSocketError::peerClosed());
  }

  // --- read side, on readStrand only ---

  void armRead() {
    if (ended) return;
    descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                          [weak = weak_from_this()](const boost::system::error_code& ec) {
                            if (auto self = weak.lock()) self->onReadable(ec);
                          });
  }

  void onReadable(const boost::system::error_code& ec) {
    if (ended || ec == asio::error::operation_aborted) return;
    if (ec) {
      endConnection();
      return;
    }
    try {
      handleReadable();
    } catch (const std::exception&) {
      // Not the host's doing (memory ran out, most likely), and the replies of this
      // event may be lost with it: a caller could wait for ever, so the connection
      // ends and every waiting caller is failed instead.
      endConnection();
      return;
    }
    armRead();
  }

  void handleReadable() {
    std::string gathered;
    char buffer[readChunkBytes];
    for (;;) {
      ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count > 0) {
        gathered.append(buffer, static_cast<std::size_t>(count));
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // End of file or a read failure: what this event gathered is not delivered.
      endConnection();
      return;
    }

    std::vector<std::string> payloads;
    try {
      payloads = decoder.append(gathered);
    } catch (const MCPFrameError&) {
      endConnection();
      return;
    }

    for (const std::string& payload : payloads) {
      std::optional<MCPWireResponse> reply;
      try {
        reply.emplace(MCPWireResponse::parse(payload));
      } catch (const json::ParseError&) {
        continue;  // not a reply: whoever waited for it waits on
      } catch (const json::DecodeError&) {
        continue;
      }
      if (reply->error) {
        complete(reply->id, AppSocketError::wire(std::move(*reply->error)));
      } else {
        complete(reply->id, reply->result ? std::move(*reply->result) : JSONValue());
      }
    }
  }

  void endConnection() {
    ended = true;
    // Hands the descriptor over to the write strand, which closes it (see `descriptor`).
    // Every post to a strand goes through mcp::postOrEnd: a strand whose post failed
    // never runs again (here: a descriptor never closed, frames never failed).
    mcp::postOrEnd(writeStrand, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->closeDescriptor();
    });
    failAll(true);
  }

  // --- write side, on writeStrand only ---

  struct WriteItem {
    std::uint64_t id;
    std::string frame;
    std::size_t written = 0;
  };

  enum class WriteStep { done, wouldBlock, failed };

  void enqueueWrite(std::uint64_t id, std::string frame) {
    writes.push_back(WriteItem{id, std::move(frame)});
    pumpWrites();
  }

  // Writes queued frames whole and in order; a full socket holds the queue until
  // it drains, without a thread waiting for it.
  void pumpWrites() {
    while (!awaitingWritable && !writes.empty()) {
      WriteStep step = descriptorClosed ? WriteStep::failed : writeSome(writes.front());
      if (step == WriteStep::wouldBlock) {
        awaitWritable();
        return;
      }
      std::uint64_t id = writes.front().id;
      writes.pop_front();
      // A request that could not be written fails alone; the next frames still go.
      if (step == WriteStep::failed) complete(id, AppSocketError::peerClosed());
    }
  }

  WriteStep writeSome(WriteItem& item) {
    while (item.written < item.frame.size()) {
      ssize_t count = ::send(fd, item.frame.data() + item.written, item.frame.size() - item.written, sendFlags);
      if (count > 0) {
        item.written += static_cast<std::size_t>(count);
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WriteStep::wouldBlock;
      return WriteStep::failed;
    }
    return WriteStep::done;
  }

  void awaitWritable() {
    awaitingWritable = true;
    // Only the read strand may start the wait (see `descriptor`); its completion
    // comes back here. A failed post would leave `awaitingWritable` set and the queue
    // held for ever; it ends the process (see endConnection).
    mcp::postOrEnd(readStrand, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      if (self->ended) {
        // The descriptor is closed or about to be; the queued frames fail there.
        mcp::postOrEnd(self->writeStrand, [weak] {
          if (auto self = weak.lock()) self->onWritable(asio::error::operation_aborted);
        });
        return;
      }
      self->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                  asio::bind_executor(self->writeStrand, [weak](const boost::system::error_code& ec) {
                                    if (auto self = weak.lock()) self->onWritable(ec);
                                  }));
    });
  }

  void onWritable(const boost::system::error_code& ec) {
    awaitingWritable = false;
    if (ec && ec != asio::error::operation_aborted && !descriptorClosed) {
      // The reactor could not wait; wait a bounded slice here rather than spin.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
    }
    pumpWrites();
  }

  void closeDescriptor() {
    descriptorClosed = true;
    boost::system::error_code ignored;
    descriptor.close(ignored);
    pumpWrites();
  }

  asio::any_io_executor executor;
  // readQueueLabel: runs readability events, decodes replies, ends the connection.
  asio::strand<asio::any_io_executor> readStrand;
  // writeQueueLabel: writes one whole frame at a time, in submission order.
  asio::strand<asio::any_io_executor> writeStrand;

  // The connection, as an Asio object (for its waits) and as a number (for read(2)
  // and send(2)). Who may touch it, and when:
  // - Until the read side ends, the read strand alone calls the object, which takes
  //   no concurrent calls: it starts the waits for readability and, on the write
  //   strand's behalf, those for writability. The read strand reads the number,
  //   the write strand writes to it; neither closes it.
  // - The read side ends once, in endConnection(), which sets `ended`; after that
  //   the read strand touches neither the object nor the number, and posts the
  //   close to the write strand.
  // - The write strand closes it there, once (closeDescriptor), and sets
  //   `descriptorClosed` first: every write runs wholly before the close or sees the
  //   flag after it, so none races the close or reaches a number that the system
  //   has since given to another descriptor.
  // - A connection that never ends is closed by the object's destructor, once the
  //   last work item holding the state has let it go.
  asio::posix::stream_descriptor descriptor;
  int fd = -1;  // set before the state is shared; never changes

  // Guards nextID, pending and closed. Never held while resuming, encoding or doing I/O.
  mutable std::mutex lock;
  std::uint64_t nextID = 1;
  std::map<std::uint64_t, Caller> pending;
  bool closed = false;

  std::atomic<bool> readingStarted{false};

  // Read strand only.
  MCPFrameDecoder decoder;
  bool ended = false;

  // Write strand only.
  std::deque<WriteItem> writes;
  bool awaitingWritable = false;
  bool descriptorClosed = false;
};

// ---------------------------------------------------------------------------
// Connecting

namespace {

// connect(2), going on after a signal: POSIX lets an interrupted connect complete in
// the background, so wait for it to settle and ask again.
int connectRetrying(int fd, const sockaddr_un& address) {
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  if (::connect(fd, raw, sizeof address) == 0) return 0;
  if (errno != EINTR) return -1;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    if (::connect(fd, raw, sizeof address) == 0) return 0;
    if (errno == EISCONN) return 0;
    if (errno != EINTR && errno != EALREADY && errno != EINPROGRESS) return -1;
  }
}

int openConnectedSocket(const std::string& path) {
#ifdef SOCK_CLOEXEC
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
#endif
  if (fd < 0) throw AppSocketError::socket(errno);
#ifndef SOCK_CLOEXEC
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
#ifdef SO_NOSIGPIPE
  // See sendFlags. Should the option be refused, the ignored signal still protects
  // the bridge itself.
  int noSigpipe = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &noSigpipe, sizeof noSigpipe);
#endif

  sockaddr_un address{};
  static_assert(sizeof address.sun_path > maxSocketPathBytes, "room for the path and its terminator");
  if (path.size() > maxSocketPathBytes) {
    ::close(fd);
    throw AppSocketError::pathTooLong();
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());

  if (connectRetrying(fd, address) != 0) {
    int error = errno;  // before close can change it
    ::close(fd);
    throw AppSocketError::connect(error);
  }

  int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// AppSocketClient

AppSocketClient::AppSocketClient(asio::any_io_executor executor, const std::string& path) {
  int fd = openConnectedSocket(path);
  try {
    state_ = std::make_shared<State>(std::move(executor));
  } catch (...) {
    ::close(fd);
    throw;
  }
  boost::system::error_code ec;
  state_->descriptor.assign(fd, ec);
  if (ec) {
    // The reactor refused the descriptor; without it nothing could be read.
    ::close(fd);
    throw AppSocketError::socket(ec.value());
  }
  state_->fd = fd;
}

AppSocketClient::~AppSocketClient() = default;

void AppSocketClient::startReading() {
  if (state_->readingStarted.exchange(true)) return;
  // A read strand that a failed post left locked would never read a reply: the
  // process ends instead (see State::endConnection).
  mcp::postOrEnd(state_->readStrand, [weak = std::weak_ptr<State>(state_)] {
    if (auto self = weak.lock()) self->armRead();
  });
}

void AppSocketClient::sendRequest(const std::shared_ptr<State>& state, MCPWireMethod method, JSONValue params,
                                  Handler handler) {
  State::Caller caller = state->caller(std::move(handler));
  std::uint64_t id = 0;
  bool refused = false;
  std::exception_ptr unrecorded;
  {
    std::lock_guard guard(state->lock);
    id = state->nextID++;
    // The entry exists before anything is written, so no reply can miss it.
    if (state->closed) {
      refused = true;
    } else {
      // The node is allocated before the caller is moved into it, so a failed
      // allocation leaves the caller here, to be told of it.
      try {
        state->pending.try_emplace(id, std::move(caller));
      } catch (...) {
        unrecorded = std::current_exception();
      }
    }
  }
  if (refused) {
    State::fail(std::move(caller), AppSocketError::peerClosed());
    return;
  }
  if (unrecorded) {
    State::fail(std::move(caller), std::move(unrecorded));
    return;
  }

  std::string frame;
  try {
    MCPWireRequest request{id, std::string(rawValue(method)), std::move(params)};
    frame = MCPFrameCodec::encode(request.toJSON());
  } catch (...) {
    // The id stays used; nothing is written.
    state->complete(id, AppSocketError::encodeFailed());
    return;
  }

  // Should this post fail, the write strand would never run again: this request and
  // every later one would go unwritten, their callers waiting for ever. So it ends the
  // process (see State::endConnection); only the failures above, before the
  // hand-over, are told to the caller.
  mcp::postOrEnd(state->writeStrand, [weak = std::weak_ptr<State>(state), id, frame = std::move(frame)]() mutable {
    if (auto self = weak.lock()) self->enqueueWrite(id, std::move(frame));
  });
}

asio::awaitable<void> AppSocketClient::register_(std::string name) {
  JSONValue params(JSONValue::Object{{"name", JSONValue(std::move(name))}});
  try {
    co_await call(MCPWireMethod::register_, std::move(params), asio::use_awaitable);
  } catch (const std::exception&) {
    // The host's answer, whatever it is, changes nothing for the caller.
  }
}

void AppSocketClient::complete(std::uint64_t id, Outcome outcome) { state_->complete(id, std::move(outcome)); }

void AppSocketClient::failAllPending() { state_->failAll(false); }

std::size_t AppSocketClient::pendingCount() const {
  std::lock_guard guard(state_->lock);
  return state_->pending.size();
}

}  // namespace pellarin
