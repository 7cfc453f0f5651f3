/*
 * Drives the encoder service by hand, with a fake compression platform below it and a clock that
 * stands still. A test passes a captured frame to encode(), finds the request in the latest
 * session's list, and completes it by its index in that list with a status and a sample; the
 * result then arrives in the frames or errors lists through the service's handlers. A frame stays
 * in flight until the test completes it, which is how the two-frame limit and the session changes
 * are checked. The later tests add FrameSlots, which tells capture when a frame may be taken.
 */
#include "media/encoder_service.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/log.hpp"
#include "support/fake_compression_session.hpp"

namespace pravex {
namespace {

using testing::FakeCompressionSession;
using testing::FakeVideoEncoderPlatform;
using testing::FragmentedSampleDataBuffer;
using testing::makeSample;

// Time moves when a test sets now. The service reads this same object after it was created, so a
// later change to now shows up in completion times and in the pace estimates.
class FixedClock final : public Clock {
public:
    std::uint64_t uptimeNanoseconds() const override { return now; }
    double wallSeconds() const override { return 0; }
    std::uint64_t now = 0;
};

// An NV12 image of the given size; the fake session never reads the pixels.
std::shared_ptr<const PixelBuffer> nv12Image(std::int64_t width, std::int64_t height) {
    // NV12 has two planes: full-height luma, and interleaved chroma with as many bytes a row but
    // half the rows, rounded up so that an odd height of 5 gives 3. The third entry stays empty
    // and the plane count passed below is 2.
    std::array<PixelBuffer::Plane, 3> planes{};
    planes[0] = {nullptr, width, height};
    planes[1] = {nullptr, width, (height + 1) / 2};
    return std::make_shared<PixelBuffer>(width, height, PixelFormat::yuv420, planes, 2, nullptr);
}

// Carries an image and no raw data, unlike rawFrame() further down, so the service can use the
// picture as it is. A row is width bytes long, one per luma pixel and without padding.
CapturedFrame capturedFrame(std::int64_t width, std::int64_t height, std::uint64_t timestamp = 0) {
    CapturedFrame frame;
    frame.metadata.frameIndex = 1000 + timestamp; // the capture's own numbering; the encoder does not use it
    frame.metadata.timestampNanoseconds = timestamp;
    frame.metadata.width = width;
    frame.metadata.height = height;
    frame.bytesPerRow = width;
    frame.pixelFormat = PixelFormat::yuv420;
    frame.pixelBuffer = nv12Image(width, height);
    return frame;
}

Bytes bytesOf(std::string_view text) { return Bytes::copyOf(text); }

// The clock and platform are declared before the service, so they are destroyed after it. The two
// handlers capture this and append to the lists; a test that calls create() itself gets a service
// without handlers and has to look at the fake session instead.
class EncoderServiceTest : public ::testing::Test {
protected:
    EncoderServiceTest() { start(); }

    // A new service over a new platform, with nothing seen yet.
    void start() {
        // The old service goes away when the new one is assigned, and the lists are emptied after
        // that, so results of an earlier case cannot leak into the next. The clock keeps its time.
        platform = std::make_shared<FakeVideoEncoderPlatform>();
        service = EncoderService::create(platform, clock);
        service->onEncodedFrame = [this](const EncodedFrame& frame) { frames.push_back(frame); };
        service->onError = [this](const Error& error) { errors.push_back(error); };
        frames.clear();
        errors.clear();
    }

    // Encodes a frame and lets it come out at once as a small sample.
    void encodeAndComplete(std::int64_t width = 64, std::int64_t height = 48) {
        // An ASSERT in a helper returns from the helper alone; the test that called it goes on,
        // with the failure recorded.
        ASSERT_TRUE(service->encode(capturedFrame(width, height)));
        auto& session = platform->lastSession();
        // The frame just submitted is the last entry of the session's list, also when encode() has
        // started a new session. Completing it here leaves it out of the in-flight count, so the
        // next frame may change size or settings at once.
        session.completeWithPayload(session.encodes.size() - 1, {0, 0, 0, 1, 0x26}, true);
    }

    // Looks at the latest session alone: after a size change the answers start again from that
    // session's first frame.
    std::vector<bool> forcedKeyFrames() const {
        std::vector<bool> forced;
        for (const auto& call : platform->sessions.back()->encodes)
            forced.push_back(call.forceKeyFrame);
        return forced;
    }

    FixedClock clock;
    std::shared_ptr<FakeVideoEncoderPlatform> platform = std::make_shared<FakeVideoEncoderPlatform>();
    std::shared_ptr<EncoderService> service;
    std::vector<EncodedFrame> frames;
    std::vector<Error> errors;
};

TEST_F(EncoderServiceTest, KeyFramesAreForcedOnFirstFrameEveryIntervalAndOnRequest) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> interval;
        int frameCount;
        std::set<int> scheduleBefore;
        std::set<int> expectedForced;
    };
    // A frame is forced when its index is a multiple of the interval, 60 by default, so 121 frames
    // are needed to reach index 120. Intervals of 0 and below act as 1. A scheduled key frame is
    // used up by the next frame: frame 4 is forced and frame 5 is not.
    const Case cases[] = {
        {"default interval", std::nullopt, 121, {}, {0, 60, 120}},
        {"interval 3", 3, 8, {}, {0, 3, 6}},
        {"interval 0 forces every frame", 0, 4, {}, {0, 1, 2, 3}},
        {"negative interval forces every frame", -7, 3, {}, {0, 1, 2}},
        {"scheduled key frame, once", std::nullopt, 6, {4}, {0, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh service for each case, so that neither the frame index nor the interval carries
        // over. It has no handlers; the test reads the flags from the fake session.
        platform = std::make_shared<FakeVideoEncoderPlatform>();
        service = EncoderService::create(platform, clock);
        if (c.interval) service->setPreferredKeyFrameIntervalFrames(*c.interval);
        for (int i = 0; i < c.frameCount; ++i) {
            // The request must come before the encode it is meant for, as the next submitted frame
            // takes it.
            if (c.scheduleBefore.contains(i)) service->scheduleKeyFrame();
            encodeAndComplete();
        }
        const auto forced = forcedKeyFrames();
        ASSERT_EQ(forced.size(), static_cast<std::size_t>(c.frameCount));
        for (int i = 0; i < c.frameCount; ++i) {
            EXPECT_EQ(forced[static_cast<std::size_t>(i)], c.expectedForced.contains(i)) << "frame " << i;
        }
    }
}

TEST_F(EncoderServiceTest, IntervalChangeReachesTheLiveSessionClampedToOne) {
    encodeAndComplete();
    auto& session = platform->lastSession();
    // Started after the first frame is out, because completing frame 0 writes a progress line that
    // the comparison below would otherwise have to include.
    log::Capture capture;
    service->setPreferredKeyFrameIntervalFrames(-3);
    const auto intervals = session.valuesOf(CompressionProperty::maxKeyFrameInterval);
    const auto durations = session.valuesOf(CompressionProperty::maxKeyFrameIntervalDuration);
    ASSERT_EQ(intervals.size(), 2u); // at creation, then now
    EXPECT_EQ(std::get<std::int64_t>(intervals.back()), 1);
    ASSERT_EQ(durations.size(), 2u);
    // The duration follows the clamped interval: one frame at 60 frames a second is 1/60 s.
    EXPECT_DOUBLE_EQ(std::get<double>(durations.back()), 1.0 / 60.0);

    // The duration alone is refused from here on, so exactly one line is logged. It also shows
    // that the two accepted changes before it logged nothing.
    session.propertyStatuses[CompressionProperty::maxKeyFrameIntervalDuration] = -12900;
    service->setPreferredKeyFrameIntervalFrames(120);
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"[EncoderService] Compression property MaxKeyFrameIntervalDuration "
                                       "unsupported/failed at 64x48: -12900"});
}

TEST_F(EncoderServiceTest, SessionIsConfiguredInOrderAndRefusedPropertiesAreOnlyLogged) {
    // Set on the platform and not on a session, since the session is first created inside encode()
    // and is configured there at once.
    platform->propertyStatuses = {{CompressionProperty::averageBitRate, -12900},
                                  {CompressionProperty::colorPrimaries, -5}};
    log::Capture capture;
    ASSERT_TRUE(service->encode(capturedFrame(1920, 1080)));
    ASSERT_EQ(platform->sessions.size(), 1u);
    const auto& session = platform->lastSession();
    EXPECT_EQ(session.width, 1920);
    EXPECT_EQ(session.height, 1080);
    EXPECT_EQ(platform->codecTypes, std::vector<std::uint32_t>{0x68766331});
    EXPECT_TRUE(platform->encoderRequirements[0].requireHardwareAcceleratedVideoEncoder);
    EXPECT_TRUE(platform->encoderRequirements[0].enableLowLatencyRateControl);

    using P = CompressionProperty;
    // The order matters as well as the values, since entries are compared by position. The fake
    // records refused properties too, so both refused ones are still in the list. The duration of
    // 1.0 is 60 frames at 60 frames a second.
    const std::vector<std::pair<P, CompressionPropertyValue>> expected = {
        {P::realTime, true},
        {P::allowFrameReordering, false},
        {P::profileLevel, CompressionProfileLevel::hevcMainAutoLevel},
        {P::averageBitRate, std::int64_t{50'000'000}},
        {P::expectedFrameRate, std::int64_t{60}},
        {P::maxKeyFrameInterval, std::int64_t{60}},
        {P::maxKeyFrameIntervalDuration, 1.0},
        {P::colorPrimaries, ColorStandard::itur709_2},
        {P::transferFunction, ColorStandard::itur709_2},
        {P::yCbCrMatrix, ColorStandard::itur709_2},
    };
    ASSERT_EQ(session.properties.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(session.properties[i].key, expected[i].first) << i;
        EXPECT_EQ(session.properties[i].value, expected[i].second) << i;
    }
    EXPECT_EQ(session.prepareCount, 1);
    // The number of properties seen when prepare was called equals the whole list, so preparation
    // came after the last of them.
    EXPECT_EQ(session.propertiesAtPrepare, expected.size());
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "[EncoderService] Compression property AverageBitRate unsupported/failed at 1920x1080: -12900",
                  "[EncoderService] Compression property ColorPrimaries unsupported/failed at 1920x1080: -5"}));
    // A refused property must not reach the error handler or stop the frame: the session works on
    // with that setting left as it was.
    EXPECT_TRUE(errors.empty());
}

TEST_F(EncoderServiceTest, BitRateFollowsPixelCountAndFramesCarryItInKilobits) {
    struct Case {
        std::int64_t width, height, bitrate, kbps;
    };
    // The 3840x2160 row works out at 12 bits a pixel: 8,294,400 pixels give 99,532,800. By the
    // same measure 1920x1080 would get 24,883,200 and is lifted to the lower bound of 50,000,000,
    // while 100,000x100,000 is held at 2,000,000,000. Kilobits are cut off, not rounded: 99,532.8
    // becomes 99,532.
    const Case cases[] = {
        {1920, 1080, 50'000'000, 50'000},
        {3840, 2160, 99'532'800, 99'532},
        {1, 1, 50'000'000, 50'000},
        {100'000, 100'000, 2'000'000'000, 2'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Each size opens its own session, possible here because the frame before is already out.
        // That is why one bit rate and one frame are expected per case.
        frames.clear();
        encodeAndComplete(c.width, c.height);
        const auto bitrates = platform->lastSession().valuesOf(CompressionProperty::averageBitRate);
        ASSERT_EQ(bitrates.size(), 1u);
        EXPECT_EQ(std::get<std::int64_t>(bitrates[0]), c.bitrate);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].targetBitrateKbps, c.kbps);
    }
}

// A second session for the same size would restart the index and force another key frame, so the
// count of sessions is checked as well as the count of frames.
TEST_F(EncoderServiceTest, SameSizeReusesTheSession) {
    encodeAndComplete(640, 480);
    encodeAndComplete(640, 480);
    EXPECT_EQ(platform->sessions.size(), 1u);
    EXPECT_EQ(platform->lastSession().encodes.size(), 2u);
}

// Two frames may be inside at once. The refused one must leave no gap: the frame accepted after
// frame 0 completes gets presentation time 2, directly after 0 and 1, and the same number appears
// in the output metadata.
TEST_F(EncoderServiceTest, ThirdFrameInFlightIsDroppedSilentlyWithoutTakingAnIndex) {
    ASSERT_TRUE(service->encode(capturedFrame(64, 48)));
    ASSERT_TRUE(service->encode(capturedFrame(64, 48)));
    EXPECT_FALSE(service->encode(capturedFrame(64, 48)));
    auto& session = platform->lastSession();
    EXPECT_EQ(session.encodes.size(), 2u);
    EXPECT_TRUE(errors.empty());

    session.completeWithPayload(0, {1}, true);
    ASSERT_TRUE(service->encode(capturedFrame(64, 48)));
    ASSERT_EQ(session.encodes.size(), 3u);
    EXPECT_EQ(session.encodes[2].presentationTime.value, 2);
    session.completeWithPayload(1, {1}, false);
    session.completeWithPayload(2, {1}, false);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].metadata.frameIndex, 2u);
}

TEST_F(EncoderServiceTest, SizeChangeWhileEncodingFailsThenStartsANewSessionAtIndexZero) {
    encodeAndComplete(640, 480);
    ASSERT_TRUE(service->encode(capturedFrame(640, 480)));
    // The platform holds its sessions by shared pointer, so this reference stays good when a
    // second session is added to the list.
    auto& first = platform->lastSession();

    EXPECT_FALSE(service->encode(capturedFrame(800, 600)));
    // Nobody announced the new size, so it is reported as an error. The running session is left
    // alone, because the frame inside it still has to come out.
    EXPECT_EQ(errors, std::vector<Error>{makeError(EncoderServiceError::reconfigurationWhileEncoding)});
    EXPECT_EQ(platform->sessions.size(), 1u);
    EXPECT_EQ(first.invalidateCount, 0);

    // Index 1 is the frame that was still inside. Once it is out the encoder is empty, and the
    // same 800x600 frame that failed before is accepted.
    first.completeWithPayload(1, {1}, false);
    ASSERT_TRUE(service->encode(capturedFrame(800, 600)));
    ASSERT_EQ(platform->sessions.size(), 2u);
    EXPECT_EQ(first.invalidateCount, 1);
    auto& second = platform->lastSession();
    ASSERT_EQ(second.encodes.size(), 1u);
    // Indexes, and with them presentation times, start again at 0 in a new session. One unit is
    // 1/60 s and a frame lasts one unit.
    EXPECT_EQ(second.encodes[0].presentationTime.value, 0);
    EXPECT_EQ(second.encodes[0].presentationTime.timescale, 60);
    EXPECT_EQ(second.encodes[0].duration.value, 1);
    EXPECT_EQ(second.encodes[0].duration.timescale, 60);
    EXPECT_TRUE(second.encodes[0].forceKeyFrame);
    second.completeWithPayload(0, {1}, true);
    EXPECT_EQ(frames.back().metadata.frameIndex, 0u);
    EXPECT_EQ(frames.back().metadata.width, 800);
}

// The adaptation's changes: a lower bit rate, or frames of an announced new
// size, wait for the encoder to be empty (refusing frames quietly meanwhile)
// and then start a new session with a key frame, whose frames carry the new
// rate. An unannounced size change still fails as before.
TEST_F(EncoderServiceTest, AdaptedBitRateAndSizeWaitForTheEncoderToEmptyThenStartANewSession) {
    struct Case {
        const char* name;
        std::int64_t limit;     // set before the change (0: none)
        std::int64_t nextWidth; // of the frames after the change
        bool announceSize;
        std::int64_t expectedBitrate;
    };
    const std::int64_t own = 50'000'000; // 1920x1080 and smaller
    // A limit takes effect when it is below the rate the size asks for: 80,000,000 leaves
    // 50,000,000 in place, with no new session. The smaller size is 1440x810 and still falls under
    // the same lower bound, so its own rate is unchanged.
    const Case cases[] = {
        {"a lower limit", 2'000'000, 1920, false, 2'000'000},
        {"a limit above the size's own changes nothing", 80'000'000, 1920, false, own},
        {"an announced smaller size", 0, 1440, true, own},
        {"a smaller size and a limit together", 1'000'000, 1440, true, 1'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();

        encodeAndComplete(1920, 1080);
        // Left inside on purpose, as index 1, so that the encoder is not empty when the change is
        // asked for.
        ASSERT_TRUE(service->encode(capturedFrame(1920, 1080)));
        auto& first = platform->lastSession();
        EXPECT_FALSE(service->reconfigurationPending());
        if (c.limit) service->setTargetBitrateLimit(c.limit);
        // Keeps the shape of the picture: 1440 * 1080 / 1920 is 810, and 1920 gives back 1080.
        const std::int64_t height = c.nextWidth * 1080 / 1920;
        if (c.announceSize) service->expectNewFrameSize();
        // Works out from the case whether a new session is due: either the rate in force differs
        // from before or the frames do. The limit above the size's own rate is the one case where
        // neither does.
        const bool changes = c.expectedBitrate != own || c.nextWidth != 1920;
        // An announced size counts as pending at once, before a frame of that size has been seen.
        EXPECT_EQ(service->reconfigurationPending(), changes);
        if (c.announceSize) {
            // Frames of the old size still coming go on in the old session.
            ASSERT_TRUE(service->encode(capturedFrame(1920, 1080)));
            EXPECT_EQ(platform->sessions.size(), 1u);
            // Completed ahead of index 1, so that one frame remains inside. Otherwise both places
            // would be taken, and the refusal below would prove nothing about the pending change.
            first.completeWithPayload(2, {1}, false);
        }

        if (changes) {
            // One frame still inside: the next is refused without an error.
            EXPECT_FALSE(service->encode(capturedFrame(c.nextWidth, height)));
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(platform->sessions.size(), 1u);
            EXPECT_EQ(first.invalidateCount, 0);
            // The last frame of the old session comes out, which is the moment the change can be
            // carried out; the next encode() does it.
            first.completeWithPayload(1, {1}, false);
            ASSERT_TRUE(service->encode(capturedFrame(c.nextWidth, height)));
            ASSERT_EQ(platform->sessions.size(), 2u);
            auto& second = platform->lastSession();
            const auto bitrates = second.valuesOf(CompressionProperty::averageBitRate);
            ASSERT_EQ(bitrates.size(), 1u);
            EXPECT_EQ(std::get<std::int64_t>(bitrates[0]), c.expectedBitrate);
            ASSERT_EQ(second.encodes.size(), 1u);
            EXPECT_TRUE(second.encodes[0].forceKeyFrame);
            second.completeWithPayload(0, {1}, true);
        } else {
            // With nothing pending the second place can be used as usual, and the frame becomes
            // index 2 of the same session.
            ASSERT_TRUE(service->encode(capturedFrame(1920, 1080)));
            EXPECT_EQ(platform->sessions.size(), 1u);
            first.completeWithPayload(2, {1}, false);
        }
        EXPECT_TRUE(errors.empty());
        // Both branches must end in the same state: nothing pending, and the rate in force
        // reported alike by the service and by the last frame, in kilobits there.
        EXPECT_FALSE(service->reconfigurationPending());
        EXPECT_EQ(service->targetBitrateBps(), c.expectedBitrate);
        EXPECT_EQ(frames.back().targetBitrateKbps, c.expectedBitrate / 1000);
    }
}

// The request made before the size change must not survive it. In the second session index 0 is
// forced as the first frame, index 1 would be forced if the request were still waiting, and index
// 2 is forced by the interval of 2, which the service has kept.
TEST_F(EncoderServiceTest, NewSessionForgetsScheduledKeyFrameButKeepsTheInterval) {
    service->setPreferredKeyFrameIntervalFrames(2);
    encodeAndComplete(64, 48);
    service->scheduleKeyFrame();
    encodeAndComplete(32, 32); // new session: index 0, forced anyway
    encodeAndComplete(32, 32);
    encodeAndComplete(32, 32);
    EXPECT_EQ(forcedKeyFrames(), (std::vector<bool>{true, false, true}));
}

TEST_F(EncoderServiceTest, EncodedFrameCarriesTheSourceAndTheRequest) {
    clock.now = 777;
    CapturedFrame frame = capturedFrame(640, 360, 12345);
    // Wider than the 640 bytes of a row, so that the check below can tell the source's stride from
    // its width.
    frame.bytesPerRow = 704;
    ASSERT_TRUE(service->encode(frame));
    auto sample = makeSample({0, 0, 0, 2, 0x26, 0x01}, true);
    // Kept to compare addresses later. The local sample holds the buffer meanwhile, so an equal
    // address means the same memory and not memory used again.
    const std::uint8_t* sampleBytes = sample->dataBuffer->dataPointer().data;
    platform->lastSession().complete(0, 0, sample);

    ASSERT_EQ(frames.size(), 1u);
    const EncodedFrame& encoded = frames[0];
    // The service numbers frames itself. The capture's index of this frame was 13345 and must not
    // come through, while the capture's timestamp must.
    EXPECT_EQ(encoded.metadata.frameIndex, 0u);
    EXPECT_EQ(encoded.metadata.timestampNanoseconds, 12345u);
    EXPECT_EQ(encoded.metadata.encodeCompleteTimestampNanoseconds, std::optional<std::uint64_t>{777});
    EXPECT_EQ(encoded.metadata.width, 640);
    EXPECT_EQ(encoded.metadata.height, 360);
    EXPECT_TRUE(encoded.metadata.isKeyFrame);
    EXPECT_TRUE(encoded.isKeyFrame);
    EXPECT_EQ(encoded.codec, VideoCodec::hevcAVCC);
    EXPECT_EQ(encoded.payload, Bytes(std::vector<std::uint8_t>{0, 0, 0, 2, 0x26, 0x01}));
    EXPECT_EQ(encoded.payload.data(), sampleBytes) << "a contiguous sample is passed on without copying";
    EXPECT_EQ(encoded.sourceBytesPerRow, 704);
    EXPECT_EQ(encoded.sourcePixelFormat, PixelFormat::yuv420);
    EXPECT_EQ(encoded.targetBitrateKbps, 50'000);
    EXPECT_EQ(encoded.targetFramesPerSecond, 60);
    EXPECT_FALSE(encoded.hevcVPS);
    EXPECT_FALSE(encoded.h264SPS);
    EXPECT_FALSE(encoded.h264PPS);
}

TEST_F(EncoderServiceTest, PayloadOutlivesTheSampleItWasTakenFrom) {
    ASSERT_TRUE(service->encode(capturedFrame(64, 48)));
    platform->lastSession().complete(0, 0, makeSample({9, 8, 7}, true));
    // Drops the fake's sessions and then the service, after the sample itself has gone. As a
    // contiguous payload is passed on without copying, it has to keep the sample's buffer alive by
    // itself for the bytes to be readable here.
    platform->sessions.clear();
    service.reset();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, Bytes(std::vector<std::uint8_t>{9, 8, 7}));
}

TEST_F(EncoderServiceTest, SyncAttachmentDecidesKeyFrame) {
    struct Case {
        const char* name;
        std::optional<std::vector<SampleAttachments>> attachments;
        bool keyFrame;
    };
    // A frame counts as a key frame unless the first dictionary holds NotSync as a true boolean. A
    // number 1 is not a boolean and is treated like a missing entry, and later dictionaries are
    // not looked at.
    const Case cases[] = {
        {"no attachment array", std::nullopt, true},
        {"empty array", std::vector<SampleAttachments>{}, true},
        {"first dictionary without NotSync", std::vector<SampleAttachments>{{}}, true},
        {"NotSync not a boolean", std::vector<SampleAttachments>{{std::int64_t{1}}}, true},
        {"NotSync false", std::vector<SampleAttachments>{{false}}, true},
        {"NotSync true", std::vector<SampleAttachments>{{true}}, false},
        {"only the first dictionary counts", std::vector<SampleAttachments>{{true}, {false}}, false},
    };
    // Runs on across the cases because they share one session; it is both the index to complete
    // and, once raised, the number of frames expected so far.
    std::size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(service->encode(capturedFrame(64, 48)));
        auto sample = makeSample({1, 2, 3}, true);
        sample->attachments = c.attachments;
        platform->lastSession().complete(index++, 0, sample);
        ASSERT_EQ(frames.size(), index);
        // The flag comes from the sample and not from the request: within the default interval
        // only the first of these frames was asked to be a key frame, yet later ones are marked as
        // such.
        EXPECT_EQ(frames.back().isKeyFrame, c.keyFrame);
        EXPECT_EQ(frames.back().metadata.isKeyFrame, c.keyFrame);
    }
}

TEST_F(EncoderServiceTest, FramesCarryTheLatestParameterSetsOfTheSession) {
    auto sampleWith = [](std::optional<HevcFormatDescription> description) {
        auto sample = makeSample({1}, true);
        sample->formatDescription = std::move(description);
        return sample;
    };
    // The session exists once the first frame is encoded, so this encodes it and returns the
    // session that was created. It uses EXPECT because ASSERT cannot return from a function with a
    // result.
    auto& session = [&]() -> FakeCompressionSession& {
        EXPECT_TRUE(service->encode(capturedFrame(64, 48)));
        return platform->lastSession();
    }();
    session.complete(0, 0, sampleWith(std::nullopt));
    ASSERT_TRUE(service->encode(capturedFrame(64, 48)));
    session.complete(1, 0, sampleWith(HevcFormatDescription{{bytesOf("V1"), bytesOf("S1"), bytesOf("P1")}}));
    ASSERT_TRUE(service->encode(capturedFrame(64, 48)));
    session.complete(2, 0, sampleWith(std::nullopt));
    ASSERT_TRUE(service->encode(capturedFrame(64, 48)));
    // Each set is kept separately. A description with S2 alone replaces S1 and leaves V1 and P1 as
    // they were, which frame 3 shows.
    session.complete(3, 0, sampleWith(HevcFormatDescription{{std::nullopt, bytesOf("S2"), std::nullopt}}));

    ASSERT_EQ(frames.size(), 4u);
    EXPECT_FALSE(frames[0].hevcVPS) << "nothing seen yet";
    EXPECT_FALSE(frames[0].h264SPS);
    EXPECT_FALSE(frames[0].h264PPS);
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(frames[i].hevcVPS, bytesOf("V1")) << i;
        EXPECT_EQ(frames[i].h264SPS, bytesOf("S1")) << i;
        EXPECT_EQ(frames[i].h264PPS, bytesOf("P1")) << i;
    }
    EXPECT_EQ(frames[3].hevcVPS, bytesOf("V1"));
    EXPECT_EQ(frames[3].h264SPS, bytesOf("S2"));
    EXPECT_EQ(frames[3].h264PPS, bytesOf("P1"));

    // A new session starts without any.
    ASSERT_TRUE(service->encode(capturedFrame(32, 32)));
    // The index is 0 again as this is the new session's first frame. The sets of the 64x48 session
    // must not be attached to it.
    platform->lastSession().complete(0, 0, sampleWith(std::nullopt));
    EXPECT_FALSE(frames.back().h264SPS);
}

TEST_F(EncoderServiceTest, ProgressLineEveryThirtiethFrame) {
    log::Capture capture;
    // 61 frames are needed to reach index 60. Sizes grow with the index, 10 + i bytes, so each
    // logged line can be tied to its frame. Frame 60 is logged with keyFrame=false because the
    // line, too, goes by the sample.
    for (int i = 0; i < 61; ++i) {
        ASSERT_TRUE(service->encode(capturedFrame(64, 48)));
        platform->lastSession().completeWithPayload(static_cast<std::size_t>(i), std::vector<std::uint8_t>(10 + i, 1),
                                                    i == 0);
    }
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "[EncoderService] HEVC encoded frame 0: 10 bytes, keyFrame=true",
                                   "[EncoderService] HEVC encoded frame 30: 40 bytes, keyFrame=false",
                                   "[EncoderService] HEVC encoded frame 60: 70 bytes, keyFrame=false",
                               }));
}

TEST_F(EncoderServiceTest, SessionCreationFailureIsReportedAndRetriedOnTheNextFrame) {
    platform->creationStatus = -12915;
    EXPECT_FALSE(service->encode(capturedFrame(64, 48)));
    EXPECT_EQ(errors, std::vector<Error>{makeError(EncoderServiceError::compressionSessionCreationFailed, -12915)});

    platform->creationStatus = 0;
    // A platform may also report success and deliver no session. That counts as the same failure,
    // with status 0 in the error.
    platform->returnNoSession = true;
    EXPECT_FALSE(service->encode(capturedFrame(64, 48)));
    EXPECT_EQ(errors.back(), makeError(EncoderServiceError::compressionSessionCreationFailed, 0));

    platform->returnNoSession = false;
    EXPECT_TRUE(service->encode(capturedFrame(64, 48)));
    // Each encode() tried once more, two failures and then a success. The failed frames must not
    // use up the first index, so the frame that gets through is still a forced key frame.
    EXPECT_EQ(platform->creationAttempts, 3);
    EXPECT_TRUE(platform->lastSession().encodes[0].forceKeyFrame);
}

TEST_F(EncoderServiceTest, FailuresReleaseTheirSlot) {
    // Each case fails one frame; two more frames must then fit in the encoder.
    struct Case {
        const char* name;
        std::function<void(FakeCompressionSession&)> fail; // makes frame 0 fail
        std::optional<Error> reported;
    };
    // The returned function holds its own share of the sample, so the cases can be kept in the
    // table and run later.
    auto completeWith = [](std::shared_ptr<CompressedSample> sample) {
        return [sample](FakeCompressionSession& session) { session.complete(0, 0, sample); };
    };
    auto emptySample = makeSample({}, true);
    auto noData = makeSample({1}, true);
    noData->dataBuffer.reset();
    auto invalid = makeSample({1}, true);
    invalid->isValid = false;
    auto unreadable = makeSample({}, true);
    // The last argument is the status that copying the data out returns, here a failure, which
    // must show up in the reported error.
    unreadable->dataBuffer = std::make_shared<FragmentedSampleDataBuffer>(std::vector<std::uint8_t>{1, 2, 3}, 1, -7);

    // A missing or invalid sample with status 0 is a frame the encoder dropped, so nothing is
    // reported. The other cases are errors, and those that come with a status pass it on.
    const Case cases[] = {
        {"output status", [](FakeCompressionSession& s) { s.complete(0, -12911, nullptr); },
         makeError(EncoderServiceError::encodeFailed, -12911)},
        {"no sample", [](FakeCompressionSession& s) { s.complete(0, 0, nullptr); }, std::nullopt},
        {"invalid sample", completeWith(invalid), std::nullopt},
        {"no data buffer", completeWith(noData), makeError(EncoderServiceError::missingBlockBuffer)},
        {"empty payload", completeWith(emptySample), makeError(EncoderServiceError::emptyEncodedPayload)},
        {"fragmented copy fails", completeWith(unreadable), makeError(EncoderServiceError::blockBufferReadFailed, -7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();

        ASSERT_TRUE(service->encode(capturedFrame(64, 48)));
        c.fail(platform->lastSession());
        EXPECT_TRUE(frames.empty());
        if (c.reported) {
            EXPECT_EQ(errors, std::vector<Error>{*c.reported});
        } else {
            EXPECT_TRUE(errors.empty());
        }
        EXPECT_TRUE(service->encode(capturedFrame(64, 48)));
        EXPECT_TRUE(service->encode(capturedFrame(64, 48)));
    }
}

TEST_F(EncoderServiceTest, SubmissionFailureIsReportedAndReleasesTheSlot) {
    ASSERT_TRUE(service->encode(capturedFrame(64, 48)));
    auto& session = platform->lastSession();
    // The first frame is still inside, so the failing one holds the second place. The encode()
    // after it can succeed only if that place was given back.
    session.encodeStatus = -12902;
    EXPECT_FALSE(service->encode(capturedFrame(64, 48)));
    EXPECT_EQ(errors, std::vector<Error>{makeError(EncoderServiceError::encodeFailed, -12902)});
    session.encodeStatus = 0;
    EXPECT_TRUE(service->encode(capturedFrame(64, 48)));
    // The failed frame used index 1; the next gets 2.
    EXPECT_EQ(session.encodes.back().presentationTime.value, 2);
}

// The data is not in one piece, so it cannot be passed on in place as a contiguous sample is. The
// pieces must be joined in order into a single payload.
TEST_F(EncoderServiceTest, FragmentedSampleIsCopiedOut) {
    ASSERT_TRUE(service->encode(capturedFrame(64, 48)));
    auto sample = makeSample({}, true);
    sample->dataBuffer = std::make_shared<FragmentedSampleDataBuffer>(std::vector<std::uint8_t>{1, 2, 3, 4, 5}, 2, 0);
    platform->lastSession().complete(0, 0, sample);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, Bytes(std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

// A frame with raw bytes and no image, so the service has to build one. The row stride and the
// data size are given separately, which lets a test make them disagree.
CapturedFrame rawFrame(std::int64_t width, std::int64_t height, std::int64_t bytesPerRow, std::size_t dataSize) {
    CapturedFrame frame;
    frame.metadata.width = width;
    frame.metadata.height = height;
    frame.bytesPerRow = bytesPerRow;
    frame.pixelFormat = PixelFormat::yuv420; // not consulted: raw data is BGRA
    // The bytes count up from 1 and are never 0. In an image a 0 therefore means padding, and with
    // the small sizes used here each byte also tells which position it came from.
    std::vector<std::uint8_t> data(dataSize);
    for (std::size_t i = 0; i < dataSize; ++i)
        data[i] = static_cast<std::uint8_t>(i % 251 + 1);
    frame.rawData = Bytes(std::move(data));
    return frame;
}

TEST_F(EncoderServiceTest, RawFramesBecomeBgraImagesRowByRow) {
    struct Case {
        const char* name;
        std::int64_t sourceBytesPerRow;
    };
    // A BGRA row of 3 pixels is 12 bytes. Source rows of 17 bytes lose their 5 bytes of padding,
    // rows of 12 are copied whole, and rows of 9 leave 3 bytes to be filled with zeros.
    const Case cases[] = {{"padded rows", 3 * 4 + 5}, {"exact rows", 3 * 4}, {"narrow rows", 2 * 4 + 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform = std::make_shared<FakeVideoEncoderPlatform>();
        service = EncoderService::create(platform, clock);
        const CapturedFrame frame =
            rawFrame(3, 2, c.sourceBytesPerRow, static_cast<std::size_t>(c.sourceBytesPerRow * 2));
        ASSERT_TRUE(service->encode(frame));
        const auto& image = platform->lastSession().encodes.at(0).image;
        ASSERT_TRUE(image);
        EXPECT_EQ(image->format(), PixelFormat::bgra8);
        EXPECT_EQ(image->width(), 3);
        EXPECT_EQ(image->height(), 2);
        ASSERT_EQ(image->bytesPerRow(), 12);
        // The bytes taken from each row are the smaller of the two strides: 12 for rows of 17, and
        // 9 for rows of 9.
        const auto copied = static_cast<std::size_t>(std::min<std::int64_t>(c.sourceBytesPerRow, 12));
        // The source is stepped by its own stride and the image by 12. With rows of 17, the first
        // byte of row 1 is source byte 17, whose value is 18, and it belongs at image byte 12.
        for (std::size_t row = 0; row < 2; ++row) {
            for (std::size_t column = 0; column < 12; ++column) {
                const std::uint8_t expected =
                    column < copied ? frame.rawData[row * static_cast<std::size_t>(c.sourceBytesPerRow) + column] : 0;
                EXPECT_EQ(image->plane(0).data[row * 12 + column], expected) << row << "," << column;
            }
        }
    }
}

TEST_F(EncoderServiceTest, RawFrameShorterThanItsRowsIsRefusedWithoutReadingPastIt) {
    struct Case {
        const char* name;
        CapturedFrame frame;
    };
    // Four rows of 16 bytes need 64, so 63 is refused. The zero and negative strides come with a
    // full 64 bytes, which shows that the stride is checked by itself and not just the total.
    const Case cases[] = {
        {"one byte short", rawFrame(4, 4, 16, 16 * 4 - 1)},
        {"no data", rawFrame(4, 4, 16, 0)},
        {"no row stride", rawFrame(4, 4, 0, 64)},
        {"negative row stride", rawFrame(4, 4, -16, 64)},
    };
    // One service takes all the cases, so that a place lost in any of them would be missing at the
    // end, when two good frames have to fit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors.clear();
        EXPECT_FALSE(service->encode(c.frame));
        EXPECT_EQ(errors, std::vector<Error>{makeError(EncoderServiceError::pixelBufferCreationFailed)});
    }
    // None of them kept a slot.
    EXPECT_TRUE(service->encode(rawFrame(4, 4, 16, 64)));
    EXPECT_TRUE(service->encode(rawFrame(4, 4, 16, 64)));
}

TEST_F(EncoderServiceTest, OutputAfterTheServiceIsGoneDoesNothing) {
    ASSERT_TRUE(service->encode(capturedFrame(64, 48)));
    // Holds the session so that its output can be delivered after the service has gone.
    auto session = platform->sessions.back();
    service.reset();
    // The service invalidates its session on the way out. The fake delivers the frame all the
    // same, as a late callback would, and the output must then find no service and report nothing.
    EXPECT_EQ(session->invalidateCount, 1);
    session->completeWithPayload(0, {1}, true);
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(errors.empty());
}

// The status is in the error's values but not in its description. The codes 2 and 8 are fixed here
// because the description shows the number, so reordering the enumeration would change what is
// reported.
TEST(EncoderServiceErrorTest, ErrorsCarryDomainCodeAndStatus) {
    const Error error = makeError(EncoderServiceError::blockBufferReadFailed, -12700);
    EXPECT_EQ(error.domain(), "EncoderServiceError");
    EXPECT_EQ(error.code(), 2);
    EXPECT_EQ(error.values(), std::vector<std::int64_t>{-12700});
    EXPECT_EQ(error.description(), "The operation couldn\u2019t be completed. (Pravex.EncoderServiceError error 2.)");
    EXPECT_EQ(makeError(EncoderServiceError::reconfigurationWhileEncoding).code(), 8);
}

} // namespace
} // namespace pravex

namespace pravex {
namespace {

// Times are in nanoseconds; this lets the tests below write them in milliseconds.
constexpr std::uint64_t kMs = 1'000'000;

// The encoder tells capture when it will be free, and a slot comes free only
// after that is known, so that capture never reads the screen too early.
TEST_F(EncoderServiceTest, FrameSlotsFollowTheEncodersPace) {
    auto slots = FrameSlots::create();
    service->setFrameSlots(slots);
    std::vector<std::uint64_t> freeAtOnRelease;
    // Notes the estimate at the very moment a slot is released. If the service released the slot
    // first and updated the estimate afterwards, the old time would be recorded here.
    slots->setOnRelease([&] { freeAtOnRelease.push_back(slots->encoderFreeAt()); });
    // The token travels with the frame and its copies, and the slot is taken until the last of
    // them is gone.
    auto frameWithSlot = [&] {
        CapturedFrame frame = capturedFrame(64, 48);
        frame.inFlightToken = slots->tryAcquire();
        EXPECT_NE(frame.inFlightToken, nullptr);
        return frame;
    };
    // Moves the clock to the end of the encode before completing the frame, as the service reads
    // the clock while it handles the output.
    auto finish = [&](std::size_t index, std::uint64_t start, std::uint64_t end) {
        auto sample = testing::makeSample({0, 0, 0, 1, 0x26}, true);
        sample->encodeStartNanoseconds = start;
        sample->encodeEndNanoseconds = end;
        clock.now = end;
        platform->lastSession().complete(index, 0, sample);
    };

    // Nothing known of the encoder's pace yet: free at once.
    clock.now = 1000 * kMs;
    ASSERT_TRUE(service->encode(frameWithSlot()));
    EXPECT_EQ(slots->encoderFreeAt(), 1000 * kMs);
    finish(0, 1000 * kMs, 1020 * kMs); // 20 ms a frame
    EXPECT_EQ(slots->inUse(), 0);
    // With nothing left inside, the time is 0, which stands for free now.
    EXPECT_EQ(freeAtOnRelease, (std::vector<std::uint64_t>{0}));

    // An idle encoder starts at once and is free one frame's time later.
    clock.now = 1030 * kMs;
    ASSERT_TRUE(service->encode(frameWithSlot()));
    EXPECT_EQ(slots->encoderFreeAt(), 1050 * kMs);
    clock.now = 1035 * kMs;
    ASSERT_TRUE(service->encode(frameWithSlot()));
    EXPECT_EQ(slots->tryAcquire(), nullptr); // both slots are on their way
    // The second frame is waiting and has not started, so it does not push the time back until the
    // first one is out.
    EXPECT_EQ(slots->encoderFreeAt(), 1050 * kMs);

    // The first of the two is out: the encoder starts on the second, and
    // capture hears of the slot with that one's end already known.
    finish(1, 1030 * kMs, 1050 * kMs);
    EXPECT_EQ(slots->inUse(), 1);
    // The second frame starts when the first ends, at 1050 ms, and 20 ms more make 1070.
    EXPECT_EQ(freeAtOnRelease.back(), 1070 * kMs);
    // With 4 ms to make a picture ready, capture reads the screen at 1066 ms.
    EXPECT_EQ(frameGrabTime(1052 * kMs, slots->encoderFreeAt(), 4 * kMs), 1066 * kMs);

    finish(2, 1050 * kMs, 1080 * kMs); // slower: the estimate moves a quarter of the way
    EXPECT_EQ(slots->inUse(), 0);
    EXPECT_EQ(freeAtOnRelease.back(), 0u);
    clock.now = 1100 * kMs;
    ASSERT_TRUE(service->encode(frameWithSlot()));
    // The last frame took 30 ms against an estimate of 20, and a quarter of the difference is 2.5,
    // so 22.5 ms are now expected from 1100 ms on.
    EXPECT_EQ(slots->encoderFreeAt(), 1100 * kMs + 22'500'000);
}

// Key frames take several frames' time: they are timed on their own, so that
// neither they nor the frames after them throw capture's timing off.
TEST_F(EncoderServiceTest, KeyFramesAreTimedApartFromTheOthers) {
    auto slots = FrameSlots::create();
    service->setFrameSlots(slots);
    std::uint64_t index = 0;
    auto encodeAt = [&](std::uint64_t now) {
        clock.now = now;
        CapturedFrame frame = capturedFrame(64, 48);
        frame.inFlightToken = slots->tryAcquire();
        EXPECT_TRUE(service->encode(frame));
        // Returns the index this frame has in the session and steps on to the next, so the result
        // can be handed straight to finish().
        return index++;
    };
    auto finish = [&](std::uint64_t frame, std::uint64_t start, std::uint64_t end, bool keyFrame) {
        auto sample = testing::makeSample({0, 0, 0, 1, 0x26}, keyFrame);
        sample->encodeStartNanoseconds = start;
        sample->encodeEndNanoseconds = end;
        clock.now = end;
        platform->lastSession().complete(frame, 0, sample);
    };

    finish(encodeAt(1000 * kMs), 1000 * kMs, 1100 * kMs, true);  // the first frame is a key frame: 100 ms
    finish(encodeAt(1110 * kMs), 1110 * kMs, 1130 * kMs, false); // the others 20 ms
    const std::uint64_t third = encodeAt(1140 * kMs);
    EXPECT_EQ(slots->encoderFreeAt(), 1160 * kMs) << "the key frame's time is not theirs";
    finish(third, 1140 * kMs, 1160 * kMs, false);

    // A key frame asked for is expected to take a key frame's time...
    service->scheduleKeyFrame();
    const std::uint64_t key = encodeAt(1200 * kMs);
    EXPECT_EQ(slots->encoderFreeAt(), 1300 * kMs);
    // ...and the frame behind it a frame's time once it is out.
    const std::uint64_t behind = encodeAt(1210 * kMs);
    finish(key, 1200 * kMs, 1290 * kMs, true);
    // The key frame ended at 1290 ms and the frame behind it is expected to take 20. The 90 ms
    // just measured also move the key frame estimate from 100 by a quarter of the difference, to
    // 97.5.
    EXPECT_EQ(slots->encoderFreeAt(), 1310 * kMs);
    finish(behind, 1290 * kMs, 1310 * kMs, false);

    // A key frame waiting behind another frame: once that one is out, the
    // encoder is busy for the key frame's estimate (97.5 ms by now).
    const std::uint64_t before = encodeAt(1400 * kMs);
    // The order matters: the frame already submitted stays an ordinary one, and the request goes
    // to the one encoded next.
    service->scheduleKeyFrame();
    encodeAt(1405 * kMs);
    finish(before, 1400 * kMs, 1420 * kMs, false);
    EXPECT_EQ(slots->encoderFreeAt(), 1420 * kMs + 97'500'000);
}

// A frame lost on the way (here: refused with two in flight) gives its slot
// back at once, so capture is never left without one.
TEST_F(EncoderServiceTest, AFrameTheEncoderRefusesGivesItsSlotBack) {
    // Three slots for an encoder that takes two frames, so that the third frame gets a token and
    // the refusal comes from the service.
    auto slots = FrameSlots::create(3);
    service->setFrameSlots(slots);
    for (int i = 0; i < 3; ++i) {
        CapturedFrame frame = capturedFrame(64, 48);
        frame.inFlightToken = slots->tryAcquire();
        EXPECT_EQ(service->encode(frame), i < 2);
    }
    // Two are held by the frames inside the encoder. The third was let go when the refused frame
    // went out of scope, so the service cannot have kept a copy of it.
    EXPECT_EQ(slots->inUse(), 2);
    EXPECT_TRUE(errors.empty());
}

// The request reaches capture through the same callback as a released slot, though no slot was
// taken here. Capture then has to ask takePictureRequest() to learn why it was woken, and asking
// clears the request.
TEST_F(EncoderServiceTest, AScheduledKeyFrameAsksCaptureForAPicture) {
    auto slots = FrameSlots::create();
    service->setFrameSlots(slots);
    int woken = 0;
    slots->setOnRelease([&] { ++woken; });
    EXPECT_FALSE(slots->takePictureRequest());
    service->scheduleKeyFrame();
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(slots->takePictureRequest());
    EXPECT_FALSE(slots->takePictureRequest()) << "one request, one picture";
}

// A slot is released once, when the last copy of its token goes, and not with each copy. Tokens
// must also stay valid to drop after the FrameSlots object has gone.
TEST(FrameSlots, TokensHoldSlotsUntilTheyGoAndOutliveTheSlots) {
    auto slots = FrameSlots::create(2);
    int released = 0;
    slots->setOnRelease([&] { ++released; });
    auto a = slots->tryAcquire();
    auto b = slots->tryAcquire();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(slots->tryAcquire(), nullptr);
    auto copy = a; // a frame copied on its way still holds one slot
    a.reset();
    EXPECT_EQ(released, 0);
    copy.reset();
    EXPECT_EQ(released, 1);
    EXPECT_NE(slots->tryAcquire(), nullptr); // taken and dropped at once
    EXPECT_EQ(released, 2);
    // One token is still held at this point. Dropping it afterwards must not touch the object that
    // is gone.
    slots.reset();
    b.reset(); // the capture stream may let go after the service is gone
}

// The result is the later of the tick and freeAt - prepare: 120 - 5 is 115 and wins over 100,
// while 103 - 5 is 98 and loses. The times are unsigned, so 3 - 5 would wrap to a huge value; the
// last case makes sure that such a time counts as already free.
TEST(FrameSlots, GrabTimeIsTheTickUnlessThatIsTooEarlyForTheEncoder) {
    const struct {
        std::uint64_t tick, freeAt, prepare, expected;
    } cases[] = {
        {100, 0, 5, 100},   // encoder free: at the tick
        {100, 103, 5, 100}, // ready by 98 would be late already
        {100, 120, 5, 115}, // ready just when the encoder is
        {100, 3, 5, 100},   // a free time earlier than the preparation
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frameGrabTime(c.tick, c.freeAt, c.prepare), c.expected) << c.tick << " " << c.freeAt;
    }
}

} // namespace
} // namespace pravex
