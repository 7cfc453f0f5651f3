#pragma once
// HEVC frames of a known grey picture from the sender's own encoder, for
// tests that look at what the receiver decodes and shows.

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.hpp"
#include "media/encoder_service.hpp"
#include "media/ffmpeg/ffmpeg_video_encoder_platform.hpp"

namespace pravex::receiver::testing {

constexpr int kWidth = 256;
constexpr int kHeight = 144;
constexpr std::uint8_t kDarkLuma = 60;
constexpr std::uint8_t kLightLuma = 200;

// Grey picture: the left half dark, the right half light, a light bar that
// moves with the frame so that frames differ.
inline CapturedFrame grayFrame(int index) {
    const std::size_t lumaSize = std::size_t{kWidth} * kHeight;
    auto storage = std::make_shared<std::vector<std::uint8_t>>(lumaSize + lumaSize / 2, 128);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            bool bar = y < 16 && x >= index * 16 && x < index * 16 + 16;
            (*storage)[std::size_t(y) * kWidth + x] = (x < kWidth / 2 && !bar) ? kDarkLuma : kLightLuma;
        }
    }
    std::array<PixelBuffer::Plane, 3> planes{};
    planes[0] = {storage->data(), kWidth, kHeight};
    planes[1] = {storage->data() + lumaSize, kWidth, kHeight / 2};
    CapturedFrame frame;
    frame.metadata.frameIndex = static_cast<std::uint64_t>(index);
    frame.metadata.timestampNanoseconds = uptimeNanoseconds();
    frame.metadata.width = kWidth;
    frame.metadata.height = kHeight;
    frame.pixelFormat = PixelFormat::yuv420;
    frame.pixelBuffer = std::make_shared<PixelBuffer>(kWidth, kHeight, PixelFormat::yuv420, planes, 2, storage);
    frame.bytesPerRow = kWidth;
    return frame;
}

// Frames from the sender's own encoder, in order; empty if it cannot run here.
inline std::vector<EncodedFrame> encodeFrames(int count) {
    auto service = EncoderService::create(std::make_shared<ffmpeg::FfmpegVideoEncoderPlatform>());
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<EncodedFrame> frames;
    bool failed = false;
    service->onEncodedFrame = [&](const EncodedFrame& frame) {
        std::lock_guard lock(mutex);
        frames.push_back(frame);
        changed.notify_all();
    };
    service->onError = [&](const Error&) {
        std::lock_guard lock(mutex);
        failed = true;
        changed.notify_all();
    };
    for (int i = 0; i < count; ++i) {
        if (!service->encode(grayFrame(i))) return {};
        std::unique_lock lock(mutex);
        // Generous: only a hung encoder gets near it, even under sanitizers.
        if (!changed.wait_for(lock, std::chrono::seconds(120),
                              [&] { return failed || frames.size() > static_cast<std::size_t>(i); }) ||
            failed) {
            return {};
        }
    }
    std::lock_guard lock(mutex);
    return frames;
}

} // namespace pravex::receiver::testing
