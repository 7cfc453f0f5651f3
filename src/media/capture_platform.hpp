#pragma once
// What CaptureService needs of the system's screen-capture facility: the
// displays that can be captured, a filter for one of them, a stream
// configuration and a stream that delivers samples on a queue of the
// caller's choosing. The X11 backend (media/x11/) is the real one; tests use
// a fake. Everything here may be called from any thread unless said
// otherwise.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/serial_queue.hpp"
#include "media/frame_slots.hpp"
#include "media/pixel_buffer.hpp"

namespace pravex {

// A display that can be captured. Sizes are in points; pixels are points
// times the filter's point-to-pixel scale.
struct CaptureDisplay {
    std::uint32_t displayID = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;

    friend bool operator==(const CaptureDisplay&, const CaptureDisplay&) = default;
};

struct ShareableContent {
    std::vector<CaptureDisplay> displays; // the first one is the main display
};

struct CaptureRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// The whole of one display: nothing excluded, no window excepted.
struct CaptureContentFilter {
    CaptureDisplay display;
    double pointPixelScale = 1.0;
    CaptureRect contentRect; // points
};

// A rational time: value / timescale seconds.
struct CaptureTime {
    std::int64_t value = 0;
    std::int32_t timescale = 1;

    double seconds() const { return timescale > 0 ? static_cast<double>(value) / timescale : 0.0; }
    friend bool operator==(const CaptureTime&, const CaptureTime&) = default;
};

// Four-character code "420v": 8-bit two-plane 4:2:0, video (limited) range.
inline constexpr std::uint32_t kCapturePixelFormat420v = 0x34323076;

struct CaptureStreamConfiguration {
    std::int64_t width = 0;  // output pixels
    std::int64_t height = 0; // output pixels
    CaptureTime minimumFrameInterval{1, 60};
    std::uint32_t pixelFormat = kCapturePixelFormat420v;
    bool scalesToFit = false;
    bool capturesAudio = false;
    bool excludesCurrentProcessAudio = false;
    int captureResolution = 1; // the best-resolution setting
    int queueDepth = 3;        // output buffers the stream may have handed out at once
    bool showsCursor = true;
    // When set, the stream reads the screen only with a slot free, timed
    // for the encoder (see FrameSlots); otherwise at every tick.
    std::shared_ptr<FrameSlots> frameSlots;

    friend bool operator==(const CaptureStreamConfiguration&, const CaptureStreamConfiguration&) = default;
};

enum class CaptureOutputType { screen, audio };

// Per-frame status codes as the facility reports them.
namespace CaptureFrameStatus {
inline constexpr std::int64_t complete = 0;
inline constexpr std::int64_t idle = 1;
inline constexpr std::int64_t blank = 2;
inline constexpr std::int64_t suspended = 3;
inline constexpr std::int64_t started = 4;
inline constexpr std::int64_t stopped = 5;
} // namespace CaptureFrameStatus

// Tells a stream what became of the picture of one of its samples: taken
// when the frame made from it was accepted downstream (the encoder took it),
// not taken otherwise. A stream that sees each change only once (XDamage)
// keeps the change pending until a picture holding it was taken, so that a
// frame lost on the way is captured again.
//
// The first report counts. A receipt dropped without one reports "not
// taken": a sample lost anywhere on the way (dropped while the consumer was
// busy, from a stream no longer current, refused by the encoder) needs no
// code path of its own. Reports run on the thread that makes them or drops
// the last reference, so the report function must be thread-safe and must
// not depend on the stream still existing.
class CaptureSampleReceipt {
public:
    explicit CaptureSampleReceipt(std::function<void(bool taken)> report) : report_(std::move(report)) {}
    ~CaptureSampleReceipt() { report(false); }
    CaptureSampleReceipt(const CaptureSampleReceipt&) = delete;
    CaptureSampleReceipt& operator=(const CaptureSampleReceipt&) = delete;

    void report(bool taken) {
        if (reported_.exchange(true)) return;
        if (report_) report_(taken);
    }

private:
    std::function<void(bool taken)> report_;
    std::atomic<bool> reported_{false};
};

struct CaptureSample {
    bool isValid = true;
    CaptureOutputType outputType = CaptureOutputType::screen;
    // The status the facility attached, when it attached one as an integer.
    std::optional<std::int64_t> frameStatus;
    // The image; absent on frames that carry none (idle, blank...).
    std::shared_ptr<const PixelBuffer> pixelBuffer;
    // Where to report whether the picture was taken; null when the stream
    // does not ask.
    std::shared_ptr<CaptureSampleReceipt> receipt;
    // When the stream read and converted the picture (0 where it does not say).
    FrameStageTimes stages;
    // Held for as long as the picture is on its way to the encoder or inside
    // it (see FrameSlots); null when the stream does not pace by it.
    std::shared_ptr<const void> inFlightToken;
};

using CaptureCompletion = std::function<void(std::optional<Error>)>;
using CaptureSampleHandler = std::function<void(const CaptureSample&)>;

// One running capture of one display. Start and stop complete through their
// handlers, on a thread of the stream's choosing; neither blocks the caller
// for long. A stream that is destroyed stops itself.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;

    // Samples of the given type are delivered on queue, in order. Call before
    // startCapture.
    virtual Status addStreamOutput(CaptureOutputType type, std::shared_ptr<SerialQueue> queue,
                                   CaptureSampleHandler handler) = 0;
    virtual void startCapture(CaptureCompletion completion) = 0;
    virtual void stopCapture(CaptureCompletion completion) = 0;
};

class CapturePlatform {
public:
    virtual ~CapturePlatform() = default;

    // The displays that can be captured now (desktop windows included, not
    // only on-screen ones). Fails when the facility cannot be reached.
    virtual void getShareableContent(std::function<void(Result<ShareableContent>)> completion) = 0;
    virtual CaptureContentFilter makeContentFilter(const CaptureDisplay& display) = 0;
    // onStoppedWithError runs, on a thread of the stream's choosing, when a
    // started stream ends by itself (the display vanished, the facility
    // failed). A stop that was asked for does not call it.
    virtual std::shared_ptr<CaptureStream> makeStream(const CaptureContentFilter& filter,
                                                      const CaptureStreamConfiguration& configuration,
                                                      std::function<void(const Error&)> onStoppedWithError) = 0;
};

} // namespace pravex
