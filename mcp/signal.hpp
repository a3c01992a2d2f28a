// Suspended coroutines that something else resumes: a one-shot event, and the
// waiter record it is built on. Internal to the library (it brings Asio along).
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mcp::detail {

// A suspended coroutine's completion handler with the executor it resumes on.
// Boost 1.81 recurses when an any_completion_handler is move-assigned: waiters are
// only ever move-constructed, never assigned or erased from the middle of a vector.
class Waiter {
 public:
  template <class Handler>
    requires(!std::is_same_v<std::decay_t<Handler>, Waiter>)
  explicit Waiter(Handler&& handler)
      : executor_(boost::asio::get_associated_executor(handler)), handler_(std::forward<Handler>(handler)) {}
  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&&) = delete;

  // Resumes the waiter later on its own executor, never inside the caller.
  void resume() && {
    boost::asio::post(executor_, [handler = std::move(handler_)]() mutable { std::move(handler)(); });
  }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::any_completion_handler<void()> handler_;
};

class Signal {
 public:
  void set() {
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(mutex_);
      set_ = true;
      waiters.swap(waiters_);
    }
    for (Waiter& waiter : waiters) std::move(waiter).resume();
  }

  boost::asio::awaitable<void> wait() {
    // Named, not written inline: g++ 12 destroys a lambda (or any aggregate) that is
    // built inside a co_await expression twice.
    auto initiation = [this](auto handler) {
      Waiter waiter(std::move(handler));
      std::unique_lock lock(mutex_);
      if (!set_) {
        waiters_.push_back(std::move(waiter));
        return;
      }
      lock.unlock();
      std::move(waiter).resume();
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(std::move(initiation),
                                                                                      boost::asio::use_awaitable);
  }

 private:
  std::mutex mutex_;
  bool set_ = false;
  std::vector<Waiter> waiters_;
};

}  // namespace mcp::detail
