#include "shell/win/runtime.hpp"

#include <charconv>
#include <vector>

#include "core/log.hpp"
#include "core/sys.hpp"

namespace onyx::shell::win {

namespace {

// The Evergreen runtime's client id with EdgeUpdate, which keeps its version ("pv") and
// installation folder ("location") under the Clients key.
constexpr const wchar_t* kClientKey =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::optional<std::wstring> ReadString(HKEY root, REGSAM view, const wchar_t* name) {
  DWORD size = 0;
  if (RegGetValueW(root, kClientKey, name, RRF_RT_REG_SZ | view, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size < sizeof(wchar_t)) {
    return std::nullopt;
  }
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(root, kClientKey, name, RRF_RT_REG_SZ | view, nullptr, value.data(), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  return value;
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
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    auto [next, ec] = std::from_chars(p, end, v[i]);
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
  std::optional<InstalledRuntime> best;
  std::optional<RuntimeVersion> tooOld;
  struct Place {
    HKEY root;
    REGSAM view;
  };
  // Machine-wide first, then the user's own installation; the 32-bit view is where the
  // installer writes on 64-bit Windows (WOW6432Node).
  for (Place place : {Place{HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6432KEY},
                      Place{HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6464KEY},
                      Place{HKEY_CURRENT_USER, RRF_SUBKEY_WOW6432KEY},
                      Place{HKEY_CURRENT_USER, RRF_SUBKEY_WOW6464KEY}}) {
    auto pv = ReadString(place.root, place.view, L"pv");
    auto location = ReadString(place.root, place.view, L"location");
    if (!pv || !location) continue;
    auto version = ParseRuntimeVersion(core::sys::Narrow(*pv));
    // "0.0.0.0" is what an uninstalled runtime leaves behind.
    if (!version || *version == RuntimeVersion{}) continue;
    std::filesystem::path library =
        std::filesystem::path(*location) / *pv / L"EBWebView" / L"x64" /
        L"EmbeddedBrowserWebView.dll";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(library, ec)) continue;
    if (*version < kMinimumRuntime) {
      if (!tooOld || *tooOld < *version) tooOld = version;
      continue;
    }
    if (!best || best->version < *version) best = InstalledRuntime{*version, library};
  }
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
  auto create = reinterpret_cast<wv2::CreateEnvironmentInternalFn>(
      reinterpret_cast<void*>(GetProcAddress(module, wv2::kCreateEnvironmentExport)));
  if (create == nullptr) {
    return core::Fail(core::Error(core::sys::Narrow(runtime.library.wstring()) + " has no " +
                                  wv2::kCreateEnvironmentExport));
  }
  HRESULT hr = create(true, 0, dataFolder.c_str(), nullptr, handler);
  if (FAILED(hr)) {
    return core::Fail(core::Error("create the WebView2 environment: " +
                                  core::sys::SystemMessage(static_cast<unsigned long>(hr))));
  }
  return {};
}

}  // namespace onyx::shell::win
