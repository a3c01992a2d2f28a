// Waiting for something another thread or strand will report: a suspended
// operation's completion handler that is resumed once, later, with the outcome;
// the way a coroutine suspends itself on one; and a one-shot event built on both.
// It brings Asio along, so only sources include it, never widely used headers.
#pragma once

#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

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
// containers that never assign their elements (swap whole vectors, move into new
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
  void resume(Args... args) && {
    boost::asio::post(fallback_, detail::Resumption<Args...>{std::move(handler_), {std::move(args)...}});
  }

 private:
  boost::asio::any_io_executor fallback_;
  boost::asio::any_completion_handler<void(Args...)> handler_;
};

// Suspends the calling coroutine until the Waiter handed to `registration` is
// resumed. `registration` runs at once, on the calling thread; it stores the waiter
// where the awaited event will find it, or resumes it there and then.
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
  void set() {
    std::vector<Waiter<void()>> waiters;
    {
      std::lock_guard lock(mutex_);
      set_ = true;
      waiters.swap(waiters_);
    }
    for (Waiter<void()>& waiter : waiters) std::move(waiter).resume();
  }

  boost::asio::awaitable<void> wait() {
    auto registration = [this](Waiter<void()> waiter) {
      std::unique_lock lock(mutex_);
      if (!set_) {
        waiters_.push_back(std::move(waiter));
        return;
      }
      lock.unlock();
      std::move(waiter).resume();
    };
    co_await suspend(std::move(registration));
  }

 private:
  std::mutex mutex_;
  bool set_ = false;
  std::vector<Waiter<void()>> waiters_;
};

}  // namespace mcp
