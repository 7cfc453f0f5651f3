/*
 * Drives the frame processor with serialized frame bodies and checks what it counts, logs, decodes
 * and asks the sender for. A test builds a body with frameBody(), passes it to process() with an
 * arrival time, and then reads the outcome, the shared stats, the captured log and the list of
 * frames the decoder was given. The processor runs in four setups: without a decoder, decoding
 * each frame, decoding a key frame when a snapshot is wanted, and handing frames to a presenter
 * that reports back. Time comes from a fake clock, so rate limits and display times are exact.
 */
#include "decoding/video_frame_processor.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "base/log.hpp"

namespace pravex::receiver {
namespace {

// Time stands still until a test changes now, and both readings come from that one value. It
// starts at ten seconds.
class FakeClock final : public Clock {
public:
    std::uint64_t uptimeNanoseconds() const override { return now; }
    double wallSeconds() const override { return static_cast<double>(now) / 1e9; }
    std::uint64_t now = 10'000'000'000;
};

// Tests recognise a picture by its frame index; the size and the pixels are fixed filler.
class FakePicture final : public DecodedPicture {
public:
    explicit FakePicture(std::uint64_t index) : index_(index) {}
    std::int64_t width() const override { return 2; }
    std::int64_t height() const override { return 1; }
    std::uint64_t frameIndex() const override { return index_; }
    // Two pixels by one at three bytes each make the six values.
    Result<RgbImage> toRGB() const override { return RgbImage{2, 1, {1, 2, 3, 4, 5, 6}}; }

private:
    std::uint64_t index_;
};

// Plays back a script: each decode takes the next step. A step is a picture
// for some frame, "nothing yet", or a failure.
struct DecoderScript {
    struct Step {
        enum Kind { picture, heldBack, failure } kind;
        // Read for the picture kind alone. It may name an earlier frame than the one being
        // decoded, which is how a late picture is played.
        std::uint64_t pictureFrame = 0;
    };
    std::deque<Step> steps;
    // The frames handed to the decoder, in order, whatever came of them.
    std::vector<std::uint64_t> decodedFrames;
};

// The script belongs to the fixture and is held by reference, so a test can still read it once the
// processor owns the decoder, and a decoder made later would carry on at the same step.
class ScriptedDecoder final : public FrameDecoder {
public:
    explicit ScriptedDecoder(DecoderScript& script) : script_(script) {}
    Result<std::shared_ptr<const DecodedPicture>> decode(const BinaryFrameWire::Parsed& frame) override {
        // Noted before the step is looked at, so a frame that fails to decode is listed too.
        script_.decodedFrames.push_back(frame.header.frameIndex);
        // With no steps left, a decode succeeds with a picture of the frame it was given. Tests
        // script just the steps that differ, up to the last unusual one.
        auto step = script_.steps.empty() ? DecoderScript::Step{DecoderScript::Step::picture, frame.header.frameIndex}
                                          : script_.steps.front();
        // The step was copied above, so removing it from the queue does not affect the switch. The
        // check matters because pop_front on an empty deque is undefined.
        if (!script_.steps.empty()) script_.steps.pop_front();
        switch (step.kind) {
        case DecoderScript::Step::failure:
            return Error("FakeDecoder", 1, "bitstream error");
        case DecoderScript::Step::heldBack:
            // A successful result holding a null pointer means "no picture yet", which the
            // processor must not treat as a failure.
            return std::shared_ptr<const DecodedPicture>();
        case DecoderScript::Step::picture:
            break;
        }
        return std::shared_ptr<const DecodedPicture>(std::make_shared<FakePicture>(step.pictureFrame));
    }

private:
    DecoderScript& script_;
};

// Two NAL units, each behind a four-byte big-endian length: 4 + 3 and 4 + 2 bytes, 13 in all. The
// malformed cases below break these lengths.
const std::vector<std::uint8_t> kValidPayload = {0, 0, 0, 3, 0x26, 0x01, 0xAF, 0, 0, 0, 2, 0x02, 0x01};

// Builds a frame body as process() takes it. Encoding is set to finish 3 ms after capture, so a
// capture time of 7'000 gives 3'007'000, a sum that the expected values below repeat.
Bytes frameBody(std::uint64_t index, bool key, std::uint64_t captured,
                std::vector<std::uint8_t> payload = kValidPayload, std::int64_t width = 64, std::int64_t height = 32) {
    EncodedFrame frame;
    frame.metadata.frameIndex = index;
    frame.metadata.timestampNanoseconds = captured;
    frame.metadata.encodeCompleteTimestampNanoseconds = captured + 3'000'000;
    frame.metadata.width = width;
    frame.metadata.height = height;
    frame.isKeyFrame = key;
    frame.payload = Bytes(std::move(payload));
    // Parameter sets go with key frames alone; other frames leave these fields empty.
    if (key) {
        frame.hevcVPS = Bytes::copyOf(std::string_view("\x40\x01vps"));
        frame.h264SPS = Bytes::copyOf(std::string_view("\x42\x01sps"));
        frame.h264PPS = Bytes::copyOf(std::string_view("\x44\x01pps"));
    }
    // With false the result starts directly at the magic. The malformed cases count on that when
    // they change bytes by index.
    auto body = BinaryFrameWire::serialize(frame, false);
    EXPECT_TRUE(body.has_value());
    return *body;
}

class VideoFrameProcessorTest : public ::testing::Test {
protected:
    VideoFrameProcessor withoutDecoder() { return VideoFrameProcessor(stats, nullptr, clock); }
    VideoFrameProcessor
    withDecoder(VideoFrameProcessor::DecodeMode mode = VideoFrameProcessor::DecodeMode::everyFrame) {
        // The processor gets a factory rather than a decoder. The lambda captures the fixture, so
        // the processor must not outlive the test that made it.
        return VideoFrameProcessor(
            stats, [this] { return std::make_unique<ScriptedDecoder>(script); }, clock, mode);
    }

    // Set up before the test body runs, so it sees the lines logged from the first frame on.
    log::Capture lines;
    FakeClock clock;
    ReceiverStats stats;
    DecoderScript script;
};

TEST_F(VideoFrameProcessorTest, CountsFramesAndMeasuresCaptureToArrival) {
    auto video = withoutDecoder();
    // The two frames differ in size and kind, so mixing up the first-frame and last-frame fields
    // would show.
    EXPECT_FALSE(video.process(frameBody(0, true, 1'000'000'000, kValidPayload, 3024, 1964), 1'004'000'000).malformed);
    EXPECT_FALSE(video.process(frameBody(1, false, 1'016'000'000, kValidPayload, 1512, 982), 1'018'000'000).malformed);

    EXPECT_EQ(stats.framesReceived, 2u);
    EXPECT_EQ(stats.keyFramesReceived, 1u);
    EXPECT_EQ(stats.firstFrameWidth, 3024);
    EXPECT_EQ(stats.firstFrameHeight, 1964);
    EXPECT_EQ(stats.firstFrameIsKeyFrame, true);
    EXPECT_EQ(stats.lastFrameWidth, 1512);
    EXPECT_EQ(stats.lastFrameHeight, 982);
    // Counts payload bytes without headers or parameter sets: 2 * 13 = 26.
    EXPECT_EQ(stats.videoPayloadBytesReceived, 2 * kValidPayload.size());
    EXPECT_EQ(stats.captureToArrivalMilliseconds.count(), 2u);
    // Arrival minus capture: 1'018 - 1'016 = 2 ms for the second frame and 1'004 - 1'000 = 4 ms
    // for the first.
    EXPECT_DOUBLE_EQ(*stats.captureToArrivalMilliseconds.minimum(), 2.0);
    EXPECT_DOUBLE_EQ(*stats.captureToArrivalMilliseconds.maximum(), 4.0);
    EXPECT_EQ(lines.count("[Receiver] Frame 0: 3024x1964, key=true"), 1u);
}

TEST_F(VideoFrameProcessorTest, WithoutDecoderAFrameCountsAsShownWhenItArrives) {
    auto video = withoutDecoder();
    EXPECT_FALSE(video.latestRendered());
    auto outcome = video.process(frameBody(5, false, 7'000, kValidPayload), 9'000);
    EXPECT_FALSE(outcome.keyFrameRequest);
    ASSERT_TRUE(video.latestRendered());
    // The last two values are arrival and time shown. Both are 9'000, the arrival time passed in,
    // although the fake clock reads ten seconds.
    EXPECT_EQ(*video.latestRendered(), (RenderedFrameInfo{5, 7'000, 3'007'000, 9'000, 9'000}));
}

TEST_F(VideoFrameProcessorTest, LogsProgressForTheFirstFrameAndEveryThirtiethAfter) {
    auto video = withoutDecoder();
    for (std::uint64_t i = 0; i < 61; ++i)
        video.process(frameBody(i, i == 0, 1000), 2000);
    // Frames 0 to 60 give three lines: 0, 30 and 60.
    EXPECT_EQ(lines.count("[Receiver] Frame "), 3u);
    EXPECT_EQ(lines.count("[Receiver] Frame 30: "), 1u);
    EXPECT_EQ(lines.count("[Receiver] Frame 60: "), 1u);
}

TEST_F(VideoFrameProcessorTest, MalformedFramesAreReportedAndNotCounted) {
    auto good = frameBody(3, true, 1000);
    // Each damaged copy differs from a good body in one place, so a refusal can be traced to that
    // place. Byte 3 lies in the magic and byte 5 in the header length.
    std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
    std::vector<std::uint8_t> badMagic(good.begin(), good.end());
    badMagic[3] = 'X';
    std::vector<std::uint8_t> hugeHeaderLength(good.begin(), good.end());
    hugeHeaderLength[5] = 0xFF;
    struct Case {
        const char* name;
        Bytes body;
        const char* mentions;
    } cases[] = {
        {"truncated body", Bytes(truncated), "header lengths"},
        {"bad magic", Bytes(badMagic), "magic"},
        {"header length past the body", Bytes(hugeHeaderLength), "header length"},
        {"shorter than the fixed header", Bytes::copyOf(std::string_view("QVVF")), "shorter"},
        {"NAL length past the payload", frameBody(3, true, 1000, {0, 0, 0, 9, 1, 2}), "NAL unit 0"},
        {"truncated NAL length field", frameBody(3, true, 1000, {0, 0, 0, 1, 7, 0, 0}), "truncated length"},
        {"empty payload", frameBody(3, true, 1000, {}), "no NAL unit"},
    };
    // A decoder is attached so that the empty list of decoded frames below proves that refused
    // bodies stop short of it.
    auto video = withDecoder();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = video.process(c.body, 2000);
        ASSERT_TRUE(outcome.malformed);
        EXPECT_NE(outcome.malformed->find(c.mentions), std::string::npos) << *outcome.malformed;
        // A malformed body is reported through its own field and does not also ask for a key
        // frame.
        EXPECT_FALSE(outcome.keyFrameRequest);
    }
    EXPECT_EQ(stats.framesReceived, 0u);
    EXPECT_TRUE(script.decodedFrames.empty());
    EXPECT_FALSE(stats.firstFrameWidth);
}

TEST_F(VideoFrameProcessorTest, NonKeyFramesBeforeTheFirstKeyFrameAskForOneAtMostEveryHalfSecond) {
    auto video = withDecoder();
    auto first = video.process(frameBody(10, false, 1000), 2000);
    ASSERT_TRUE(first.keyFrameRequest);
    EXPECT_EQ(first.keyFrameRequest->failedFrameIndex, 10u);
    // The request is stamped with the clock's time, not with the frame's arrival time of 2000.
    EXPECT_EQ(first.keyFrameRequest->requestedAtNanoseconds, clock.now);
    EXPECT_TRUE(first.keyFrameRequest->reason);

    // One nanosecond short of half a second is still too early; one more reaches exactly
    // 500'000'000 and is enough. The refused attempt in between must not restart the interval, or
    // frame 12 would be refused as well.
    clock.now += 499'999'999;
    EXPECT_FALSE(video.process(frameBody(11, false, 1000), 2000).keyFrameRequest);
    clock.now += 1;
    auto third = video.process(frameBody(12, false, 1000), 2000);
    ASSERT_TRUE(third.keyFrameRequest);
    EXPECT_EQ(third.keyFrameRequest->failedFrameIndex, 12u);

    // Skipped frames count as received too, so both numbers are 3.
    EXPECT_EQ(stats.framesSkippedAwaitingKeyFrame, 3u);
    EXPECT_TRUE(script.decodedFrames.empty());
    EXPECT_EQ(stats.framesReceived, 3u);

    video.process(frameBody(13, true, 1000), 2000);
    video.process(frameBody(14, false, 1000), 2000);
    // Once key frame 13 has been decoded, frame 14 can build on it and goes to the decoder.
    EXPECT_EQ(script.decodedFrames, (std::vector<std::uint64_t>{13, 14}));
    EXPECT_EQ(stats.decodedFrames, 2u);
}

TEST_F(VideoFrameProcessorTest, DecodeFailureAsksForAKeyFrameAndDropsFramesUntilOneArrives) {
    using Step = DecoderScript::Step;
    // Frame 0 decodes and frame 1 fails. Frame 3 finds the script empty and gets its own picture.
    script.steps = {{Step::picture, 0}, {Step::failure}};
    auto video = withDecoder();
    EXPECT_FALSE(video.process(frameBody(0, true, 1000), 2000).keyFrameRequest);
    auto failed = video.process(frameBody(1, false, 1000), 2000);
    ASSERT_TRUE(failed.keyFrameRequest);
    EXPECT_EQ(failed.keyFrameRequest->failedFrameIndex, 1u);
    EXPECT_EQ(stats.decodeFailures, 1u);
    EXPECT_EQ(lines.count("[Receiver] Frame 1 failed to decode: bitstream error"), 1u);

    video.process(frameBody(2, false, 1000), 2000);
    EXPECT_EQ(stats.framesSkippedAwaitingKeyFrame, 1u);
    video.process(frameBody(3, true, 1000), 2000);
    // Frame 1 is listed because it was tried; frame 2 is missing because it was dropped before the
    // decoder.
    EXPECT_EQ(script.decodedFrames, (std::vector<std::uint64_t>{0, 1, 3}));
    EXPECT_EQ(stats.decodedFrames, 2u);
    ASSERT_TRUE(video.latestPicture());
    EXPECT_EQ(video.latestPicture()->frameIndex(), 3u);
}

TEST_F(VideoFrameProcessorTest, APictureThatComesOutLateReportsItsOwnFrame) {
    using Step = DecoderScript::Step;
    // Decoding frame 0 yields nothing, and decoding frame 1 then yields the picture of frame 0.
    script.steps = {{Step::heldBack}, {Step::picture, 0}};
    auto video = withDecoder();
    video.process(frameBody(0, true, 111), 5'000);
    EXPECT_FALSE(video.latestRendered());
    EXPECT_EQ(stats.decodedFrames, 0u);

    clock.now = 9'000;
    video.process(frameBody(1, false, 222), 6'000);
    ASSERT_TRUE(video.latestRendered());
    // Capture, encode and arrival times are those of frame 0, so they must be kept until its
    // picture comes out. The time shown is the clock's 9'000, not the 6'000 at which frame 1
    // arrived.
    EXPECT_EQ(*video.latestRendered(), (RenderedFrameInfo{0, 111, 3'000'111, 5'000, 9'000}));
}

TEST_F(VideoFrameProcessorTest, ANewStreamWaitsForAKeyFrameAgain) {
    auto video = withDecoder();
    video.process(frameBody(0, true, 1000), 2000);
    ASSERT_TRUE(video.latestRendered());
    video.startStream();
    // Cleared, so that a new connection is not told about a frame of the previous one.
    EXPECT_FALSE(video.latestRendered());
    EXPECT_TRUE(video.process(frameBody(1, false, 1000), 2000).keyFrameRequest);
    // The last picture survives for the snapshot.
    EXPECT_TRUE(video.latestPicture());
}

TEST_F(VideoFrameProcessorTest, WithoutDecodingOnlyTheLastKeyFrameIsDecodedForTheSnapshot) {
    auto video = withDecoder(VideoFrameProcessor::DecodeMode::lastKeyFrameOnly);
    std::vector<FrameArrival> arrivals;
    // The observer is called for key frames and other frames alike, without any decoding.
    video.setArrivalObserver([&](const FrameArrival& frame) { arrivals.push_back(frame); });
    EXPECT_FALSE(video.snapshotPicture());

    video.process(frameBody(0, true, 1000), 5000);
    video.process(frameBody(1, false, 2000), 6000);
    video.process(frameBody(2, true, 3000), 7000);
    video.process(frameBody(3, false, 4000), 8000);

    // Frames count as shown on arrival, none is decoded while they come.
    EXPECT_TRUE(script.decodedFrames.empty());
    EXPECT_EQ(stats.decodedFrames, 0u);
    ASSERT_TRUE(video.latestRendered());
    // Frame 3 is no key frame and is not decoded, yet it counts as the latest one shown, at its
    // arrival time.
    EXPECT_EQ(video.latestRendered()->frameIndex, 3u);
    EXPECT_EQ(video.latestRendered()->renderedNanoseconds, 8000u);
    ASSERT_EQ(arrivals.size(), 4u);
    EXPECT_EQ(arrivals[2].frameIndex, 2u);
    EXPECT_EQ(arrivals[2].captureNanoseconds, 3000u);
    EXPECT_EQ(arrivals[2].encodeCompleteNanoseconds, 3'003'000u);
    EXPECT_EQ(arrivals[2].arrivalNanoseconds, 7000u);
    EXPECT_EQ(arrivals[2].payloadBytes, kValidPayload.size());
    EXPECT_TRUE(arrivals[2].isKeyFrame);
    EXPECT_FALSE(arrivals[3].isKeyFrame);

    // Decoding happens here, on demand. Key frame 2 has taken the place of key frame 0, which
    // therefore never reaches the decoder.
    auto picture = video.snapshotPicture();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->frameIndex(), 2u);
    EXPECT_EQ(script.decodedFrames, (std::vector<std::uint64_t>{2}));
    // Asked again, the picture is not decoded a second time.
    EXPECT_EQ(video.snapshotPicture(), picture);
    EXPECT_EQ(script.decodedFrames.size(), 1u);
    // A newer key frame replaces it.
    video.process(frameBody(4, true, 5000), 9000);
    ASSERT_TRUE(video.snapshotPicture());
    EXPECT_EQ(video.snapshotPicture()->frameIndex(), 4u);
    // Two more snapshot calls add one decode, so the picture of frame 4 is kept as well.
    EXPECT_EQ(script.decodedFrames, (std::vector<std::uint64_t>{2, 4}));
}

TEST_F(VideoFrameProcessorTest, ASnapshotKeyFrameThatFailsToDecodeGivesNoPicture) {
    script.steps = {{DecoderScript::Step::failure}};
    auto video = withDecoder(VideoFrameProcessor::DecodeMode::lastKeyFrameOnly);
    // Storing the key frame leaves the script untouched; the failure step is used up by the
    // snapshot call below.
    video.process(frameBody(0, true, 1000), 5000);
    EXPECT_FALSE(video.snapshotPicture());
    EXPECT_EQ(lines.count("[Receiver] Key frame 0 failed to decode: bitstream error"), 1u);
}

} // namespace
} // namespace pravex::receiver

namespace pravex::receiver {
namespace {

// Records what a window would be handed, and plays back what it presented.
class FakePresenter final : public FramePresenter {
public:
    void startStream(std::uint64_t stream) override { streams.push_back(stream); }
    void senderGone() override { ++goneCount; }
    void submit(PresentableFrame frame) override { submitted.push_back(std::move(frame)); }
    std::optional<RenderedFrameInfo> latestPresented(std::uint64_t stream) const override {
        // Gives an answer for one stream alone, so a question about a newer stream gets nothing
        // even while an older picture is still set.
        return stream == presentedStream ? presented : std::nullopt;
    }
    std::shared_ptr<const DecodedPicture> latestPicture() const override { return nullptr; }

    std::vector<std::uint64_t> streams;
    int goneCount = 0;
    std::vector<PresentableFrame> submitted;
    std::optional<RenderedFrameInfo> presented;
    std::uint64_t presentedStream = 0;
};

TEST_F(VideoFrameProcessorTest, WithAPresenterFramesAreHandedOverUndecodedAndItsReportsAskForKeyFrames) {
    FakePresenter presenter;
    auto video = withDecoder();
    video.setPresenter(&presenter);
    // Attaching a presenter starts a stream on it at once, before any frame arrives. Its number is
    // needed to match reports to the connection.
    ASSERT_FALSE(presenter.streams.empty());
    const auto stream = presenter.streams.back();

    EXPECT_FALSE(video.process(frameBody(0, true, 1000), 2000).keyFrameRequest);
    EXPECT_FALSE(video.process(frameBody(1, false, 1500), 2500).keyFrameRequest);
    EXPECT_TRUE(script.decodedFrames.empty()); // nothing decoded on this thread
    ASSERT_EQ(presenter.submitted.size(), 2u);
    EXPECT_EQ(presenter.submitted[1].frameIndex, 1u);
    EXPECT_FALSE(presenter.submitted[1].isKeyFrame);
    EXPECT_EQ(presenter.submitted[1].senderTimestampNanoseconds, 1500u);
    EXPECT_EQ(presenter.submitted[1].arrivalNanoseconds, 2500u);
    EXPECT_EQ(presenter.submitted[1].stream, stream);
    EXPECT_EQ(stats.framesReceived, 2u);

    // The answer reports what the presenter put on screen, not what arrived.
    EXPECT_FALSE(video.latestRendered());
    presenter.presented = RenderedFrameInfo{0, 1000, 3'001'000, 2000, 2600};
    presenter.presentedStream = stream;
    // Passed through unchanged, including the presenter's own display time of 2600.
    EXPECT_EQ(video.latestRendered(), presenter.presented);

    // With a presenter, decode results come back through reports, and they feed the same counters
    // as decoding in process() does.
    EXPECT_FALSE(video.handleDecodeReport({stream, 0, DecodeReport::Kind::decoded, {}}).keyFrameRequest);
    EXPECT_EQ(stats.decodedFrames, 1u);
    auto failed = video.handleDecodeReport({stream, 1, DecodeReport::Kind::failed, "bitstream error"});
    ASSERT_TRUE(failed.keyFrameRequest);
    EXPECT_EQ(failed.keyFrameRequest->failedFrameIndex, 1u);
    EXPECT_EQ(stats.decodeFailures, 1u);
    // Rate-limited like any other request.
    EXPECT_FALSE(
        video.handleDecodeReport({stream, 2, DecodeReport::Kind::skippedAwaitingKeyFrame, {}}).keyFrameRequest);
    // The skipped frame is counted even though its request was held back.
    EXPECT_EQ(stats.framesSkippedAwaitingKeyFrame, 1u);

    // Reports and presented frames of an earlier connection are stale.
    video.startStream();
    // The number goes up by one with each new stream, which is what lets late reports be told from
    // current ones.
    EXPECT_EQ(presenter.streams.back(), stream + 1);
    EXPECT_FALSE(video.latestRendered());
    // Moves past the rate limit, so that the missing request below can come from the old stream
    // number alone.
    clock.now += VideoFrameProcessor::kKeyFrameRequestIntervalNanoseconds;
    EXPECT_FALSE(video.handleDecodeReport({stream, 3, DecodeReport::Kind::failed, "late"}).keyFrameRequest);
    // Still 1: the late failure is not counted either.
    EXPECT_EQ(stats.decodeFailures, 1u);

    video.streamEnded();
    // Exactly one call, so starting the second stream did not announce the sender as gone.
    EXPECT_EQ(presenter.goneCount, 1);
}

} // namespace
} // namespace pravex::receiver
