// UTF-8 as every reader and writer of text in the program checks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace onyx::core {

// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when the byte there does not
// start one: overlong forms, surrogates, values above U+10FFFF and cut-short sequences are
// invalid. s[i] must exist.
size_t RuneLength(std::string_view s, size_t i);

// The code point at s[i] and its length in bytes; where RuneLength says 0, Value is -1 and
// Size 1, so a loop steps over the bad byte.
struct Rune {
  std::int32_t Value;
  size_t Size;
};
Rune DecodeRune(std::string_view s, size_t i);

// Whether all of s is valid UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace onyx::core
