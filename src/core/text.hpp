// Small text helpers shared by every error message and file name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace onyx::core {

// Double-quoted with backslash escapes for quotes, backslashes and anything not printable
// (used by every "... %q" message).
std::string Quote(std::string_view s);

// Cryptographically random values from the kernel.
std::uint32_t RandomU32();
std::string RandomHex(size_t bytes);

// Lower-cases ASCII letters only.
std::string AsciiLower(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The value of one hexadecimal digit of either case, or -1 for any other character.
int HexValue(char c);

// Percent-decodes s ("%2F" becomes "/", "+" stays "+"). A "%" not followed by two hex
// digits is the error "invalid URL escape %q".
Result<std::string> PercentDecode(std::string_view s);

// Whether a and b are equal, comparing every byte whatever the earlier ones gave (after
// the lengths), so the time taken tells nothing about how much of a secret a guess got.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace onyx::core
