// Small helpers shared by the fuzz targets: a failed check prints what was wrong
// and the input, then aborts, which libFuzzer records as a crash with its input.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(std::string_view target, std::string_view what, std::string_view text = {}) {
  constexpr std::size_t shown = 2000;
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(target.size()), target.data(), static_cast<int>(what.size()),
               what.data());
  if (!text.empty())
    std::fprintf(stderr, "  input: %.*s%s\n", static_cast<int>(text.size() < shown ? text.size() : shown), text.data(),
                 text.size() < shown ? "" : " ...");
  std::abort();
}

// Adds the exception's text to a failure report.
[[noreturn]] inline void fail(std::string_view target, std::string_view what, std::string_view text,
                              const std::exception& e) {
  std::fprintf(stderr, "  error: %s\n", e.what());
  fail(target, what, text);
}

}  // namespace fuzz
