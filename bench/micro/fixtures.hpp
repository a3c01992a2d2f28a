// Inputs of the micro benchmarks: texts shaped like what the bridge meets, built
// once and deterministically (no randomness, so runs compare).
#pragma once

#include <cstddef>
#include <string>

#include "core/json_value.hpp"

namespace bench {

// Text like a source file or a log: lines with quotes, tabs and backslashes (which
// JSON escapes) and some non-ASCII letters, `bytes` long.
std::string toolOutputText(std::size_t bytes);

// The "result" of a call_tool reply: one text item of `textBytes` bytes.
std::string toolResultJSON(std::size_t textBytes);
// A whole reply frame payload as the host sends it: {"id":N,"result":...}.
std::string replyJSON(std::uint64_t id, const std::string& resultJSON);

// The "result" of a list_tools reply: `tools` descriptors, each with a schema of a
// few typed, described and nested properties (about 1.3 KB per tool).
std::string toolsListJSON(std::size_t tools);

// An object of `members` members (each an object with a few scalars and a short
// array), keyed in ASCII, in non-ASCII NFC, or in non-ASCII NFD (the same keys as
// NFC, canonically equivalent but different bytes).
enum class Keys { ascii, nfc, nfd };
std::string largeObjectJSON(std::size_t members, Keys keys);

// A data URL holding `bytes` bytes as Base64, and one holding text percent-encoded.
std::string base64DataURL(std::size_t bytes);
std::string percentDataURL(std::size_t bytes);

// About 1 MiB, the size class the frame limit allows.
inline constexpr std::size_t oneMiB = 1u << 20;

}  // namespace bench
