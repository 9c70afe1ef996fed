#include <windows.h>

#include <thread>

#include "core/sys.hpp"
#include "tests/support/child_process.hpp"

namespace onyx::support {

namespace {

using Clock = std::chrono::steady_clock;
using core::sys::Narrow;
using core::sys::Widen;

// The exit code TerminateProcess gives, as a shell reports a SIGKILL.
constexpr UINT kKilled = 137;

// Our end of a pipe from the child, read as it fills.
struct Pipe {
  HANDLE h = nullptr;
  std::string buf;
  bool ended = false;

  ~Pipe() {
    if (h) CloseHandle(h);
  }
  // Reads what arrives before until; false once nothing more can come in time.
  bool Fill(Clock::time_point until) {
    if (ended) return false;
    for (;;) {
      DWORD ready = 0;
      if (!PeekNamedPipe(h, nullptr, 0, nullptr, &ready, nullptr)) {
        ended = true;  // the child's end is closed and all was read
        return false;
      }
      if (ready > 0) break;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    char chunk[4096];
    DWORD n = 0;
    if (!ReadFile(h, chunk, sizeof chunk, &n, nullptr) || n == 0) {
      ended = true;
      return false;
    }
    buf.append(chunk, n);
    return true;
  }
  std::string Rest(Clock::time_point until) {
    while (Fill(until)) {
    }
    return std::exchange(buf, {});
  }
};

// A command line that CommandLineToArgvW and the C runtime read back as args.
std::wstring Quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, L'\\');
  return out + L"\"";
}

}  // namespace

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  bool reaped = false;
  DWORD code = 0;
  Pipe out, err;

  bool Reap(DWORD millis) {
    if (reaped) return true;
    if (WaitForSingleObject(process, millis) != WAIT_OBJECT_0) return false;
    GetExitCodeProcess(process, &code);
    reaped = true;
    return true;
  }
};

core::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(
    const std::filesystem::path& program, const std::vector<std::string>& args, Options options) {
  auto impl = std::make_unique<Impl>();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outWrite = nullptr, errWrite = nullptr;
  if (!CreatePipe(&impl->out.h, &outWrite, &inherit, 1 << 16))
    return core::Fail(core::Errorf("pipe: {}", core::sys::SystemMessage(GetLastError())));
  SetHandleInformation(impl->out.h, HANDLE_FLAG_INHERIT, 0);
  if (options.errorFile) {
    errWrite = CreateFileW(options.errorFile->c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    impl->err.ended = true;
  } else if (CreatePipe(&impl->err.h, &errWrite, &inherit, 1 << 16)) {
    SetHandleInformation(impl->err.h, HANDLE_FLAG_INHERIT, 0);
  }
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
  DWORD startError = GetLastError();
  // The child's copies are the only writers left: their end is our end of output.
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (!ok) {
    return core::Fail(
        core::Errorf("start {}: {}", program.string(), core::sys::SystemMessage(startError)));
  }
  CloseHandle(pi.hThread);
  impl->process = pi.hProcess;
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

std::filesystem::path ChildProcess::Self() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (!impl_->reaped) {
    TerminateProcess(impl_->process, kKilled);
    WaitForSingleObject(impl_->process, INFINITE);
  }
  CloseHandle(impl_->process);
}

namespace {

// The next line of pipe, without its line end; empty when none came before until.
std::string NextLine(Pipe& pipe, Clock::time_point until) {
  for (;;) {
    if (auto nl = pipe.buf.find('\n'); nl != std::string::npos) {
      std::string line = pipe.buf.substr(0, nl);
      pipe.buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (!pipe.Fill(until)) return {};
  }
}

}  // namespace

std::string ChildProcess::Line(std::chrono::milliseconds timeout) {
  return NextLine(impl_->out, Clock::now() + timeout);
}

std::string ChildProcess::ErrorLine(std::chrono::milliseconds timeout) {
  return NextLine(impl_->err, Clock::now() + timeout);
}

std::string ChildProcess::Rest(std::chrono::milliseconds timeout) {
  return impl_->out.Rest(Clock::now() + timeout);
}

std::string ChildProcess::ErrorRest(std::chrono::milliseconds timeout) {
  return impl_->err.Rest(Clock::now() + timeout);
}

std::optional<std::string> ChildProcess::Read(std::chrono::milliseconds timeout) {
  if (impl_->out.buf.empty()) impl_->out.Fill(Clock::now() + timeout);
  if (impl_->out.buf.empty() && impl_->out.ended) return std::nullopt;
  return std::exchange(impl_->out.buf, {});
}

bool ChildProcess::Kill() {
  if (impl_->reaped) return false;
  TerminateProcess(impl_->process, kKilled);
  impl_->Reap(INFINITE);
  return impl_->code == kKilled;
}

int ChildProcess::Exit(std::chrono::milliseconds timeout) {
  if (!impl_->Reap(static_cast<DWORD>(timeout.count()))) return -1;
  return static_cast<int>(impl_->code);
}

}  // namespace onyx::support
