/*
 * Maps the cursor state of separate streams into one coordinate space and decides which stream
 * speaks for the pointer. Monitors sit at y 0, with x set by their ID times a fixed spacing, and
 * pointerReading uses the same offset as monitorBounds so that positions and rectangles agree. The
 * remaining functions turn a stream's picture into the identity and pixel layout that the
 * appearance tracker compares and encodes.
 */
#include "cursor/gnome/gnome_pointer_geometry.hpp"

#include <algorithm>

namespace pravex::gnome {

std::vector<StreamPointer> streamPointers(const ScreenCastStreams& streams) {
    std::vector<StreamPointer> result;
    for (const auto& entry : streams.list()) {
        // A stream with no cursor state yet is left out, so later searches do not see its monitor.
        if (auto cursor = streams.cursor(entry.displayID)) result.push_back({entry.displayID, entry.size, *cursor});
    }
    return result;
}

CursorRect monitorBounds(std::uint32_t displayID, VideoSize size) {
    if (size.width == 0 || size.height == 0) return {};
    return {displayID * kDisplayOriginSpacing, 0, static_cast<double>(size.width), static_cast<double>(size.height)};
}

bool showsPointer(const CursorState& cursor, VideoSize size) {
    // The sign tests must come before the casts, which would turn -1 into 4294967295. At width
    // 1920, x = 1919 is inside and 1920 is not.
    return cursor.visible && cursor.x >= 0 && cursor.y >= 0 && static_cast<std::uint32_t>(cursor.x) < size.width &&
           static_cast<std::uint32_t>(cursor.y) < size.height;
}

PointerReading pointerReading(const std::vector<StreamPointer>& streams) {
    auto at = [](const StreamPointer& s) {
        return PointerReading{s.displayID * kDisplayOriginSpacing + s.cursor.x, static_cast<double>(s.cursor.y), 0};
    };
    for (const auto& s : streams)
        if (showsPointer(s.cursor, s.size)) return at(s);
    // No cursor lies inside its monitor, so a visible one outside the edges is taken rather than
    // losing the position.
    for (const auto& s : streams)
        if (s.cursor.visible && s.size.width > 0 && s.size.height > 0) return at(s);
    return kPointerNowhere;
}

std::optional<std::uint32_t> pointerMonitor(const std::vector<StreamPointer>& streams,
                                            std::optional<std::uint32_t> lastShown) {
    for (const auto& s : streams)
        if (showsPointer(s.cursor, s.size)) return s.displayID;
    for (const auto& s : streams)
        if (s.cursor.visible) return s.displayID;
    // The remembered monitor counts only while it is still in the list; otherwise the last entry
    // is used.
    if (lastShown &&
        std::any_of(streams.begin(), streams.end(), [&](const StreamPointer& s) { return s.displayID == *lastShown; }))
        return lastShown;
    if (streams.empty()) return std::nullopt;
    return streams.back().displayID;
}

std::optional<std::uint64_t> pictureIdentity(std::uint32_t displayID, const CursorState& cursor) {
    if (!cursor.picture) return std::nullopt;
    // The ID in the high half keeps equal serials on two monitors apart: display 3 with serial 7
    // gives 0x0000000300000007. The mask keeps a long serial out of the ID's bits.
    return std::uint64_t{displayID} << 32 | (cursor.picture->serial & 0xffff'ffffu);
}

std::optional<CursorImage> cursorImage(std::uint32_t displayID, const CursorState& cursor) {
    const auto& picture = cursor.picture;
    if (!picture) return std::nullopt;
    const std::size_t count = std::size_t{picture->width} * picture->height;
    // Extra bytes after the pixels are accepted and ignored; too few would make the loop read past
    // the end.
    if (count == 0 || picture->rgba.size() < count * 4) return std::nullopt;
    CursorImage image;
    image.identity = *pictureIdentity(displayID, cursor);
    image.width = picture->width;
    image.height = picture->height;
    image.hotSpotX = cursor.hotX;
    image.hotSpotY = cursor.hotY;
    image.premultipliedARGB.resize(count);
    const std::uint8_t* p = picture->rgba.data();
    for (std::size_t i = 0; i < count; ++i, p += 4) {
        // Bytes come as R, G, B, A: 10 20 30 ff becomes 0xff102030. Shifting makes this
        // independent of the machine's byte order.
        image.premultipliedARGB[i] =
            std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]};
    }
    return image;
}

} // namespace pravex::gnome
