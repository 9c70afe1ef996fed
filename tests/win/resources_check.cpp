// Reads a built OnyxPlayer.exe the way Windows does and checks what it says about itself:
// the manifest, the icon group, the version block, and that it is a GUI program.
//   onyx-resources-check <path of OnyxPlayer.exe>
// Prints one line per check and ends with status 1 when any failed.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// The number of failed checks; the exit status is derived from it.
int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("  %s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

// With length -1 the count includes the terminator, so the string is sized n-1 and the final '\0'
// lands in the string's own trailing null. When the call fails (n is 0) the result is empty.
std::string Narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// FindResourceW takes the name before the type, the reverse of this function's parameters. A
// missing or unlockable resource gives "".
std::string Resource(HMODULE m, LPCWSTR type, LPCWSTR name) {
  HRSRC r = FindResourceW(m, name, type);
  if (r == nullptr) return "";
  HGLOBAL g = LoadResource(m, r);
  const char* p = g ? static_cast<const char*>(LockResource(g)) : nullptr;
  return p ? std::string(p, SizeofResource(m, r)) : "";
}

// PNG stores integers big-endian: bytes 00 00 01 00 give 256.
std::uint32_t BigEndian32(const std::string& s, size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

void CheckManifest(HMODULE m) {
  // Type 24 is RT_MANIFEST. Every check below is a plain substring search, so attribute order,
  // quoting and spacing must match exactly.
  std::string x = Resource(m, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
  Check(!x.empty(), "an application manifest (RT_MANIFEST 1)");
  auto has = [&](const std::string& s) { return x.find(s) != std::string::npos; };
  Check(has(">PerMonitorV2, System</dpiAwareness>"),
        "DPI awareness per monitor v2, falling back to system-wide awareness");
  Check(has(">true</dpiAware>"), "the older DPI-awareness flag set to true");
  Check(has("level=\"asInvoker\"") && has("uiAccess=\"false\""), "asInvoker without UI access");
  Check(has("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
        "common controls version 6");
  const char* systems[][2] = {{"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "Windows 7"},
                              {"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "Windows 8"},
                              {"{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "Windows 8.1"},
                              {"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "Windows 10/11"}};
  // Each ID must appear as an exact self-closing supportedOS element.
  for (auto& s : systems) {
    Check(has(std::string("<supportedOS Id=\"") + s[0] + "\"/>"),
          std::string("supported system ") + s[1]);
  }
  Check(has("<assemblyIdentity type=\"win32\" name=\"com.onyxveil.Player\" version=\"1.0.0.0\""),
        "its own assembly identity com.onyxveil.Player, version 1.0.0.0");
}

#pragma pack(push, 2)
// Packing to 2 gives the 14 bytes each entry takes in a group directory (4 BYTEs, 2 WORDs, a
// DWORD, a WORD). Natural alignment would give 16 and shift every entry after the first.
struct GroupEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

void CheckIcons(HMODULE m) {
  std::string group = Resource(m, RT_GROUP_ICON, MAKEINTRESOURCEW(1));
  Check(group.size() >= 6, "an icon group (RT_GROUP_ICON 1)");
  if (group.size() < 6) return;
  // The directory starts with three WORDs (reserved, type, count), so the count sits at offset 4
  // and entries start at 6. Six entries make 6 + 6*14 = 90 bytes.
  WORD count = *reinterpret_cast<const WORD*>(group.data() + 4);
  Check(count == 6 && group.size() == 6 + count * sizeof(GroupEntry), "six icons in the group");
  std::set<int> sizes;
  // The size test keeps a group shorter than its count claims from being read past its end.
  for (WORD i = 0; i < count && 6 + (i + 1) * sizeof(GroupEntry) <= group.size(); ++i) {
    GroupEntry e;
    std::memcpy(&e, group.data() + 6 + i * sizeof(GroupEntry), sizeof(e));
    // A width byte of 0 stands for 256 in icon directories.
    int size = e.width == 0 ? 256 : e.width;
    sizes.insert(size);
    std::string name = std::to_string(size) + "px icon";
    Check(e.bitCount == 32, name + " declared with 32 bits per pixel");
    std::string png = Resource(m, RT_ICON, MAKEINTRESOURCEW(e.id));
    // The 8-byte signature, then the IHDR chunk's length and type (type at 12). Width and height
    // follow at 16 and 20, bit depth at 24 and colour type at 25. The size test ensures those
    // exist.
    bool isPNG = png.size() > 26 && png.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 &&
                 png.compare(12, 4, "IHDR") == 0;
    Check(isPNG, name + " stored as a PNG");
    if (!isPNG) continue;
    Check(BigEndian32(png, 16) == std::uint32_t(size) && BigEndian32(png, 20) == std::uint32_t(size),
          name + " is " + std::to_string(size) + " x " + std::to_string(size));
    Check(png[24] == 8 && png[25] == 2, name + " is 8-bit RGB without alpha");
  }
  // Duplicate sizes collapse in the set, so six entries with a repeated size fail here.
  Check(sizes == std::set<int>{256, 128, 64, 48, 32, 16}, "sizes 256, 128, 64, 48, 32 and 16");
}

void CheckVersion(const std::wstring& path) {
  // Returns 0 when there is no version resource, which fails the first check without reading.
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  std::vector<char> block(size);
  bool ok = size > 0 && GetFileVersionInfoW(path.c_str(), 0, size, block.data());
  Check(ok, "a version block");
  if (!ok) return;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // The root query "\\" yields the fixed block.
  ok = VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) && fixed;
  Check(ok && fixed->dwFileVersionMS == 0x00010000 && fixed->dwFileVersionLS == 0,
        "file version 1.0.0.0");
  WORD* translation = nullptr;
  // The value is an array of (language, code page) WORD pairs; len >= 4 ensures one pair.
  ok = VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &len) &&
       len >= 4;
  Check(ok && translation[0] == 0x0000 && translation[1] == 1200,
        "language neutral, Unicode code page");
  auto text = [&](const wchar_t* key) -> std::string {
    // "000004b0" is language 0000 with code page 0x04b0 = 1200, the same pair the translation
    // check requires. Strings under any other key read as missing.
    std::wstring q = std::wstring(L"\\StringFileInfo\\000004b0\\") + key;
    wchar_t* value = nullptr;
    UINT n = 0;
    if (!VerQueryValueW(block.data(), q.c_str(), reinterpret_cast<void**>(&value), &n) || !value) {
      return "<missing>";
    }
    return Narrow(value);
  };
  struct Want {
    const wchar_t* key;
    const char* value;
  };
  for (Want w : {Want{L"ProductVersion", "1.0.0"}, Want{L"FileVersion", "1.0.0.0"},
                 Want{L"FileDescription", "ONYXVEIL Player"}, Want{L"ProductName", "ONYXVEIL Player"},
                 Want{L"CompanyName", "ONYXVEIL"}}) {
    std::string got = text(w.key);
    Check(got == w.value, Narrow(w.key) + " \"" + w.value + "\" (got \"" + got + "\")");
  }
  // Only presence, non-emptiness and a single line are required of these two; their text is not
  // compared.
  for (const wchar_t* key : {L"Comments", L"LegalCopyright"}) {
    std::string got = text(key);
    Check(got != "<missing>" && !got.empty() && got.find('\n') == std::string::npos,
          Narrow(key) + " is one line (\"" + got + "\")");
  }
}

// Reads the file raw. e_lfanew gives the offset of the NT headers, and it is bounds-checked before
// the cast. The 64-bit optional-header magic is required, so a 32-bit build fails this check.
void CheckSubsystem(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool ok = bytes.size() > sizeof(IMAGE_DOS_HEADER);
  if (ok) {
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
    ok = dos->e_magic == IMAGE_DOS_SIGNATURE &&
         bytes.size() >= size_t(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS64);
    if (ok) {
      auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes.data() + dos->e_lfanew);
      ok = nt->Signature == IMAGE_NT_SIGNATURE &&
           nt->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC &&
           nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI;
    }
  }
  Check(ok, "a 64-bit program of the window (GUI) subsystem");
}

}  // namespace

// Usage errors return 2, distinct from 1 for failed checks.
int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: onyx-resources-check <OnyxPlayer.exe>\n");
    return 2;
  }
  std::wstring path = argv[1];
  std::printf("resources of %s\n", Narrow(path.c_str()).c_str());
  // Mapped as a data and resource image, so only its resources are read and none of its code runs.
  HMODULE m = LoadLibraryExW(path.c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  Check(m != nullptr, "the program loads as a resource file");
  if (m != nullptr) {
    CheckManifest(m);
    CheckIcons(m);
    FreeLibrary(m);
  }
  // These read the file by path, so they run even when loading as a resource file failed.
  CheckVersion(path);
  CheckSubsystem(path);
  std::printf("%s\n", failures ? "resources: FAILED" : "resources: all passed");
  return failures ? 1 : 0;
}
