// Whether this machine has a GPU that can draw the page.
//
// Without one (Xvfb, most virtual machines, remote desktops) WebKit's accelerated renderer
// still runs, on Mesa's software rasteriser, and pays seconds of shader compiling before the
// page's first paint. Drawing without compositing paints at once there; where a GPU works,
// the accelerated renderer stays.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

typedef struct _WebKitSettings WebKitSettings;

namespace onyx::shell::gtk {

// Why there is no usable GPU, or nothing when there is one: a DRM render node whose kernel
// driver is not a virtual one, and no request for software GL in the environment
// (LIBGL_ALWAYS_SOFTWARE). devDir is normally /dev/dri, sysDir /sys/class/drm.
std::optional<std::string> NoGpuReason(const std::filesystem::path& devDir = "/dev/dri",
                                       const std::filesystem::path& sysDir = "/sys/class/drm");

// Sets the page's rendering for this machine: without a GPU, no hardware acceleration (and
// one log line that says so and why); with one, WebKit's own choice.
void ChooseRendering(WebKitSettings* settings);

}  // namespace onyx::shell::gtk
