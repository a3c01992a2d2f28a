// The sample host's behaviour, apart from its socket: one request in, one reply out.
//
// It plays the host application well enough for the demo and the end-to-end tests:
// it accepts "register", lists four tools with real input schemas and runs them.
#pragma once

#include "core/wire.hpp"

namespace pellarin::sample {

// Never throws: every request, however odd, gets a reply with the request's id.
MCPWireResponse answer(const MCPWireRequest& request);

}  // namespace pellarin::sample
