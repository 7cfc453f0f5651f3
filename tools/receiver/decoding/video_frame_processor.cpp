/*
 * Takes one video record at a time through parsing, structural checks, statistics and then one of
 * three routes: a presenter, a local decoder, or no decoding, where arrival counts as rendering.
 * The local route tracks frames inside the decoder by index, so a picture that emerges late is
 * matched to its own timestamps. Failures and skipped frames lead to key-frame requests, which
 * share one rate limit whether they come from here or from a presenter's reports. Starting a
 * stream must come before its frames, because it renews the decoder and the stream number that
 * reports are checked against.
 */
#include "decoding/video_frame_processor.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "protocol/binary_wire.hpp"

namespace pravex::receiver {

namespace {

// Frames a decoder may hold back before producing a picture; more than this
// means the pictures no longer match the frames and the oldest are dropped.
constexpr std::size_t kMaxPendingFrames = 64;

} // namespace

// Walks from one length field to the next and returns the first problem found. The bytes 00 00 00
// 02 AA BB pass: the length 2 moves the offset from 4 to 6, the end of the payload, with one unit
// counted.
std::optional<std::string> checkLengthPrefixedNalUnits(const Bytes& payload) {
    std::size_t offset = 0;
    std::size_t units = 0;
    while (offset < payload.size()) {
        // The offset never passes the payload size, so this subtraction cannot wrap around.
        if (payload.size() - offset < 4) {
            return fmt::format("payload NAL unit {} has a truncated length field at offset {}", units, offset);
        }
        std::uint32_t length = loadUInt32BE(payload.data() + offset);
        offset += 4;
        if (length == 0) return fmt::format("payload NAL unit {} at offset {} is empty", units, offset - 4);
        // Comparing with what remains, rather than adding the length to the offset, leaves no sum
        // that a huge length could overflow.
        if (length > payload.size() - offset) {
            return fmt::format("payload NAL unit {} announces {} bytes but only {} remain", units, length,
                               payload.size() - offset);
        }
        offset += length;
        ++units;
    }
    if (units == 0) return std::string("payload holds no NAL unit");
    return std::nullopt;
}

VideoFrameProcessor::VideoFrameProcessor(ReceiverStats& stats, DecoderFactory decoderFactory, const Clock& clock,
                                         DecodeMode mode)
    : stats_(stats), decoderFactory_(std::move(decoderFactory)), clock_(clock), mode_(mode) {
    startStream();
}

// Restarting the stream applies the change at once: with a presenter set, the decoder made by the
// constructor is released and the presenter learns the current stream number.
void VideoFrameProcessor::setPresenter(FramePresenter* presenter) {
    presenter_ = presenter;
    startStream();
}

// Raising the stream number makes reports still under way from the previous stream stale. The
// latest picture and the kept key frame are left in place, so a snapshot can still be served after
// the sender has changed.
void VideoFrameProcessor::startStream() {
    ++stream_;
    bool decodeHere = decoderFactory_ && mode_ == DecodeMode::everyFrame && !presenter_;
    decoder_ = decodeHere ? decoderFactory_() : nullptr;
    if (presenter_) presenter_->startStream(stream_);
    // Once true this stays true, even if a later stream has no decoder.
    stats_.decoderAvailable = stats_.decoderAvailable || decoder_ != nullptr;
    awaitingKeyFrame_ = true;
    // Forgetting the last request lets the new stream ask for a key frame without waiting out the
    // old interval.
    lastKeyFrameRequestNanoseconds_.reset();
    rendered_.reset();
    pending_.clear();
}

void VideoFrameProcessor::streamEnded() {
    if (presenter_) presenter_->senderGone();
}

std::optional<RenderedFrameInfo> VideoFrameProcessor::latestRendered() const {
    if (presenter_) return presenter_->latestPresented(stream_);
    return rendered_;
}

std::shared_ptr<const DecodedPicture> VideoFrameProcessor::latestPicture() const {
    if (presenter_) return presenter_->latestPicture();
    return latestPicture_;
}

// Does for a presenter what process() does after its own decoding: counts the result and, for
// anything but a decoded frame, tries to ask for a key frame.
VideoFrameProcessor::Outcome VideoFrameProcessor::handleDecodeReport(const DecodeReport& report) {
    Outcome outcome;
    // A report from an earlier stream must not alter the counts or trigger a request on the
    // current one.
    if (report.stream != stream_) return outcome;
    switch (report.kind) {
    case DecodeReport::Kind::decoded:
        ++stats_.decodedFrames;
        return outcome;
    case DecodeReport::Kind::failed:
        ++stats_.decodeFailures;
        log::linef("[Receiver] Frame {} failed to decode: {}", report.frameIndex, report.reason);
        outcome.keyFrameRequest = requestKeyFrame(report.frameIndex, "decode failed");
        return outcome;
    case DecodeReport::Kind::skippedAwaitingKeyFrame:
        ++stats_.framesSkippedAwaitingKeyFrame;
        outcome.keyFrameRequest = requestKeyFrame(report.frameIndex, "waiting for a key frame");
        return outcome;
    case DecodeReport::Kind::dropped:
        ++stats_.framesSkippedAwaitingKeyFrame;
        log::linef("[Receiver] Frame {} dropped: {}", report.frameIndex, report.reason);
        outcome.keyFrameRequest = requestKeyFrame(report.frameIndex, report.reason);
        return outcome;
    }
    return outcome;
}

// Returns a request at most once per interval and none in between. After one at 1.0 s, a failure
// at 1.3 s is suppressed and one at 1.5 s passes. Suppressed calls leave the stored time alone, so
// steady failures cannot postpone the next request.
std::optional<KeyFrameRequestPayload> VideoFrameProcessor::requestKeyFrame(std::uint64_t failedFrameIndex,
                                                                           std::string reason) {
    std::uint64_t now = clock_.uptimeNanoseconds();
    if (lastKeyFrameRequestNanoseconds_ &&
        now - *lastKeyFrameRequestNanoseconds_ < kKeyFrameRequestIntervalNanoseconds) {
        return std::nullopt;
    }
    lastKeyFrameRequestNanoseconds_ = now;
    KeyFrameRequestPayload request;
    request.failedFrameIndex = failedFrameIndex;
    request.reason = std::move(reason);
    request.requestedAtNanoseconds = now;
    return request;
}

VideoFrameProcessor::Outcome VideoFrameProcessor::process(const Bytes& body, std::uint64_t arrivalNanoseconds) {
    Outcome outcome;
    auto parsed = BinaryFrameWire::parse(body);
    if (!parsed) {
        outcome.malformed = parsed.error().description();
        return outcome;
    }
    const BinaryFrameHeader& header = parsed->header;
    if (header.codec == VideoCodec::hevcAVCC || header.codec == VideoCodec::h264AVCC) {
        if (auto problem = checkLengthPrefixedNalUnits(parsed->payload)) {
            outcome.malformed = fmt::format("video frame {}: {}", header.frameIndex, *problem);
            return outcome;
        }
    }

    // Records rejected above never reach the counters; from here on the frame counts as received,
    // whatever decoding makes of it.
    ++stats_.framesReceived;
    if (header.isKeyFrame) ++stats_.keyFramesReceived;
    stats_.videoPayloadBytesReceived += parsed->payload.size();
    if (!stats_.firstFrameWidth) {
        stats_.firstFrameWidth = header.width;
        stats_.firstFrameHeight = header.height;
        stats_.firstFrameIsKeyFrame = header.isKeyFrame;
        // The comparison keeps the unsigned subtraction below from wrapping when the frame arrived
        // before the acknowledgement was sent.
        if (stats_.lastHelloAckSentNanoseconds && arrivalNanoseconds >= *stats_.lastHelloAckSentNanoseconds) {
            stats_.firstFrameAfterAckMilliseconds =
                static_cast<double>(arrivalNanoseconds - *stats_.lastHelloAckSentNanoseconds) / 1e6;
        }
    }
    stats_.lastFrameWidth = header.width;
    stats_.lastFrameHeight = header.height;
    stats_.lastFrameIndex = header.frameIndex;
    // Both clocks are this machine's only when sender and receiver share it;
    // across machines the figure includes the clock offset.
    double latencyMilliseconds =
        static_cast<double>(static_cast<std::int64_t>(arrivalNanoseconds - header.timestampNanoseconds)) / 1e6;
    // The signed cast lets a sender clock that runs ahead show as a negative figure: arrival
    // 5,000,000 and capture 7,000,000 give -2.0 ms.
    stats_.captureToArrivalMilliseconds.add(latencyMilliseconds);
    logProgress(header, parsed->payload.size(), latencyMilliseconds);
    if (arrivalObserver_) {
        arrivalObserver_(FrameArrival{header.frameIndex, header.timestampNanoseconds,
                                      header.encodeCompleteTimestampNanoseconds, arrivalNanoseconds,
                                      parsed->payload.size(), header.isKeyFrame});
    }
    if (mode_ == DecodeMode::lastKeyFrameOnly && header.isKeyFrame && header.codec == VideoCodec::hevcAVCC) {
        lastKeyFrame_ = body;   // shares the record's storage, copies nothing
        latestPicture_.reset(); // a snapshot decodes this one now
    }

    if (presenter_ && header.codec == VideoCodec::hevcAVCC) {
        // The stream number travels with the frame so that its report can be matched later. The
        // pending list and rendered_ play no part on this route.
        presenter_->submit(PresentableFrame{stream_, body, header.frameIndex, header.isKeyFrame,
                                            header.timestampNanoseconds, header.encodeCompleteTimestampNanoseconds,
                                            arrivalNanoseconds});
        return outcome;
    }

    if (!decoder_ || header.codec != VideoCodec::hevcAVCC) {
        // With no picture to wait for, the arrival time also serves as the rendered time.
        rendered_ =
            RenderedFrameInfo{header.frameIndex, header.timestampNanoseconds, header.encodeCompleteTimestampNanoseconds,
                              arrivalNanoseconds, arrivalNanoseconds};
        return outcome;
    }

    if (awaitingKeyFrame_ && !header.isKeyFrame) {
        ++stats_.framesSkippedAwaitingKeyFrame;
        outcome.keyFrameRequest = requestKeyFrame(header.frameIndex, "waiting for a key frame");
        return outcome;
    }

    // The frame is listed before decoding because the decoder may return this very frame's
    // picture.
    if (pending_.size() >= kMaxPendingFrames) pending_.erase(pending_.begin());
    pending_.push_back({header.frameIndex, header.timestampNanoseconds, header.encodeCompleteTimestampNanoseconds,
                        arrivalNanoseconds});
    auto picture = decoder_->decode(*parsed);
    if (!picture) {
        ++stats_.decodeFailures;
        // Later frames refer to the one that failed; feeding them would only
        // paint corrupt pictures until the next key frame.
        awaitingKeyFrame_ = true;
        pending_.clear();
        log::linef("[Receiver] Frame {} failed to decode: {}", header.frameIndex, picture.error().description());
        outcome.keyFrameRequest = requestKeyFrame(header.frameIndex, "decode failed");
        return outcome;
    }
    awaitingKeyFrame_ = false;
    // Success without a picture means the decoder has nothing to show yet. The frame stays
    // pending, and the wait for a key frame is already over.
    if (!*picture) return outcome;

    ++stats_.decodedFrames;
    latestPicture_ = *picture;
    std::uint64_t decodedIndex = (*picture)->frameIndex();
    // The picture may belong to an earlier frame than the one just fed in. With 7, 8 and 9 pending
    // and a picture for 8, frame 8 becomes the rendered one, 7 and 8 are removed, and 9 stays.
    auto match = std::find_if(pending_.begin(), pending_.end(),
                              [&](const PendingFrame& frame) { return frame.frameIndex == decodedIndex; });
    if (match == pending_.end()) return outcome;
    rendered_ =
        RenderedFrameInfo{match->frameIndex, match->senderTimestampNanoseconds, match->senderEncodeTimestampNanoseconds,
                          match->arrivalNanoseconds, clock_.uptimeNanoseconds()};
    pending_.erase(pending_.begin(), match + 1);
    return outcome;
}

// Decodes the kept key frame with a throwaway decoder and stores the picture, so repeated calls
// reuse it until process() keeps a newer key frame and clears it.
std::shared_ptr<const DecodedPicture> VideoFrameProcessor::snapshotPicture() {
    if (presenter_) return presenter_->latestPicture();
    if (latestPicture_ || lastKeyFrame_.empty() || !decoderFactory_) return latestPicture_;
    auto parsed = BinaryFrameWire::parse(lastKeyFrame_);
    auto decoder = decoderFactory_();
    if (!parsed || !decoder) return nullptr;
    auto picture = decoder->decode(*parsed);
    if (!picture) {
        log::linef("[Receiver] Key frame {} failed to decode: {}", parsed->header.frameIndex,
                   picture.error().description());
        return nullptr;
    }
    if (*picture) {
        ++stats_.decodedFrames;
        latestPicture_ = *picture;
    }
    return latestPicture_;
}

void VideoFrameProcessor::logProgress(const BinaryFrameHeader& header, std::size_t payloadBytes,
                                      double latencyMilliseconds) const {
    // Logs frames 1, 31, 61 and so on. The counter was raised before this call, so subtracting 1
    // cannot wrap.
    if ((stats_.framesReceived - 1) % 30 != 0) return;
    log::linef("[Receiver] Frame {}: {}x{}, key={}, {} payload bytes, capture-to-arrival {:.2f} ms "
               "(received {}, key frames {}, decoded {})",
               header.frameIndex, header.width, header.height, header.isKeyFrame, payloadBytes, latencyMilliseconds,
               stats_.framesReceived, stats_.keyFramesReceived, stats_.decodedFrames);
}

} // namespace pravex::receiver
