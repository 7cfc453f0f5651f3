// Real HEVC from the project's encoder through the receiver: every frame
// decodes, heartbeats report decode times, and the snapshot shows the picture.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "media/encoder_service.hpp"
#include "media/ffmpeg/ffmpeg_video_encoder_platform.hpp"
#include "receiver_test_client.hpp"
#include "receiver_test_frames.hpp"
#include "receiver_test_server.hpp"
#include "support/png_reader.hpp"

// libx265 keeps a few per-encoder buffers for the life of the process; they
// are the library's, not ours, and would fail every sanitizer run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace pravex::receiver {
namespace {

using NetworkProtocol::MessageType;

using testing::describe;
using testing::encodeFrames;
using testing::hasHevcDecoder;
using testing::isNoHevcEncoder;
using testing::kHeight;
using testing::kWidth;

// Four frames go out in one burst, and the heartbeat sent after them marks the end: records are
// handled in order, so its answer cannot overtake the frames. The counters and the snapshot file
// are read after the server has stopped.
TEST(ReceiverDecoding, RealStreamDecodesEveryFrameAndTheSnapshotShowsTheLastOne) {
    auto frames = encodeFrames(4);
    // A missing encoder skips the test. Another encoding error falls through to the assertion
    // below and fails it with its description.
    if (!frames && isNoHevcEncoder(frames.error())) PRAVEX_SKIP_WITHOUT_HEVC("no HEVC encoder on this machine");
    ASSERT_TRUE(frames) << describe(frames.error());
    ASSERT_TRUE(frames->front().isKeyFrame);
    // This check comes before the one on makeFrameDecoder, so that a machine without an HEVC
    // decoder skips, while a decoder that exists but cannot be opened by the receiver fails the
    // test.
    if (!hasHevcDecoder()) PRAVEX_SKIP_WITHOUT_HEVC("no HEVC decoder on this machine");
    ASSERT_TRUE(makeFrameDecoder()) << "libavcodec has an HEVC decoder, but the receiver could not open it";

    std::string snapshot = ::testing::TempDir() + "/receiver_decode_snapshot.png";
    // A file left by an earlier run would let the picture checks pass even if this run wrote
    // nothing.
    std::remove(snapshot.c_str());
    ReceiverOptions options;
    options.snapshotPath = snapshot;
    testing::RunningServer server(options, [] { return makeFrameDecoder(); });
    ASSERT_TRUE(server.started());
    testing::TestClient client;
    ASSERT_TRUE(client.connect(server.endpoint()));
    client.sendHello();
    ASSERT_TRUE(client.readEnvelopeOfType(MessageType::helloAck));

    for (const auto& frame : *frames)
        client.sendRaw(BinaryFrameWire::serialize(frame, true)->span());
    client.sendHeartbeat();
    std::optional<HeartbeatPayload> reply;
    // Beats the receiver sends on its own carry no origin timestamp. They are passed over until
    // the answer to the client's heartbeat arrives, and a failed read ends the test instead of
    // looping on.
    while (!reply || !reply->originTimestampNanoseconds) {
        auto envelope = client.readEnvelopeOfType(MessageType::heartbeat);
        ASSERT_TRUE(envelope);
        auto payload = decodeHeartbeatPayload(envelope->payload.span());
        ASSERT_TRUE(payload.ok());
        reply = *payload;
    }
    EXPECT_EQ(reply->renderedFrameIndex, frames->back().metadata.frameIndex);
    EXPECT_EQ(reply->renderedFrameSenderTimestampNanoseconds, frames->back().metadata.timestampNanoseconds);
    ASSERT_TRUE(reply->renderedFrameReceiverArrivalTimestampNanoseconds);
    ASSERT_TRUE(reply->renderedFrameReceiverTimestampNanoseconds);
    // Decoding happens after arrival, and before the heartbeat is answered.
    EXPECT_GE(*reply->renderedFrameReceiverTimestampNanoseconds,
              *reply->renderedFrameReceiverArrivalTimestampNanoseconds);
    EXPECT_LE(*reply->renderedFrameReceiverTimestampNanoseconds, reply->transmitTimestampNanoseconds);

    client.close();
    server.stop();
    auto stats = server.stats();
    EXPECT_EQ(stats.framesReceived, frames->size());
    EXPECT_EQ(stats.decodedFrames, frames->size());
    EXPECT_EQ(stats.decodeFailures, 0u);
    EXPECT_EQ(stats.keyFrameRequestsSent, 0u);

    auto png = pravex::testing::readPng(snapshot);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, std::uint32_t{kWidth});
    EXPECT_EQ(png->height, std::uint32_t{kHeight});
    // Reads the green byte of a pixel from rows packed at three bytes per pixel, with kWidth as
    // the row length. Pixel (56, 8) is at byte (8 * kWidth + 56) * 3 + 1.
    auto at = [&](int x, int y) { return png->rgb[(std::size_t(y) * kWidth + x) * 3 + 1]; };
    // Limited-range luma 60 and 200 are about 51 and 214 in full-range RGB.
    EXPECT_NEAR(at(kWidth / 4, kHeight / 2), 51, 12);
    // Limited range runs from 16 to 235, so luma 60 becomes (60 - 16) * 255 / 219 = 51 and luma
    // 200 becomes (200 - 16) * 255 / 219 = 214. The tolerance allows for lossy coding, yet the two
    // levels stay far apart.
    EXPECT_NEAR(at(3 * kWidth / 4, kHeight / 2), 214, 12);
    // The last frame's bar sits at x 48..63 in the dark half.
    EXPECT_NEAR(at(56, 8), 214, 20);
    std::remove(snapshot.c_str());
}

// With decoding off the receiver still needs a working decoder, because the snapshot is made from
// a decoded key frame. That is why the same two decoder checks guard this test.
TEST(ReceiverDecoding, WithoutDecodingTheSnapshotShowsTheLastKeyFrameAndTheFrameLogListsEveryFrame) {
    auto frames = encodeFrames(4);
    if (!frames && isNoHevcEncoder(frames.error())) PRAVEX_SKIP_WITHOUT_HEVC("no HEVC encoder on this machine");
    ASSERT_TRUE(frames) << describe(frames.error());
    ASSERT_TRUE(frames->front().isKeyFrame);
    if (!hasHevcDecoder()) PRAVEX_SKIP_WITHOUT_HEVC("no HEVC decoder on this machine");
    ASSERT_TRUE(makeFrameDecoder()) << "libavcodec has an HEVC decoder, but the receiver could not open it";

    const std::string snapshot = ::testing::TempDir() + "/receiver_nodecode_snapshot.png";
    const std::string frameLog = ::testing::TempDir() + "/receiver_nodecode_frames.log";
    std::remove(snapshot.c_str());
    ReceiverOptions options;
    options.decode = false;
    options.snapshotPath = snapshot;
    options.frameLogPath = frameLog;
    testing::RunningServer server(options, [] { return makeFrameDecoder(); });
    ASSERT_TRUE(server.started());
    testing::TestClient client;
    ASSERT_TRUE(client.connect(server.endpoint()));
    client.sendHello();
    ASSERT_TRUE(client.readEnvelopeOfType(MessageType::helloAck));
    for (const auto& frame : *frames)
        client.sendRaw(BinaryFrameWire::serialize(frame, true)->span());
    // The answer to this heartbeat comes after every frame was handled.
    client.sendHeartbeat();
    std::optional<HeartbeatPayload> reply;
    // A beat without an origin timestamp is not the awaited answer and says nothing about how far
    // the receiver has got with the frames.
    while (!reply || !reply->originTimestampNanoseconds) {
        auto envelope = client.readEnvelopeOfType(MessageType::heartbeat);
        ASSERT_TRUE(envelope);
        auto payload = decodeHeartbeatPayload(envelope->payload.span());
        ASSERT_TRUE(payload.ok());
        reply = *payload;
    }
    client.close();
    server.stop();

    auto stats = server.stats();
    EXPECT_EQ(stats.framesReceived, frames->size());
    // Only the key frame, once, for the snapshot.
    EXPECT_EQ(stats.decodedFrames, 1u);

    auto png = pravex::testing::readPng(snapshot);
    ASSERT_TRUE(png);
    // The width has to match before pixels are read, since at() uses kWidth as the row length and
    // would otherwise look at other pixels.
    ASSERT_EQ(png->width, std::uint32_t{kWidth});
    auto at = [&](int x, int y) { return png->rgb[(std::size_t(y) * kWidth + x) * 3 + 1]; };
    // Frame 0, the key frame: its bar at x 0..15, none at the last frame's place.
    EXPECT_NEAR(at(8, 8), 214, 20);
    // Bright at x 8 and dark at x 56 together identify frame 0. The last frame has its bar at x
    // 48..63, so a snapshot of it would show about 214 here.
    EXPECT_NEAR(at(56, 8), 51, 20);

    std::FILE* log = std::fopen(frameLog.c_str(), "r");
    ASSERT_NE(log, nullptr);
    char line[256];
    // The header line has to be consumed first, because the number scan below would stop at its
    // '#'. It must also fit the buffer: fgets takes at most 255 characters, and a remainder would
    // be read as the first frame's fields.
    ASSERT_NE(std::fgets(line, sizeof line, log), nullptr);
    EXPECT_EQ(line[0], '#');
    for (const auto& frame : *frames) {
        SCOPED_TRACE(frame.metadata.frameIndex);
        unsigned long long index = 0, captured = 0, encoded = 0, arrived = 0, bytes = 0;
        // Starts at -1 so that a flag that was not read differs from both valid values, 0 and 1.
        int key = -1;
        // One log line holds six numbers per frame, in sending order. The leading %llu skips white
        // space, including the newline left by the previous line, so each call moves on to the
        // next frame.
        ASSERT_EQ(std::fscanf(log, "%llu %llu %llu %llu %llu %d", &index, &captured, &encoded, &arrived, &bytes, &key),
                  6);
        EXPECT_EQ(index, frame.metadata.frameIndex);
        EXPECT_EQ(captured, frame.metadata.timestampNanoseconds);
        EXPECT_GE(arrived, captured);
        EXPECT_EQ(bytes, frame.payload.size());
        EXPECT_EQ(key, frame.isKeyFrame ? 1 : 0);
    }
    unsigned long long extra = 0;
    // Only white space may remain after the last frame. One more logged number would return 1 and
    // stray text 0, so EOF proves that no extra line was written.
    EXPECT_EQ(std::fscanf(log, "%llu", &extra), EOF);
    std::fclose(log);
    std::remove(snapshot.c_str());
    std::remove(frameLog.c_str());
}

// Plays a sender whose stream is already running: the receiver first gets a frame it cannot start
// from, then the key frame.
TEST(ReceiverDecoding, StreamJoinedMidwayAsksForAKeyFrameAndRecoversOnIt) {
    auto frames = encodeFrames(3);
    if (!frames && isNoHevcEncoder(frames.error())) PRAVEX_SKIP_WITHOUT_HEVC("no HEVC encoder on this machine");
    ASSERT_TRUE(frames) << describe(frames.error());
    if (!hasHevcDecoder()) PRAVEX_SKIP_WITHOUT_HEVC("no HEVC decoder on this machine");
    ASSERT_TRUE(makeFrameDecoder()) << "libavcodec has an HEVC decoder, but the receiver could not open it";

    testing::RunningServer server({}, [] { return makeFrameDecoder(); });
    ASSERT_TRUE(server.started());
    testing::TestClient client;
    ASSERT_TRUE(client.connect(server.endpoint()));
    client.sendHello();
    ASSERT_TRUE(client.readEnvelopeOfType(MessageType::helloAck));

    // Frame 1 builds on frame 0, which the receiver has not seen, so it is skipped rather than
    // decoded and the request names its index.
    client.sendRaw(BinaryFrameWire::serialize((*frames)[1], true)->span());
    auto envelope = client.readEnvelopeOfType(MessageType::requestKeyFrame);
    ASSERT_TRUE(envelope);
    auto request = decodeKeyFrameRequestPayload(envelope->payload.span());
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->failedFrameIndex, (*frames)[1].metadata.frameIndex);

    // The key frame has a lower index than the frame before it, 0 after 1, and must be decoded all
    // the same.
    client.sendRaw(BinaryFrameWire::serialize((*frames)[0], true)->span());
    // Records are handled in order: once the hello after the key frame is
    // answered, the key frame has been decoded.
    client.sendHello();
    ASSERT_TRUE(client.readEnvelopeOfType(MessageType::helloAck));
    client.close();
    server.stop();
    auto stats = server.stats();
    // Two frames were sent and each is counted once: frame 1 as skipped, frame 0 as decoded. One
    // request was enough to recover.
    EXPECT_EQ(stats.framesSkippedAwaitingKeyFrame, 1u);
    EXPECT_EQ(stats.decodedFrames, 1u);
    EXPECT_EQ(stats.keyFrameRequestsSent, 1u);
}

} // namespace
} // namespace pravex::receiver
