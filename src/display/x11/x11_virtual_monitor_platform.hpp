#pragma once
// Virtual monitors on an X server. Where the server has a free output (one
// that is disconnected and not driven: the dummy driver's DUMMY1..DUMMY15,
// other drivers' VIRTUAL outputs), a virtual monitor takes it: a mode of
// the requested size (CVT reduced blanking, named "pravex-<pid>-...") is
// shown on a free CRTC right of the existing monitors, on a framebuffer
// enlarged to hold it, and a RandR 1.5 monitor named after the display is
// bound to that output, so that the pointer and windows can enter it.
// Without a free output it is a monitor without an output (a rectangle of
// the desktop the pointer cannot enter), with one diagnostic line saying so.
// Releasing turns the CRTC off, deletes our modes and the monitor and
// shrinks the framebuffer back. What a killed sender left (modes named
// after a process that is gone) is removed at the next create.
//
// The display ID is the monitor's name atom: to find a display's picture,
// look up the monitor whose name atom equals the display ID with
// RRGetMonitors; its rectangle is in root coordinates.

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
