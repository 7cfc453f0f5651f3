#pragma once
// One running capture of one RandR monitor, on an X connection and a thread
// of its own. At each tick of its FramePacer the thread takes the X events
// (damage, monitor changes), follows the monitor, and when something changed
// on it grabs the monitor's area, draws the pointer in when asked, converts
// to NV12 into a pool of queueDepth buffers and delivers a complete sample;
// when nothing changed it delivers an idle one.
//
// Made by X11CapturePlatform::makeStream. addStreamOutput, startCapture and
// stopCapture may come from any thread; startCapture connects and
// stopCapture waits for the thread to end (at most one grab), so both belong
// off the main queue. Samples run on the output queue; onStoppedWithError on
// the stream's thread. Destroying the stream stops it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "media/capture_platform.hpp"
#include "media/x11/damage_tracker.hpp"
#include "media/x11/monitor_watcher.hpp"
#include "media/x11/nv12_buffer_pool.hpp"
#include "media/x11/pointer_picture.hpp"
#include "media/x11/shm_image_grabber.hpp"
#include "media/x11/swscale_converter.hpp"
#include "x11/connection.hpp"
#include "x11/randr.hpp"

namespace pravex::x11 {

class X11CaptureStream final : public CaptureStream {
public:
    // displayName as for Connection::open.
    X11CaptureStream(std::string displayName, DisplayID displayID, CaptureStreamConfiguration configuration,
                     std::function<void(const Error&)> onStoppedWithError);
    ~X11CaptureStream() override;

    Status addStreamOutput(CaptureOutputType type, std::shared_ptr<SerialQueue> queue,
                           CaptureSampleHandler handler) override;
    void startCapture(CaptureCompletion completion) override;
    void stopCapture(CaptureCompletion completion) override;

private:
    Status setUp();
    void tearDown();
    void shutdown();
    void run();
    // Sizes the grab and the conversion for the monitor's area.
    Status prepareFor(const Rect& area);
    void convert(const Nv12Image& destination);
    void deliver(CaptureSample sample);
    void fail(const Error& error);
    Error lostError() const;

    const std::string displayName_;
    const DisplayID displayID_;
    const CaptureStreamConfiguration configuration_;
    const std::function<void(const Error&)> onStoppedWithError_;

    // What the capture thread waits on: a stop, or a frame slot come free
    // (the slots' listener holds this, not the stream).
    struct WakeState {
        std::mutex mutex;
        std::condition_variable wake;
        bool stopRequested = false;
        bool slotReleased = false;
        void release() {
            {
                std::lock_guard lock(mutex);
                slotReleased = true;
            }
            wake.notify_all();
        }
    };
    const std::shared_ptr<WakeState> wakeState_ = std::make_shared<WakeState>();

    std::mutex mutex_;
    bool started_ = false;
    std::thread thread_;
    std::shared_ptr<SerialQueue> outputQueue_;
    CaptureSampleHandler outputHandler_;

    // Made by setUp and used by the capture thread only once it runs. The
    // parts refer to the connection, so they go first.
    std::optional<Connection> connection_;
    std::unique_ptr<ShmImageGrabber> grabber_;
    std::unique_ptr<DamageTracker> damage_;
    std::unique_ptr<MonitorWatcher> monitor_;
    std::unique_ptr<PointerPicture> pointer_;
    std::shared_ptr<Nv12BufferPool> pool_;
    std::unique_ptr<SwscaleNv12Converter> scaler_; // null: same size, cropped to even
    Rect area_;
};

} // namespace pravex::x11
