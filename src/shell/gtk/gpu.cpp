/*
 * Decides whether the page is drawn without hardware acceleration. NoGpuReason looks for a DRM
 * render node backed by a kernel driver that is not virtual, and ChooseRendering turns
 * acceleration off only when there is none, logging why and which renderer WebKit kept.
 */
#include "shell/gtk/gpu.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <webkit/webkit.h>

#include "core/log.hpp"

namespace onyx::shell::gtk {

namespace {

// Kernel drivers that give a render node with no hardware behind it: Mesa draws on the CPU.
constexpr std::array<std::string_view, 2> kVirtualDrivers = {"vgem", "vkms"};

bool SoftwareGLRequested() {
  const char* v = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  // Any non-empty value other than "0" or "false" counts, so "1", "true" and even "no" all ask for
  // software GL.
  return v && *v && std::string_view(v) != "0" && std::string_view(v) != "false";
}

}  // namespace

std::optional<std::string> NoGpuReason(const std::filesystem::path& devDir,
                                       const std::filesystem::path& sysDir) {
  namespace fs = std::filesystem;
  if (SoftwareGLRequested()) return "software GL requested (LIBGL_ALWAYS_SOFTWARE)";
  std::error_code ec;
  bool anyNode = false;
  std::string virtualDriver;
  // A devDir that is missing or unreadable ends the loop at once and reads as no node. A node
  // whose driver link cannot be read gets an empty driver name, which is not a virtual one, so
  // that node counts as a GPU.
  for (fs::directory_iterator it(devDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("renderD")) continue;
    anyNode = true;
    std::error_code linkErr;
    fs::path driver = fs::read_symlink(sysDir / name / "device" / "driver", linkErr);
    std::string driverName = linkErr ? "" : driver.filename().string();
    // The first node with a driver that is not virtual settles it. Only when every node seen is
    // virtual does the loop end, and the reason then names the last driver.
    if (std::ranges::find(kVirtualDrivers, driverName) == kVirtualDrivers.end())
      return std::nullopt;
    virtualDriver = driverName;
  }
  if (!anyNode) return "no DRM render node in " + devDir.string();
  return "only a virtual DRM render node (" + virtualDriver + ")";
}

void ChooseRendering(WebKitSettings* settings) {
  std::optional<std::string> noGpu = NoGpuReason();
  if (!noGpu) return;
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Read back: WebKit keeps its own policy where it cannot honour ours.
  bool never = webkit_settings_get_hardware_acceleration_policy(settings) ==
               WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  log::Printf("gtk shell: {}: the page is drawn {}", *noGpu,
              never ? "without hardware acceleration" : "with WebKit's own renderer");
}

}  // namespace onyx::shell::gtk
