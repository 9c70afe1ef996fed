// The Microsoft Edge WebView2 runtime on this machine: found as the SDK's loader finds the
// installed (Evergreen) runtime, loaded, and asked for an environment. When it is missing
// or too old, EnsureRuntime asks the user whether to install it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/win/webview2.hpp"

namespace onyx::shell::win {

using RuntimeVersion = std::array<std::uint32_t, 4>;

// The oldest runtime the window works with.
inline constexpr RuntimeVersion kMinimumRuntime = {94, 0, 992, 31};

// "94.0.992.31" -> {94, 0, 992, 31}: four decimal numbers joined by dots, nothing else.
std::optional<RuntimeVersion> ParseRuntimeVersion(std::string_view text);
std::string FormatRuntimeVersion(const RuntimeVersion& v);

struct InstalledRuntime {
  RuntimeVersion version;
  std::filesystem::path library;  // ...\<version>\EBWebView\x64\EmbeddedBrowserWebView.dll
  // A runtime named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (a fixed version), not an
  // installed (Evergreen) one: the runtime is told which kind it is.
  bool fixedVersion = false;
};

// The environment variable that names a runtime's folder (the one holding
// msedgewebview2.exe and EBWebView\), as it does for the SDK's loader.
inline constexpr const wchar_t* kBrowserFolderVariable = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";

// The runtime as the SDK's loader finds it. When WEBVIEW2_BROWSER_EXECUTABLE_FOLDER is set,
// that folder's runtime and nothing else (its version from the library's version block).
// Otherwise the newest runtime whose library is there among: the EdgeUpdate client keys
// ("pv", and "location" or else the standard installation folder), per machine then per
// user, both registry views; and the ClientState keys' "EBWebView" folder, per machine
// then per user, 32-bit view. Errors: "the WebView2 runtime is not installed", "the
// WebView2 runtime X is older than 94.0.992.31", or what is wrong with the named folder.
core::Result<InstalledRuntime> FindRuntime();

// Loads the runtime's library (kept loaded for the process) and starts creating an
// environment whose profile lives in dataFolder; handler is called on this thread's
// message loop. This thread must be a COM single-threaded apartment.
core::Status CreateEnvironment(const InstalledRuntime& runtime,
                               const std::filesystem::path& dataFolder,
                               wv2::EnvironmentCompletedHandler* handler);

// FindRuntime, and when that fails (and no folder was named by the environment), a dialog (German,
// like the page) saying that the runtime is needed and offering to download and install it with
// Microsoft's installer. Errors when the user declines or the installation does not give a usable
// runtime.
core::Result<InstalledRuntime> EnsureRuntime();

}  // namespace onyx::shell::win
