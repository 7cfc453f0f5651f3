// The frame path through the coordinator and the figures it publishes
// about it: outbound rates and the transports' counters mirrored for the
// statistics.

#include <algorithm>

#include "base/log.hpp"
#include "session/sender_session_coordinator.hpp"

namespace pravex {

namespace {

// The shortest span a published rate covers. Rates divide by the time that really passed, so a
// window that closes late still gives a correct figure.
constexpr std::uint64_t kRateWindowNanoseconds = 1'000'000'000;

} // namespace

// Capture thread.
bool SenderSessionCoordinator::handleCapturedFrame(const CapturedFrame& frame) {
    // This thread asks the gate instead of state_, which is written on the main queue. setState
    // keeps the two in step.
    if (!frameDispatchGate_.isRunning()) return false;
    // A frame refused here never reaches the encoder. The budget is charged in handleEncodedFrame
    // with the same clock, so both sides measure time alike.
    if (!frameRateBudget_.mayTakeFrame(mainQueue_.clock().uptimeNanoseconds())) return false;
    if (frame.metadata.frameIndex % 30 == 0) {
        log::linef("[Sender] Captured frame {}: {}x{}, hasPB={}", frame.metadata.frameIndex, frame.metadata.width,
                   frame.metadata.height, frame.pixelBuffer ? "true" : "false");
    }
    return services_.encoderService->encode(frame);
}

// Encoder output thread.
void SenderSessionCoordinator::handleEncodedFrame(const EncodedFrame& frame) {
    // The encoder can still deliver a frame after the session left running. It is dropped before
    // it is counted, charged or sent.
    if (!frameDispatchGate_.isRunning()) return;
    frameStageStatistics_.recordEncodedFrame(frame.stages);
    // Roughly what goes on the wire: the header is a few dozen bytes.
    constexpr std::uint64_t kHeaderBytes = 64;
    // A parameter set the frame does not carry counts as zero bytes.
    auto size = [](const std::optional<Bytes>& bytes) { return bytes ? bytes->size() : 0; };
    // With a payload of 20,000 bytes, an SPS of 30, a PPS of 10 and no VPS, the budget is charged
    // 20,000 + 30 + 10 + 0 + 64 = 20,104 bytes.
    frameRateBudget_.frameSent(frame.payload.size() + size(frame.h264SPS) + size(frame.h264PPS) + size(frame.hevcVPS) +
                                   kHeaderBytes,
                               mainQueue_.clock().uptimeNanoseconds());
    services_.transportService->sendVideoFrame(frame);
    // The frame is captured by value because the work runs later, when the encoder's reference may
    // be gone.
    onMain([frame](SenderSessionCoordinator& self) { self.recordOutboundFrame(frame); });
}

void SenderSessionCoordinator::recordOutboundFrame(const EncodedFrame& frame) {
    adaptation_->recordEncodedFrame(frame.stages);
    set(sentFrameCount_, sentFrameCount_ + 1);
    // Only the payload counts here, so the published rate lies slightly below what the budget was
    // charged.
    updateOutboundMetrics(static_cast<std::int64_t>(frame.payload.size()));
}

// Adds one frame to the window and publishes once a second or more has passed. For example, 75
// frames and 2,500,000 bytes in 1.25 s give 60 frames per second and 16 megabits per second.
void SenderSessionCoordinator::updateOutboundMetrics(std::int64_t payloadByteCount) {
    const std::uint64_t now = mainQueue_.clock().uptimeNanoseconds();
    if (!outboundWindowStartNanoseconds_) outboundWindowStartNanoseconds_ = now;
    outboundWindowFrameCount_ += 1;
    outboundWindowPayloadBytes_ += static_cast<std::uint64_t>(std::max<std::int64_t>(payloadByteCount, 0));

    const std::uint64_t start = *outboundWindowStartNanoseconds_;
    // The first test keeps the unsigned subtraction from wrapping if the clock reads earlier than
    // the start.
    if (now < start || now - start < kRateWindowNanoseconds) return;
    const double seconds = static_cast<double>(now - start) / 1e9;
    set(sentFramesPerSecond_, {static_cast<double>(outboundWindowFrameCount_) / seconds});
    set(sentMegabitsPerSecond_, {static_cast<double>(outboundWindowPayloadBytes_) * 8.0 / seconds / 1e6});
    // The frame that closes a window was counted in it, so the next window starts at that moment
    // with nothing in it.
    outboundWindowStartNanoseconds_ = now;
    outboundWindowFrameCount_ = 0;
    outboundWindowPayloadBytes_ = 0;
}

// The argument is a running total, not a step. Going from 3 to 5 calls framesDropped once, and a
// total that is equal or lower is only stored.
void SenderSessionCoordinator::handleDroppedFrameCount(std::uint64_t total) {
    if (total > droppedOutboundFrameCount_) keyFrames_->framesDropped();
    set(droppedOutboundFrameCount_, total);
}

void SenderSessionCoordinator::forgetOutboundWindow() {
    // With no start time, the next frame opens a fresh window, so a pause between sessions does
    // not lower the rate.
    outboundWindowStartNanoseconds_.reset();
    outboundWindowFrameCount_ = 0;
    outboundWindowPayloadBytes_ = 0;
}

void SenderSessionCoordinator::refreshTransportTelemetry() {
    const QueueDebugSnapshot stream = services_.transportService->debugSnapshot();
    const CursorDatagramDebugSnapshot datagram = services_.cursorDatagramTransportService->debugSnapshot();
    setIfChanged(tcpVideoFramesSent_, stream.sentVideoFrames);
    setIfChanged(tcpVideoFramesDropped_, stream.droppedVideoFrames);
    setIfChanged(tcpCursorFramesSent_, stream.sentCursorFrames);
    kernelUnsentBytes_ = stream.kernelUnsentBytes;
    kernelQueuedBytes_ = stream.kernelQueuedBytes;
    // The adaptation gets the snapshot on every refresh, whether or not a mirrored counter
    // changed.
    adaptation_->tick(stream, adaptationNow());
    setIfChanged(cursorDatagramMotionPacketsSent_, datagram.sentMotionPackets);
    setIfChanged(cursorDatagramQueuedPacketsSent_, datagram.sentQueuedPackets);
    setIfChanged(cursorDatagramQueuedPacketsDropped_, datagram.droppedQueuedPackets);
    setIfChanged(cursorDatagramPendingPackets_, datagram.pendingPackets);
    setIfChanged(cursorDatagramSendErrors_, datagram.sendErrors);
}

std::int64_t SenderSessionCoordinator::streamTargetBitrateBps() const {
    return state_.is(SessionState::Kind::running) ? services_.encoderService->targetBitrateBps() : 0;
}

void SenderSessionCoordinator::applyNegotiatedVideoTransport(
    const std::optional<NetworkProtocol::VideoTransportMode>& /*mode: the session always uses TCP*/) {
    set(negotiatedVideoTransportMode_, NetworkProtocol::VideoTransportMode::tcp);
    // connect sets the same interval from kKeyFrameIntervalFrames, so the two values have to
    // change together.
    services_.encoderService->setPreferredKeyFrameIntervalFrames(60);
}

} // namespace pravex
