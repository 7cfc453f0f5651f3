#pragma once
// One running capture of one RandR monitor, on an X connection and a thread
// of its own. The thread sleeps until the X server tells of a change
// (damage, a monitor change, the pointer when it is drawn in) and then, at
// the next tick of its FramePacer, grabs the rows of the monitor's area that
// changed, draws the pointer in when asked, converts to NV12 into a pool of
// queueDepth buffers (only the rows the buffer does not hold yet) and
// delivers a complete sample. While nothing changes it delivers one idle
// sample, and another each kIdleSampleInterval.
//
// Made by X11CapturePlatform::makeStream. addStreamOutput, startCapture and
// stopCapture may come from any thread; startCapture connects and
// stopCapture waits for the thread to end (at most one grab), so both belong
// off the main queue. Samples run on the output queue; onStoppedWithError on
// the stream's thread. Destroying the stream stops it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "media/capture_platform.hpp"
#include "media/x11/change_history.hpp"
#include "media/x11/damage_tracker.hpp"
#include "media/x11/monitor_watcher.hpp"
#include "media/x11/nv12_buffer_pool.hpp"
#include "media/x11/pointer_picture.hpp"
#include "media/x11/pointer_watch.hpp"
#include "media/x11/shm_image_grabber.hpp"
#include "media/x11/swscale_converter.hpp"
#include "media/x11/wake_signal.hpp"
#include "x11/connection.hpp"
#include "x11/randr.hpp"

namespace pravex::x11 {

class X11CaptureStream final : public CaptureStream {
public:
    static constexpr std::chrono::seconds kIdleSampleInterval{1};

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
    // Waits until the deadline, a wake-up or, with watchServer, something to
    // read from the X server. False when the stream is to stop.
    bool waitUntil(std::chrono::steady_clock::time_point deadline, bool watchServer);
    // Hands the X events read so far to the parts that asked for them; with
    // readServer also reads what the server sent since. True when there was
    // any.
    bool handleEvents(bool readServer);
    // Sizes the grab and the conversion for the monitor's area.
    Status prepareFor(const Rect& area);
    // After a grab of those rows: draws the pointer in when asked and
    // records what changed.
    void takeGrabbedRows(const RowBands& grabbed);
    // Brings the buffer up to the last grab, converting only the rows it
    // does not hold yet.
    void convert(const Nv12BufferPool::Lease& lease);
    void deliver(CaptureSample sample);
    void fail(const Error& error);
    Error lostError() const;

    const std::string displayName_;
    const DisplayID displayID_;
    const CaptureStreamConfiguration configuration_;
    const std::function<void(const Error&)> onStoppedWithError_;

    // The frame slots' listener and the picture receipts hold it, not the
    // stream.
    const std::shared_ptr<WakeSignal> wake_ = std::make_shared<WakeSignal>();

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
    std::unique_ptr<PointerWatch> pointerWatch_; // only when the pointer is drawn in
    std::shared_ptr<Nv12BufferPool> pool_;
    std::unique_ptr<SwscaleNv12Converter> scaler_; // null: same size, cropped to even
    Rect area_;
    // Rows of the grab that no longer show the screen: damaged since, or
    // drawn over by the pointer. Everything after prepareFor.
    RowBands staleRows_;
    ChangeHistory history_;
};

} // namespace pravex::x11
