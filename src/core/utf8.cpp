/*
 * Validates and decodes UTF-8. RuneLength holds every validity rule. DecodeRune builds a code
 * point from a sequence RuneLength accepted, and ValidUTF8 walks a string with RuneLength after
 * skipping ASCII runs.
 */
#include "core/utf8.hpp"

#include <cstring>

namespace onyx::core {

size_t RuneLength(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  size_t n;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // Narrowing the second byte's range rules out overlong E0 and F0 forms, ED surrogates and F4
    // values above U+10FFFF; later bytes only need the 10xxxxxx pattern.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

Rune DecodeRune(std::string_view s, size_t i) {
  const size_t n = RuneLength(s, i);
  if (n == 0) return {-1, 1};
  auto b0 = static_cast<unsigned char>(s[i]);
  if (n == 1) return {b0, 1};
  // 0x7F >> n keeps the lead byte's 5, 4 or 3 payload bits; C3 A4 gives (0x03 << 6) | 0x24 = 0xE4.
  std::int32_t cp = b0 & (0x7F >> n);  // the lead byte's payload bits
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Plain ASCII, the bulk of most text, eight bytes at a time.
    if (s.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // No byte of the eight has its high bit set, so all are ASCII; memcpy reads the word
      // whatever its alignment.
      if ((w & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = RuneLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace onyx::core
