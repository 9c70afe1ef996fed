/*
 * Windows side of ChildProcess: Start creates inheritable pipes (or a file for standard error),
 * builds a quoted command line and an optional environment block, and starts the child with
 * CreateProcessW. Fill polls a pipe with PeekNamedPipe each millisecond until data or the
 * deadline, and Reap waits on the process handle and stores its exit code. Kill ends the child
 * with exit code kKilled and compares the stored code against it.
 */
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "core/sys.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/child_process_impl.hpp"

namespace onyx::support {

namespace {

using core::sys::Narrow;
using core::sys::Widen;

// The exit code TerminateProcess gives, as a shell reports a SIGKILL.
constexpr UINT kKilled = 137;

// A command line that CommandLineToArgvW and the C runtime read back as args.
std::wstring Quoted(const std::wstring& arg) {
  // An argument without spaces, tabs or quotes goes as it is; an empty one must be quoted or it
  // would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes count only before a quote: there they are doubled and one more escapes the
    // quote, so a\"b becomes "a\\\"b"; elsewhere they pass unchanged.
    out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, L'\\');
  return out + L"\"";
}

HANDLE Handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

ChildPipe::~ChildPipe() {
  if (handle != -1) CloseHandle(Handle(handle));
}

bool ChildPipe::Fill(ChildClock::time_point until) {
  if (ended) return false;
  for (;;) {
    DWORD ready = 0;
    // Peeking instead of reading keeps the wait bounded by until, because ReadFile on an empty
    // pipe would block until data or the end came.
    if (!PeekNamedPipe(Handle(handle), nullptr, 0, nullptr, &ready, nullptr)) {
      ended = true;  // the child's end is closed and all was read
      return false;
    }
    if (ready > 0) break;
    if (ChildClock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  char chunk[4096];
  DWORD n = 0;
  if (!ReadFile(Handle(handle), chunk, sizeof chunk, &n, nullptr) || n == 0) {
    ended = true;
    return false;
  }
  buf.append(chunk, n);
  return true;
}

bool ChildProcess::Impl::Reap(ChildClock::time_point until) {
  if (reaped) return true;
  DWORD millis = INFINITE;
  // time_point::max() maps to INFINITE; a deadline already past gives 0, one check without
  // waiting.
  if (until != ChildClock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - ChildClock::now());
    millis = static_cast<DWORD>(std::max<long long>(0, left.count()));
  }
  if (WaitForSingleObject(Handle(process), millis) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(Handle(process), &code);
  status = static_cast<int>(code);
  reaped = true;
  return true;
}

core::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(
    const std::filesystem::path& program, const std::vector<std::string>& args, Options options) {
  auto impl = std::make_unique<Impl>();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 1 << 16))
    return core::Fail(core::Errorf("pipe: {}", core::sys::SystemMessage(GetLastError())));
  // Only the write end goes to the child; the read end stays ours alone.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  impl->out.handle = reinterpret_cast<std::intptr_t>(outRead);
  if (options.errorFile) {
    errWrite = CreateFileW(options.errorFile->c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    impl->err.ended = true;
  } else if (CreatePipe(&errRead, &errWrite, &inherit, 1 << 16)) {
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    impl->err.handle = reinterpret_cast<std::intptr_t>(errRead);
  }
  // Covers both failures: CreateFileW gives INVALID_HANDLE_VALUE, and a failed CreatePipe leaves
  // errWrite null.
  if (errWrite == nullptr || errWrite == INVALID_HANDLE_VALUE) {
    CloseHandle(outWrite);
    return core::Fail(core::Errorf("standard error: {}", core::sys::SystemMessage(GetLastError())));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  std::wstring cmd = Quoted(program.wstring());
  for (const auto& a : args) cmd += L" " + Quoted(Widen(a));
  // The environment: ours, with the options' variables set on top (a block of
  // NUL-terminated "name=value" texts ending in an empty one).
  std::wstring envBlock;
  // With no variables to set, the block stays empty and the child inherits the environment as it
  // is.
  if (!options.env.empty()) {
    wchar_t* ours = GetEnvironmentStringsW();
    for (const wchar_t* v = ours; *v; v += wcslen(v) + 1) {
      std::wstring entry(v);
      bool replaced = false;
      for (const auto& [name, value] : options.env)
        replaced |= _wcsnicmp(entry.c_str(), (Widen(name) + L"=").c_str(), name.size() + 1) == 0;
      if (!replaced) envBlock += entry + L'\0';
    }
    FreeEnvironmentStringsW(ours);
    for (const auto& [name, value] : options.env) envBlock += Widen(name + "=" + value) + L'\0';
    envBlock += L'\0';
  }
  PROCESS_INFORMATION pi{};
  // No application name: a bare program name is looked up as the command line's first word.
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                           envBlock.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT,
                           envBlock.empty() ? nullptr : envBlock.data(), nullptr, &si, &pi);
  // Read before CloseHandle, which may change the last error.
  DWORD startError = GetLastError();
  // The child's copies are the only writers left: their end is our end of output.
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (!ok) {
    return core::Fail(
        core::Errorf("start {}: {}", program.string(), core::sys::SystemMessage(startError)));
  }
  // The thread handle is not needed; the process handle stays open for Reap and is closed by the
  // destructor.
  CloseHandle(pi.hThread);
  impl->process = reinterpret_cast<std::intptr_t>(pi.hProcess);
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

std::filesystem::path ChildProcess::Self() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n));
}

ChildProcess::~ChildProcess() {
  if (!impl_->reaped) Kill();
  CloseHandle(Handle(impl_->process));
}

bool ChildProcess::Kill() {
  if (impl_->reaped) return false;
  TerminateProcess(Handle(impl_->process), kKilled);
  impl_->Reap(ChildClock::time_point::max());
  return impl_->status == static_cast<int>(kKilled);
}

int ChildProcess::Exit(std::chrono::milliseconds timeout) {
  if (!impl_->Reap(ChildClock::now() + timeout)) return -1;
  return impl_->status;
}

}  // namespace onyx::support
