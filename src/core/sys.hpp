// The few operating-system calls core makes, one file per platform (sys_posix.cpp,
// sys_win.cpp): the random source and the log's output files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace onyx::core::sys {

// Fills buf from the system's cryptographic random source; aborts when there is none.
void RandomBytes(void* buf, size_t len);

// Whether the system's character tables call code point r graphic (not a space, control
// or unassigned): 1 or 0, or -1 when they do not know it.
int IsGraphic(std::int32_t r);

// An output file for the log: a descriptor, or a HANDLE on Windows; -1 is none.
using OutFile = std::intptr_t;

// Standard error (a GUI program on Windows may have none: writes then fail quietly).
OutFile StandardError();
// Opens path for appending, creating it (0644) when missing. "open <path>: <reason>".
Result<OutFile> OpenAppend(const std::filesystem::path& path);
// Writes data whole, with one call where the system allows; a failure is dropped, so the
// log's other outputs still get the line. A closed pipe never ends the process.
void WriteAll(OutFile f, std::string_view data);
void Close(OutFile f);

#ifdef _WIN32
// UTF-8 inside the program, UTF-16 at the Windows call. Invalid input gives U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// The text Windows gives for an error code (GetLastError), without the trailing line end.
std::string SystemMessage(unsigned long code);
// The text of code from module's message table (a DLL with codes of its own, such as
// winhttp.dll), else from the system's, in the user's language; nothing when none has one.
std::optional<std::string> ModuleMessage(const wchar_t* module, unsigned long code);
#endif

}  // namespace onyx::core::sys
