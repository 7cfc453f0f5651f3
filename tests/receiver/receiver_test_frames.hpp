#pragma once
// HEVC frames of a known grey picture from the sender's own encoder, for
// tests that look at what the receiver decodes and shows.

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "media/encoder_service.hpp"
#include "media/ffmpeg/ffmpeg_video_encoder_platform.hpp"
#include "support/machine_requirements.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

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

// Frames from the sender's own encoder, in order, or the first error it reported.
inline Result<std::vector<EncodedFrame>> encodeFrames(int count) {
    auto service = EncoderService::create(std::make_shared<ffmpeg::FfmpegVideoEncoderPlatform>());
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<EncodedFrame> frames;
    std::optional<Error> failure;
    service->onEncodedFrame = [&](const EncodedFrame& frame) {
        std::lock_guard lock(mutex);
        frames.push_back(frame);
        changed.notify_all();
    };
    service->onError = [&](const Error& error) {
        std::lock_guard lock(mutex);
        if (!failure) failure = error;
        changed.notify_all();
    };
    for (int i = 0; i < count; ++i) {
        const bool accepted = service->encode(grayFrame(i));
        std::unique_lock lock(mutex);
        if (failure) return *failure;
        if (!accepted) return Error("ReceiverDecodeTest", 0, "the encoder refused frame " + std::to_string(i));
        // Generous: only a hung encoder gets near it, even under sanitizers.
        if (!changed.wait_for(lock, std::chrono::seconds(120),
                              [&] { return failure || frames.size() > static_cast<std::size_t>(i); })) {
            return Error("ReceiverDecodeTest", 1, "no output for frame " + std::to_string(i) + " in 120 s");
        }
        if (failure) return *failure;
    }
    std::lock_guard lock(mutex);
    return frames;
}

// The one failure that means "this machine cannot encode HEVC at all" rather
// than a fault: the session could not be created because FFmpeg has none of
// the encoders (no libx265, no usable hardware encoder).
inline bool isNoHevcEncoder(const Error& error) {
    return error == makeError(EncoderServiceError::compressionSessionCreationFailed, AVERROR_ENCODER_NOT_FOUND);
}

inline std::string describe(const Error& error) {
    std::string text = error.description();
    for (std::int64_t value : error.values())
        text += " [" + std::to_string(value) + "]";
    return text;
}

inline bool hasHevcDecoder() { return avcodec_find_decoder(AV_CODEC_ID_HEVC) != nullptr; }

// Ends the test where FFmpeg cannot encode or decode HEVC: a skip, or a
// failure where the run requires them.
#define PRAVEX_SKIP_WITHOUT_HEVC(why) PRAVEX_SKIP_UNLESS_REQUIRED("PRAVEX_REQUIRE_HEVC", why)

} // namespace pravex::receiver::testing
