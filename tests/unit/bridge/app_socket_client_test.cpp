/*
 * Unit tests for AppSocketClient against a HostDouble listening on a Unix socket in a fresh
 * TempDir. They cover error naming; connecting, with path length, a missing listener, signals and
 * running out of descriptors; request ids and encoding; matching replies to callers; where callers
 * resume; the shared stream cases; and the end of the connection. The fixture builds the client on
 * a Pool's executor, lets the host accept and starts reading. The test thread then plays the host,
 * while each request's outcome lands in a Call through its completion handler. Resumption counts
 * and pendingCount let tests check that every caller is resumed exactly once.
 */
#include "bridge/app_socket_client.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/frame.hpp"
#include "core/wire.hpp"
#include "tests/support/host_double.hpp"
#include "tests/support/pool.hpp"
#include "tests/support/stream_cases.hpp"
#include "tests/support/temp_dir.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pellarin::AppSocketClient;
using pellarin::AppSocketError;
using pellarin::JSONValue;
using pellarin::MCPFrameCodec;
using pellarin::MCPWireMethod;
using pellarin::MCPWireRequest;
using pellarin::MCPWireResponse;
using pellarin::testsupport::Duration;
using pellarin::testsupport::HostDouble;
using pellarin::testsupport::listenAt;
using pellarin::testsupport::Pool;
using pellarin::testsupport::StreamCase;
using pellarin::testsupport::streamCases;
using pellarin::testsupport::StreamLevel;
using pellarin::testsupport::TempDir;
using pellarin::testsupport::textResult;

namespace {

// Each wait for an outcome is bounded, so a caller that is never resumed fails the test instead of
// hanging it.
constexpr auto outcomeLimit = pellarin::testsupport::kWait;
using Case = AppSocketError::Case;

JSONValue json(std::string_view text) { return JSONValue::parse(text); }

// The value a caller received, or the AppSocketError it was failed with.
struct Outcome {
  std::optional<JSONValue> value;
  std::optional<AppSocketError> error;

  bool failedWith(Case c) const { return error && error->kind() == c; }
};

// One request in flight; its completion handler counts how often it runs.
struct Call {
  // The members are shared pointers, so every copy of a Call (in maps, in vectors and in the
  // handler's capture) sees the same promise and the same counter.
  std::shared_ptr<std::promise<Outcome>> promise = std::make_shared<std::promise<Outcome>>();
  std::shared_ptr<std::atomic<int>> resumptions = std::make_shared<std::atomic<int>>(0);
  std::shared_future<Outcome> future = promise->get_future().share();

  Outcome get() const {
    // Throws rather than block when no outcome comes within outcomeLimit.
    if (future.wait_for(outcomeLimit) != std::future_status::ready) throw std::runtime_error("no outcome in time");
    return future.get();
  }
  bool stillWaiting() const { return future.wait_for(100ms) == std::future_status::timeout; }
};

// Sends a request whose outcome lands in `call`.
void startCall(AppSocketClient& client, MCPWireMethod method, JSONValue params, const Call& call) {
  client.call(method, std::move(params),
              [promise = call.promise, count = call.resumptions](std::exception_ptr error, JSONValue value) {
                // Only the first resumption fulfils the promise, since a second set_value would
                // throw. Later ones are only counted, so that tests can see them in resumptions.
                if (count->fetch_add(1) != 0) return;  // counted; the test checks it
                Outcome outcome;
                if (error) {
                  try {
                    std::rethrow_exception(error);
                  } catch (const AppSocketError& e) {
                    outcome.error = e;
                  }
                } else {
                  outcome.value = std::move(value);
                }
                promise->set_value(std::move(outcome));
              });
}

Call startCall(AppSocketClient& client, MCPWireMethod method, JSONValue params) {
  Call call;
  startCall(client, method, std::move(params), call);
  return call;
}

// By default, an echo call_tool request with empty arguments.
Call startCall(AppSocketClient& client, JSONValue params = json(R"({"name":"echo","arguments":{}})")) {
  return startCall(client, MCPWireMethod::callTool, std::move(params));
}

// A reply's JSON text with a result and no error member. Tests frame it through sendFrame or
// MCPFrameCodec::encode.
std::string replyText(std::uint64_t id, JSONValue result) {
  return MCPWireResponse{id, std::move(result), std::nullopt}.toJSON();
}

// Counts the entries of /proc/self/fd, which include '.', '..' and the descriptor opendir holds.
// Tests compare only two counts taken the same way, so these extras cancel out.
std::size_t openDescriptorCount() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// A connected client with a host on the other end; the host is driven from the
// test's thread, the client from a small pool.
class AppSocketClientTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: the folder, the pool, then the host listening inside
  // the folder. All of them exist before SetUp connects the client.
  explicit AppSocketClientTest(unsigned threads = 4, bool startReading = true)
      : pool_(threads), host_(dir_.path() + "/host.sock"), startReading_(startReading) {}

  void SetUp() override {
    // The client connects in its constructor, and the host then accepts. Reading starts only
    // afterwards, and only when the fixture variant asks for it.
    client_ = std::make_shared<AppSocketClient>(pool_.executor(), host_.path());
    ASSERT_TRUE(host_.acceptConnection()) << "the client did not connect";
    if (startReading_) client_->startReading();
  }

  TempDir dir_;
  Pool pool_;
  HostDouble host_;
  bool startReading_;
  std::shared_ptr<AppSocketClient> client_;  // destroyed first, while the pool still runs
};

class NotReadingTest : public AppSocketClientTest {
 protected:
  // Leaves reading off, so a test can place bytes and the end of the stream in the socket before
  // the client's first read.
  NotReadingTest() : AppSocketClientTest(4, false) {}
};

class SingleThreadTest : public AppSocketClientTest {
 protected:
  // A single pool thread, so a handler that blocked would stall every other part of the client.
  SingleThreadTest() : AppSocketClientTest(1) {}
};

// ---------------------------------------------------------------------------
// Errors

TEST(AppSocketErrorTest, NamesTheCaseAndAddsTheErrnoForSystemCalls) {
  struct Row {
    AppSocketError error;
    const char* what;
    const char* description;
  };
  // Each row pairs a factory with its what() and description. System-call cases add the errno in
  // parentheses; the others give their bare name. The wire case's host message appears in neither,
  // only in wireError.
  const Row rows[] = {
      {AppSocketError::socket(24), "socket", "socket(24)"},
      {AppSocketError::connect(2), "connect", "connect(2)"},
      {AppSocketError::wire({-32001, "secret host text"}), "wire", "wire"},
      {AppSocketError::pathTooLong(), "pathTooLong", "pathTooLong"},
      {AppSocketError::peerClosed(), "peerClosed", "peerClosed"},
      {AppSocketError::encodeFailed(), "encodeFailed", "encodeFailed"},
  };
  for (const Row& row : rows) {
    EXPECT_STREQ(row.error.what(), row.what);
    EXPECT_EQ(row.error.description(), row.description);
  }
  EXPECT_EQ(rows[0].error.errnoValue(), 24);
  ASSERT_TRUE(rows[2].error.wireError().has_value());
  EXPECT_EQ(rows[2].error.wireError()->code, -32001);
  EXPECT_EQ(rows[2].error.wireError()->message, "secret host text");
  // peerClosed carries no wire error; only the wire case has one.
  EXPECT_FALSE(rows[4].error.wireError().has_value());
}

// ---------------------------------------------------------------------------
// Connecting

// A path of `total` bytes inside `dir`; with `multibyte`, 30 of its characters take two bytes.
std::string pathOfBytes(const std::string& dir, std::size_t total, bool multibyte) {
  std::string path = dir + "/";
  if (multibyte) {
    for (int i = 0; i < 30; ++i) path += "\xC3\xA9";  // é
  }
  // Filled with 'p' up to `total` bytes. With multibyte, the 30 two-byte characters take 60 bytes,
  // so the byte count exceeds the character count by 30, and the limit has to be met in bytes.
  path.append(total - path.size(), 'p');
  return path;
}

TEST(AppSocketClientConnectTest, PathLimitIs103Bytes) {
  struct Row {
    std::size_t bytes;
    bool multibyte;
    bool accepted;
  };
  // Rows on each side of the limit, with and without multibyte characters: 103 bytes connect,
  // while 104 fail with pathTooLong even though a listener is there.
  for (Row row : {Row{103, false, true}, Row{104, false, false}, Row{103, true, true}, Row{104, true, false}}) {
    SCOPED_TRACE(::testing::Message() << row.bytes << " bytes, multibyte " << row.multibyte);
    TempDir dir;
    std::string path = pathOfBytes(dir.path(), row.bytes, row.multibyte);
    ASSERT_EQ(path.size(), row.bytes);
    // A listener at the path shows that the limit is the client's own, not the system's.
    HostDouble host(path);
    asio::io_context context;
    // Counted before the client is built; after a rejected path the count must be unchanged, so
    // any socket the client opened must have been closed.
    std::size_t before = openDescriptorCount();
    if (row.accepted) {
      // A temporary client is built and destroyed at once; only the absence of an exception is
      // checked.
      EXPECT_NO_THROW(AppSocketClient(context.get_executor(), path));
    } else {
      try {
        AppSocketClient client(context.get_executor(), path);
        ADD_FAILURE() << "connected";
      } catch (const AppSocketError& e) {
        EXPECT_EQ(e.kind(), Case::pathTooLong);
      }
      EXPECT_EQ(openDescriptorCount(), before) << "the socket made before the check stays open";
    }
  }
}

TEST(AppSocketClientConnectTest, NoListenerFailsWithTheErrnoOfConnect) {
  TempDir dir;
  // A path with no file fails with ENOENT. A socket file whose listener has been closed fails with
  // ECONNREFUSED.
  std::string missing = dir.path() + "/missing.sock";
  std::string stale = dir.path() + "/stale.sock";
  ::close(listenAt(stale));  // the socket file stays, nobody listens

  struct Row {
    std::string path;
    int errnoValue;
  };
  for (const Row& row : {Row{missing, ENOENT}, Row{stale, ECONNREFUSED}}) {
    SCOPED_TRACE(row.path);
    asio::io_context context;
    std::size_t before = openDescriptorCount();
    try {
      AppSocketClient client(context.get_executor(), row.path);
      ADD_FAILURE() << "connected";
    } catch (const AppSocketError& e) {
      EXPECT_EQ(e.kind(), Case::connect);
      EXPECT_EQ(e.errnoValue(), row.errnoValue);
      EXPECT_EQ(e.description(), "connect(" + std::to_string(row.errnoValue) + ")");
    }
    // A failed connect must not leave its socket open.
    EXPECT_EQ(openDescriptorCount(), before);
  }
}

std::atomic<int> alarmsHandled{0};
static_assert(std::atomic<int>::is_always_lock_free, "counted inside a signal handler");

// Only counts the signal. Returning lets the interrupted connect(2) fail with EINTR, which the
// client has to retry.
void onAlarm(int) { alarmsHandled.fetch_add(1, std::memory_order_relaxed); }

// The system call that thread `tid` of this process is blocked in, as Linux shows
// it; -1 while it runs, or when that cannot be seen.
long blockedCall(pid_t tid) {
  // While a thread is blocked, this file starts with the number of its system call, so the first
  // token read decides.
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(file >> number)) return -1;  // "running" reads as no number
  return number;
}

// Polls `condition` every millisecond until it holds or `deadline` passes.
template <typename Condition>
bool pollUntil(Condition condition, pellarin::testsupport::Clock::time_point deadline) {
  while (!condition()) {
    if (pellarin::testsupport::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(AppSocketClientConnectTest, ConnectInterruptedBySignalsGoesOn) {
  using pellarin::testsupport::Clock;
  using pellarin::testsupport::kWait;
  // The kernel's thread id, which names this thread's entry under /proc/self/task; pthread_self
  // does not give it.
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  if (!std::ifstream("/proc/self/task/" + std::to_string(self) + "/syscall"))
    GTEST_SKIP() << "this system does not show which call a thread is blocked in";

  TempDir dir;
  std::string path = dir.path() + "/host.sock";
  int listener = listenAt(path);
  // The listener's backlog is set to 0 and nobody accepts, so only a few connections can queue.
  ASSERT_EQ(::listen(listener, 0), 0);
  // Fill the backlog so that a blocking connect has to wait for an accept.
  std::vector<int> fillers;
  bool backlogFull = false;
  // Non-blocking connects queue until the backlog is full, which EAGAIN reports; eight tries bound
  // the loop. The fillers stay open until the end, so the backlog stays full while the client
  // connects.
  for (int i = 0; i < 8 && !backlogFull; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    backlogFull = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EAGAIN;
    fillers.push_back(fd);
  }
  ASSERT_TRUE(backlogFull);

  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = onAlarm;  // no SA_RESTART: the blocked connect returns EINTR
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);

  // Each signal is sent only once this thread is seen blocked in connect(2), and
  // the next waits until the handler has run: nothing else can end that connect
  // while the backlog stays full, so each one interrupts it. The first interrupts
  // the first connect, the later ones the connects that go on after it. Sent only
  // then, they reach the handler in the ThreadSanitizer build too, whose runtime may
  // hold back for ever a signal sent at an arbitrary moment.
  constexpr int rounds = 3;
  std::atomic<int> interrupted{0};
  std::atomic<bool> connectReturned{false};
  const pthread_t connecting = ::pthread_self();
  // The host thread runs the rounds. Each round waits until the main thread is blocked in connect,
  // notes the handler count, sends SIGALRM to that thread and waits for the count to rise. Any
  // wait past the shared deadline ends the rounds early and leaves interrupted short of rounds.
  std::thread host([&, self, listener] {
    const Clock::time_point deadline = Clock::now() + kWait;
    for (int round = 0; round < rounds; ++round) {
      if (!pollUntil([&] { return blockedCall(self) == SYS_connect; }, deadline)) break;
      const int handled = alarmsHandled.load();
      ::pthread_kill(connecting, SIGALRM);
      if (!pollUntil([&] { return alarmsHandled.load() > handled; }, deadline)) break;
      interrupted.fetch_add(1);
    }
    // Then make room: the waiting connect completes once its connection is queued.
    const Clock::time_point released = Clock::now() + kWait;
    // Accepts and closes queued connections until the client's constructor returns, which frees
    // room in the backlog so that the retried connect can complete.
    while (!connectReturned.load()) {
      if (Clock::now() >= released) break;
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) ::close(fd);
      }
    }
    // A connect still waiting then fails (connection refused) rather than hang the test.
    ::close(listener);
  });

  asio::io_context context;
  std::optional<AppSocketError> error;
  try {
    // Blocks in connect(2) until the host thread frees the backlog, and is interrupted once in
    // each round on the way.
    AppSocketClient client(context.get_executor(), path);
  } catch (const AppSocketError& e) {
    error = e;
  }
  connectReturned = true;
  host.join();
  ::sigaction(SIGALRM, &previous, nullptr);
  for (int fd : fillers) ::close(fd);

  // No error means the client retried after each EINTR instead of reporting it. A count of three
  // means each retry blocked again and was interrupted again.
  EXPECT_FALSE(error.has_value()) << error->description();
  EXPECT_EQ(interrupted.load(), rounds) << "connect(2) was seen blocked and then interrupted only "
                                        << interrupted.load() << " times";
}

TEST(AppSocketClientConnectTest, SocketCreationFailureWinsOverThePath) {
  asio::io_context context;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free descriptor. For example, with 0 to 9 open it returns 10; the limit
  // then becomes 10, so the client's socket(2) cannot get descriptor 10 and fails with EMFILE.
  int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);

  // The sanitizer runtimes need descriptors of their own the first time they check a
  // type; let them do so before there are none left.
  EXPECT_EQ(AppSocketError::socket(0).kind(), Case::socket);

  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);  // the next descriptor is one too many
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::optional<AppSocketError> error;
  try {
    // A 200-byte path would fail the length check, yet the error must be socket: socket creation
    // comes first.
    AppSocketClient client(context.get_executor(), std::string(200, 'x'));
  } catch (const AppSocketError& e) {
    error = e;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), Case::socket);
  EXPECT_EQ(error->errnoValue(), EMFILE);
  EXPECT_EQ(error->description(), "socket(" + std::to_string(EMFILE) + ")");
}

// ---------------------------------------------------------------------------
// Requests

TEST_F(AppSocketClientTest, IdsCountFromOneAcrossMethods) {
  auto registered = std::make_shared<std::promise<std::exception_ptr>>();
  auto registeredFuture = registered->get_future();
  // register_ returns an awaitable, run here with co_spawn. Its completion receives a null
  // exception_ptr when the coroutine ended without throwing.
  asio::co_spawn(pool_.context(), client_->register_("team/a"),
                 [registered](std::exception_ptr e) { registered->set_value(e); });

  std::string raw = host_.takeRequest().payload;
  EXPECT_NE(raw.find(R"("team\/a")"), std::string::npos) << "the escapedSlashes style escapes '/': " << raw;
  MCPWireRequest first = MCPWireRequest::parse(raw);
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.method, "register");
  EXPECT_EQ(first.params, json(R"({"name":"team/a"})"));

  Call list = startCall(*client_, MCPWireMethod::listTools, JSONValue(JSONValue::Object()));
  MCPWireRequest second = host_.takeRequest().request;
  EXPECT_EQ(second.id, 2u);
  EXPECT_EQ(second.method, "list_tools");
  EXPECT_EQ(second.params, json("{}"));

  Call tool = startCall(*client_, json(R"({"name":"echo","arguments":{"x":[1,true,null]}})"));
  MCPWireRequest third = host_.takeRequest().request;
  EXPECT_EQ(third.id, 3u);
  EXPECT_EQ(third.method, "call_tool");
  EXPECT_EQ(third.params, json(R"({"name":"echo","arguments":{"x":[1,true,null]}})"));

  // The registration swallows even an error reply.
  host_.sendFrame(R"({"id":1,"error":{"code":-32603,"message":"no"}})");
  // Replies go out in the order 1, 3, 2, and each still reaches its own caller by id.
  host_.sendFrame(R"({"id":3,"result":{"content":[],"isError":false}})");
  host_.sendFrame(R"({"id":2,"result":{"tools":[]}})");

  ASSERT_EQ(registeredFuture.wait_for(outcomeLimit), std::future_status::ready);
  EXPECT_EQ(registeredFuture.get(), nullptr);
  EXPECT_EQ(list.get().value, json(R"({"tools":[]})"));
  EXPECT_EQ(tool.get().value, json(R"({"content":[],"isError":false})"));
  EXPECT_EQ(client_->pendingCount(), 0u);
}

TEST_F(AppSocketClientTest, ConcurrentCallersEachGetTheReplyWithTheirId) {
  constexpr int threads = 4;
  constexpr int perThread = 8;
  std::mutex mutex;
  std::map<int, Call> calls;  // by the tag each caller sent
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        int tag = t * perThread + i;
        // Each request carries a tag, from 0 to 31, that names its caller, so a reply can be
        // traced back to it whatever the interleaving.
        Call call = startCall(*client_, json(R"({"name":"echo","arguments":{"tag":)" + std::to_string(tag) + "}}"));
        std::lock_guard guard(mutex);
        calls.emplace(tag, call);
      }
    });
  }
  for (auto& c : callers) c.join();

  std::vector<std::pair<std::uint64_t, JSONValue>> requests;
  std::set<std::uint64_t> ids;
  for (int i = 0; i < threads * perThread; ++i) {
    MCPWireRequest request = host_.takeRequest().request;
    ids.insert(request.id);
    // The tag is kept with the id the host saw, so each reply can echo the tag and each caller can
    // check that it got its own.
    requests.emplace_back(request.id, *(*request.params["arguments"])["tag"]);
  }
  // 32 distinct ids running from 1 to 32: no id was skipped or used twice, even with four threads
  // calling at once.
  EXPECT_EQ(ids.size(), std::size_t{threads * perThread});
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), std::uint64_t{threads * perThread});

  // Replies in the reverse order, each echoing the tag of the request it answers.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    host_.sendFrame(replyText(it->first, JSONValue(JSONValue::Object{{"tag", it->second}})));
  }
  for (auto& [tag, call] : calls) {
    Outcome outcome = call.get();
    ASSERT_TRUE(outcome.value.has_value()) << tag;
    EXPECT_EQ(*outcome.value, JSONValue(JSONValue::Object{{"tag", JSONValue(tag)}})) << tag;
    EXPECT_EQ(call.resumptions->load(), 1);
  }
  EXPECT_EQ(client_->pendingCount(), 0u);
}

struct ReplyCase {
  const char* name;
  const char* reply;  // answers id 1
  const char* value;  // expected result, or nullptr when the caller fails with wire
  // The code and message expected in the wire error; neither is looked at when value is set.
  std::int64_t code = 0;
  const char* message = "";
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyOutcomeTest : public AppSocketClientTest, public ::testing::WithParamInterface<ReplyCase> {};

// The cases show that an error member wins over a result, a missing or null result gives null, a
// null error counts as absent, and unknown members are ignored.
TEST_P(ReplyOutcomeTest, ErrorWinsAndNeitherMeansNull) {
  const ReplyCase& c = GetParam();
  Call call = startCall(*client_);
  ASSERT_EQ(host_.takeRequest().request.id, 1u);
  host_.sendFrame(c.reply);
  Outcome outcome = call.get();
  if (c.value != nullptr) {
    ASSERT_TRUE(outcome.value.has_value()) << (outcome.error ? outcome.error->what() : "");
    EXPECT_EQ(*outcome.value, json(c.value));
  } else {
    ASSERT_TRUE(outcome.failedWith(Case::wire));
    ASSERT_TRUE(outcome.error->wireError().has_value());
    EXPECT_EQ(outcome.error->wireError()->code, c.code);
    EXPECT_EQ(outcome.error->wireError()->message, c.message);
    EXPECT_STREQ(outcome.error->what(), "wire");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyOutcomeTest,
    ::testing::Values(
        ReplyCase{"result", R"({"id":1,"result":{"a":[1,"x/y"]}})", R"({"a":[1,"x/y"]})"},
        ReplyCase{"neither", R"({"id":1})", "null"},
        ReplyCase{"nullResult", R"({"id":1,"result":null})", "null"},
        ReplyCase{"nullErrorAndResult", R"({"error":null,"result":"ok","id":1})", R"("ok")"},
        ReplyCase{"extraMembers", R"({"jsonrpc":"2.0","id":1,"result":true,"x":{}})", "true"},
        ReplyCase{"error", R"({"id":1,"error":{"code":-32001,"message":"boom","data":1}})", nullptr, -32001,
                  "boom"},
        ReplyCase{"errorAndResult", R"({"id":1,"result":5,"error":{"code":7,"message":"m"}})", nullptr, 7, "m"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(AppSocketClientTest, CompleteAndFailAllPendingResumeOnlyWaitingCallers) {
  Call first = startCall(*client_);
  host_.takeRequest();
  // complete delivers a local outcome to a waiting id. The second complete for id 1, the one for
  // an id never issued and the host's later reply for 1 all find no caller, so first is resumed
  // only once.
  client_->complete(1, JSONValue("local"));
  client_->complete(1, AppSocketError::encodeFailed());
  client_->complete(42, JSONValue("never issued"));
  EXPECT_EQ(first.get().value, JSONValue("local"));
  host_.sendFrame(replyText(1, JSONValue("late")));

  client_->failAllPending();  // nobody waits: nothing happens
  Call second = startCall(*client_);
  host_.takeRequest();
  client_->failAllPending();
  EXPECT_TRUE(second.get().failedWith(Case::peerClosed));

  // Failing the callers does not end the connection.
  Call third = startCall(*client_);
  // Ids go on past the callers that were failed: 1 and 2 are used, so this one is 3.
  EXPECT_EQ(host_.takeRequest().request.id, 3u);
  host_.sendFrame(replyText(3, JSONValue(3.0)));
  EXPECT_EQ(third.get().value, JSONValue(3.0));
  EXPECT_EQ(first.resumptions->load(), 1);
  EXPECT_EQ(second.resumptions->load(), 1);
}

// A call_tool request whose JSON text is exactly `bytes` long.
JSONValue paramsForRequestOfSize(std::uint64_t id, std::size_t bytes) {
  // The request text with an empty string as params gives the fixed overhead. Filling that string
  // with bytes minus overhead 'q's, which need no escaping, makes the text exactly `bytes` long.
  // The id is passed in because its digits count towards the overhead.
  std::size_t overhead = MCPWireRequest{id, "call_tool", JSONValue(std::string())}.toJSON().size();
  return JSONValue(std::string(bytes - overhead, 'q'));
}

TEST_F(AppSocketClientTest, RequestsThatCannotBeEncodedFailAndUseUpTheirId) {
  const std::size_t limit = static_cast<std::size_t>(MCPFrameCodec::maxFrameSize);
  // Ids 1 to 5 are taken in order: 1 fits exactly, 2 is one byte over, and 3 and 4 hold NaN and
  // infinity, which JSON cannot express.
  Call largest = startCall(*client_, paramsForRequestOfSize(1, limit));
  Call tooLarge = startCall(*client_, paramsForRequestOfSize(2, limit + 1));
  Call notANumber = startCall(
      *client_, JSONValue(JSONValue::Object{{"x", JSONValue(std::numeric_limits<double>::quiet_NaN())}}));
  Call infinite = startCall(*client_, JSONValue(JSONValue::Array{JSONValue(std::numeric_limits<double>::infinity())}));
  Call small = startCall(*client_);

  // These three fail without the host answering anything.
  EXPECT_TRUE(tooLarge.get().failedWith(Case::encodeFailed));
  EXPECT_TRUE(notANumber.get().failedWith(Case::encodeFailed));
  EXPECT_TRUE(infinite.get().failedWith(Case::encodeFailed));

  pellarin::testsupport::HostRequest first = host_.takeRequest();
  EXPECT_EQ(first.request.id, 1u);
  EXPECT_EQ(first.payload.size() + 4, limit + 4) << "the frame's size";
  // Nothing went out for the failed ones: the next frame is the fifth request's.
  EXPECT_EQ(host_.takeRequest().request.id, 5u);

  host_.sendFrame(replyText(1, JSONValue("big")));
  host_.sendFrame(replyText(5, JSONValue("small")));
  EXPECT_EQ(largest.get().value, JSONValue("big"));
  EXPECT_EQ(small.get().value, JSONValue("small"));
  EXPECT_EQ(client_->pendingCount(), 0u);
}

TEST_F(SingleThreadTest, FullSocketHoldsFramesInOrderWithoutHoldingTheThread) {
  // Far more than the socket buffers hold while the host reads nothing.
  constexpr std::size_t size = 400000;
  std::vector<Call> calls;
  for (int i = 0; i < 4; ++i) {
    // Four requests of 400000 bytes each. With one pool thread, a write that blocked the thread
    // would keep the reply below from ever being read.
    calls.push_back(startCall(*client_, JSONValue(std::string(size, static_cast<char>('a' + i)))));
  }

  // The pool's only thread still serves the read side while the writes wait.
  host_.sendFrame(replyText(4, JSONValue("early")));
  EXPECT_EQ(calls[3].get().value, JSONValue("early"));

  // The host then reads all four frames in id order, with their payloads intact, showing that the
  // writes queued behind the full socket kept their order.
  for (int i = 0; i < 4; ++i) {
    MCPWireRequest request = host_.takeRequest().request;
    EXPECT_EQ(request.id, static_cast<std::uint64_t>(i + 1));
    EXPECT_EQ(request.params, JSONValue(std::string(size, static_cast<char>('a' + i))));
  }
  for (int i = 0; i < 3; ++i) host_.sendFrame(replyText(i + 1, JSONValue(i)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].get().value, JSONValue(i));
}

// ---------------------------------------------------------------------------
// Resumption

TEST_F(AppSocketClientTest, CallersResumeOnTheirOwnExecutor) {
  // Two callers are bound to one strand: a handler through bind_executor and a coroutine through
  // co_spawn. Each records whether it was resumed on that strand.
  auto strand = asio::make_strand(pool_.context());
  auto onStrand = std::make_shared<std::promise<bool>>();
  client_->call(MCPWireMethod::listTools, JSONValue(JSONValue::Object()),
                asio::bind_executor(strand, [strand, onStrand](std::exception_ptr, JSONValue) {
                  onStrand->set_value(strand.running_in_this_thread());
                }));

  auto coroutineOnStrand = std::make_shared<std::promise<bool>>();
  asio::co_spawn(
      strand,
      [client = client_, strand]() -> asio::awaitable<bool> {
        JSONValue value = co_await client->call(MCPWireMethod::listTools, JSONValue(JSONValue::Object()),
                                                asio::use_awaitable);
        co_return strand.running_in_this_thread() && value == JSONValue("b");
      },
      [coroutineOnStrand](std::exception_ptr e, bool ok) { coroutineOnStrand->set_value(!e && ok); });

  host_.takeRequest();
  host_.takeRequest();
  host_.sendFrame(replyText(1, JSONValue("a")));
  host_.sendFrame(replyText(2, JSONValue("b")));
  auto a = onStrand->get_future();
  auto b = coroutineOnStrand->get_future();
  ASSERT_EQ(a.wait_for(outcomeLimit), std::future_status::ready);
  ASSERT_EQ(b.wait_for(outcomeLimit), std::future_status::ready);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST_F(AppSocketClientTest, SlowCallerDoesNotHoldUpLaterReplies) {
  Call second;
  auto firstSawSecond = std::make_shared<std::promise<bool>>();
  client_->call(MCPWireMethod::listTools, JSONValue(JSONValue::Object()),
                [future = second.future, firstSawSecond](std::exception_ptr, JSONValue) {
                  // Were callers resumed inline where replies are read, the second reply
                  // could not be handled while this caller waits for it.
                  firstSawSecond->set_value(future.wait_for(outcomeLimit / 2) == std::future_status::ready);
                });
  startCall(*client_, MCPWireMethod::listTools, JSONValue(JSONValue::Object()), second);
  host_.takeRequest();
  host_.takeRequest();
  // Both replies go out in one write, so they are read together. The first caller blocks until the
  // second has been resumed, which can only happen if resuming it does not wait for the first.
  host_.sendBytes(MCPFrameCodec::encode(replyText(1, JSONValue(1))) + MCPFrameCodec::encode(replyText(2, JSONValue(2))));

  auto sawSecond = firstSawSecond->get_future();
  ASSERT_EQ(sawSecond.wait_for(outcomeLimit), std::future_status::ready);
  EXPECT_TRUE(sawSecond.get());
  EXPECT_EQ(second.get().value, JSONValue(2));
}

// ---------------------------------------------------------------------------
// The host's byte stream: the shared table of stream cases, run against the client
// in this process. The callers are calls on the client; their outcomes arrive at
// their completion handlers.

class AppSocketClientStreamTest : public AppSocketClientTest,
                                  public StreamLevel,
                                  public ::testing::WithParamInterface<StreamCase> {
 protected:
  HostDouble& hostDouble() override { return host_; }

  // Starts the call, takes its request off the host double and files the Call under the id the
  // host saw, so outcomes can be looked up by that id.
  std::uint64_t call(Method method) override {
    Call call = method == Method::listTools
                    ? startCall(*client_, MCPWireMethod::listTools, JSONValue(JSONValue::Object()))
                    : startCall(*client_);
    const std::uint64_t id = host_.takeRequest().request.id;
    calls_.emplace(id, call);
    return id;
  }

  void expectOutcomes(const std::vector<StreamLevel::Expected>& outcomes) override {
    for (const StreamLevel::Expected& expected : outcomes) {
      SCOPED_TRACE(::testing::Message() << "request " << expected.id);
      auto call = calls_.find(expected.id);
      ASSERT_NE(call, calls_.end()) << "no request went out with this id";
      Outcome outcome = call->second.get();
      if (expected.text) {
        ASSERT_TRUE(outcome.value.has_value()) << (outcome.error ? outcome.error->what() : "");
        EXPECT_EQ(*outcome.value, json(textResult(*expected.text)));
      } else {
        // Any failure a case expects here is the end of the connection, peerClosed.
        EXPECT_TRUE(outcome.failedWith(Case::peerClosed));
      }
      // Marked finished, so expectNothingMore checks its resumption count instead of counting it
      // as waiting.
      finished_.insert(expected.id);
    }
  }

  void expectNothingMore(Duration moment) override {
    // After the whole moment, finished callers must have been resumed exactly once, the rest must
    // still be waiting, and the client's pending count must equal the number still waiting.
    std::this_thread::sleep_for(moment);  // a stray or second resumption would land by now
    std::size_t waiting = 0;
    for (const auto& [id, call] : calls_) {
      if (finished_.contains(id)) {
        EXPECT_EQ(call.resumptions->load(), 1) << "request " << id;
      } else {
        ++waiting;
        EXPECT_EQ(call.future.wait_for(0s), std::future_status::timeout) << "request " << id << " was answered";
      }
    }
    EXPECT_EQ(client_->pendingCount(), waiting);
  }

  void expectStillServing() override {
    const std::uint64_t id = call(Method::callTool);
    host_.reply(id, textResult("still here"));
    expectOutcomes({{id, "still here"}});
  }

  void expectServingWithoutHost() override {
    Call later = startCall(*client_);
    // After the end, a new call fails with peerClosed, register_ still completes without an
    // exception, and nothing else has changed.
    EXPECT_TRUE(later.get().failedWith(Case::peerClosed));

    auto registered = std::make_shared<std::promise<std::exception_ptr>>();
    asio::co_spawn(pool_.context(), client_->register_("late"),
                   [registered](std::exception_ptr e) { registered->set_value(e); });
    auto done = registered->get_future();
    ASSERT_EQ(done.wait_for(outcomeLimit), std::future_status::ready);
    EXPECT_EQ(done.get(), nullptr);

    EXPECT_EQ(later.resumptions->load(), 1);
    expectNothingMore(Duration(0));
  }

 private:
  std::map<std::uint64_t, Call> calls_;  // by the id the host received
  std::set<std::uint64_t> finished_;
};

TEST_P(AppSocketClientStreamTest, Case) { GetParam().run(*this); }

// Runs each shared stream case against this fixture, with the test named after the case.
INSTANTIATE_TEST_SUITE_P(Stream, AppSocketClientStreamTest, ::testing::ValuesIn(streamCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// End of the connection

TEST_F(NotReadingTest, RepliesReadTogetherWithTheEndAreNotDelivered) {
  Call first = startCall(*client_);
  Call second = startCall(*client_);
  host_.takeRequest();
  host_.takeRequest();
  host_.sendBytes(MCPFrameCodec::encode(replyText(1, JSONValue(1))) + MCPFrameCodec::encode(replyText(2, JSONValue(2))));
  host_.closeConnection();

  // Replies and end of stream now wait together in the socket: one event sees both.
  client_->startReading();
  EXPECT_TRUE(first.get().failedWith(Case::peerClosed));
  EXPECT_TRUE(second.get().failedWith(Case::peerClosed));
}

TEST_F(NotReadingTest, WriteToAClosedPeerFailsThatRequestWithoutASignal) {
  // The process's own disposition: a SIGPIPE would end the test run.
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  // The host closes before any request, so the first write fails, and every call after it must
  // fail the same way, with nothing left pending.
  host_.closeConnection();

  Call first = startCall(*client_);
  EXPECT_TRUE(first.get().failedWith(Case::peerClosed));
  Call second = startCall(*client_);
  EXPECT_TRUE(second.get().failedWith(Case::peerClosed));
  EXPECT_EQ(client_->pendingCount(), 0u);
  std::signal(SIGPIPE, previous);
}

// Many callers at once while the host answers some requests and then goes away;
// run under ThreadSanitizer too.
TEST_F(AppSocketClientTest, EveryCallerIsResumedExactlyOnceWhenTheConnectionEndsMidFlight) {
  // 320 calls from eight threads, while another thread calls failAllPending five times and the
  // host answers the odd ids among the first 100 requests and then closes.
  constexpr int threads = 8;
  constexpr int perThread = 40;
  std::mutex mutex;
  std::vector<Call> calls;
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < perThread; ++i) {
        Call call = startCall(*client_);
        std::lock_guard guard(mutex);
        calls.push_back(call);
      }
    });
  }
  std::thread failer([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 5; ++i) {
      client_->failAllPending();
      std::this_thread::sleep_for(1ms);
    }
  });

  // All threads are released at once, so calls, failures and replies overlap.
  go = true;
  for (int i = 0; i < 100; ++i) {
    MCPWireRequest request = host_.takeRequest().request;
    if (request.id % 2 == 1) host_.sendFrame(replyText(request.id, JSONValue("answered")));
  }
  host_.closeConnection();
  for (auto& c : callers) c.join();
  failer.join();

  ASSERT_EQ(calls.size(), std::size_t{threads * perThread});
  for (const Call& call : calls) {
    Outcome outcome = call.get();
    // Each caller ends with either the host's answer or peerClosed, whichever reached it first.
    EXPECT_TRUE(outcome.value == JSONValue("answered") || outcome.failedWith(Case::peerClosed));
  }
  std::this_thread::sleep_for(50ms);  // a second resumption, were there one, would land by now
  for (const Call& call : calls) EXPECT_EQ(call.resumptions->load(), 1);
  EXPECT_EQ(client_->pendingCount(), 0u);
  // Once the connection has ended, a new call fails with peerClosed.
  EXPECT_TRUE(startCall(*client_).get().failedWith(Case::peerClosed));
}

}  // namespace
