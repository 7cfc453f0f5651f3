#pragma once
// Virtual monitors on an X server. Where the server has a free output (see
// free_output.hpp: a disconnected connector, or a connected one without an
// EDID that the driver names as virtual, like the dummy driver's
// DUMMY1..DUMMY15, or that a sender lit before), a virtual monitor takes it:
// a mode of the requested size (CVT reduced blanking, named "pravex-<pid>-...")
// is shown on a free CRTC right of the existing monitors, on a framebuffer
// enlarged to hold it, and a RandR 1.5 monitor named after the display is
// bound to that output, so that the pointer and windows can enter it. An
// output that refuses the mode or the CRTC leaves the next one to try.
// Without a free output it is a monitor without an output (a rectangle of
// the desktop the pointer cannot enter), with one diagnostic line saying so.
// The monitor reports the physical size of 96 pixels an inch at the mode's
// scale (physical_size.hpp). Releasing turns the CRTC off, deletes our
// modes and the monitor and shrinks the framebuffer back.
//
// Each sender owns an X selection of a random name with a window of its
// connection, so the server drops the owner when the sender ends, however
// it ends; its monitors are listed in the root window property of that name
// and the outputs it lit carry the name. What a dead sender left (monitors
// listed under a mark without an owner, modes named after a process that is
// gone) is removed at the next create; a running sender's never is.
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
