// Capture and encoding together: a RandR monitor of a private X server
// (scripts/xserver) showing pravex-pattern, captured by the X11 backend,
// encoded by the FFmpeg backend and decoded again, must come out as the
// pattern. Skipped where no such server can start.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include "support/hevc_test_helpers.hpp"
#include "support/private_x_server.hpp"
#include "support/test_processes.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/capture_service.hpp"
#include "media/encoder_service.hpp"
#include "media/ffmpeg/ffmpeg_video_encoder_platform.hpp"
#include "media/ffmpeg/hevc_decoder.hpp"
#include "media/ffmpeg/hevc_nal_units.hpp"
#include "media/x11/nv12_converter.hpp"
#include "media/x11/x11_capture_platform.hpp"
#include "pattern_image.hpp"

extern char** environ;

// libx265 3.5 keeps a few row-filter buffers of every encoder it opens after
// the encoder is closed; they are its own, not ours, and would fail the
// sanitizer build's leak check.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace pravex {
namespace {

using namespace std::chrono_literals;

// Only a hung capture or encoder gets near these, even under sanitizers on a
// busy machine.
constexpr auto kStartTimeout = 15s;
constexpr auto kOutputTimeout = 120s;

// Away from the screen's origin, so that an offset mistake shows; a common
// streaming size whose height is not a multiple of the encoder's block size.
constexpr int kMonitorX = 100;
constexpr int kMonitorY = 60;
constexpr int kMonitorWidth = 1280;
constexpr int kMonitorHeight = 720;

using testing::Child;
using testing::runCommand;

struct XcbDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

std::uint32_t internAtom(const std::string& display, const std::string& name) {
    std::unique_ptr<xcb_connection_t, XcbDeleter> c(xcb_connect(display.c_str(), nullptr));
    if (xcb_connection_has_error(c.get())) return 0;
    auto* reply = xcb_intern_atom_reply(
        c.get(), xcb_intern_atom(c.get(), 1, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const std::uint32_t atom = reply ? reply->atom : 0;
    std::free(reply);
    return atom;
}

// What the pattern window shows, as decoded pictures present it.
std::vector<std::uint8_t> expectedBgra() {
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(kMonitorWidth) * kMonitorHeight * 4);
    pattern::render(bgra.data(), kMonitorWidth * 4, kMonitorWidth, kMonitorHeight, 0);
    return bgra;
}

std::vector<std::uint8_t> expectedLuma(const std::vector<std::uint8_t>& bgra) {
    std::vector<std::uint8_t> luma(bgra.size() / 4);
    for (std::size_t i = 0; i < luma.size(); ++i)
        luma[i] = x11::bt709LimitedLuma(bgra[4 * i + 2], bgra[4 * i + 1], bgra[4 * i]);
    return luma;
}

// The pattern as a receiver would show it had the sender converted it with
// the BT.601 matrix while the stream says BT.709.
std::vector<std::uint8_t> misreadBgra(const std::vector<std::uint8_t>& bgra) {
    std::vector<std::uint8_t> out(bgra.size());
    auto clamp = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
        const double b = bgra[i] / 255.0, g = bgra[i + 1] / 255.0, r = bgra[i + 2] / 255.0;
        const double y = 16 + 65.481 * r + 128.553 * g + 24.966 * b;
        const double cb = 128 - 37.797 * r - 74.203 * g + 112.0 * b;
        const double cr = 128 + 112.0 * r - 93.786 * g - 18.214 * b;
        const double yy = 1.164 * (y - 16);
        out[i] = clamp(yy + 2.112 * (cb - 128));
        out[i + 1] = clamp(yy - 0.213 * (cb - 128) - 0.533 * (cr - 128));
        out[i + 2] = clamp(yy + 1.793 * (cr - 128));
        out[i + 3] = 255;
    }
    return out;
}

using testing::psnr;

using testing::containsIdr;
using testing::nalTypes;

class MediaPipelineX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        int status = 0;
        std::string noServer;
        display_ = testing::startPrivateXServer(PRAVEX_XSERVER_SCRIPT, &noServer);
        if (display_.empty()) PRAVEX_SKIP_WITHOUT_XSERVER(noServer);
        const std::string monitor = std::to_string(kMonitorWidth) + "/338x" + std::to_string(kMonitorHeight) + "/190+" +
                                    std::to_string(kMonitorX) + "+" + std::to_string(kMonitorY);
        runCommand("xrandr -display " + display_ + " --setmonitor PRAVEX-PIPELINE " + monitor + " none", &status);
        ASSERT_EQ(status, 0) << "xrandr --setmonitor failed";
        monitorID_ = internAtom(display_, "PRAVEX-PIPELINE");
        ASSERT_NE(monitorID_, 0u);

        const std::string geometry = std::to_string(kMonitorWidth) + "x" + std::to_string(kMonitorHeight) + "+" +
                                     std::to_string(kMonitorX) + "+" + std::to_string(kMonitorY);
        ASSERT_TRUE(
            pattern_.start({PRAVEX_PATTERN_PROGRAM, "--display", display_, "--static", "--geometry", geometry}));
        ASSERT_TRUE(pattern_.waitForLine("ready", kStartTimeout)) << "pravex-pattern did not come up";
    }
    void TearDown() override {
        if (!display_.empty()) {
            runCommand(std::string("bash ") + PRAVEX_XSERVER_SCRIPT + " stop " + display_ + " 2>/dev/null");
        }
    }

    std::string display_;
    std::uint32_t monitorID_ = 0;
    Child pattern_;
};

// What the encoder hands out, for the test to wait on.
struct EncoderOutput {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t accepted = 0; // frames encode() took
    std::vector<EncodedFrame> frames;
    std::vector<Error> errors;
    std::vector<Error> captureErrors;

    bool allAnswered() const { return frames.size() + errors.size() >= accepted; }
};

TEST_F(MediaPipelineX11Test, CapturedMonitorDecodesToThePatternItShows) {
    EncoderOutput output;
    auto encoder = EncoderService::create(std::make_shared<ffmpeg::FfmpegVideoEncoderPlatform>());
    encoder->onEncodedFrame = [&output](const EncodedFrame& frame) {
        std::lock_guard lock(output.mutex);
        output.frames.push_back(frame);
        output.changed.notify_all();
    };
    encoder->onError = [&output](const Error& error) {
        std::lock_guard lock(output.mutex);
        output.errors.push_back(error);
        output.changed.notify_all();
    };

    auto capture = std::make_shared<CaptureService>(std::make_shared<x11::X11CapturePlatform>(display_));
    // As the session wires them: every captured frame goes straight to the
    // encoder, on the capture thread.
    capture->onCapturedFrame = [&output, &encoder](const CapturedFrame& frame) {
        if (!encoder->encode(frame)) return false;
        std::lock_guard lock(output.mutex);
        ++output.accepted;
        return true;
    };
    capture->onError = [&output](const Error& error) {
        std::lock_guard lock(output.mutex);
        output.captureErrors.push_back(error);
        output.changed.notify_all();
    };
    capture->setTargetDisplayID(monitorID_);
    capture->startCapture(kMonitorWidth, kMonitorHeight, 60, NetworkProtocol::StreamingPipelineMode::nativeDirect,
                          false);
    {
        std::unique_lock lock(output.mutex);
        output.changed.wait_for(lock, kOutputTimeout, [&] {
            return !output.frames.empty() || !output.errors.empty() || !output.captureErrors.empty();
        });
    }
    capture->stopCapture();
    capture->drainQueues();
    std::vector<EncodedFrame> encoded;
    {
        std::unique_lock lock(output.mutex);
        // Every frame the encoder took must come out before the encoder goes.
        ASSERT_TRUE(output.changed.wait_for(lock, kOutputTimeout, [&] { return output.allAnswered(); }));
        ASSERT_TRUE(output.captureErrors.empty())
            << "capture fell back to synthetic frames: " << output.captureErrors.front().description();
        ASSERT_TRUE(output.errors.empty()) << output.errors.front().description();
        encoded = output.frames;
    }
    ASSERT_FALSE(encoded.empty()) << "nothing was encoded";

    const EncodedFrame& first = encoded.front();
    EXPECT_TRUE(first.isKeyFrame);
    EXPECT_TRUE(containsIdr(nalTypes(first.payload)));
    ASSERT_TRUE(first.hevcVPS && first.h264SPS && first.h264PPS) << "key frame without parameter sets";
    EXPECT_EQ(hevc::nalUnitType(first.hevcVPS->span()), hevc::kNalTypeVPS);
    EXPECT_EQ(hevc::nalUnitType(first.h264SPS->span()), hevc::kNalTypeSPS);
    EXPECT_EQ(hevc::nalUnitType(first.h264PPS->span()), hevc::kNalTypePPS);

    const auto bgra = expectedBgra();
    const auto luma = expectedLuma(bgra);
    const auto misread = misreadBgra(bgra);
    auto decoder = ffmpeg::HevcDecoder::create();
    ASSERT_TRUE(decoder) << decoder.error().description();
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(encoded[i].metadata.width, kMonitorWidth);
        EXPECT_EQ(encoded[i].metadata.height, kMonitorHeight);
        auto picture = (*decoder)->decode(encoded[i]);
        ASSERT_TRUE(picture) << picture.error().description();
        ASSERT_EQ(picture->width(), kMonitorWidth);
        ASSERT_EQ(picture->height(), kMonitorHeight);
        const double lumaPsnr = psnr(picture->luma(), luma, 1);
        const double rgbPsnr = psnr(picture->bgra(), bgra, 4);
        RecordProperty("frame" + std::to_string(i) + "LumaPsnr", std::to_string(lumaPsnr));
        const double misreadPsnr = psnr(picture->bgra(), misread, 4);
        RecordProperty("frame" + std::to_string(i) + "RgbPsnr", std::to_string(rgbPsnr));
        RecordProperty("frame" + std::to_string(i) + "MisreadRgbPsnr", std::to_string(misreadPsnr));
        // The first key frame is held to one frame interval's share of the
        // rate, and the pattern's sharp colour edges lose to 4:2:0 before the
        // encoder sees them: about 34 dB in luma and 31 in RGB. A picture
        // that is not the pattern comes to well under 20.
        EXPECT_GT(lumaPsnr, 30.0);
        EXPECT_GT(rgbPsnr, 28.0);
        // Converted with the wrong matrix, it would be nearer the misread
        // pattern than the pattern itself.
        EXPECT_GT(rgbPsnr, misreadPsnr + 1.0);
    }
}

} // namespace
} // namespace pravex
