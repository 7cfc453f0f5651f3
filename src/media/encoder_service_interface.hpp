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

    std::function<void(const EncodedFrame&)> onEncodedFrame;
    std::function<void(const Error&)> onError;
};

} // namespace pravex
