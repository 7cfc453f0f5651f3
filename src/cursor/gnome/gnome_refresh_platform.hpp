#pragma once
// The display link on GNOME under Wayland: one tick per buffer of the
// monitor's screen-cast stream, pictures and pointer-only buffers alike.
// mutter sends a buffer for each refresh of the monitor at which something
// changed (at most its refresh rate, 60 a second as we negotiate it), and
// pointer-only ones at the monitor's refresh while the pointer moves over
// it; a still screen under a still pointer sends nothing, and gives no
// ticks, as there is nothing new to read.
//
// A monitor without a stream in the registry (unknown, or already let go)
// gets no link. Ticks run on the stream's PipeWire loop thread; once a
// link's destructor returns, its onTick is not called again. Links hold the
// registry; the platform may go before them. Tests:
// tests/cursor/cursor_gnome_test.cpp.

#include <memory>

#include "cursor/cursor_refresh_platform.hpp"
#include "gnome/screen_cast_streams.hpp"

namespace pravex::gnome {

class GnomeRefreshPlatform final : public CursorRefreshPlatform {
public:
    explicit GnomeRefreshPlatform(std::shared_ptr<ScreenCastStreams> streams);

    std::unique_ptr<CursorDisplayLink> makeDisplayLink(std::uint32_t displayID, std::function<void()> onTick) override;

private:
    std::shared_ptr<ScreenCastStreams> streams_;
};

} // namespace pravex::gnome
