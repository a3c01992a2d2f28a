/*
 * Hands the process to PellarinMCP::main, which never returns.
 */
#include "bridge/entry.hpp"

int main() { pellarin::PellarinMCP::main(); }
