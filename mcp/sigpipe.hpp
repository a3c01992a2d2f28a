// The process's one place for SIGPIPE.
#pragma once

namespace mcp {

// Sets SIGPIPE to be ignored when it still has its default action, so that a write
// to a reader that has gone (an MCP client, the host) fails with EPIPE instead of
// ending the process. A handler that someone installed on purpose is left alone.
// Idempotent; call it before the first write that could meet a closed peer.
void ignoreSIGPIPE();

}  // namespace mcp
