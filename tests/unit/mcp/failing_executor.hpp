// An executor that hands its work to an io_context, except that it throws
// std::bad_alloc from the next `failing` calls of execute(), as a post does when
// Asio's own allocation for it fails. The counter is shared by its copies. Asio takes that memory from its per-thread recycling
// allocator (std::aligned_alloc underneath), which a replaced operator new never
// sees, so a test reaches that failure only through the executor.
#pragma once

#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>

namespace mcptest {

class FailingExecutor {
 public:
  FailingExecutor(boost::asio::io_context& context, std::shared_ptr<std::atomic<int>> failing)
      : inner_(boost::asio::require(context.get_executor(), boost::asio::execution::blocking.never)),
        failing_(std::move(failing)) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  FailingExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class Function>
  void execute(Function&& f) const {
    int left = failing_->load();
    while (left > 0 && !failing_->compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) throw std::bad_alloc();
    inner_.execute(std::forward<Function>(f));
  }

  friend bool operator==(const FailingExecutor& a, const FailingExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.failing_ == b.failing_;
  }
  friend bool operator!=(const FailingExecutor& a, const FailingExecutor& b) noexcept { return !(a == b); }

 private:
  using Inner = decltype(boost::asio::require(std::declval<boost::asio::io_context::executor_type>(),
                                              boost::asio::execution::blocking.never));
  Inner inner_;
  std::shared_ptr<std::atomic<int>> failing_;
};

}  // namespace mcptest
