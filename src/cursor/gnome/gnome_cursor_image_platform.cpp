/*
 * Answers cursor queries from the screen-cast streams and passes arrow requests to the X11 theme
 * reader. Both stream queries take a new snapshot, let pointerMonitor choose a monitor and store
 * the choice in lastShown_, which is the fallback for the next query when no stream has a visible
 * pointer.
 */
#include "cursor/gnome/gnome_cursor_image_platform.hpp"

#include <algorithm>

#include "cursor/gnome/gnome_pointer_geometry.hpp"
#include "cursor/x11/x11_cursor_image_platform.hpp"

namespace pravex::gnome {

namespace {

// The result points into streams, so it is valid only while the caller keeps that vector
// unchanged.
const StreamPointer* find(const std::vector<StreamPointer>& streams, std::optional<std::uint32_t> displayID) {
    if (!displayID) return nullptr;
    auto it =
        std::find_if(streams.begin(), streams.end(), [&](const StreamPointer& s) { return s.displayID == *displayID; });
    return it == streams.end() ? nullptr : &*it;
}

} // namespace

GnomeCursorImagePlatform::GnomeCursorImagePlatform(std::shared_ptr<ScreenCastStreams> streams)
    : streams_(std::move(streams)), theme_(std::make_unique<x11::X11CursorImagePlatform>("")) {}

// Defined here because unique_ptr needs the complete X11CursorImagePlatform type to delete it.
GnomeCursorImagePlatform::~GnomeCursorImagePlatform() = default;

std::optional<std::uint64_t> GnomeCursorImagePlatform::knownCursorIdentity() {
    const auto streams = streamPointers(*streams_);
    lastShown_ = pointerMonitor(streams, lastShown_);
    const StreamPointer* s = find(streams, lastShown_);
    return s ? pictureIdentity(s->displayID, s->cursor) : std::nullopt;
}

std::optional<CursorImage> GnomeCursorImagePlatform::currentCursorImage() {
    const auto streams = streamPointers(*streams_);
    lastShown_ = pointerMonitor(streams, lastShown_);
    const StreamPointer* s = find(streams, lastShown_);
    return s ? cursorImage(s->displayID, s->cursor) : std::nullopt;
}

std::optional<CursorImage> GnomeCursorImagePlatform::arrowCursorImage(std::uint32_t sizePixels) {
    return theme_->arrowCursorImage(sizePixels);
}

} // namespace pravex::gnome
