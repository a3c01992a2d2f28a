// A waiter taken out of wherever it waited must be resumed, or the process must end:
// a resume that failed half-way would destroy the caller's handler, and the caller
// with it, unanswered.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "mcp/waiter.hpp"
#include "tests/unit/mcp/failing_executor.hpp"

namespace {

namespace asio = boost::asio;
using mcptest::FailingExecutor;

TEST(WaiterTest, ResumeWorksThroughTheFallbackWhenPostingSucceeds) {
  asio::io_context context;
  auto failing = std::make_shared<std::atomic<int>>(0);
  int calls = 0;
  int seen = 0;
  mcp::Waiter<void(int)> waiter([&](int value) {
                                  ++calls;
                                  seen = value;
                                },
                                asio::any_io_executor(FailingExecutor(context, failing)));
  std::move(waiter).resume(7);
  EXPECT_EQ(calls, 0) << "resumed inline";
  context.run();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, 7);
}

// Each case leaves a waiter, or several, ready to be resumed through an executor that
// is about to fail; `resume` then takes them out and resumes them.
struct ResumeCase {
  const char* what;
  std::function<std::function<void()>(asio::io_context&, asio::any_io_executor)> prepare;
};

TEST(WaiterDeathTest, AResumeThatCannotPostEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ResumeCase cases[] = {
      {"Waiter::resume",
       [](asio::io_context&, asio::any_io_executor executor) -> std::function<void()> {
         auto waiter = std::make_shared<mcp::Waiter<void()>>([] {}, executor);
         return [waiter] { std::move(*waiter).resume(); };
       }},
      {"Signal::set with two coroutines waiting",
       [](asio::io_context& context, asio::any_io_executor executor) -> std::function<void()> {
         auto signal = std::make_shared<mcp::Signal>();
         for (int i = 0; i < 2; ++i) asio::co_spawn(executor, signal->wait(), asio::detached);
         context.run();  // until both wait
         return [signal] { signal->set(); };
       }},
  };
  for (const ResumeCase& c : cases) {
    asio::io_context context;
    auto failing = std::make_shared<std::atomic<int>>(0);
    std::function<void()> resume = c.prepare(context, asio::any_io_executor(FailingExecutor(context, failing)));
    // Only the child process fails a post, and only the first: a fault that dropped
    // a caller must not be hidden by a later failure ending the process after all
    // (Asio posts the destruction of a dropped coroutine). The parent's waiters go
    // with their io_context, never resumed.
    // std::terminate, not an exception out of the statement (gtest reports that as
    // a failure of its own) and not a return with the caller dropped.
    EXPECT_DEATH(
        {
          failing->store(1);
          resume();
        },
        "terminate called")
        << c.what;
  }
}

}  // namespace
