// The host's byte stream as the socket client must read it - frames cut anywhere
// or packed together, replies out of order, payloads that are no reply, replies
// nobody waits for, and the ways the connection ends - written once and run at two
// levels: the socket client in the test's own process, and the real bridge binary.
// Each level supplies the callers; a case scripts the host double and says what
// the callers must see.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/deadline.hpp"
#include "tests/support/host_double.hpp"

namespace pellarin::testsupport {

// What a host reply carries in these cases: a tool result holding `text`.
std::string textResult(std::string_view text);

class StreamLevel {
 public:
  enum class Method { callTool, listTools };

  // A caller's outcome: the text of its result, or (nothing) the failure that
  // tells it the connection has ended.
  struct Expected {
    std::uint64_t id;
    std::optional<std::string> text;
  };

  virtual ~StreamLevel() = default;

  virtual HostDouble& hostDouble() = 0;
  // Starts a request that waits for the host, and returns the id the host double
  // received it under.
  virtual std::uint64_t call(Method method = Method::callTool) = 0;
  // The callers of these ids get exactly these outcomes, in any order.
  virtual void expectOutcomes(const std::vector<Expected>& outcomes) = 0;
  // For the whole moment no caller gets an outcome: no waiting one, and none a second time.
  virtual void expectNothingMore(Duration moment = kQuiet) = 0;
  // A new request still reaches the host, and its reply its caller.
  virtual void expectStillServing() = 0;
  // Once the connection has ended: a new request fails at once, and what needs no
  // answer from the host still works.
  virtual void expectServingWithoutHost() = 0;
};

struct StreamCase {
  const char* name;
  void (*run)(StreamLevel& level);
};

inline void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

const std::vector<StreamCase>& streamCases();

}  // namespace pellarin::testsupport
