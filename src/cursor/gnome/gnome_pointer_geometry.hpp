#pragma once
// The pointer of our GNOME monitors as the platforms hand it out, worked out
// from what the monitors' screen-cast streams carry (each stream's size and
// the pointer of its latest cursor metadata).
//
// The desktop space of this backend: a Wayland client cannot learn where
// the compositor places its monitors, nor where the pointer is on another
// monitor, so every monitor of ours gets an origin of its own, at
// (display ID × kDisplayOriginSpacing, 0), in its stream's pixels (device
// pixels: twice the points on a monitor at scale 2). A monitor's rectangle
// is that origin and its stream's size. The pointer over a monitor of ours
// is at that origin plus its position in the stream.
//
// A pointer outside every monitor of ours reads as kPointerNowhere, outside
// every rectangle and far from each (no edge of ours is "just outside" it).
// mutter also sends the pointer's position to a stream while only its
// picture overlaps the monitor (the pointer itself on a neighbour): that
// position lies outside the stream, and so outside our rectangle, just past
// the edge the pointer left through.
//
// streamPointers() reads the registry; everything else is pure.

#include <cstdint>
#include <optional>
#include <vector>

#include "cursor/cursor_image_platform.hpp"
#include "cursor/cursor_pointer_platform.hpp"
#include "gnome/screen_cast_streams.hpp"
#include "gnome/video_frame.hpp"

namespace pravex::gnome {

inline constexpr double kDisplayOriginSpacing = 65536;
inline constexpr PointerReading kPointerNowhere{-kDisplayOriginSpacing, -kDisplayOriginSpacing, 0};

// One monitor of ours: its stream's size and pointer.
struct StreamPointer {
    std::uint32_t displayID = 0;
    VideoSize size;
    CursorState cursor;
};

// The registry's monitors, in the order they were added, with their pointers.
std::vector<StreamPointer> streamPointers(const ScreenCastStreams& streams);

// The monitor's rectangle in the desktop space above; empty without a size.
CursorRect monitorBounds(std::uint32_t displayID, VideoSize size);

// Whether the stream shows the pointer: its metadata has the pointer, at a
// position inside the stream (the pointer on the monitor).
bool showsPointer(const CursorState& cursor, VideoSize size);

// Where the pointer is in the desktop space: over the first monitor that
// shows it; else just past the edge of a monitor whose stream has it while
// only its picture overlaps; else kPointerNowhere. Never a button: Wayland
// tells no program which buttons are down.
PointerReading pointerReading(const std::vector<StreamPointer>& streams);

// The monitor whose picture of the pointer is current: the one that shows
// it; else one whose stream has it (the picture overlapping); else
// `lastShown` while it is still among the monitors; else the one added
// last. None without monitors.
std::optional<std::uint32_t> pointerMonitor(const std::vector<StreamPointer>& streams,
                                            std::optional<std::uint32_t> lastShown);

// The identity of a monitor's current picture: the display ID in the upper
// 32 bits, the picture's serial (numbered per stream) in the lower ones, so
// that two monitors' pictures never share one. None before a picture came.
std::optional<std::uint64_t> pictureIdentity(std::uint32_t displayID, const CursorState& cursor);

// The stream's picture as a cursor image: RGBA bytes, premultiplied, into
// premultiplied 0xAARRGGBB, with the hot spot. None before a picture came,
// and none for an empty picture (a client hid the pointer): the appearance
// tracker then keeps the picture it has, as for one that cannot be read.
std::optional<CursorImage> cursorImage(std::uint32_t displayID, const CursorState& cursor);

} // namespace pravex::gnome
