#pragma once
// What the session needs of screen capture. CaptureService is the real one.
// startCapture/stopCapture/setTargetDisplayID are called on the main queue;
// onCapturedFrame and onError run on capture threads.
//
// onCapturedFrame returns whether the frame was taken on (the encoder
// accepted it). Capture keeps a change it has seen pending until a frame
// holding it was taken, so a frame refused or dropped on the way is followed
// by another picture of the same change.

#include <cstdint>
#include <functional>

#include "base/error.hpp"
#include "protocol/media_types.hpp"
#include "protocol/network_protocol.hpp"

namespace pravex {

class CaptureServiceInterface {
public:
    virtual ~CaptureServiceInterface() = default;

    virtual void startCapture(std::int64_t width, std::int64_t height, std::int64_t framesPerSecond,
                              NetworkProtocol::StreamingPipelineMode streamingPipelineMode, bool showsCursor) = 0;
    virtual void stopCapture() = 0;
    // The share (0 < scale <= 1) of the size capture would deliver that the
    // next startCapture delivers instead; 1 until set.
    virtual void setOutputScale(double scale) = 0;
    virtual void setTargetDisplayID(std::uint32_t displayID) = 0;
    virtual std::uint32_t targetDisplayID() const = 0;

    std::function<bool(const CapturedFrame&)> onCapturedFrame;
    std::function<void(const Error&)> onError;
};

} // namespace pravex
