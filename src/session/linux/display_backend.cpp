/*
 * Makes the virtual display service over an X11 bridge to the named display; the main queue is
 * part of the shared signature but unused here.
 */
#include "display/virtual_display_service.hpp"
#include "display/x11/x11_virtual_monitor_platform.hpp"
#include "session/linux/backends.hpp"

namespace pravex {

std::shared_ptr<VirtualDisplayServiceInterface> makeVirtualDisplayService(MainQueue& /*mainQueue*/,
                                                                          const std::string& displayName) {
    return std::make_shared<VirtualDisplayService>(makeX11VirtualDisplayBridge(displayName));
}

} // namespace pravex
