#pragma once
// What the session needs of the video encoder. EncoderService is the real
// one. encode() runs on the thread that delivers captured frames;
// onEncodedFrame and onError run on the encoder's output thread.

#include <cstdint>
#include <functional>

#include "base/error.hpp"
#include "protocol/media_types.hpp"

namespace pravex {

class EncoderServiceInterface {
public:
    virtual ~EncoderServiceInterface() = default;

    virtual bool encode(const CapturedFrame& frame) = 0;
    virtual void setPreferredKeyFrameIntervalFrames(std::int64_t frames) = 0;
    virtual void scheduleKeyFrame() = 0;

    // Adapting to the link and the machine (main queue). A change needs a
    // new encoder session, which starts with a key frame; it is made once
    // no frame is inside the encoder, and frames offered meanwhile are
    // refused quietly (capture offers the picture again).
    //
    // The most the bit rate may be, below the picture size's own; 0: none.
    virtual void setTargetBitrateLimit(std::int64_t bitsPerSecond) = 0;
    // Frames of another size come next (capture restarts at a new scale):
    // the frames of the old size still coming go on in the old session, and
    // the switch waits for the encoder to be empty instead of failing as a
    // reconfiguration while encoding.
    virtual void expectNewFrameSize() = 0;
    // Whether a change asked for above still waits to be made.
    virtual bool reconfigurationPending() const = 0;
    // The target bit rate of the frames encoded now.
    virtual std::int64_t targetBitrateBps() const = 0;

    std::function<void(const EncodedFrame&)> onEncodedFrame;
    std::function<void(const Error&)> onError;
};

} // namespace pravex
