#pragma once
// Virtual monitors on an X server: RandR 1.5 monitors without outputs, each
// named after its display (the name atom is the display's ID), placed right
// of the existing monitors on a framebuffer enlarged to hold them and shrunk
// back when they go. Needs an X server with RandR 1.5 whose framebuffer can
// grow (Xorg with the dummy driver in tests: scripts/xserver).
//
// To find a display's picture, look up the monitor whose name atom equals
// the display ID with RRGetMonitors: its rectangle is in root coordinates.

#include <memory>
#include <string>

#include "display/platform_virtual_display_bridge.hpp"
#include "display/virtual_monitor_platform.hpp"

namespace pravex {

// displayName: an X display such as ":50"; empty means $DISPLAY.
std::unique_ptr<VirtualMonitorPlatform> makeX11VirtualMonitorPlatform(std::string displayName = {});

// The bridge the program uses.
std::shared_ptr<PlatformVirtualDisplayBridge>
makeX11VirtualDisplayBridge(std::string displayName = {}, PlatformVirtualDisplayBridge::Options options = {});

} // namespace pravex
