#pragma once
// How many pictures may be on their way from the screen into the encoder at
// once, and when the encoder will next be free. Capture takes a slot before
// it reads the screen; the slot travels with the frame and comes free when
// the encoder has finished with it, or wherever the frame is dropped on the
// way. So capture reads the screen only for a picture the encoder can take,
// and back-pressure is by not reading, never by a picture waiting in a queue
// that grows.
//
// The encoder also says when it expects to be free for the next picture;
// capture times its read so that the picture is ready just then, and so is
// as new as it can be when the encoder starts on it.
//
// Thread-safe. Times are uptime nanoseconds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace pravex {

class FrameSlots : public std::enable_shared_from_this<FrameSlots> {
public:
    // Two: one picture inside the encoder and the next one being made ready.
    static constexpr int kDefaultCapacity = 2;

    static std::shared_ptr<FrameSlots> create(int capacity = kDefaultCapacity) {
        return std::shared_ptr<FrameSlots>(new FrameSlots(capacity));
    }

    // A slot, held for as long as the returned token lives; null when every
    // slot is taken.
    std::shared_ptr<const void> tryAcquire() {
        {
            std::lock_guard lock(mutex_);
            if (inUse_ >= capacity_) return nullptr;
            ++inUse_;
        }
        // The token points at nothing of use; it must only not be null.
        static const int kToken = 0;
        std::weak_ptr<FrameSlots> weak = weak_from_this();
        return std::shared_ptr<const void>(&kToken, [weak](const void*) {
            if (auto self = weak.lock()) self->release();
        });
    }

    int inUse() const {
        std::lock_guard lock(mutex_);
        return inUse_;
    }
    int capacity() const { return capacity_; }

    // The encoder: when it expects to be able to start on another picture
    // (0: now).
    void setEncoderFreeAt(std::uint64_t nanoseconds) {
        std::lock_guard lock(mutex_);
        encoderFreeAt_ = nanoseconds;
    }
    std::uint64_t encoderFreeAt() const {
        std::lock_guard lock(mutex_);
        return encoderFreeAt_;
    }

    // The encoder wants a picture now even if the screen has not changed
    // (the key frame that starts a session, or one a receiver asked for):
    // capture takes one at its next chance. Wakes capture as a release does.
    void requestPicture() {
        std::shared_ptr<const std::function<void()>> listener;
        {
            std::lock_guard lock(mutex_);
            pictureRequested_ = true;
            listener = onRelease_;
        }
        if (listener && *listener) (*listener)();
    }
    // Capture: whether a picture was asked for since the last call.
    bool takePictureRequest() {
        std::lock_guard lock(mutex_);
        return std::exchange(pictureRequested_, false);
    }

    // Called on the releasing thread, outside the lock, each time a slot
    // comes free (and when a picture is asked for). One listener; an empty
    // function removes it.
    void setOnRelease(std::function<void()> listener) {
        std::lock_guard lock(mutex_);
        onRelease_ = std::make_shared<const std::function<void()>>(std::move(listener));
    }

private:
    explicit FrameSlots(int capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

    void release() {
        std::shared_ptr<const std::function<void()>> listener;
        {
            std::lock_guard lock(mutex_);
            if (inUse_ > 0) --inUse_;
            listener = onRelease_;
        }
        if (listener && *listener) (*listener)();
    }

    const int capacity_;
    mutable std::mutex mutex_;
    int inUse_ = 0;
    std::uint64_t encoderFreeAt_ = 0;
    bool pictureRequested_ = false;
    std::shared_ptr<const std::function<void()>> onRelease_;
};

// When capture should read the screen for the next picture: at the pacer's
// tick, but not so early that the picture would wait for the encoder: the
// encoder's expected free time less the time a picture takes to make ready.
inline std::uint64_t frameGrabTime(std::uint64_t tick, std::uint64_t encoderFreeAt, std::uint64_t prepareNanoseconds) {
    const std::uint64_t readyBy = encoderFreeAt > prepareNanoseconds ? encoderFreeAt - prepareNanoseconds : 0;
    return tick > readyBy ? tick : readyBy;
}

// A slot for a picture about to be read at uptime, or, without one, how
// many nanoseconds until it is worth asking again: until the encoder is
// nearly free (asked then, not now: a slot taken and dropped again would
// wake the reader at once, for nothing), or one interval when none is free.
struct FrameSlotClaim {
    std::shared_ptr<const void> slot;
    std::chrono::nanoseconds retryIn{0};
};
inline FrameSlotClaim claimFrameSlot(FrameSlots& slots, std::uint64_t uptime, std::uint64_t prepareNanoseconds,
                                     std::chrono::nanoseconds interval) {
    const std::uint64_t grabAt = frameGrabTime(uptime, slots.encoderFreeAt(), prepareNanoseconds);
    if (grabAt > uptime) return {nullptr, std::chrono::nanoseconds(grabAt - uptime)};
    auto slot = slots.tryAcquire();
    if (!slot) return {nullptr, interval};
    return {std::move(slot), std::chrono::nanoseconds(0)};
}

} // namespace pravex
