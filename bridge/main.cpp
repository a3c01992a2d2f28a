#include "bridge/pellarin_mcp.hpp"

int main() { pellarin::PellarinMCP::main(); }
