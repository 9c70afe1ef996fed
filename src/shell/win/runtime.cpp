/*
 * Locates an installed WebView2 runtime from an optional environment override or the EdgeUpdate
 * registry values, checks that the runtime library exists and what version it has, and loads that
 * library to start an environment. When the variable is set, FindRuntime hands everything to
 * NamedRuntime. Otherwise it feeds every registry candidate through one lambda that keeps the
 * newest usable version and the newest too-old one. ParseRuntimeVersion turns registry strings and
 * folder names into arrays that compare as versions, and FormatRuntimeVersion writes them back
 * into error text. CreateEnvironment takes a found runtime and calls the library's exported create
 * function.
 */
#include "shell/win/runtime.hpp"

#include <shlobj.h>

#include <charconv>
#include <vector>

#include "core/log.hpp"
#include "core/sys.hpp"

namespace onyx::shell::win {

namespace {

// The Evergreen runtime's client id with EdgeUpdate, which keeps its version ("pv") and
// installation folder ("location") under the Clients key, and the installed version's own
// folder ("EBWebView", what the SDK's loader reads) under the ClientState key.
constexpr const wchar_t* kClientKey =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kClientStateKey =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// The first call with no buffer only reports the size in bytes, terminator included, and anything
// under one wide character counts as absent. RRF_RT_REG_SZ accepts only string values, and view
// picks the 32-bit or 64-bit registry subtree.
std::optional<std::wstring> ReadString(HKEY root, REGSAM view, const wchar_t* key,
                                       const wchar_t* name) {
  DWORD size = 0;
  if (RegGetValueW(root, key, name, RRF_RT_REG_SZ | view, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size < sizeof(wchar_t)) {
    return std::nullopt;
  }
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(root, key, name, RRF_RT_REG_SZ | view, nullptr, value.data(), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  if (value.empty()) return std::nullopt;
  return value;
}

std::filesystem::path LibraryIn(const std::filesystem::path& versionFolder) {
  return versionFolder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
}

bool IsFile(const std::filesystem::path& p) {
  // The error_code overload turns a missing path or a denied access into false instead of an
  // exception.
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// The file version in a library's version block.
std::optional<RuntimeVersion> FileVersion(const std::filesystem::path& file) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<char> block(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return std::nullopt;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  // "\\" asks for the root block, the fixed VS_FIXEDFILEINFO. The length check guards against a
  // block too short to read.
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) ||
      info == nullptr || length < sizeof(*info)) {
    return std::nullopt;
  }
  return RuntimeVersion{HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                        HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS)};
}

std::optional<std::wstring> EnvironmentValue(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  // The size includes the terminator, so 1 means the variable is set but empty, and 0 means it is
  // not set.
  if (size <= 1) return std::nullopt;
  std::wstring value(size, L'\0');
  // The second call returns the length without the terminator, so the resize drops it.
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  if (value.empty()) return std::nullopt;
  return value;
}

// Where EdgeUpdate installs the runtime when the client key names no folder: under
// Program Files (x86) for the machine, under the user's local application data for the user.
std::optional<std::filesystem::path> StandardFolder(HKEY root) {
  PWSTR base = nullptr;
  const KNOWNFOLDERID& id =
      root == HKEY_LOCAL_MACHINE ? FOLDERID_ProgramFilesX86 : FOLDERID_LocalAppData;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &base);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(hr))
    folder = std::filesystem::path(base) / L"Microsoft" / L"EdgeWebView" / L"Application";
  // The string is freed on both outcomes, because SHGetKnownFolderPath requires the caller to free
  // it even on failure.
  CoTaskMemFree(base);
  return folder;
}

// The runtime in the folder the environment names; nothing else is looked at then.
core::Result<InstalledRuntime> NamedRuntime(const std::wstring& folder) {
  std::filesystem::path library = LibraryIn(folder);
  if (!IsFile(library)) {
    return core::Fail(core::Error(core::sys::Narrow(kBrowserFolderVariable) + " names " +
                                  core::sys::Narrow(folder) + ", which holds no WebView2 runtime"));
  }
  auto version = FileVersion(library);
  if (!version) {
    return core::Fail(core::Error(core::sys::Narrow(library.wstring()) + " has no version"));
  }
  if (*version < kMinimumRuntime) {
    return core::Fail(core::Error("the WebView2 runtime " + FormatRuntimeVersion(*version) +
                                  " is older than " + FormatRuntimeVersion(kMinimumRuntime)));
  }
  // fixedVersion set to true makes CreateEnvironment pass kind 1 to the runtime. Unlike
  // FindRuntime, this path does not reject a zero version.
  return InstalledRuntime{*version, library, true};
}

}  // namespace

std::optional<RuntimeVersion> ParseRuntimeVersion(std::string_view text) {
  RuntimeVersion v{};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    // Requiring a digit at the start of each part rejects empty parts ("94..992.31"), signs and
    // leading spaces before from_chars sees them.
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    auto [next, ec] = std::from_chars(p, end, v[i]);
    // A part above 4294967295 gives result_out_of_range here, so the whole text is rejected rather
    // than wrapped.
    if (ec != std::errc()) return std::nullopt;
    p = next;
  }
  if (p != end) return std::nullopt;
  return v;
}

std::string FormatRuntimeVersion(const RuntimeVersion& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

core::Result<InstalledRuntime> FindRuntime() {
  // The registry is not read at all in this case. The named folder's error comes back as is, and
  // EnsureRuntime then shows no dialog.
  if (auto folder = EnvironmentValue(kBrowserFolderVariable)) return NamedRuntime(*folder);

  std::optional<InstalledRuntime> best;
  std::optional<RuntimeVersion> tooOld;
  // A candidate is skipped when its version is missing or all zero, or its library file is absent.
  // Because the comparisons are strict, an equal version found later never replaces an earlier
  // one, so a machine-wide install wins a tie with the user's.
  auto consider = [&](std::optional<RuntimeVersion> version, const std::filesystem::path& library) {
    // "0.0.0.0" is what an uninstalled runtime leaves behind.
    if (!version || *version == RuntimeVersion{} || !IsFile(library)) return;
    if (*version < kMinimumRuntime) {
      // Too-old versions only feed the error message, which names the newest of them.
      if (!tooOld || *tooOld < *version) tooOld = version;
    } else if (!best || best->version < *version) {
      best = InstalledRuntime{*version, library};
    }
  };
  // Machine-wide first, then the user's own installation; the 32-bit view is where the
  // installer writes on 64-bit Windows (WOW6432Node).
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    // Each root is read in both registry views, and a view without "pv" is skipped.
    for (REGSAM view : {RRF_SUBKEY_WOW6432KEY, RRF_SUBKEY_WOW6464KEY}) {
      auto pv = ReadString(root, view, kClientKey, L"pv");
      if (!pv) continue;
      auto location = ReadString(root, view, kClientKey, L"location");
      std::optional<std::filesystem::path> folder =
          location ? std::optional<std::filesystem::path>(*location) : StandardFolder(root);
      if (folder) consider(ParseRuntimeVersion(core::sys::Narrow(*pv)), LibraryIn(*folder / *pv));
    }
    // The installed version's folder, whose name is its version.
    if (auto folder = ReadString(root, RRF_SUBKEY_WOW6432KEY, kClientStateKey, L"EBWebView")) {
      std::filesystem::path versionFolder(*folder);
      // A stored folder ending in a backslash has an empty filename, so its parent is taken.
      // "...\120.0.2210.91\" becomes "...\120.0.2210.91", whose last part is then parsed as the
      // version.
      if (!versionFolder.has_filename()) versionFolder = versionFolder.parent_path();
      consider(ParseRuntimeVersion(core::sys::Narrow(versionFolder.filename().wstring())),
               LibraryIn(versionFolder));
    }
  }
  // A usable runtime wins even when an older one was also seen. The "older" wording of the next
  // error is what EnsureRuntime looks for to choose its text.
  if (best) return *best;
  if (tooOld) {
    return core::Fail(core::Error("the WebView2 runtime " + FormatRuntimeVersion(*tooOld) +
                                  " is older than " + FormatRuntimeVersion(kMinimumRuntime)));
  }
  return core::Fail(core::Error("the WebView2 runtime is not installed"));
}

core::Status CreateEnvironment(const InstalledRuntime& runtime,
                               const std::filesystem::path& dataFolder,
                               wv2::EnvironmentCompletedHandler* handler) {
  // Its own folder first for the libraries it needs in turn.
  HMODULE module = LoadLibraryExW(runtime.library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    return core::Fail(core::Error("load " + core::sys::Narrow(runtime.library.wstring()) + ": " +
                                  core::sys::SystemMessage(GetLastError())));
  }
  // GetProcAddress returns a FARPROC, so it goes through void* to reach the typed function
  // pointer.
  auto create = reinterpret_cast<wv2::CreateEnvironmentInternalFn>(
      reinterpret_cast<void*>(GetProcAddress(module, wv2::kCreateEnvironmentExport)));
  if (create == nullptr) {
    return core::Fail(core::Error(core::sys::Narrow(runtime.library.wstring()) + " has no " +
                                  wv2::kCreateEnvironmentExport));
  }
  // The runtime's kind: 0 installed, 1 a fixed version in a folder of its own.
  HRESULT hr = create(true, runtime.fixedVersion ? 1 : 0, dataFolder.c_str(), nullptr, handler);
  // A success here only means creation has started. The result arrives later through handler.
  if (FAILED(hr)) {
    return core::Fail(core::Error("create the WebView2 environment: " +
                                  core::sys::SystemMessage(static_cast<unsigned long>(hr))));
  }
  return {};
}

}  // namespace onyx::shell::win
