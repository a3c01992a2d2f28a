// Where the bridge and the host application meet: a Unix-domain socket path.
#pragma once

#include <cstddef>

namespace pellarin {

// The longest socket path either side uses (the portable room in sockaddr_un less
// its terminating NUL), whatever more a platform offers: a host listening on a
// longer path could never be reached by the bridge.
inline constexpr std::size_t maxSocketPathBytes = 103;

}  // namespace pellarin
