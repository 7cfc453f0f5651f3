#pragma once
// One running capture of one virtual monitor on GNOME, from its screen-cast
// stream. The stream's frame handler (on PipeWire's loop thread) copies
// each new picture into a ScreenMirror (only the damaged rows where the
// buffer names them) and wakes the stream's own thread; a buffer that
// carries only the pointer changes nothing. That thread, at the next tick
// of its FramePacer and with a frame slot free (back-pressure by not
// converting, as on X11), converts to NV12 into a pool of queueDepth
// buffers (only the rows a buffer does not hold yet; scaled when the
// configured size is not the monitor's) and delivers a complete sample.
// An unchanged screen sends no buffers: then it delivers one idle sample,
// and another each kIdleSampleInterval.
//
// The pointer is not drawn in: the stream carries it as metadata, kept by
// the consumer (ScreenCastStreams::cursor) for whoever shows it.
//
// A sample's stages: grabStart is the picture's presentation time (when
// mutter recorded it, CLOCK_MONOTONIC), grabEnd when it was copied into our
// memory, convertEnd when the NV12 picture was ready.
//
// The stream ends through onStoppedWithError, with one line saying why,
// when the monitor's stream fails, its node goes away, its format cannot
// be read or the monitor is released.
//
// addStreamOutput, startCapture and stopCapture may come from any thread;
// stopCapture waits for the thread to end (at most one conversion).
// Samples run on the output queue; onStoppedWithError on the stream's
// thread. Destroying the stream stops it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "gnome/screen_cast_streams.hpp"
#include "media/capture_platform.hpp"
#include "media/gnome/screen_mirror.hpp"
#include "media/x11/nv12_buffer_pool.hpp"
#include "media/x11/wake_signal.hpp"

namespace pravex::gnome {

class GnomeCaptureStream final : public CaptureStream {
public:
    static constexpr std::chrono::seconds kIdleSampleInterval{1};

    GnomeCaptureStream(std::shared_ptr<ScreenCastStreams> streams, std::uint32_t displayID,
                       CaptureStreamConfiguration configuration, std::function<void(const Error&)> onStoppedWithError);
    ~GnomeCaptureStream() override;

    Status addStreamOutput(CaptureOutputType type, std::shared_ptr<SerialQueue> queue,
                           CaptureSampleHandler handler) override;
    void startCapture(CaptureCompletion completion) override;
    void stopCapture(CaptureCompletion completion) override;

private:
    // What the frame handler shares with the capture thread. The consumer's
    // handlers hold it, not the stream.
    struct Inbox {
        std::mutex mutex;
        ScreenMirror mirror;
        bool changed = false;             // a picture came since the thread last looked
        std::optional<std::string> ended; // why the screen-cast stream ended
        std::shared_ptr<x11::WakeSignal> wake;
    };

    void shutdown();
    void run();
    // Waits until the deadline or a wake-up. False when the stream is to stop.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    void deliver(CaptureSample sample);
    void fail(const Error& error);

    const std::shared_ptr<ScreenCastStreams> streams_;
    const std::uint32_t displayID_;
    const CaptureStreamConfiguration configuration_;
    const std::function<void(const Error&)> onStoppedWithError_;

    // The frame slots' listener, the picture receipts and the frame handler
    // hold it, not the stream.
    const std::shared_ptr<x11::WakeSignal> wake_ = std::make_shared<x11::WakeSignal>();
    const std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();

    std::mutex mutex_;
    bool started_ = false;
    std::thread thread_;
    std::weak_ptr<PipeWireVideoConsumer> consumer_;
    std::shared_ptr<SerialQueue> outputQueue_;
    CaptureSampleHandler outputHandler_;
    std::shared_ptr<x11::Nv12BufferPool> pool_;
};

} // namespace pravex::gnome
