#include "mcp/server.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/decoder.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/waiter.hpp"
#include "mcp/stdio_transport.hpp"

namespace mcp {

namespace {

using jsonrpc::Error;
using jsonrpc::Id;

constexpr std::string_view latestProtocolVersion = "2025-11-25";
constexpr std::string_view supportedProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

std::string_view negotiateVersion(std::string_view requested) {
  for (std::string_view version : supportedProtocolVersions)
    if (version == requested) return version;
  return latestProtocolVersion;
}

// Reads a request's params into what its handler takes and returns the coroutine
// that answers it (not yet started). Runs on the read loop, where the line's
// document is alive; it throws Error for params it cannot accept. The coroutine
// returns the whole answer to the request `id`.
using Binder = std::function<asio::awaitable<std::string>(const std::optional<json::Element>& params, Id id)>;

template <class Result, class Params>
using TypedHandler = std::function<asio::awaitable<Result>(Params)>;

// The handler travels by shared pointer and the params by value, so the coroutine
// frame owns everything it uses, however long the handler waits.
template <class Result, class Params>
asio::awaitable<std::string> runHandler(std::shared_ptr<const TypedHandler<Result, Params>> handler, Params params,
                                        Id id) {
  Result result = co_await (*handler)(std::move(params));
  co_return jsonrpc::answer(id, [&result](json::Writer& w) { result.write(w); });
}

// The one registration behind every typed handler: `decode` turns the request's
// params (absent when it has none) into the handler's Params, throwing Error when
// it cannot; the handler's Result writes itself as the answer's result.
template <class Result, class Params, class Decode>
Binder typedBinder(TypedHandler<Result, Params> handler, Decode decode) {
  auto shared = std::make_shared<const TypedHandler<Result, Params>>(std::move(handler));
  return [shared, decode](const std::optional<json::Element>& params, Id id) {
    return runHandler<Result, Params>(shared, decode(params), std::move(id));
  };
}

// Absent params read as `Params{}`.
template <class Params>
Params decodeParams(const std::optional<json::Element>& params) {
  if (!params) return Params{};
  try {
    json::ValueDecoder decoder(*params);
    return Params::decode(decoder);
  } catch (const json::DecodeError& e) {
    throw Error(jsonrpc::invalidParams, e.what());
  }
}

asio::awaitable<std::string> runPing(Id id) {
  co_return jsonrpc::answer(id, [](json::Writer& w) {
    w.beginObject();
    w.endObject();
  });
}

// The answers to one line that holds a batch: sent together, as one array, once
// every request in it has been answered (cancelled ones leave no answer).
class Batch {
 public:
  void expect() {
    std::lock_guard lock(mutex_);
    ++outstanding_;
  }
  // Records an answer (or the lack of one for a cancelled request); returns the
  // batch's text when it is complete.
  std::optional<std::string> add(std::optional<std::string> answer, bool expected) {
    std::lock_guard lock(mutex_);
    if (answer) answers_.push_back(std::move(*answer));
    if (expected) --outstanding_;
    return takeIfComplete();
  }
  // Every message of the line has been seen.
  std::optional<std::string> seal() {
    std::lock_guard lock(mutex_);
    sealed_ = true;
    return takeIfComplete();
  }

 private:
  std::optional<std::string> takeIfComplete() {
    if (!sealed_ || outstanding_ > 0 || answers_.empty()) return std::nullopt;
    std::size_t size = 2;
    for (const auto& a : answers_) size += a.size() + 1;
    std::string text;
    text.reserve(size);
    text.push_back('[');
    for (std::size_t i = 0; i < answers_.size(); ++i) {
      if (i > 0) text.push_back(',');
      text += answers_[i];
    }
    text.push_back(']');
    answers_.clear();
    return text;
  }

  std::mutex mutex_;
  std::vector<std::string> answers_;
  std::size_t outstanding_ = 0;
  bool sealed_ = false;
};

class InFlightTable;

// A request whose answer is not yet sent, listed under its id for as long as the
// record lives; cancellation marks it. The record is what takes itself out of the
// table, in its destructor at the latest: a request coroutine that is destroyed
// before it finishes (its frame goes at shutdown, or with a handler that whatever it
// awaited dropped) leaves no entry behind for a later cancellation to write through.
// It holds the table, so the table outlives every record in it.
class InFlight {
 public:
  InFlight(std::shared_ptr<InFlightTable> table, const std::string& idText);
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // Takes the request out of the table; whether it was cancelled while listed.
  bool finish();

 private:
  friend class InFlightTable;

  std::shared_ptr<InFlightTable> table_;
  // An ordered map's iterator, which stays valid while other entries come and go.
  std::multimap<std::string, InFlight*>::iterator entry_;
  bool listed_ = false;     // the record's owner alone reads and writes it
  bool cancelled_ = false;  // under the table's mutex
};

class InFlightTable {
 public:
  // Marks every request listed under this id.
  void cancel(const std::string& idText) {
    std::lock_guard lock(mutex_);
    auto [first, last] = entries_.equal_range(idText);
    for (auto it = first; it != last; ++it) it->second->cancelled_ = true;
  }

 private:
  friend class InFlight;

  std::mutex mutex_;  // held for table updates only
  std::multimap<std::string, InFlight*> entries_;  // by id text
};

InFlight::InFlight(std::shared_ptr<InFlightTable> table, const std::string& idText) : table_(std::move(table)) {
  std::lock_guard lock(table_->mutex_);
  entry_ = table_->entries_.emplace(idText, this);
  listed_ = true;
}

InFlight::~InFlight() {
  if (!listed_) return;
  std::lock_guard lock(table_->mutex_);
  table_->entries_.erase(entry_);
}

bool InFlight::finish() {
  std::lock_guard lock(table_->mutex_);
  if (listed_) table_->entries_.erase(entry_);
  listed_ = false;
  return cancelled_;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(Implementation i, std::optional<std::string> instr, ServerCapabilities c, Configuration conf)
      : info(std::move(i)), instructions(std::move(instr)), capabilities(c), configuration(conf) {}

  void setHandler(std::string method, Binder binder) {
    auto shared = std::make_shared<const Binder>(std::move(binder));
    std::lock_guard lock(mutex);
    handlers.insert_or_assign(std::move(method), std::move(shared));
  }

  void start(std::shared_ptr<StdioTransport> t, InitializeHook hook);
  void handleLine(std::string_view line);
  void handleMessage(json::Element element, const std::shared_ptr<Batch>& batch);
  void handleRequest(jsonrpc::Message& message, const std::shared_ptr<Batch>& batch);
  void handleNotification(const jsonrpc::Message& message);
  void answer(std::string text, const std::shared_ptr<Batch>& batch);
  Binder initializeBinder();
  void writeInitializeResult(json::Writer& w, std::string_view version) const;

  static asio::awaitable<void> messageLoop(std::shared_ptr<Impl> self);
  static asio::awaitable<void> runRequest(std::shared_ptr<Impl> self, Id id, asio::awaitable<std::string> work,
                                          std::unique_ptr<InFlight> inFlight, std::shared_ptr<Batch> batch);
  static asio::awaitable<std::string> runInitialize(std::shared_ptr<Impl> self, Implementation client,
                                                    ClientCapabilities clientCapabilities, std::string requested,
                                                    Id id);

  const Implementation info;
  const std::optional<std::string> instructions;
  const ServerCapabilities capabilities;
  const Configuration configuration;

  // Written once by start(), before the message loop exists; only read afterwards.
  std::shared_ptr<StdioTransport> transport;
  InitializeHook initializeHook;

  std::atomic<bool> initialized{false};
  Signal loopEnded;

  const std::shared_ptr<InFlightTable> inFlight = std::make_shared<InFlightTable>();

  std::mutex mutex;  // guards the members below; held for table updates only
  bool started = false;
  std::unordered_map<std::string, std::shared_ptr<const Binder>> handlers;
};

void Server::Impl::start(std::shared_ptr<StdioTransport> t, InitializeHook hook) {
  {
    std::lock_guard lock(mutex);
    if (started) throw ServerError("The server has already been started");
    started = true;
  }
  initializeHook = std::move(hook);
  setHandler("initialize", initializeBinder());
  setHandler("ping", [](const std::optional<json::Element>&, Id id) { return runPing(std::move(id)); });
  try {
    t->open();
  } catch (...) {
    // There will be no loop: whoever waits for its end must not wait forever.
    loopEnded.set();
    throw;
  }
  transport = std::move(t);
  asio::co_spawn(transport->executor(), messageLoop(shared_from_this()), asio::detached);
}

asio::awaitable<void> Server::Impl::messageLoop(std::shared_ptr<Impl> self) {
  // Named first, for the g++ 12 fault explained at suspend() in mcp/waiter.hpp.
  std::function<void(std::string_view)> onLine = [&self](std::string_view line) { self->handleLine(line); };
  try {
    co_await self->transport->receive(std::move(onLine));
  } catch (const std::exception&) {
    // Only exhausted memory gets here; the loop cannot go on, so it has ended.
  }
  self->loopEnded.set();
}

void Server::Impl::answer(std::string text, const std::shared_ptr<Batch>& batch) {
  if (!batch) {
    transport->send(std::move(text));
    return;
  }
  if (auto whole = batch->add(std::move(text), false)) transport->send(std::move(*whole));
}

void Server::Impl::handleLine(std::string_view line) {
  if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
  try {
    std::optional<json::Document> document;
    try {
      document.emplace(json::Document::parse(line));
    } catch (const json::ParseError& e) {
      answer(jsonrpc::answer(std::nullopt, Error(jsonrpc::parseError, e.what())), nullptr);
      return;
    }
    json::Element root = document->root();
    if (root.kind() != json::Kind::array) {
      handleMessage(root, nullptr);
      return;
    }
    json::ArrayView items = root.arrayValue();
    if (items.size() == 0) {
      answer(jsonrpc::answer(std::nullopt, Error(jsonrpc::invalidRequest, "Empty batch")), nullptr);
      return;
    }
    auto batch = std::make_shared<Batch>();
    for (json::Element item : items) handleMessage(item, batch);
    if (auto whole = batch->seal()) transport->send(std::move(*whole));
  } catch (const std::exception& e) {
    // Out of memory, most likely; the line is lost but the loop goes on.
    answer(jsonrpc::answer(std::nullopt, Error(jsonrpc::internalError, e.what())), nullptr);
  }
}

void Server::Impl::handleMessage(json::Element element, const std::shared_ptr<Batch>& batch) {
  jsonrpc::Message message = jsonrpc::classify(element);
  switch (message.kind) {
    case jsonrpc::Message::Kind::response:
    case jsonrpc::Message::Kind::ignored: return;
    case jsonrpc::Message::Kind::invalid:
      answer(jsonrpc::answer(message.id, Error(jsonrpc::invalidRequest, message.problem)), batch);
      return;
    case jsonrpc::Message::Kind::notification: handleNotification(message); return;
    case jsonrpc::Message::Kind::request: handleRequest(message, batch); return;
  }
}

void Server::Impl::handleNotification(const jsonrpc::Message& message) {
  // Other notifications (notifications/initialized among them) need nothing from us.
  if (message.method != "notifications/cancelled") return;
  if (!message.params || message.params->kind() != json::Kind::object) return;
  auto requestId = message.params->objectValue().find("requestId");
  if (!requestId) return;
  auto id = jsonrpc::readId(*requestId);
  if (!id) return;
  // The handler is not interrupted: it runs to its end, and its answer is dropped.
  inFlight->cancel(id->text);
}

void Server::Impl::handleRequest(jsonrpc::Message& message, const std::shared_ptr<Batch>& batch) {
  Id id = std::move(*message.id);
  std::shared_ptr<const Binder> binder;
  {
    std::lock_guard lock(mutex);
    auto it = handlers.find(std::string(message.method));
    if (it != handlers.end()) binder = it->second;
  }
  if (!binder) {
    answer(jsonrpc::answer(id, Error(jsonrpc::methodNotFound, "Unknown method: " + std::string(message.method))),
           batch);
    return;
  }
  if (configuration.strict && !initialized.load() && message.method != "initialize" && message.method != "ping") {
    answer(jsonrpc::answer(id, Error(jsonrpc::invalidRequest, "Server is not initialized")), batch);
    return;
  }

  std::optional<asio::awaitable<std::string>> work;
  try {
    work.emplace((*binder)(message.params, id));
  } catch (const Error& e) {
    answer(jsonrpc::answer(id, e), batch);
    return;
  } catch (const std::exception& e) {
    answer(jsonrpc::answer(id, Error(jsonrpc::internalError, e.what())), batch);
    return;
  }

  // Registered before the next line is read, so a cancellation that follows finds it.
  auto entry = std::make_unique<InFlight>(inFlight, id.text);
  if (batch) batch->expect();
  asio::co_spawn(transport->executor(),
                 runRequest(shared_from_this(), std::move(id), std::move(*work), std::move(entry), batch),
                 asio::detached);
}

asio::awaitable<void> Server::Impl::runRequest(std::shared_ptr<Impl> self, Id id, asio::awaitable<std::string> work,
                                               std::unique_ptr<InFlight> entry, std::shared_ptr<Batch> batch) {
  std::string text;
  try {
    text = co_await std::move(work);
  } catch (const Error& e) {
    text = jsonrpc::answer(id, e);
  } catch (const std::exception& e) {
    text = jsonrpc::answer(id, Error(jsonrpc::internalError, e.what()));
  } catch (...) {
    text = jsonrpc::answer(id, Error(jsonrpc::internalError, "Unknown error"));
  }
  bool cancelled = entry->finish();
  if (batch) {
    std::optional<std::string> answer;
    if (!cancelled) answer = std::move(text);
    if (auto whole = batch->add(std::move(answer), true)) self->transport->send(std::move(*whole));
  } else if (!cancelled) {
    self->transport->send(std::move(text));
  }
}

Binder Server::Impl::initializeBinder() {
  // `this` outlives every call: only this object's own read loop calls its binders.
  return [this](const std::optional<json::Element>& params, Id id) -> asio::awaitable<std::string> {
    if (initialized.load()) throw Error(jsonrpc::invalidRequest, "Server is already initialized");
    if (!params) throw Error(jsonrpc::invalidParams, "Missing params");
    std::string requested;
    ClientCapabilities clientCapabilities;
    Implementation client;
    try {
      json::ValueDecoder root(*params);
      auto object = root.object();
      requested = object.required("protocolVersion").string();
      auto capabilitiesDecoder = object.required("capabilities");
      capabilitiesDecoder.object();
      clientCapabilities.raw = Value::fromJSON(capabilitiesDecoder.element());
      auto infoDecoder = object.required("clientInfo");
      auto infoObject = infoDecoder.object();
      client.name = infoObject.required("name").string();
      client.version = infoObject.required("version").string();
      if (auto title = infoObject.optional("title")) client.title = title->string();
    } catch (const json::DecodeError& e) {
      throw Error(jsonrpc::invalidParams, e.what());
    }
    return runInitialize(shared_from_this(), std::move(client), std::move(clientCapabilities), std::move(requested),
                         std::move(id));
  };
}

asio::awaitable<std::string> Server::Impl::runInitialize(std::shared_ptr<Impl> self, Implementation client,
                                                         ClientCapabilities clientCapabilities, std::string requested,
                                                         Id id) {
  if (self->initializeHook) co_await self->initializeHook(std::move(client), std::move(clientCapabilities));
  std::string_view version = negotiateVersion(requested);
  // Recorded before the answer goes out: an initialize request read after this
  // point is refused, one read while the hook waited has already been accepted.
  self->initialized.store(true);
  co_return jsonrpc::answer(id, [&](json::Writer& w) { self->writeInitializeResult(w, version); });
}

void Server::Impl::writeInitializeResult(json::Writer& w, std::string_view version) const {
  w.beginObject();
  w.key("capabilities");
  w.beginObject();
  if (capabilities.tools) {
    w.key("tools");
    w.beginObject();
    if (capabilities.tools->listChanged) {
      w.key("listChanged");
      w.boolean(*capabilities.tools->listChanged);
    }
    w.endObject();
  }
  w.endObject();
  if (instructions) {
    w.key("instructions");
    w.string(*instructions);
  }
  w.key("protocolVersion");
  w.string(version);
  w.key("serverInfo");
  w.beginObject();
  w.key("name");
  w.string(info.name);
  if (info.title) {
    w.key("title");
    w.string(*info.title);
  }
  w.key("version");
  w.string(info.version);
  w.endObject();
  w.endObject();
}

Server::Server(Implementation serverInfo, std::optional<std::string> instructions, ServerCapabilities capabilities,
               Configuration configuration)
    : impl_(std::make_shared<Impl>(std::move(serverInfo), std::move(instructions), capabilities, configuration)) {}

Server::~Server() = default;

Server& Server::withMethodHandler(std::string method, MethodHandler handler) {
  auto decode = [](const std::optional<json::Element>& params) { return params ? Value::fromJSON(*params) : Value(); };
  impl_->setHandler(std::move(method), typedBinder(std::move(handler), decode));
  return *this;
}

Server& Server::onListTools(ListToolsHandler handler) {
  impl_->setHandler("tools/list", typedBinder(std::move(handler), decodeParams<ListToolsParams>));
  return *this;
}

Server& Server::onCallTool(CallToolHandler handler) {
  auto decode = [](const std::optional<json::Element>& params) {
    if (!params) throw Error(jsonrpc::invalidParams, "Missing params");
    return decodeParams<CallToolParams>(params);
  };
  impl_->setHandler("tools/call", typedBinder(std::move(handler), decode));
  return *this;
}

asio::awaitable<void> Server::start(std::shared_ptr<StdioTransport> transport, InitializeHook onInitialize) {
  impl_->start(std::move(transport), std::move(onInitialize));
  co_return;
}

asio::awaitable<void> Server::waitUntilCompleted() {
  std::shared_ptr<Impl> impl = impl_;
  co_await impl->loopEnded.wait();
}

}  // namespace mcp
