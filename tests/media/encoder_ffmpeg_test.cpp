// The encoder service on the FFmpeg backend, checked by decoding what it
// produces. Runs wherever libavcodec has libx265; a GPU is not needed.

#include <gtest/gtest.h>

#include "support/hevc_test_helpers.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>

#include "base/log.hpp"
#include "media/encoder_service.hpp"
#include "media/ffmpeg/ffmpeg_encoder_choice.hpp"
#include "media/ffmpeg/ffmpeg_video_encoder_platform.hpp"
#include "media/ffmpeg/hevc_decoder.hpp"
#include "media/ffmpeg/hevc_nal_units.hpp"
#include "protocol/network_protocol.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

// libx265 3.5 keeps a few row-filter buffers of every encoder it opens after
// the encoder is closed; they are its own, not ours, and would fail the
// sanitizer build's leak check.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace pravex {
namespace {

using ffmpeg::FfmpegEncoderOptions;
using ffmpeg::FfmpegVideoEncoderPlatform;
using ffmpeg::HevcDecoder;
using ffmpeg::X265Threading;

// Synthetic desktop pictures are drawn in BGRA, wrapped as NV12 or raw captured frames and sent
// through the encoder service; the tests then look at the encoded frames, the reported errors or
// the picture a decoder gives back. A shared fixture owns the service and collects what its
// callbacks deliver under one mutex, so a test starts the service first, encodes, waits, and then
// takes a copy of the results. Tests without the fixture call the compression session, the encoder
// choice and the decoder directly.
constexpr int kWidth = 320;
// 320×192 is 5×3 blocks of 64 pixels, and both sides are even, so 4:2:0 chroma halves them exactly
// to 160×96.
constexpr int kHeight = 192;
// Generous: only a hung encoder gets near it, even under sanitizers on a busy machine.
constexpr auto kOutputTimeout = std::chrono::seconds(120);

// Fields stand in the byte order of a bgra8 pixel, so initialisers name blue first: {180, 120, 40}
// is a blue, not an orange.
struct Bgra {
    std::uint8_t b, g, r;
};

// Desktop-like content: light background, rows of dark glyphs, a coloured
// window that moves with the frame number, and a soft gradient.
std::vector<std::uint8_t> desktopPicture(int width, int height, int frame) {
    // Rows are packed with no padding: the stride is width * 4, which toNv12 and rawBgraFrame both
    // rely on.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    // Does no bounds check; the loops below keep x and y inside the picture. Alpha is written as
    // opaque.
    auto put = [&](int x, int y, Bgra c) {
        std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 4];
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
        p[3] = 255;
    };
    // The window moves 8 pixels right per frame, which gives the encoder motion between frames. At
    // width 320 it fits whole up to frame 23 (224 + 96 = 320); beyond that the loop bounds clip
    // it.
    const int windowX = 40 + frame * 8;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Bgra c{232, 232, 232};
            // The gradient fills the lowest quarter, from row 144 at height 192. Its values stay
            // within a byte: at width 320 blue runs from 120 to 219 and red from 160 down to 101,
            // while green never passes 90 + 63 = 153.
            if (y >= height * 3 / 4) {
                c = {static_cast<std::uint8_t>(120 + x * 100 / width), static_cast<std::uint8_t>(90 + y % 64),
                     static_cast<std::uint8_t>(160 - x * 60 / width)};
            }
            const int line = y / 12;
            const int glyph = x / 7;
            // Cells of 7×12 pixels each get a bit pattern from their position alone, so the text
            // is the same in every frame and on every run. The unsigned multiplication may wrap
            // without harm.
            const unsigned hash = static_cast<unsigned>(line * 131 + glyph * 71) * 2654435761u;
            const int gx = x % 7;
            const int gy = y % 12;
            // Ink is limited to 5×8 pixels of a cell, leaving gaps between glyphs and lines. The
            // highest bit asked for is 4 + 5 * 4 = 24, so the shift stays below 32; rows 7 to 9
            // reuse the bits of rows 2 to 4 through gy % 5.
            if (y < height * 3 / 4 && gx < 5 && gy >= 2 && gy < 10 && ((hash >> (gx + 5 * (gy % 5))) & 1) != 0) {
                c = {40, 40, 40};
            }
            // Tested last so that the 96×80 window covers the text behind it.
            if (x >= windowX && x < windowX + 96 && y >= 32 && y < 112) {
                c = y < 44 ? Bgra{180, 120, 40} : Bgra{250, 250, 250};
                // Lines of window text are 6 rows high and start every 10 rows from row 56. The
                // strokes use the picture's x rather than the window's, so they keep their place
                // on the screen while the window's edges move over them.
                if (y >= 56 && (y - 56) % 10 < 6 && x >= windowX + 8 && x < windowX + 80 && (x / 3) % 3 != 0) {
                    c = {20, 20, 20};
                }
            }
            put(x, y, c);
        }
    }
    return pixels;
}

// BT.709 limited range, chroma averaged over each 2×2 block.
std::shared_ptr<const PixelBuffer> toNv12(const std::vector<std::uint8_t>& bgra, int width, int height) {
    // Rounding up gives an odd last column or row a chroma sample of its own: width 5 needs 3.
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    const std::size_t lumaSize = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // One allocation holds both planes, luma first. The planes are bare pointers into it, so the
    // vector must not be resized afterwards, and it is handed to the PixelBuffer together with
    // them.
    auto storage = std::make_shared<std::vector<std::uint8_t>>(lumaSize + static_cast<std::size_t>(chromaWidth) * 2 *
                                                                              static_cast<std::size_t>(chromaHeight));
    std::uint8_t* luma = storage->data();
    std::uint8_t* chroma = storage->data() + lumaSize;
    auto rgbAt = [&](int x, int y, double& r, double& g, double& b) {
        const std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x) * 4];
        b = p[0] / 255.0;
        g = p[1] / 255.0;
        r = p[2] / 255.0;
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double r, g, b;
            rgbAt(x, y, r, g, b);
            // The three weights add up to 1, so black becomes 16 and white 235. The light
            // background of 232 gives 16 + 219 * 0.9098, rounded to 215.
            luma[y * width + x] =
                static_cast<std::uint8_t>(std::lround(16 + 219 * (0.2126 * r + 0.7152 * g + 0.0722 * b)));
        }
    }
    for (int cy = 0; cy < chromaHeight; ++cy) {
        for (int cx = 0; cx < chromaWidth; ++cx) {
            double cb = 0, cr = 0;
            int n = 0;
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    // At an odd edge the last column or row is read twice instead of reading past
                    // the picture, so n is 4 for each block.
                    const int x = std::min(2 * cx + dx, width - 1);
                    const int y = std::min(2 * cy + dy, height - 1);
                    double r, g, b;
                    rgbAt(x, y, r, g, b);
                    const double yy = 0.2126 * r + 0.7152 * g + 0.0722 * b;
                    // The divisors are 2 * (1 - 0.0722) and 2 * (1 - 0.2126); they scale both
                    // differences to the range -0.5 to 0.5.
                    cb += (b - yy) / 1.8556;
                    cr += (r - yy) / 1.5748;
                    ++n;
                }
            }
            // Dividing by n turns the sum into the block's average. Grey lands on 128 and the
            // extremes on 16 and 240. Cb and Cr alternate in one plane, Cb first, as NV12 wants.
            chroma[cy * chromaWidth * 2 + cx * 2] = static_cast<std::uint8_t>(std::lround(128 + 224 * cb / n));
            chroma[cy * chromaWidth * 2 + cx * 2 + 1] = static_cast<std::uint8_t>(std::lround(128 + 224 * cr / n));
        }
    }
    std::array<PixelBuffer::Plane, 3> planes{};
    planes[0] = {luma, width, height};
    // A chroma row holds two bytes per sample pair, so at width 320 it is 160 * 2 = 320 bytes
    // long, over 96 rows. The third plane stays empty and the count passed below is 2.
    planes[1] = {chroma, chromaWidth * 2, chromaHeight};
    return std::make_shared<PixelBuffer>(width, height, PixelFormat::yuv420, planes, 2, storage);
}

// Copies row by row by the plane's own stride and keeps just the visible width, so the result is
// packed and can be compared with decoded luma.
std::vector<std::uint8_t> lumaOf(const PixelBuffer& image) {
    std::vector<std::uint8_t> rows;
    for (std::int64_t y = 0; y < image.height(); ++y) {
        const std::uint8_t* row = image.plane(0).data + y * image.plane(0).bytesPerRow;
        rows.insert(rows.end(), row, row + image.width());
    }
    return rows;
}

using testing::psnr;

// Builds a captured frame whose pixels live in pixelBuffer. When bgraOut is given it receives the
// BGRA picture the NV12 data was made from, for comparison after decoding.
CapturedFrame nv12Frame(int frame, std::vector<std::uint8_t>* bgraOut = nullptr, int width = kWidth,
                        int height = kHeight) {
    auto bgra = desktopPicture(width, height, frame);
    CapturedFrame captured;
    captured.metadata.frameIndex = static_cast<std::uint64_t>(frame);
    // An offset of 1000 keeps the timestamp different from the frame index, so a test can tell if
    // one were passed on in place of the other.
    captured.metadata.timestampNanoseconds = 1000u + static_cast<std::uint64_t>(frame);
    captured.metadata.width = width;
    captured.metadata.height = height;
    captured.pixelFormat = PixelFormat::yuv420;
    captured.pixelBuffer = toNv12(bgra, width, height);
    captured.bytesPerRow = captured.pixelBuffer->bytesPerRow();
    // The move has to come after toNv12 has read the pixels.
    if (bgraOut) *bgraOut = std::move(bgra);
    return captured;
}

// The counterpart of nv12Frame for pixels passed in rawData, with no pixelBuffer set, so the
// colour conversion is left to the code under test. Here bgraOut is required and must not be null.
CapturedFrame rawBgraFrame(int frame, std::vector<std::uint8_t>* bgraOut) {
    auto bgra = desktopPicture(kWidth, kHeight, frame);
    CapturedFrame captured;
    captured.metadata.frameIndex = static_cast<std::uint64_t>(frame);
    captured.metadata.width = kWidth;
    captured.metadata.height = kHeight;
    captured.pixelFormat = PixelFormat::bgra8;
    captured.bytesPerRow = kWidth * 4;
    captured.rawData = Bytes(bgra);
    *bgraOut = std::move(bgra);
    return captured;
}

using testing::containsIdr;
using testing::nalTypes;

// The service's callbacks may run on its output thread while the test waits, so they append to
// frames and errors under the mutex and wake the waiter through changed. A test calls start()
// before it uses service.
class FfmpegEncoderTest : public ::testing::Test {
protected:
    // libx265's pool unless a test asks otherwise: the load of the tests
    // running beside must not re-open the encoder on one thread.
    void start(FfmpegEncoderOptions options = {}) {
        // Just the adaptive setting is replaced; a test that asks for oneThread keeps it.
        if (options.x265Threading == X265Threading::adaptive) options.x265Threading = X265Threading::pool;
        service = EncoderService::create(std::make_shared<FfmpegVideoEncoderPlatform>(std::move(options)));
        // Both callbacks are in place before start() returns, and so before the first frame can be
        // encoded.
        service->onEncodedFrame = [this](const EncodedFrame& frame) {
            std::lock_guard lock(mutex);
            frames.push_back(frame);
            changed.notify_all();
        };
        service->onError = [this](const Error& error) {
            std::lock_guard lock(mutex);
            errors.push_back(error);
            changed.notify_all();
        };
    }

    // Encodes one frame and waits for its output, so the test sees frames in order.
    void encodeAndWait(const CapturedFrame& frame) {
        // Counted before encode(), because the output may arrive before that call returns. Errors
        // count as well, so a failed frame ends the wait at once instead of running into the
        // timeout.
        std::size_t before = 0;
        {
            std::lock_guard lock(mutex);
            before = frames.size() + errors.size();
        }
        // Called without the mutex held: encode() can report an error before it returns, and
        // onError takes the same mutex.
        ASSERT_TRUE(service->encode(frame));
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kOutputTimeout, [&] { return frames.size() + errors.size() > before; }));
        // The list is never cleared, so an error from an earlier frame fails here too. A test that
        // expects errors has to wait for them itself.
        ASSERT_TRUE(errors.empty()) << errors.front().description();
    }

    // Returns a copy and leaves the list as it is; the sizes the tests expect therefore count all
    // frames since start().
    std::vector<EncodedFrame> takeFrames() {
        std::lock_guard lock(mutex);
        return frames;
    }

    std::shared_ptr<EncoderService> service;
    // Guards frames and errors.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<EncodedFrame> frames;
    std::vector<Error> errors;
};

// Covers the whole path for NV12 input: metadata, key frame flags, payload layout and picture
// quality over five frames.
TEST_F(FfmpegEncoderTest, Nv12FramesDecodeToThePictureThatWentIn) {
    start();
    auto decoder = HevcDecoder::create();
    ASSERT_TRUE(decoder) << decoder.error().description();
    std::vector<std::vector<std::uint8_t>> sources;
    std::vector<std::vector<std::uint8_t>> sourceLuma;
    for (int i = 0; i < 5; ++i) {
        std::vector<std::uint8_t> bgra;
        CapturedFrame frame = nv12Frame(i, &bgra);
        sources.push_back(std::move(bgra));
        sourceLuma.push_back(lumaOf(*frame.pixelBuffer));
        encodeAndWait(frame);
    }
    const auto encoded = takeFrames();
    ASSERT_EQ(encoded.size(), 5u);

    const EncodedFrame& first = encoded[0];
    EXPECT_TRUE(first.isKeyFrame);
    EXPECT_TRUE(containsIdr(nalTypes(first.payload)));
    // Parameter sets travel beside the payload, in fields of their own. The h264SPS and h264PPS
    // fields carry the HEVC sets here, which the type checks below confirm.
    ASSERT_TRUE(first.hevcVPS && first.h264SPS && first.h264PPS);
    EXPECT_EQ(hevc::nalUnitType(first.hevcVPS->span()), hevc::kNalTypeVPS);
    EXPECT_EQ(hevc::nalUnitType(first.h264SPS->span()), hevc::kNalTypeSPS);
    EXPECT_EQ(hevc::nalUnitType(first.h264PPS->span()), hevc::kNalTypePPS);

    for (std::size_t i = 0; i < encoded.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const EncodedFrame& frame = encoded[i];
        EXPECT_EQ(frame.metadata.frameIndex, i);
        EXPECT_EQ(frame.metadata.timestampNanoseconds, 1000u + i);
        EXPECT_EQ(frame.codec, VideoCodec::hevcAVCC);
        EXPECT_EQ(frame.isKeyFrame, i == 0);
        const auto types = nalTypes(frame.payload);
        ASSERT_FALSE(types.empty());
        for (int type : types) {
            EXPECT_GE(type, 0) << "payload is not length-prefixed";
            // The range check relies on VPS, SPS and PPS having neighbouring type numbers, 32 to
            // 34 in HEVC.
            EXPECT_TRUE(type < hevc::kNalTypeVPS || type > hevc::kNalTypePPS) << "parameter set in payload: " << type;
        }

        // One decoder takes the frames in encoding order, since the frames after the first are not
        // key frames and may refer to earlier pictures.
        auto picture = (*decoder)->decode(frame);
        ASSERT_TRUE(picture) << picture.error().description();
        EXPECT_EQ(picture->width(), kWidth);
        EXPECT_EQ(picture->height(), kHeight);
        // For 8-bit samples 35 dB is a mean squared error of about 20.6, or 4.5 levels. Luma is
        // compared without any conversion to RGB; the BGRA check after it also takes in chroma and
        // the conversion back.
        EXPECT_GT(psnr(picture->luma(), sourceLuma[i], 1), 35.0);
        EXPECT_GT(psnr(picture->bgra(), sources[i], 4), 35.0);
    }
}

TEST_F(FfmpegEncoderTest, RawBgraFramesDecodeToThePictureThatWentIn) {
    start();
    auto decoder = HevcDecoder::create();
    ASSERT_TRUE(decoder);
    std::vector<std::vector<std::uint8_t>> sources;
    for (int i = 0; i < 3; ++i) {
        std::vector<std::uint8_t> bgra;
        CapturedFrame frame = rawBgraFrame(i, &bgra);
        sources.push_back(std::move(bgra));
        encodeAndWait(frame);
    }
    const auto encoded = takeFrames();
    ASSERT_EQ(encoded.size(), 3u);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        // The frame reports the format that was captured, not the one the encoder worked in.
        EXPECT_EQ(encoded[i].sourcePixelFormat, PixelFormat::bgra8);
        auto picture = (*decoder)->decode(encoded[i]);
        ASSERT_TRUE(picture) << picture.error().description();
        EXPECT_GT(psnr(picture->bgra(), sources[i], 4), 35.0);
        const auto rgb = picture->rgb();
        ASSERT_EQ(rgb.size(), static_cast<std::size_t>(kWidth * kHeight * 3));
        const auto bgra = picture->bgra();
        // The same pixel must have red and blue in swapped places in the two layouts; green sits
        // at index 1 in both.
        EXPECT_EQ(rgb[0], bgra[2]);
        EXPECT_EQ(rgb[2], bgra[0]);
    }
}

TEST_F(FfmpegEncoderTest, ScheduledKeyFrameComesOutAsAnIdrFrame) {
    start();
    auto decoder = HevcDecoder::create();
    ASSERT_TRUE(decoder);
    for (int i = 0; i < 6; ++i) {
        // The request applies to the next frame encoded. Since encodeAndWait has already seen
        // frame 2 come out, that is frame 3 without doubt.
        if (i == 3) service->scheduleKeyFrame();
        encodeAndWait(nv12Frame(i));
    }
    const auto encoded = takeFrames();
    ASSERT_EQ(encoded.size(), 6u);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const bool expectedKey = i == 0 || i == 3;
        EXPECT_EQ(encoded[i].isKeyFrame, expectedKey) << i;
        // The flag and the bitstream are checked separately, so a frame merely marked as key does
        // not pass.
        EXPECT_EQ(containsIdr(nalTypes(encoded[i].payload)), expectedKey) << i;
    }
    // A receiver that joins at the scheduled key frame can decode from there.
    for (std::size_t i = 3; i < encoded.size(); ++i) {
        // This decoder has been given nothing of frames 0 to 2, so success shows that frame 3 and
        // its followers do not depend on them.
        auto picture = (*decoder)->decode(encoded[i]);
        EXPECT_TRUE(picture) << i << ": " << picture.error().description();
    }
}

TEST_F(FfmpegEncoderTest, StreamSignalsBt709LimitedRange) {
    start();
    encodeAndWait(nv12Frame(0));
    const auto encoded = takeFrames();
    ASSERT_EQ(encoded.size(), 1u);

    // Uses libavcodec directly to read the colour fields of the decoded AVFrame.
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    ASSERT_NE(codec, nullptr);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    ASSERT_EQ(avcodec_open2(context, codec, nullptr), 0);
    std::vector<std::uint8_t> stream;
    // The payload has no parameter sets, so they are put in front of it, each unit in Annex B
    // form, to make a stream the decoder can read without extradata.
    for (const auto& set : {encoded[0].hevcVPS, encoded[0].h264SPS, encoded[0].h264PPS}) {
        hevc::appendAnnexB(stream, set->span());
    }
    const auto units = hevc::splitLengthPrefixed(encoded[0].payload.span());
    ASSERT_TRUE(units);
    for (auto unit : *units)
        hevc::appendAnnexB(stream, unit);
    AVPacket* packet = av_packet_alloc();
    // av_new_packet also allocates the zeroed padding that libavcodec's bitstream readers need
    // behind the data.
    ASSERT_EQ(av_new_packet(packet, static_cast<int>(stream.size())), 0);
    std::memcpy(packet->data, stream.data(), stream.size());
    ASSERT_EQ(avcodec_send_packet(context, packet), 0);
    AVFrame* frame = av_frame_alloc();
    // The picture must come out after a single packet, with no flush, which fits a stream without
    // frame reordering.
    ASSERT_EQ(avcodec_receive_frame(context, frame), 0);
    EXPECT_EQ(frame->color_primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(frame->color_trc, AVCOL_TRC_BT709);
    EXPECT_EQ(frame->colorspace, AVCOL_SPC_BT709);
    // AVCOL_RANGE_MPEG is FFmpeg's name for limited range.
    EXPECT_EQ(frame->color_range, AVCOL_RANGE_MPEG);
    EXPECT_EQ(context->profile, FF_PROFILE_HEVC_MAIN);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
}

// Opening libx265 costs tens of milliseconds and a burst of memory at large
// sizes, so a stream that starts pays for exactly one open, made with the
// properties the service sets; later streams of the same size reuse it.
TEST_F(FfmpegEncoderTest, EncoderIsOpenedOnceAndKeptForLaterStreamsOfTheSameSize) {
    // Opens are counted by this log prefix, so a change to the message text has to be made here
    // too.
    constexpr std::string_view kOpened = "[FFmpegEncoder] Opened ";
    // Capturing begins before start() so that no open goes unseen.
    log::Capture capture;
    start();
    encodeAndWait(nv12Frame(0));
    EXPECT_EQ(capture.count(kOpened), 1u);
    const auto lines = capture.lines();
    const auto opened =
        std::find_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(kOpened); });
    ASSERT_NE(opened, lines.end());
    // The one open already has the bit rate the service asked for.
    EXPECT_NE(opened->find(std::to_string(NetworkProtocol::recommendedVideoBitrateBps(kWidth, kHeight, 60)) + " bit/s"),
              std::string::npos)
        << *opened;

    // What a new stream of the same size does before its first frame.
    service->setPreferredKeyFrameIntervalFrames(60);
    // A scheduled key frame has to be produced by the encoder already open: the count stays at 1
    // while frame 1 comes out as a key frame.
    service->scheduleKeyFrame();
    encodeAndWait(nv12Frame(1));
    EXPECT_EQ(capture.count(kOpened), 1u);

    // A new interval cannot be changed on an open encoder: it is re-opened.
    service->setPreferredKeyFrameIntervalFrames(30);
    encodeAndWait(nv12Frame(2));
    EXPECT_EQ(capture.count(kOpened), 2u);

    // Another size is another session, opened once.
    encodeAndWait(nv12Frame(3, nullptr, kWidth * 2, kHeight));
    EXPECT_EQ(capture.count(kOpened), 3u);

    const auto encoded = takeFrames();
    ASSERT_EQ(encoded.size(), 4u);
    // The index counts frames within a session, so 1 shows that the first session is still in use.
    // The fourth frame, captured with index 3, comes out as 0 because the new size started a new
    // session.
    EXPECT_EQ(encoded[1].metadata.frameIndex, 1u) << "the session was made again";
    EXPECT_TRUE(encoded[1].isKeyFrame);
    EXPECT_EQ(encoded[3].metadata.frameIndex, 0u);
    EXPECT_EQ(encoded[3].metadata.width, kWidth * 2);
}

// On one thread libx265 has no pool and no wavefront rows: still a stream
// that decodes to the picture.
TEST_F(FfmpegEncoderTest, OneThreadEncodesTheSamePicture) {
    log::Capture capture;
    start(FfmpegEncoderOptions{.hardwareEncoders = {}, .x265Threading = X265Threading::oneThread});
    auto decoder = HevcDecoder::create();
    ASSERT_TRUE(decoder) << decoder.error().description();
    CapturedFrame frame = nv12Frame(0);
    const auto sourceLuma = lumaOf(*frame.pixelBuffer);
    encodeAndWait(frame);
    const auto lines = capture.lines();
    // The picture alone could not show which threading was used, so the log line is checked for
    // it.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.starts_with("[FFmpegEncoder] Opened libx265") &&
                                       line.find(", on one thread") != std::string::npos;
                            }),
              1);
    const auto encoded = takeFrames();
    ASSERT_EQ(encoded.size(), 1u);
    auto picture = (*decoder)->decode(encoded[0]);
    ASSERT_TRUE(picture) << picture.error().description();
    EXPECT_GT(psnr(picture->luma(), sourceLuma, 1), 35.0);
}

// Asks for one encoded frame whichever encoder made it, so the test also holds on a machine where
// one of the named hardware encoders does open.
TEST_F(FfmpegEncoderTest, HardwareEncodersThatDoNotOpenFallBackToSoftware) {
    start(FfmpegEncoderOptions{.hardwareEncoders = {"hevc_vaapi", "hevc_nvenc"}});
    encodeAndWait(nv12Frame(0));
    EXPECT_EQ(takeFrames().size(), 1u);
}

TEST_F(FfmpegEncoderTest, NoEncoderIsASessionCreationFailure) {
    start(FfmpegEncoderOptions{.hardwareEncoders = {}, .allowSoftwareEncoder = false});
    // No wait is needed: session creation fails inside encode(), and the error is already recorded
    // when the call returns false.
    EXPECT_FALSE(service->encode(nv12Frame(0)));
    std::lock_guard lock(mutex);
    // The error that says "no HEVC encoder on this machine".
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], makeError(EncoderServiceError::compressionSessionCreationFailed, AVERROR_ENCODER_NOT_FOUND));
}

// libx265 refuses pictures this small when it opens, which happens once the
// session's properties are set: each frame then fails with FFmpeg's status and
// the next one tries again.
TEST_F(FfmpegEncoderTest, EncoderThatDoesNotOpenFailsEachFrameWithItsStatus) {
    start(FfmpegEncoderOptions{.hardwareEncoders = {}});
    for (int i = 0; i < 2; ++i) {
        // encode() succeeds because the session itself can be made at 8×8; the failure arrives
        // later through onError. encodeAndWait is no use here, as it treats an error as a test
        // failure.
        ASSERT_TRUE(service->encode(nv12Frame(i, nullptr, 8, 8)));
        std::unique_lock lock(mutex);
        ASSERT_TRUE(
            changed.wait_for(lock, kOutputTimeout, [&] { return errors.size() > static_cast<std::size_t>(i); }));
    }
    std::lock_guard lock(mutex);
    EXPECT_TRUE(frames.empty());
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& error : errors) {
        EXPECT_EQ(error.code(), static_cast<std::int64_t>(EncoderServiceError::encodeFailed));
        ASSERT_EQ(error.values().size(), 1u);
        // FFmpeg's error codes are negative. The check after it tells this failure from the
        // service's own refusal of a mismatched image, which carries invalidParameter.
        EXPECT_LT(error.values()[0], 0);
        EXPECT_NE(error.values()[0], CompressionStatus::invalidParameter);
    }
}

TEST_F(FfmpegEncoderTest, ImageThatDoesNotMatchTheFrameIsRefusedNotRead) {
    start();
    CapturedFrame frame = nv12Frame(0);
    frame.metadata.width = kWidth * 2; // the session is made for a picture larger than the image
    // The metadata says 640×192 while the buffer is 320×192. The mismatch is found before anything
    // is queued, so the call returns false with the error already in the list.
    EXPECT_FALSE(service->encode(frame));
    std::lock_guard lock(mutex);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], makeError(EncoderServiceError::encodeFailed, CompressionStatus::invalidParameter));
}

TEST(FfmpegCompressionSessionTest, PropertiesItCannotHonourAreRefused) {
    FfmpegVideoEncoderPlatform platform;
    auto creation = platform.createCompressionSession(64, 64, kVideoCodecTypeHEVC, {});
    ASSERT_EQ(creation.status, 0);
    ASSERT_TRUE(creation.session);
    using P = CompressionProperty;
    struct Case {
        P key;
        CompressionPropertyValue value;
        bool accepted;
    };
    // The rows run in order on one session. Spelling out std::int64_t, bool or double fixes the
    // type of the value, which matters for the row with 1.5.
    const Case cases[] = {
        {P::realTime, true, true},
        {P::allowFrameReordering, false, true},
        {P::allowFrameReordering, true, false},
        {P::profileLevel, CompressionProfileLevel::hevcMainAutoLevel, true},
        {P::averageBitRate, std::int64_t{8'000'000}, true},
        {P::averageBitRate, std::int64_t{0}, false},
        {P::averageBitRate, 1.5, false},
        {P::maxKeyFrameInterval, std::int64_t{1}, true},
        {P::maxKeyFrameIntervalDuration, 1.0 / 60.0, true},
        {P::yCbCrMatrix, ColorStandard::itur709_2, true},
    };
    for (const auto& c : cases) {
        const std::int32_t status = creation.session->setProperty(c.key, c.value);
        EXPECT_EQ(status == 0, c.accepted) << static_cast<int>(c.key) << " status " << status;
    }
    // Refused values must leave the session usable, so preparing it still succeeds after all the
    // rows.
    EXPECT_EQ(creation.session->prepareToEncodeFrames(), 0);
    creation.session->invalidate();
    // realTime was accepted above, so a failure now comes from the invalidation and not from the
    // value.
    EXPECT_NE(creation.session->setProperty(P::realTime, true), 0);
}

// Holds the output thread inside the callback while the test drops its own reference, so that the
// service is destroyed on the very thread it would have to wait for.
TEST_F(FfmpegEncoderTest, ServiceReleasedFromItsOwnOutputThreadShutsDownCleanly) {
    start();
    std::promise<void> entered;
    std::promise<void> release;
    // A shared_future can be copied, which the callback needs because std::function copies what it
    // holds.
    std::shared_future<void> released = release.get_future().share();
    auto gone = std::make_shared<std::promise<void>>();
    std::future<void> goneFuture = gone->get_future();
    // Goes away with the service's callbacks, i.e. when the service is destroyed.
    struct Sentinel {
        std::shared_ptr<std::promise<void>> gone;
        // Runs when the last reference to the sentinel goes. There must be just one Sentinel
        // object, as a second set_value on the same promise would throw.
        ~Sentinel() {
            if (gone) gone->set_value();
        }
    };
    auto sentinel = std::make_shared<Sentinel>();
    sentinel->gone = gone;
    // Replaces the fixture's callback, so nothing reaches frames in this test. Exactly one frame
    // may be encoded, because entered can be set once.
    service->onEncodedFrame = [&entered, released, sentinel](const EncodedFrame&) {
        entered.set_value();
        released.wait();
    };
    // Leaves the callback as the sole owner of the sentinel; otherwise the future would not become
    // ready until the test itself ended.
    sentinel.reset();
    ASSERT_TRUE(service->encode(nv12Frame(0)));
    ASSERT_EQ(entered.get_future().wait_for(kOutputTimeout), std::future_status::ready);
    service.reset(); // the output thread now holds the last reference
    release.set_value();
    // A thread that tried to join itself would never get here in time, so the timeout stands for a
    // deadlock.
    EXPECT_EQ(goneFuture.wait_for(kOutputTimeout), std::future_status::ready);
}

TEST(FfmpegEncoderChoiceTest, HardwareEncodersComeInTheOrderNamedThenTheSoftwareEncoder) {
    struct Case {
        std::vector<std::string> hardware;
        bool software;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"hevc_vaapi", "hevc_nvenc"}, true, {"hevc_vaapi", "hevc_nvenc", "libx265"}},
        {{"hevc_nvenc", "hevc_vaapi"}, true, {"hevc_nvenc", "hevc_vaapi", "libx265"}},
        {{"hevc_qsv", "libx265", "hevc_nvenc"}, false, {"hevc_nvenc"}}, // unknown or not hardware: left out
        {{}, true, {"libx265"}},
        {{}, false, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        // Compares names and their order without opening an encoder, so the result does not depend
        // on the machine's hardware.
        for (const auto& candidate : ffmpeg::encoderCandidates(
                 FfmpegEncoderOptions{.hardwareEncoders = c.hardware, .allowSoftwareEncoder = c.software})) {
            names.push_back(candidate.name);
        }
        EXPECT_EQ(names, c.expected) << ::testing::PrintToString(c.hardware) << " software " << c.software;
    }
}

TEST(HevcDecoderTest, MalformedPayloadIsRefused) {
    auto decoder = HevcDecoder::create();
    ASSERT_TRUE(decoder);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
    };
    // Each unit is preceded by a four-byte big-endian length. The second case promises 9 bytes
    // where 2 follow; the third has one complete unit and then two bytes, too few for another
    // length.
    const Case cases[] = {
        {"empty", {}},
        {"length past the end", {0, 0, 0, 9, 0x26, 0x01}},
        {"truncated length", {0, 0, 0, 2, 0x26, 0x01, 0, 0}},
        {"zero length", {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // No parameter sets are passed, yet the error has to be malformedPayload, so the layout of
        // the payload must be what gets reported. The same decoder serves all the cases.
        auto picture = (*decoder)->decode(std::nullopt, std::nullopt, std::nullopt, Bytes(c.payload));
        ASSERT_FALSE(picture) << c.name;
        EXPECT_EQ(picture.error().code(), static_cast<std::int64_t>(ffmpeg::HevcDecoderError::malformedPayload))
            << c.name;
    }
}

} // namespace
} // namespace pravex
