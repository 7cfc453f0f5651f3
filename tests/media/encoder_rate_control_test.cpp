// The rate bound each encoder is opened with, read back from the codec
// context the options were written to, and libx265 keeping its frames
// within it. No GPU is needed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <memory>
#include <string>

#include "media/ffmpeg/ffmpeg_encoder_choice.hpp"
#include "media/ffmpeg/ffmpeg_encoder_options.hpp"
#include "media/ffmpeg/ffmpeg_opened_encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace pravex::ffmpeg {
namespace {

EncoderConfig configAt(std::int64_t bitRate, std::int64_t frameRate) {
    EncoderConfig config;
    config.bitRate = bitRate;
    config.frameRate = frameRate;
    return config;
}

TEST(EncoderRateLimitTest, TheBufferHoldsOneFrameIntervalAtTheTargetRate) {
    struct Case {
        std::int64_t bitRate;
        std::int64_t frameRate;
        RateLimit expected;
    };
    // The buffer is bitRate / frameRate bits but at least 100,000: 12,000,000 / 60 gives 200,000,
    // while 2,000,000 / 60 gives 33,333 and is lifted to the floor. A rate of 0 counts as
    // 10,000,000, hence 200,000 at 50 frames a second.
    const Case cases[] = {
        {12'000'000, 60, {12'000'000, 200'000}}, {30'000'000, 30, {30'000'000, 1'000'000}},
        {0, 50, {10'000'000, 200'000}},        // rate not set yet: the default rate's
        {2'000'000, 60, {2'000'000, 100'000}}, // one frame's share is below the floor
        {500'000, 1000, {500'000, 100'000}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rateLimit(configAt(c.bitRate, c.frameRate)), c.expected) << c.bitRate << " bit/s at " << c.frameRate;
    }
}

// avcodec_free_context wants the address of a pointer and sets it to null; here that is the
// by-value parameter, which unique_ptr does not look at again.
struct ContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using Context = std::unique_ptr<AVCodecContext, ContextDeleter>;

// Reads an option kept in the encoder's private data rather than in AVCodecContext itself.
// av_opt_get allocates the text, so it is copied and then released with av_free. A failed read
// gives a marker that matches no expected value and shows in the failure message.
std::string privateOption(AVCodecContext* context, const char* key) {
    std::uint8_t* value = nullptr;
    if (av_opt_get(context->priv_data, key, 0, &value) < 0 || value == nullptr) return "<unset>";
    std::string text(reinterpret_cast<char*>(value));
    av_free(value);
    return text;
}

// The encoder's context with the options for config applied; null when this
// libavcodec lacks the encoder.
Context preparedContext(const EncoderCandidate& candidate, const EncoderConfig& config, bool vaapiLowPower = false) {
    const AVCodec* codec = avcodec_find_encoder_by_name(candidate.name.c_str());
    if (codec == nullptr) return nullptr;
    Context context(avcodec_alloc_context3(codec));
    // The codec is not opened here, so the tests see the options as they were written, before the
    // encoder acts on them.
    if (context) applyEncoderOptions(context.get(), candidate, 640, 360, config, FfmpegEncoderOptions{}, vaapiLowPower);
    return context;
}

TEST(EncoderRateLimitTest, EveryEncoderIsOpenedWithTheRateAndBufferBound) {
    const EncoderConfig config = configAt(12'000'000, 60);
    int tried = 0;
    for (const auto& candidate : encoderCandidates(FfmpegEncoderOptions{})) {
        SCOPED_TRACE(candidate.name);
        Context context = preparedContext(candidate, config);
        if (!context) {
            std::printf("%s is not in this libavcodec: not tried\n", candidate.name.c_str());
            continue;
        }
        ++tried;
        if (candidate.kind == EncoderKind::x265) {
            // libx265 takes its rate control from its own parameters, in kbit.
            const std::string params = privateOption(context.get(), "x265-params");
            // 12,000,000 bit/s is 12000 kbit/s. The closing colon keeps a longer number such as
            // 120000 from matching.
            EXPECT_NE(params.find(":vbv-maxrate=12000:"), std::string::npos) << params;
            EXPECT_NE(params.find(":vbv-bufsize=200"), std::string::npos) << params;
        } else {
            EXPECT_EQ(context->rc_max_rate, 12'000'000);
            EXPECT_EQ(context->rc_buffer_size, 200'000);
        }
        EXPECT_EQ(context->bit_rate, 12'000'000);
    }
    // Without this the test would pass on a libavcodec that has none of the candidates, having
    // checked nothing.
    EXPECT_GT(tried, 0);
}

TEST(EncoderRateLimitTest, VaapiAsksForTheLowPowerEntryPointOnlyWhenTold) {
    // Naming one hardware encoder is expected to put it at the head of the list; the two asserts
    // confirm that before the loop relies on front().
    const auto candidates = encoderCandidates(FfmpegEncoderOptions{.hardwareEncoders = {"hevc_vaapi"}});
    ASSERT_FALSE(candidates.empty());
    ASSERT_EQ(candidates.front().kind, EncoderKind::vaapi);
    for (bool lowPower : {false, true}) {
        Context context = preparedContext(candidates.front(), configAt(8'000'000, 60), lowPower);
        if (!context) GTEST_SKIP() << "no hevc_vaapi in this libavcodec";
        std::int64_t value = -1;
        ASSERT_GE(av_opt_get_int(context->priv_data, "low_power", 0, &value), 0);
        EXPECT_EQ(value != 0, lowPower);
    }
}

// Faint noise leaves the encoder little to predict: without the bound, the
// first (key) frame alone would take several frame intervals of the rate.
TEST(EncoderRateLimitTest, Libx265KeepsEveryFrameWithinTheBuffer) {
    // At 30 frames a second 1,500,000 bit/s gives 50,000 bits a frame, below the floor, so the
    // buffer is 100,000 bits.
    const EncoderCandidate x265{EncoderKind::x265, "libx265", AV_PIX_FMT_YUV420P};
    const EncoderConfig config = configAt(1'500'000, 30);
    const RateLimit limit = rateLimit(config);
    OpenAttempt attempt = openEncoder(x265, 640, 360, config, FfmpegEncoderOptions{});
    // Only a missing encoder skips the test; any other failure to open fails it with the reason.
    if (!attempt.encoder && attempt.status == AVERROR_ENCODER_NOT_FOUND) GTEST_SKIP() << "no libx265 here";
    ASSERT_TRUE(attempt.encoder) << attempt.reason;
    AVCodecContext* context = attempt.encoder->context.get();
    AVFrame* frame = attempt.encoder->input.get();

    std::mt19937 random(7);
    std::vector<std::size_t> sizes;
    PacketPtr packet(av_packet_alloc());
    ASSERT_TRUE(packet);
    constexpr int kFrames = 20;
    // One pass more than there are frames: the last sends null, which makes the encoder flush the
    // frames it still holds.
    for (int i = 0; i <= kFrames; ++i) {
        if (i < kFrames) {
            // The encoder may still hold a reference to the last picture's buffers; if so, this
            // gives the frame its own copy before the pixels are overwritten.
            ASSERT_GE(av_frame_make_writable(frame), 0);
            for (int plane = 0; plane < 3; ++plane) {
                // In 4:2:0 the chroma planes have half the size each way, 320 by 180 for this 640
                // by 360 picture.
                const int rows = plane == 0 ? frame->height : frame->height / 2;
                const int columns = plane == 0 ? frame->width : frame->width / 2;
                // The values run from 108 to 148. Rows are stepped by linesize, which may be wider
                // than the picture.
                for (int y = 0; y < rows; ++y)
                    for (int x = 0; x < columns; ++x)
                        frame->data[plane][y * frame->linesize[plane] + x] =
                            static_cast<std::uint8_t>(108 + random() % 41);
            }
            frame->pts = i;
            ASSERT_GE(avcodec_send_frame(context, frame), 0);
        } else {
            ASSERT_GE(avcodec_send_frame(context, nullptr), 0);
        }
        while (avcodec_receive_packet(context, packet.get()) >= 0) {
            sizes.push_back(static_cast<std::size_t>(packet->size));
            av_packet_unref(packet.get());
        }
    }
    ASSERT_EQ(sizes.size(), static_cast<std::size_t>(kFrames));
    // 100,000 bits are 12,500 bytes, so with the allowance a packet may have up to 13,524 bytes.
    const std::size_t largest = *std::max_element(sizes.begin(), sizes.end());
    // The first frame also carries the parameter sets.
    EXPECT_LE(largest, static_cast<std::size_t>(limit.bufferBits / 8) + 1024);
}

} // namespace
} // namespace pravex::ffmpeg
