// Offering the WebView2 runtime when it is missing: a question in German ("Installieren" or
// "Beenden"), then Microsoft's small installer ("Evergreen bootstrapper"), which fetches
// and installs the runtime.
// The downloaded installer runs only when Windows confirms that Microsoft signed it.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <softpub.h>
#include <urlmon.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <string>

#include "core/sys.hpp"
#include "shell/win/runtime.hpp"

namespace onyx::shell::win {

namespace {

constexpr const wchar_t* kTitle = L"ONYXVEIL Player";
constexpr const wchar_t* kBootstrapperURL = L"https://go.microsoft.com/fwlink/p/?LinkId=2124703";
constexpr const wchar_t* kPublisher = L"Microsoft Corporation";

// The signer's name of a file whose Authenticode signature Windows has just verified.
std::wstring SignerName(HANDLE stateData) {
  // The provider data belongs to the state the verify call left open, so it can be read only until
  // the close action; VerifyMicrosoftSignature reads the name before closing.
  CRYPT_PROVIDER_DATA* data = WTHelperProvDataFromStateData(stateData);
  if (data == nullptr) return L"";
  // Signer 0 without a counter-signer is the primary signer, and element 0 of its chain is the
  // certificate that signed the file.
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(data, 0, FALSE, 0);
  if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain == nullptr) return L"";
  PCCERT_CONTEXT cert = signer->pasCertChain[0].pCert;
  if (cert == nullptr) return L"";
  wchar_t name[256] = {};
  // The buffer starts zeroed, so if no name can be read the result is an empty string, which never
  // equals kPublisher.
  CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
  return name;
}

// Whether file carries a valid signature by Microsoft (chain to a trusted root, not revoked).
core::Status VerifyMicrosoftSignature(const std::wstring& file) {
  WINTRUST_FILE_INFO info = {};
  info.cbStruct = sizeof(info);
  info.pcwszFilePath = file.c_str();
  WINTRUST_DATA trust = {};
  trust.cbStruct = sizeof(trust);
  trust.dwUIChoice = WTD_UI_NONE;
  trust.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &info;
  // The VERIFY action keeps state open in hWVTStateData so the signer can be read. It must be
  // paired with the CLOSE call below on the same structure, which runs whatever the status was.
  trust.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE as the window means no user interface may be shown, and WTD_UI_NONE above
  // asks the same.
  LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  std::wstring signer = status == ERROR_SUCCESS ? SignerName(trust.hWVTStateData) : L"";
  trust.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
  if (status != ERROR_SUCCESS) {
    return core::Fail(core::Error("the installer's signature is not valid: " +
                                  core::sys::SystemMessage(static_cast<unsigned long>(status))));
  }
  // The comparison is exact and case-sensitive, so a valid signature by any other publisher is
  // still refused.
  if (signer != kPublisher) {
    return core::Fail(core::Error("the installer is signed by \"" + core::sys::Narrow(signer) +
                                  "\", not by Microsoft"));
  }
  return {};
}

core::Status DownloadAndInstall() {
  wchar_t tempDir[MAX_PATH + 1] = {};
  wchar_t file[MAX_PATH + 1] = {};
  // GetTempFileNameW with 0 creates an empty file with a unique name. The installer gets that name
  // plus ".exe", so the shell runs it as a program, and the empty placeholder is deleted.
  if (GetTempPathW(MAX_PATH + 1, tempDir) == 0 || GetTempFileNameW(tempDir, L"wv2", 0, file) == 0) {
    return core::Fail(core::Error("make a temporary file: " +
                                  core::sys::SystemMessage(GetLastError())));
  }
  std::wstring installer = std::wstring(file) + L".exe";
  DeleteFileW(file);
  // The destructor removes the installer on every return below: a failed download, a rejected
  // signature, a failed start, or after the installer has run.
  struct Cleanup {
    std::wstring path;
    ~Cleanup() { DeleteFileW(path.c_str()); }
  } cleanup{installer};

  // The download is synchronous with no progress callback, so this thread blocks until it ends.
  HRESULT hr = URLDownloadToFileW(nullptr, kBootstrapperURL, installer.c_str(), 0, nullptr);
  if (FAILED(hr)) {
    return core::Fail(core::Error("download the installer: " +
                                  core::sys::SystemMessage(static_cast<unsigned long>(hr))));
  }
  if (auto ok = VerifyMicrosoftSignature(installer); !ok) return ok;

  SHELLEXECUTEINFOW run = {};
  run.cbSize = sizeof(run);
  // NOCLOSEPROCESS makes ShellExecuteExW hand back the process handle needed for the wait and the
  // exit code. NOASYNC makes the launch finish before the call returns.
  run.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  run.lpVerb = L"open";
  run.lpFile = installer.c_str();
  run.lpParameters = L"/install";
  run.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&run) || run.hProcess == nullptr) {
    return core::Fail(core::Error("start the installer: " +
                                  core::sys::SystemMessage(GetLastError())));
  }
  // There is no timeout: the dialog thread waits as long as the installer runs, and any nonzero
  // exit code counts as failure.
  WaitForSingleObject(run.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(run.hProcess, &code);
  CloseHandle(run.hProcess);
  if (code != 0) {
    return core::Fail(core::Error("the installer ended with status " + std::to_string(code)));
  }
  return {};
}

// These are the button ids given to the task dialog. They differ from IDCANCEL, which is what
// closing the dialog returns, so closing counts as neither answer.
enum Answer { kInstall = 100, kQuit = 101 };

HRESULT CALLBACK ToFront(HWND dialog, UINT notification, WPARAM, LPARAM, LONG_PTR) {
  // TDN_CREATED comes once the dialog exists, and raising it then keeps the question from opening
  // behind other windows.
  if (notification == TDN_CREATED) SetForegroundWindow(dialog);
  return S_OK;
}

// The question as a task dialog whose buttons speak German whatever the system's language
// (a message box's "Yes"/"No" would not). Closing it (Escape, Alt+F4) declines. 0 when the
// dialog could not be shown.
int Ask(const std::wstring& text) {
  const TASKDIALOG_BUTTON buttons[] = {{kInstall, L"&Installieren"}, {kQuit, L"&Beenden"}};
  TASKDIALOGCONFIG config = {};
  config.cbSize = sizeof(config);
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
  config.pszWindowTitle = kTitle;
  config.pszMainIcon = TD_WARNING_ICON;
  config.pszContent = text.c_str();
  config.cButtons = 2;
  config.pButtons = buttons;
  config.nDefaultButton = kInstall;
  config.pfCallback = ToFront;
  int pressed = 0;
  HRESULT hr = TaskDialogIndirect(&config, &pressed, nullptr, nullptr);
  if (FAILED(hr)) {
    // Storing the HRESULT as the last error lets EnsureRuntime describe it through
    // SystemMessage(GetLastError()). No button has id 0, so 0 cannot be mistaken for a press.
    SetLastError(static_cast<DWORD>(hr));
    return 0;
  }
  return pressed;
}

}  // namespace

core::Result<InstalledRuntime> EnsureRuntime() {
  auto found = FindRuntime();
  // Success passes through unchanged, and so does the error when the environment variable names a
  // folder (checked next).
  if (found) return found;
  // A folder named on purpose is not replaced by an installation.
  if (GetEnvironmentVariableW(kBrowserFolderVariable, nullptr, 0) > 1) return found;

  // The wording hangs on FindRuntime's error text containing "older", as in "the WebView2 runtime
  // X is older than ..."; rewording that message changes which sentence is shown.
  const bool old = found.error().Message().find("older") != std::string::npos;
  std::wstring text =
      std::wstring(old ? L"Die installierte Microsoft Edge WebView2 Runtime ist zu alt. "
                       : L"Die Microsoft Edge WebView2 Runtime ist nicht installiert. ") +
      L"ONYXVEIL Player benötigt sie in Version 94.0.992.31 oder neuer.\n\n"
      L"Soll sie jetzt von Microsoft heruntergeladen und installiert werden?";
  int answer = Ask(text);
  if (answer == 0) {
    return core::Fail(core::Error::Wrap(
        "the question could not be shown: " + core::sys::SystemMessage(GetLastError()), found.error()));
  }
  if (answer != kInstall) {
    return core::Fail(core::Error::Wrap("installation declined", found.error()));
  }
  auto installed = DownloadAndInstall();
  if (installed) {
    // The installer's exit code alone is not trusted, so the runtime is searched for again. An
    // installation that still leaves no usable runtime ends in the error box below.
    found = FindRuntime();
    if (found) return found;
  }
  // If the installer failed, its error is reported; if it succeeded but the second search found
  // nothing usable, that search's error is reported.
  core::Error failure = installed ? found.error() : installed.error();
  std::wstring message = L"Die WebView2 Runtime konnte nicht installiert werden.\n\n" +
                         core::sys::Widen(failure.Message());
  // Only failed installations show this box; declining or a dialog failure returns silently.
  MessageBoxW(nullptr, message.c_str(), kTitle, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  return core::Fail(core::Error::Wrap("install the WebView2 runtime", failure));
}

}  // namespace onyx::shell::win
