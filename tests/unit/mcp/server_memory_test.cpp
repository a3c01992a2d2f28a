// The server when memory runs out while a line is read: the line is not invalid
// JSON, so it is not answered as a parse error but as an internal error, and the
// server goes on with the next line.
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "tests/support/failing_allocations.hpp"

namespace {

using pellarin::testsupport::LargeAllocationsFail;
using mcptest::ServerHarness;

TEST(ServerMemoryTest, ALineThatMemoryRunsOutReadingIsAnInternalErrorNotAParseError) {
  ServerHarness h;
  // The JSON parser's tape for a line of 1 MB is the one allocation of 6 MiB or more
  // that reading it makes; the line's own buffers stay within a few MiB.
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + std::string(1u << 20, 'x') +
                     R"("}})";
  std::string answer;
  {
    LargeAllocationsFail failing(6u << 20);
    h.send(line);
    answer = h.next();
    EXPECT_GE(failing.failures(), 1);
  }
  EXPECT_EQ(answer,
            R"({"error":{"code":-32603,"data":{"detail":"std::bad_alloc"},"message":"Internal error: std::bad_alloc"},)"
            R"("id":null,"jsonrpc":"2.0"})");

  // With memory back, the same line is answered, and so is the next.
  h.send(line);
  EXPECT_EQ(h.next(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  h.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(h.next(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

}  // namespace
