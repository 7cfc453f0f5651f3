#pragma once
// What one buffer of a screen-cast stream carries, as PipeWireVideoConsumer
// hands it to its frame handler: the picture (BGRx rows), when it was
// recorded, which parts changed, and the pointer. Plain types with no
// PipeWire in them, so that code reading frames builds and is tested
// without it.
//
// A view points into the stream's buffer and is valid only while the
// handler runs; whatever must outlive it is copied.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace pravex::gnome {

struct VideoSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const VideoSize&, const VideoSize&) = default;
};

// A changed part of the picture, in the stream's pixels.
struct VideoRegion {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const VideoRegion&, const VideoRegion&) = default;
};

// The pointer's picture: RGBA, 4 bytes a pixel, rows packed; mutter's
// colours are premultiplied by alpha. 0 x 0 when the pointer has no picture
// (nothing is drawn).
struct CursorPicture {
    std::uint64_t serial = 0; // a new picture has a new serial (from 1)
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// The pointer as a buffer's cursor metadata gives it.
struct CursorView {
    // The producer's cursor ID; 0: no pointer on this stream now (hidden, or
    // over another monitor).
    std::uint32_t id = 0;
    std::int32_t x = 0; // position in the stream's pixels
    std::int32_t y = 0;
    std::int32_t hotX = 0; // hot spot within the picture; only with a new picture
    std::int32_t hotY = 0;
    // A new picture, only when it changed with this buffer: RGBA rows.
    const std::uint8_t* rgba = nullptr;
    std::uint32_t pictureWidth = 0;
    std::uint32_t pictureHeight = 0;
    std::int64_t pictureBytesPerRow = 0;
    // The new picture is empty: nothing to draw (a client hid the pointer).
    bool emptyPicture = false;
};

struct VideoFrameView {
    // BGRx rows (blue, green, red, unused); null when the buffer carries
    // only the pointer (an empty or corrupted chunk).
    const std::uint8_t* pixels = nullptr;
    std::int64_t bytesPerRow = 0;
    VideoSize size;
    // When the producer recorded the picture: CLOCK_MONOTONIC nanoseconds
    // (the buffer's header; its arrival where there is none).
    std::uint64_t presentationNanoseconds = 0;
    // Whether the buffer says which parts changed since the previous one;
    // when it does not, the whole picture may have.
    bool hasDamage = false;
    std::vector<VideoRegion> damage;
    // Present when the buffer carried cursor metadata.
    std::optional<CursorView> cursor;
};

// The pointer as the latest buffers gave it, kept for whoever shows it.
struct CursorState {
    bool visible = false; // on this stream's monitor
    std::int32_t x = 0;   // position in the stream's pixels
    std::int32_t y = 0;
    std::int32_t hotX = 0; // of the picture
    std::int32_t hotY = 0;
    std::shared_ptr<const CursorPicture> picture; // null until one came
    std::uint64_t updates = 0;                    // counts the buffers with cursor metadata
};

} // namespace pravex::gnome
