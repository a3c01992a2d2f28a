// Text that must become JSON but may not be UTF-8 (directory names, messages of
// other code) is repaired rather than refused, so that what is sent stays readable.
#pragma once

#include <string>
#include <string_view>

namespace json {

// Well-formed UTF-8 (no overlong forms, no encoded surrogates, nothing past U+10FFFF).
bool isValidUTF8(std::string_view text) noexcept;

// Replaces every byte that is not part of well-formed UTF-8 (overlong forms and
// encoded surrogates included) with U+FFFD; valid text comes back unchanged.
std::string repairUTF8(std::string_view text);

}  // namespace json
