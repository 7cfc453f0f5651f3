/*
 * Makes the X11 set of desktop facilities. The display name is the only thing the set holds, and
 * every facility is built from it, so all of them address the same X display. Unlike the GNOME
 * set, they are given no common stream registry.
 */
#include "cursor/x11/x11_cursor_image_platform.hpp"
#include "cursor/x11/x11_pointer_platform.hpp"
#include "cursor/x11/x11_refresh_platform.hpp"
#include "display/x11/x11_virtual_monitor_platform.hpp"
#include "media/x11/x11_capture_platform.hpp"
#include "session/linux/desktop_backends.hpp"

namespace pravex {
namespace {

// displayOfScreenNamed() is not overridden, so the base's answer, none, stands for every name.
class X11DesktopBackends final : public DesktopBackends {
public:
    explicit X11DesktopBackends(std::string displayName) : displayName_(std::move(displayName)) {}

    std::shared_ptr<CapturePlatform> makeCapturePlatform() override {
        return std::make_shared<x11::X11CapturePlatform>(displayName_);
    }
    std::unique_ptr<VirtualMonitorPlatform> makeVirtualMonitorPlatform() override {
        return makeX11VirtualMonitorPlatform(displayName_);
    }
    std::shared_ptr<CursorPointerPlatform> makeCursorPointerPlatform() override {
        return std::make_shared<x11::X11PointerPlatform>(displayName_);
    }
    std::shared_ptr<CursorRefreshPlatform> makeCursorRefreshPlatform() override {
        return std::make_shared<x11::X11RefreshPlatform>(displayName_);
    }
    std::shared_ptr<CursorImagePlatform> makeCursorImagePlatform() override {
        return std::make_shared<x11::X11CursorImagePlatform>(displayName_);
    }

private:
    // Passed on as it came, even when empty; it is copied into each call, so facilities can be
    // made in any order and repeatedly.
    std::string displayName_;
};

} // namespace

std::unique_ptr<DesktopBackends> makeX11DesktopBackends(std::string displayName) {
    return std::make_unique<X11DesktopBackends>(std::move(displayName));
}

} // namespace pravex
