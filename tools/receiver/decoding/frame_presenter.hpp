#pragma once
// Something that decodes and shows the stream on a thread of its own, so
// that the io thread (which answers heartbeats) never waits behind decoding
// or drawing. The io thread hands it every checked HEVC frame; it reports
// back, from its own thread, what became of each one, and keeps the frame
// actually presented for the heartbeat answers.
//
// Streams are numbered: a report or a presented frame of an older stream
// (an earlier connection) is stale and is ignored.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "decoding/frame_decoder.hpp"
#include "pointer/cursor_picture.hpp"

namespace pravex::receiver {

// The latest frame shown, as heartbeats report it. All receiver times are
// this machine's monotonic uptime clock.
struct RenderedFrameInfo {
    std::uint64_t frameIndex = 0;
    std::uint64_t senderTimestampNanoseconds = 0;
    std::optional<std::uint64_t> senderEncodeTimestampNanoseconds;
    std::uint64_t arrivalNanoseconds = 0;
    std::uint64_t renderedNanoseconds = 0;

    friend bool operator==(const RenderedFrameInfo&, const RenderedFrameInfo&) = default;
};

// One frame handed over: the record body (a "QVVF" frame already checked)
// and the times a heartbeat answer will report once it is on screen.
struct PresentableFrame {
    std::uint64_t stream = 0;
    Bytes body;
    std::uint64_t frameIndex = 0;
    bool isKeyFrame = false;
    std::uint64_t senderTimestampNanoseconds = 0;
    std::optional<std::uint64_t> senderEncodeTimestampNanoseconds;
    std::uint64_t arrivalNanoseconds = 0;
};

// What became of one frame on the presenter's thread.
struct DecodeReport {
    enum class Kind {
        decoded,
        failed,                  // the decoder refused it; waiting for a key frame
        skippedAwaitingKeyFrame, // a non-key frame while no key frame has been decoded
        dropped,                 // the presenter fell too far behind; waiting for a key frame
    };
    std::uint64_t stream = 0;
    std::uint64_t frameIndex = 0;
    Kind kind = Kind::decoded;
    std::string reason;
};

// The sender's pointer as the presenter draws it above the picture.
struct PointerPosition {
    // Over the streamed picture: x from the left edge, y from the lower
    // edge, both in [0, 1].
    double normalizedX = 0;
    double normalizedY = 0;
    // Visible, and the remote side owns it; otherwise nothing is drawn.
    bool shown = false;

    friend bool operator==(const PointerPosition&, const PointerPosition&) = default;
};

class FramePresenter {
public:
    virtual ~FramePresenter() = default;
    // A new sender stream: a fresh decoder, waiting for a key frame.
    virtual void startStream(std::uint64_t stream) = 0;
    // The sender has gone; shown until the next stream starts.
    virtual void senderGone() = 0;
    // Queues a frame; never blocks on decoding or drawing.
    virtual void submit(PresentableFrame frame) = 0;
    // The frame whose picture most recently reached the screen, in the
    // given stream; none before the first.
    virtual std::optional<RenderedFrameInfo> latestPresented(std::uint64_t stream) const = 0;
    virtual std::shared_ptr<const DecodedPicture> latestPicture() const = 0;
    // The pointer moved or changed its visibility; drawn without waiting
    // for the next picture. Never blocks.
    virtual void showPointer(const PointerPosition&) {}
    // The sender's pointer picture changed; drawn from now on, without
    // waiting for the next picture. Never blocks.
    virtual void showPointerPicture(const CursorPicture&) {}

    // Called on the presenter's thread for every frame submitted.
    std::function<void(const DecodeReport&)> onDecodeReport;
};

} // namespace pravex::receiver
