#pragma once
// The display link on X11: X Present NotifyMSC on a 1x1 input-only window
// of ours placed on the display (left unmapped, so it never takes input);
// the server picks the CRTC from where the window sits. Each request brings
// one CompleteNotify, so every tick re-arms the next one.
//
// Whether a screen shows the display is decided from RandR (its monitor has
// an output driven by a CRTC), not from Present: a window outside every CRTC
// still gets ticks, slow fake ones on real drivers, and the dummy driver
// fakes 60 Hz for every window.
//
// One connection, used only on a serial queue of the platform's own, where
// the events are read and the ticks are called. Links keep what they need
// alive; the platform may go before them.

#include <memory>
#include <string>

#include "cursor/cursor_refresh_platform.hpp"

namespace pravex::x11 {

class X11RefreshPlatform final : public CursorRefreshPlatform {
public:
    static constexpr std::string_view kQueueLabel = "tessaly.sender.cursorRefresh";

    // displayName as for Connection::open; empty means $DISPLAY.
    explicit X11RefreshPlatform(std::string displayName);
    ~X11RefreshPlatform() override;

    std::unique_ptr<CursorDisplayLink> makeDisplayLink(std::uint32_t displayID, std::function<void()> onTick) override;

    class Engine;

private:
    std::shared_ptr<Engine> engine_;
};

} // namespace pravex::x11
