#pragma once
// A fixed set of NV12 buffers that the capture stream converts into. A
// buffer goes back to the pool only when the last holder of its PixelBuffer
// lets go, so a frame still in the encoder is never overwritten. The pool
// lives as long as any of its buffers. Thread-safe.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "media/pixel_buffer.hpp"
#include "media/x11/nv12_converter.hpp"

namespace pravex::x11 {

class Nv12BufferPool : public std::enable_shared_from_this<Nv12BufferPool> {
public:
    // width and height are rounded up to even for the chroma plane.
    static std::shared_ptr<Nv12BufferPool> create(int width, int height, int count);

    struct Lease {
        Nv12Image image;                           // where to write
        std::shared_ptr<const PixelBuffer> buffer; // the same memory, to hand out
        // Which picture the memory holds, for the writer to keep: a buffer
        // keeps what was written into it when it comes back. Starts at 0.
        std::uint64_t* holds = nullptr;
    };
    // A free buffer, or none while every buffer is held.
    std::optional<Lease> acquire();

    int width() const { return width_; }
    int height() const { return height_; }
    int count() const { return static_cast<int>(slots_.size()); }
    int freeCount() const;

    struct Token {};
    Nv12BufferPool(Token, int width, int height, int count);

private:
    struct Slot {
        std::vector<std::uint8_t> memory;
        std::atomic<bool> inUse{false};
        std::uint64_t holds = 0; // only touched by the lease's holder
    };
    void release(std::size_t index);

    int width_;
    int height_;
    std::int64_t lumaBytesPerRow_;
    std::int64_t chromaBytesPerRow_;
    std::int64_t lumaRows_;
    std::int64_t chromaRows_;
    std::vector<std::unique_ptr<Slot>> slots_;
};

} // namespace pravex::x11
