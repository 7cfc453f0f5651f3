#pragma once
// The pointer on GNOME under Wayland, from the cursor metadata of our
// monitors' screen-cast streams (cursor mode 2: the pointer travels beside
// the picture, not drawn into it). Positions are in the desktop space of
// gnome_pointer_geometry.hpp: each monitor of ours at an origin of its own,
// (display ID × 65536, 0), in its stream's pixels; a pointer over no monitor
// of ours reads as a point outside every monitor and far from each.
//
// Buttons: Wayland gives a program no global button state, so readPointer()
// always reports none. What follows for the motion sampler: a drag that runs
// past the display's edge is not held at the edge for the receiver (that
// needs a button down), and who owns the pointer follows from its position
// alone (on the display: the receiver; just left through an edge: the local
// desktop until it comes back in). For the appearance rules: the picture is
// never frozen while a button is held; it follows the cursor on screen.
//
// Wake-ups: onInput runs on the PipeWire loop thread of the stream whose
// buffer's cursor metadata changed (the pointer moved over, onto or off one
// of our monitors, or got a new picture). Motion elsewhere on the desktop
// wakes nothing: no stream of ours sees it.
//
// Threads: as CursorPointerPlatform. displayBounds() and readPointer() read
// the registry (any thread); after stopInputMonitor() returns, onInput is
// not called again. Tests: tests/cursor/cursor_gnome_test.cpp.

#include <functional>
#include <memory>
#include <mutex>

#include "cursor/cursor_pointer_platform.hpp"
#include "gnome/screen_cast_streams.hpp"

namespace pravex::gnome {

class GnomePointerPlatform final : public CursorPointerPlatform {
public:
    explicit GnomePointerPlatform(std::shared_ptr<ScreenCastStreams> streams);
    ~GnomePointerPlatform() override;

    CursorRect displayBounds(std::uint32_t displayID) override;
    PointerReading readPointer() override;
    void startInputMonitor(std::function<void()> onInput) override;
    void stopInputMonitor() override;

private:
    std::shared_ptr<ScreenCastStreams> streams_;
    std::mutex mutex_;
    std::unique_ptr<ScreenCastStreams::Observation> inputObservation_;
};

} // namespace pravex::gnome
