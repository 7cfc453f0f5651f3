#pragma once
// An image in memory owned by a capture or conversion backend: up to three
// planes with their strides. Captured screens are NV12 (PixelFormat::yuv420:
// a luma plane and an interleaved CbCr plane, BT.709 limited range).
// Immutable once handed out; shared between threads by shared_ptr.

#include <array>
#include <cstdint>
#include <memory>

#include "protocol/media_types.hpp"

namespace pravex {

class PixelBuffer {
public:
    struct Plane {
        const std::uint8_t* data = nullptr;
        std::int64_t bytesPerRow = 0;
        std::int64_t height = 0; // rows in this plane
    };

    PixelBuffer(std::int64_t width, std::int64_t height, PixelFormat format, std::array<Plane, 3> planes,
                int planeCount, std::shared_ptr<const void> storage)
        : width_(width), height_(height), format_(format), planes_(planes), planeCount_(planeCount),
          storage_(std::move(storage)) {}

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    PixelFormat format() const { return format_; }
    int planeCount() const { return planeCount_; }
    const Plane& plane(int index) const { return planes_[static_cast<std::size_t>(index)]; }
    // Bytes per row of the first plane.
    std::int64_t bytesPerRow() const { return planes_[0].bytesPerRow; }

private:
    std::int64_t width_;
    std::int64_t height_;
    PixelFormat format_;
    std::array<Plane, 3> planes_;
    int planeCount_;
    std::shared_ptr<const void> storage_; // keeps the planes alive (a pool slot, a mapping)
};

} // namespace pravex
