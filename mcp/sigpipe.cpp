/*
 * Switches SIGPIPE to ignored only while its action is still the default, leaving any installed
 * handler untouched.
 */
#include "mcp/sigpipe.hpp"

#include <csignal>

namespace mcp {

void ignoreSIGPIPE() {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  }
}

}  // namespace mcp
