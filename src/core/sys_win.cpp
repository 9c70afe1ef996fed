#include <windows.h>
// after windows.h, whose types it uses
#include <bcrypt.h>

#include <cstdlib>

#include "core/sys.hpp"

namespace onyx::core::sys {

void RandomBytes(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ULONG n = len > 0x10000000 ? 0x10000000 : static_cast<ULONG>(len);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      std::abort();  // no safe fallback for a missing system random source
    p += n;
    len -= n;
  }
}

int IsGraphic(std::int32_t r) {
  if (r < 0 || r > 0xFFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;  // one UTF-16 unit only
  wchar_t c = static_cast<wchar_t>(r);
  WORD type = 0;
  if (!GetStringTypeW(CT_CTYPE1, &c, 1, &type)) return -1;
  if (!(type & C1_DEFINED) || (type & (C1_SPACE | C1_CNTRL | C1_BLANK))) return 0;
  return 1;
}

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

namespace {

// FormatMessage's text for code without its trailing line end and full stop, or nothing.
std::optional<std::string> FormattedMessage(DWORD flags, const void* source, unsigned long code,
                                            DWORD language) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | flags,
                           source, code, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || !text) return std::nullopt;
  std::wstring_view w(text, n);
  while (!w.empty() &&
         (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.'))
    w.remove_suffix(1);
  std::string out = Narrow(w);
  LocalFree(text);
  return out;
}

}  // namespace

std::string SystemMessage(unsigned long code) {
  return FormattedMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code,
                          MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US))
      .value_or("error " + std::to_string(code));
}

std::optional<std::string> ModuleMessage(const wchar_t* module, unsigned long code) {
  return FormattedMessage(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM,
                          GetModuleHandleW(module), code, 0);
}

// Looked up at each write: a GUI program gets a standard error only when it attaches to
// its parent's console, which may happen after the logger was made.
constexpr OutFile kStandardError = -2;

OutFile StandardError() { return kStandardError; }

Result<OutFile> OpenAppend(const std::filesystem::path& path) {
  // Others may read, rename or delete the log while it is open, as on POSIX.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return Fail(Errorf("open {}: {}", path.string(), SystemMessage(GetLastError())));
  return reinterpret_cast<OutFile>(h);
}

void WriteAll(OutFile f, std::string_view data) {
  HANDLE h = f == kStandardError ? GetStdHandle(STD_ERROR_HANDLE) : reinterpret_cast<HANDLE>(f);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD n = 0;
    if (!WriteFile(h, p, static_cast<DWORD>(left), &n, nullptr) || n == 0) return;
    p += n;
    left -= n;
  }
}

void Close(OutFile f) {
  if (f != -1 && f != kStandardError) CloseHandle(reinterpret_cast<HANDLE>(f));
}

}  // namespace onyx::core::sys
