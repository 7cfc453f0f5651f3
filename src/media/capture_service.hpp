#pragma once
// Captures one display and hands every usable frame to the session as a
// CapturedFrame carrying the capture backend's own NV12 pixel buffer. When the
// capture stream cannot be started, reports the failure and switches to a
// synthetic grey source so that the rest of the pipeline keeps running.
//
// Create with std::make_shared: queued work and platform callbacks hold the
// service weakly. startCapture/stopCapture/setTargetDisplayID come from the
// main queue; samples arrive on "tessaly.sender.capture", frames are built and
// handed out on "tessaly.sender.capture.screen", synthetic frames on
// "tessaly.sender.capture.synthetic". The stream is started and stopped on a
// private control queue so that the main queue never waits for the platform.
//
// stopCapture returns at once: it waits neither for the stream's stop nor
// for a frame being handed out. A frame already inside onCapturedFrame when
// it is called may finish after it returns; no frame or error of that
// capture starts being handed out later. The synthetic source's timer is
// invalidated, and a queue of its own is let go of on that queue, behind the
// tick under way.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/serial_queue.hpp"
#include "base/task_queue.hpp"
#include "media/capture_platform.hpp"
#include "media/capture_service_interface.hpp"

namespace pravex {

enum class CaptureServiceErrorCode : std::int64_t { screenCapturePermissionDenied = 0, noDisplayAvailable = 1 };

namespace CaptureServiceError {
inline constexpr const char* kDomain = "CaptureServiceError";
Error screenCapturePermissionDenied(const Error& underlying);
Error noDisplayAvailable();
} // namespace CaptureServiceError

constexpr std::string_view errorDomain(CaptureServiceErrorCode) { return CaptureServiceError::kDomain; }

// What the service reports when the system gives it no way to capture.
enum class CapturePlatformErrorCode : std::int64_t {
    noPlatform = 0,    // no capture facility on this system
    streamNotMade = 1, // the platform made no stream
};
constexpr std::string_view errorDomain(CapturePlatformErrorCode) { return "CapturePlatform"; }

// "complete", "idle", ..., "unknown(7)".
std::string captureFrameStatusName(std::int64_t status);

// The capture size the service asks of the stream for a display.
struct CaptureStreamSizing {
    double scale = 1.0;           // point-to-pixel scale, at least 1
    double pointWidth = 1.0;      // at least 1
    double pointHeight = 1.0;     // at least 1
    std::int64_t pixelWidth = 2;  // even, at least 2
    std::int64_t pixelHeight = 2; // even, at least 2
    std::string pipelineLabel;
};
// outputScale (0 < scale <= 1) shrinks the pipeline's size further.
CaptureStreamSizing captureStreamSizing(const CaptureContentFilter& filter, NetworkProtocol::StreamingPipelineMode mode,
                                        double outputScale = 1.0);

inline constexpr std::int64_t kCaptureMaxPendingSamples = 2;
inline constexpr std::uint64_t kCaptureDropLogInterval = 60;
inline constexpr std::uint64_t kCaptureScreenKeyFrameInterval = 60;
inline constexpr std::int64_t kCaptureAdaptivePixelBudget = 8'847'360;
inline constexpr int kCaptureStreamQueueDepth = 3;

class CaptureService final : public CaptureServiceInterface, public std::enable_shared_from_this<CaptureService> {
public:
    // platform may be null: every start then fails over to the synthetic
    // source. clock must outlive the service. syntheticQueue is where the
    // synthetic source ticks; null: a serial queue of its own per run,
    // "tessaly.sender.capture.synthetic". Tests pass the manual main queue;
    // it must outlive the service.
    explicit CaptureService(std::shared_ptr<CapturePlatform> platform, const Clock& clock = SystemClock::shared(),
                            TaskQueue* syntheticQueue = nullptr);
    ~CaptureService() override;
    CaptureService(const CaptureService&) = delete;
    CaptureService& operator=(const CaptureService&) = delete;

    void startCapture(std::int64_t width, std::int64_t height, std::int64_t framesPerSecond,
                      NetworkProtocol::StreamingPipelineMode streamingPipelineMode, bool showsCursor) override;
    void stopCapture() override;
    void setOutputScale(double scale) override;
    void setTargetDisplayID(std::uint32_t displayID) override { targetDisplayID_.store(displayID); }
    std::uint32_t targetDisplayID() const override { return targetDisplayID_.load(); }

    bool isCapturing() const { return isCapturing_.load(); }
    // Streams started from now on pace their reads by these slots.
    void setFrameSlots(std::shared_ptr<FrameSlots> slots) {
        std::lock_guard lock(stateLock_);
        frameSlots_ = std::move(slots);
    }
    // The synthetic interval for a frame rate: 1000 / max(F, 1) whole ms.
    static std::chrono::milliseconds syntheticFrameInterval(std::int64_t framesPerSecond);

    // Waits until the work queued so far on the service's queues has run
    // (control, then samples, then frame building). For tests and orderly
    // shutdown; never call it from one of those queues.
    void drainQueues();

private:
    struct StartRequest {
        std::int64_t width;
        std::int64_t height;
        std::int64_t framesPerSecond;
        NetworkProtocol::StreamingPipelineMode mode;
        bool showsCursor;
        std::uint64_t generation;
        double outputScale;
    };

    void runStart(const StartRequest& request);
    Result<std::shared_ptr<CaptureStream>> startStream(const StartRequest& request);
    void failStart(const StartRequest& request, const Error& error);
    void installStream(std::uint64_t generation, std::shared_ptr<CaptureStream> stream);
    void startSynthetic(std::int64_t width, std::int64_t height, std::int64_t framesPerSecond,
                        std::uint64_t generation);
    void syntheticTick(std::int64_t width, std::int64_t height, std::int64_t framesPerSecond, std::uint64_t generation);
    void streamStopped(std::uint64_t generation, const Error& error);

    void handleSample(const CaptureSample& sample, std::uint64_t streamGeneration);
    bool admit(std::uint64_t generation);
    // receipt (may be null) hears whether onCapturedFrame took the frame;
    // every way out before that reports it not taken.
    void processSample(const CaptureSample& sample, std::uint64_t generation, std::uint64_t enqueueNanoseconds);
    void finishProcessing(std::uint64_t generation);

    static void stopInBackground(const std::shared_ptr<SerialQueue>& queue, std::shared_ptr<CaptureStream> stream);
    // ownQueue: the run's own queue, null on an injected one.
    static void retireSyntheticTimer(std::shared_ptr<TaskTimer> timer, std::shared_ptr<SerialQueue> ownQueue);

    std::shared_ptr<CapturePlatform> platform_;
    const Clock& clock_;
    TaskQueue* const injectedSyntheticQueue_;

    std::atomic<bool> isCapturing_{false};
    std::atomic<std::uint32_t> targetDisplayID_{0};
    std::shared_ptr<SerialQueue> captureQueue_;
    std::shared_ptr<SerialQueue> screenProcessingQueue_;
    std::shared_ptr<SerialQueue> controlQueue_;

    // stateLock_ is held for single short updates only, never while calling
    // out (callbacks, platform, logging).
    mutable std::mutex stateLock_;
    std::shared_ptr<CaptureStream> stream_;
    std::shared_ptr<TaskTimer> syntheticTimer_;
    std::shared_ptr<SerialQueue> syntheticQueue_; // the run's own queue, if any
    std::uint64_t frameIndex_ = 0;
    bool forceNextKeyFrame_ = false;
    // Written by start/stop on the main queue and read on the capture queue,
    // so they live under the lock too.
    std::optional<std::uint64_t> lastScreenFrameTimestampNanoseconds_;
    std::optional<std::uint64_t> lastScreenFrameGapWarningTimestampNanoseconds_;
    std::optional<std::uint64_t> lastIncompleteScreenFrameLogTimestampNanoseconds_;
    std::optional<std::uint64_t> lastScreenProcessingLagWarningTimestampNanoseconds_;
    std::optional<std::uint64_t> lastScreenProcessingDurationWarningTimestampNanoseconds_;
    std::int64_t pendingScreenSamples_ = 0;
    std::uint64_t droppedScreenSamples_ = 0;
    double outputScale_ = 1.0;
    std::uint64_t captureGeneration_ = 0;
    std::shared_ptr<FrameSlots> frameSlots_;
};

} // namespace pravex
