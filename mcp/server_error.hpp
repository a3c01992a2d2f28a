// The server could not start (its transport's descriptors are unusable).
#pragma once

#include <stdexcept>

namespace mcp {

class ServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace mcp
