/*
 * Text helpers for messages and protocols. Quote decodes UTF-8 one rune at a time and uses
 * Printable to pick raw bytes or an escape for each rune. Printable combines fixed ranges, the
 * kFormat table and sys::IsGraphic, and falls back to a short list of spaces when the system has
 * no tables. RandomHex draws 4 bytes per RandomU32 call from sys::RandomBytes. PercentDecode
 * reports bad escapes through Quote.
 */
#include "core/text.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/sys.hpp"
#include "core/utf8.hpp"

namespace onyx::core {

namespace {

// Format characters (category Cf); printable in the C library's tables, not in ours.
constexpr std::pair<std::int32_t, std::int32_t> kFormat[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// Printable as messages show text: letters, marks, numbers, punctuation, symbols and the
// ASCII space. Other spaces, controls, format characters, private use and unassigned code
// points are escaped.
bool Printable(std::int32_t r) {
  // Only 0x20 to 0x7E print raw, so the ASCII space is kept while controls and DEL are escaped.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA1) return false;  // C1 controls and the no-break space
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;  // private use
  for (auto [lo, hi] : kFormat) {
    if (r >= lo && r <= hi) return false;
  }
  // A result of -1 means the system cannot classify r, so the fixed list below decides.
  if (int g = sys::IsGraphic(r); g >= 0) return g != 0;
  // Without the UTF-8 tables: the common spaces and line separators at least.
  return !(r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
           r == 0x202F || r == 0x205F || r == 0x3000 || r == 0xFFFE || r == 0xFFFF);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // The longest escape, "\U" plus 8 hex digits plus the NUL, needs 11 bytes.
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    // A negative rune marks input that does not decode. Only the byte at i is shown, as \xNN.
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (Printable(r)) {
      // Printable runes are copied as their original bytes, not re-encoded.
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x80) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          }
          out += buf;
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::uint32_t RandomU32() {
  std::uint32_t v;
  sys::RandomBytes(&v, sizeof v);
  return v;
}

std::string RandomHex(size_t bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  // Each RandomU32 call supplies 4 bytes, taken from its low byte upward. For bytes = 5 there are
  // two calls, the second of which uses only its lowest byte, giving 10 hex digits.
  for (size_t i = 0; i < bytes; i += 4) {
    std::uint32_t v = RandomU32();
    for (size_t k = 0; k < 4 && i + k < bytes; ++k) {
      auto b = static_cast<unsigned char>(v >> (8 * k));
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

// Only A to Z change. Bytes of 0x80 and above, such as those in UTF-8 sequences, are left as they
// are.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Every byte pair is compared no matter where a difference lies, so only a length mismatch
  // returns early.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape cut short by the end of the input reads as -1. "%41" gives 4×16+1 = 65, which is
    // 'A'.
    int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    // substr clamps at the end of s, so a short "%4" is quoted as it stands.
    if (hi < 0 || lo < 0) return Fail(Errorf("invalid URL escape {}", Quote(s.substr(i, 3))));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Only ASCII letters are folded. Any other byte must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace onyx::core
