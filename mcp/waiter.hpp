// Waiting for something another thread or strand will report: a suspended
// operation's completion handler that is resumed once, later, with the outcome;
// the way a coroutine suspends itself on one; and a one-shot event built on both.
// It brings Asio along, so only sources include it, never widely used headers.
#pragma once

#include <list>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mcp {

template <class Signature>
class Waiter;

// Posts `function` to `executor`, where nothing could undo the post should it fail:
// a post to a strand (Asio 1.81 queues the function and marks the strand as running
// before it posts the strand's invoker, so a failure there leaves the strand locked
// and nothing ever runs on it again), or one made after a waiter or a message has
// been handed over. Running out of memory here ends the process (std::terminate)
// rather than leave a queue that never moves or a caller that waits for ever.
template <class Executor, class Function>
void postOrEnd(const Executor& executor, Function&& function) noexcept {
  boost::asio::post(executor, std::forward<Function>(function));
}

namespace detail {

// A handler with its outcome, ready to run. Its associated executor is the
// handler's own, or the candidate (the executor it is posted to) when the handler
// names none. Asio asks for it afresh on the posting thread rather than sharing one
// executor object between threads: ThreadSanitizer cannot see the fences with which
// such an object counts its references, and would report a race that is not there.
template <class... Args>
struct Resumption {
  boost::asio::any_completion_handler<void(Args...)> handler;
  std::tuple<Args...> args;

  void operator()() {
    std::apply([this](Args&... a) { std::move(handler)(std::move(a)...); }, args);
  }
};

}  // namespace detail
}  // namespace mcp

template <class... Args, class Candidate>
struct boost::asio::associated_executor<mcp::detail::Resumption<Args...>, Candidate> {
  using type = boost::asio::any_completion_executor;
  static type get(const mcp::detail::Resumption<Args...>& r, const Candidate& candidate = Candidate()) noexcept {
    return boost::asio::get_associated_executor(r.handler, candidate);
  }
};

namespace mcp {

// A completion handler waiting for its outcome, and where it is to be resumed.
//
// Resuming posts: the handler never runs inside the code that found the outcome
// (which may hold a lock, or be a strand the caller must not continue on). The post
// goes to `fallback`; from there the handler runs through its own associated
// executor (a coroutine's, for use_awaitable), or on `fallback` when it names none.
//
// Boost 1.81 recurses until the stack overflows when an any_completion_handler is
// move-assigned. A Waiter can therefore only be move-constructed: keep waiters in
// containers that never assign their elements (swap whole containers, move into new
// ones, take map entries out with extract()).
template <class... Args>
class Waiter<void(Args...)> {
 public:
  template <class Handler>
    requires(!std::is_same_v<std::decay_t<Handler>, Waiter>)
  Waiter(Handler&& handler, boost::asio::any_io_executor fallback)
      : fallback_(std::move(fallback)), handler_(std::forward<Handler>(handler)) {}
  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&&) = delete;

  // Hands the outcome to the handler, later. Called at most once.
  //
  // It cannot fail half-way. Posting allocates, and where Asio allocates is out of
  // reach: the type-erased function and the scheduler's operation come from its own
  // per-thread recycling allocator (std::aligned_alloc underneath), which no handler
  // allocator can reserve ahead of time. A post that threw would have taken the
  // handler with it: the caller's coroutine would vanish unanswered, and whatever
  // waits for its answer (a batch, a record of it) would wait for ever or point at
  // freed memory. Whoever took the waiter out of its table has no way to put it back
  // either. So a failed post ends the process here (std::terminate), rather than
  // losing the handler.
  void resume(Args... args) && noexcept {
    boost::asio::post(fallback_, detail::Resumption<Args...>{std::move(handler_), {std::move(args)...}});
  }

 private:
  boost::asio::any_io_executor fallback_;
  boost::asio::any_completion_handler<void(Args...)> handler_;
};

// Suspends the calling coroutine until the Waiter handed to `registration` is
// resumed. `registration` runs at once, on the calling thread; it stores the waiter
// where the awaited event will find it, or resumes it there and then. It must not
// throw once it holds the waiter: the coroutine's handler would be destroyed with it,
// and the coroutine with the handler, unanswered. Whatever storing the waiter needs
// is allocated before suspending, where a failure still throws to the coroutine.
//
// Callers name the registration in a variable and move it in: g++ 12 destroys a
// lambda (or any aggregate) that is built inside a co_await expression twice. The
// same holds for any function object passed to a coroutine in a co_await.
template <class Registration>
boost::asio::awaitable<void> suspend(Registration registration) {
  auto initiation = [registration = std::move(registration)](auto handler) mutable {
    // A coroutine's handler is bound to the coroutine's own executor.
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
    registration(Waiter<void()>(std::move(handler), std::move(executor)));
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(std::move(initiation),
                                                                                    boost::asio::use_awaitable);
}

// An event that happens once; waiting after it has happened completes at once.
class Signal {
 public:
  // Taking the waiters out and resuming them cannot fail in between (see resume()).
  void set() noexcept {
    Waiters waiters;
    {
      std::lock_guard lock(mutex_);
      set_ = true;
      waiters.swap(waiters_);
    }
    for (std::optional<Waiter<void()>>& waiter : waiters) std::move(*waiter).resume();
  }

  boost::asio::awaitable<void> wait() {
    // The list node that will hold the waiter, allocated while running out of memory
    // still throws to this coroutine; storing the waiter then allocates nothing.
    Waiters slot(1);
    auto registration = [this, &slot](Waiter<void()> waiter) {
      std::unique_lock lock(mutex_);
      if (!set_) {
        slot.front().emplace(std::move(waiter));
        waiters_.splice(waiters_.end(), slot);
        return;
      }
      lock.unlock();
      std::move(waiter).resume();
    };
    co_await suspend(std::move(registration));
  }

 private:
  // A list, so that a node made ahead of time can be spliced in without allocating;
  // optional, so that the waiter is constructed into the node, never assigned.
  using Waiters = std::list<std::optional<Waiter<void()>>>;

  std::mutex mutex_;
  bool set_ = false;
  Waiters waiters_;
};

}  // namespace mcp
