#pragma once
// What the receiver does with one "QVVF" record: checks it, counts it,
// measures capture-to-arrival latency, decodes it when a decoder exists (and
// decoding is on), and decides when to ask the sender for a key frame. Owned by the server so
// that the latest picture outlives the connection that brought it; each new
// connection calls startStream(). Runs on the receiver's io thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "decoding/frame_decoder.hpp"
#include "decoding/frame_presenter.hpp"
#include "protocol/network_protocol.hpp"
#include "statistics/receiver_stats.hpp"

namespace pravex::receiver {

// One frame as it arrived, for a per-frame log.
struct FrameArrival {
    std::uint64_t frameIndex = 0;
    std::uint64_t captureNanoseconds = 0;
    std::optional<std::uint64_t> encodeCompleteNanoseconds;
    std::uint64_t arrivalNanoseconds = 0;
    std::size_t payloadBytes = 0;
    bool isKeyFrame = false;
};

// Length-prefixed NAL units (4-byte big-endian lengths) must tile the
// payload exactly; returns what is wrong, or none.
std::optional<std::string> checkLengthPrefixedNalUnits(const Bytes& payload);

class VideoFrameProcessor {
public:
    using DecoderFactory = std::function<std::unique_ptr<FrameDecoder>()>;
    static constexpr std::uint64_t kKeyFrameRequestIntervalNanoseconds = 500'000'000;

    // everyFrame decodes the stream as it arrives. lastKeyFrameOnly decodes
    // nothing while frames arrive (a frame counts as shown on arrival) and
    // keeps the latest key frame, which snapshotPicture() decodes on demand.
    enum class DecodeMode { everyFrame, lastKeyFrameOnly };

    // The factory may return null (no decoding); the clock gives the
    // rendered time and paces key-frame requests.
    VideoFrameProcessor(ReceiverStats& stats, DecoderFactory decoderFactory, const Clock& clock,
                        DecodeMode mode = DecodeMode::everyFrame);

    // Called for every frame that is counted, before it is decoded.
    void setArrivalObserver(std::function<void(const FrameArrival&)> observer) {
        arrivalObserver_ = std::move(observer);
    }

    // Hands decoding and showing to a presenter (a window): HEVC frames are
    // then only checked and counted here, and the presenter's reports come
    // back through handleDecodeReport(). Set before the first stream; the
    // presenter outlives this processor.
    void setPresenter(FramePresenter* presenter);
    FramePresenter* presenter() const { return presenter_; }

    // A new sender stream: fresh decoder, wait for a key frame again.
    void startStream();
    // The sender of the current stream has gone.
    void streamEnded();

    struct Outcome {
        // What was wrong with the record; it was then not counted as a frame.
        std::optional<std::string> malformed;
        std::optional<KeyFrameRequestPayload> keyFrameRequest;
    };
    Outcome process(const Bytes& body, std::uint64_t arrivalNanoseconds);
    // A presenter's report, moved to this processor's thread: counts it and
    // asks for a key frame when the stream cannot go on without one.
    Outcome handleDecodeReport(const DecodeReport& report);

    bool decodes() const { return decoder_ != nullptr || presenter_ != nullptr; }
    std::optional<RenderedFrameInfo> latestRendered() const;
    std::shared_ptr<const DecodedPicture> latestPicture() const;
    // The latest decoded picture; without one, the latest key frame decoded
    // now (lastKeyFrameOnly). Null when there is neither or it fails.
    std::shared_ptr<const DecodedPicture> snapshotPicture();

private:
    std::optional<KeyFrameRequestPayload> requestKeyFrame(std::uint64_t failedFrameIndex, std::string reason);
    void logProgress(const BinaryFrameHeader& header, std::size_t payloadBytes, double latencyMilliseconds) const;

    ReceiverStats& stats_;
    DecoderFactory decoderFactory_;
    const Clock& clock_;
    DecodeMode mode_;
    FramePresenter* presenter_ = nullptr;
    std::uint64_t stream_ = 0;
    std::function<void(const FrameArrival&)> arrivalObserver_;
    Bytes lastKeyFrame_; // lastKeyFrameOnly: the body of the latest key frame
    std::unique_ptr<FrameDecoder> decoder_;
    bool awaitingKeyFrame_ = true;
    std::optional<std::uint64_t> lastKeyFrameRequestNanoseconds_;
    std::optional<RenderedFrameInfo> rendered_;
    std::shared_ptr<const DecodedPicture> latestPicture_;
    // Header fields of frames still inside the decoder, by frame index,
    // so that a picture that comes out late reports its own timestamps.
    struct PendingFrame {
        std::uint64_t frameIndex;
        std::uint64_t senderTimestampNanoseconds;
        std::optional<std::uint64_t> senderEncodeTimestampNanoseconds;
        std::uint64_t arrivalNanoseconds;
    };
    std::vector<PendingFrame> pending_;
};

} // namespace pravex::receiver
