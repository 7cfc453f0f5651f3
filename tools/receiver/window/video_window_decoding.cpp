/*
 * Sleeps until frames are queued, takes the whole queue at once and decodes it outside the lock,
 * so that submit can go on queueing. The decoder and the wait for a key frame are local to the
 * loop; the queue, the resync mark, the newest picture and the costs are shared under the mutex. A
 * frame that is taken ends in one report, whether it was decoded, skipped or failed, if a callback
 * is set.
 */
#include "window/video_window.hpp"

#include "protocol/binary_wire.hpp"

// The window's decoding thread: every frame in order, each picture handed
// to the window's thread as soon as it is decoded.

namespace pravex::receiver {

void VideoWindow::decodeLoop() {
    std::unique_ptr<FrameDecoder> decoder;
    std::uint64_t decoderStream = 0;
    bool awaitingKeyFrame = true;
    for (;;) {
        std::deque<PresentableFrame> frames;
        bool resync = false;
        {
            std::unique_lock lock(mutex_);
            queueChanged_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Stopping wins over frames still queued, but a batch already taken is finished first.
            if (stopping_) return;
            frames.swap(queue_);
            std::swap(resync, resync_);
        }
        // Holds for the whole batch: submit emptied the queue when it set the mark, so these
        // frames all came after the gap.
        if (resync) awaitingKeyFrame = true;
        // Every frame is decoded (the next ones refer to it). Each picture
        // goes to the window as soon as it is decoded, without waiting for
        // the frames queued after it; the window takes only the newest.
        for (auto& frame : frames) {
            if (frame.stream != decoderStream) {
                decoderStream = frame.stream;
                // A new stream gets a fresh decoder, so no references carry over from the old one.
                decoder = settings_.decoders ? settings_.decoders() : nullptr;
                awaitingKeyFrame = true;
            }
            DecodeReport report{frame.stream, frame.frameIndex, DecodeReport::Kind::decoded, {}};
            auto parsed = BinaryFrameWire::parse(frame.body);
            // Tested before the other failures, so a frame skipped here counts as skipped even if
            // its body does not parse.
            if (awaitingKeyFrame && !frame.isKeyFrame) {
                report.kind = DecodeReport::Kind::skippedAwaitingKeyFrame;
            } else if (!decoder || !parsed) {
                report.kind = DecodeReport::Kind::failed;
                report.reason = decoder ? parsed.error().description() : "no decoder";
                awaitingKeyFrame = true;
            } else {
                const std::uint64_t start = settings_.clock->uptimeNanoseconds();
                auto picture = decoder->decode(*parsed);
                const std::uint64_t decodedAt = settings_.clock->uptimeNanoseconds();
                // Decoding can fail with an error or succeed without a picture; both count as
                // failed.
                if (!picture || !*picture) {
                    report.kind = DecodeReport::Kind::failed;
                    report.reason = picture ? "no picture" : picture.error().description();
                    awaitingKeyFrame = true;
                } else {
                    // Only a decoded picture ends the wait; a key frame that fails leaves it on.
                    awaitingKeyFrame = false;
                    {
                        std::lock_guard lock(mutex_);
                        ++costs_.decodedFrames;
                        costs_.decodeNanoseconds += decodedAt - start;
                        // startStream may have run since the batch was taken; the old stream's
                        // picture then counts in the costs but is not handed over.
                        if (frame.stream == stream_) {
                            // If three pictures are decoded before the window takes one, two count
                            // as overtaken.
                            if (decoded_) ++costs_.overtakenFrames;
                            decoded_ = Decoded{*picture,
                                               RenderedFrameInfo{frame.frameIndex, frame.senderTimestampNanoseconds,
                                                                 frame.senderEncodeTimestampNanoseconds,
                                                                 frame.arrivalNanoseconds, 0},
                                               frame.stream, frame.isKeyFrame, decodedAt};
                        }
                    }
                    wake();
                }
                // Adds the time of failed decodes, which the success branch has not counted.
                if (report.kind != DecodeReport::Kind::decoded) {
                    std::lock_guard lock(mutex_);
                    costs_.decodeNanoseconds += decodedAt - start;
                }
            }
            if (onDecodeReport) onDecodeReport(report);
        }
    }
}

} // namespace pravex::receiver
