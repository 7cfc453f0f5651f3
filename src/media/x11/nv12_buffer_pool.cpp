/*
 * Hands out preallocated NV12 memory and takes it back without an explicit return call. acquire()
 * claims the first slot whose inUse flag is clear and wraps its memory in a PixelBuffer, whose
 * storage deleter calls release(). The slots are all made in the constructor and the list never
 * changes afterwards, so the atomic flags are enough to share the pool between threads.
 */
#include "media/x11/nv12_buffer_pool.hpp"

#include <optional>

namespace pravex::x11 {

namespace {
// Rows start on 64-byte boundaries, as encoders and vector loops like them.
std::int64_t alignedRow(std::int64_t bytes) { return (bytes + 63) & ~std::int64_t{63}; }
} // namespace

std::shared_ptr<Nv12BufferPool> Nv12BufferPool::create(int width, int height, int count) {
    // The pool has to be owned by a shared_ptr, because acquire() calls shared_from_this().
    return std::make_shared<Nv12BufferPool>(Token{}, width, height, count);
}

// Odd sizes round up for chroma: 1921x1081 gives 1922 chroma bytes a row, padded to 1984 like the
// luma row, and 541 chroma rows.
Nv12BufferPool::Nv12BufferPool(Token, int width, int height, int count)
    : width_(width), height_(height), lumaBytesPerRow_(alignedRow(width)),
      chromaBytesPerRow_(alignedRow(2 * ((width + 1) / 2))), lumaRows_(height), chromaRows_((height + 1) / 2) {
    for (int i = 0; i < count; ++i) {
        auto slot = std::make_unique<Slot>();
        slot->memory.resize(static_cast<std::size_t>(lumaBytesPerRow_ * lumaRows_ + chromaBytesPerRow_ * chromaRows_));
        slots_.push_back(std::move(slot));
    }
}

int Nv12BufferPool::freeCount() const {
    int free = 0;
    for (const auto& slot : slots_)
        free += slot->inUse.load() ? 0 : 1;
    return free;
}

std::optional<Nv12BufferPool::Lease> Nv12BufferPool::acquire() {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = *slots_[i];
        bool expected = false;
        // Test and claim are one atomic step, so two threads cannot get the same slot.
        if (!slot.inUse.compare_exchange_strong(expected, true)) continue;

        std::uint8_t* luma = slot.memory.data();
        std::uint8_t* chroma = luma + lumaBytesPerRow_ * lumaRows_;
        // The storage keeps the pool, and so this memory, alive; letting go of
        // it frees the slot.
        std::shared_ptr<const void> storage(luma, [pool = shared_from_this(), i](const void*) { pool->release(i); });
        std::array<PixelBuffer::Plane, 3> planes{PixelBuffer::Plane{luma, lumaBytesPerRow_, lumaRows_},
                                                 PixelBuffer::Plane{chroma, chromaBytesPerRow_, chromaRows_},
                                                 PixelBuffer::Plane{}};
        // image and holds are bare pointers into the slot: use them only while buffer or a copy of
        // it is held, as the slot can be leased again after that.
        Lease lease;
        lease.image = Nv12Image{luma, lumaBytesPerRow_, chroma, chromaBytesPerRow_, width_, height_};
        lease.holds = &slot.holds;
        lease.buffer =
            std::make_shared<const PixelBuffer>(width_, height_, PixelFormat::yuv420, planes, 2, std::move(storage));
        return lease;
    }
    return std::nullopt;
}

void Nv12BufferPool::release(std::size_t index) { slots_[index]->inUse.store(false); }

} // namespace pravex::x11
