/*
 * Runs one screen capture at a time and hands its frames to onCapturedFrame, or generated grey
 * frames when the capture cannot start. startCapture queues the blocking start on the control
 * queue; the started stream delivers samples on the capture queue, where handleSample filters them
 * and admit limits how many wait, and processSample turns them into frames on a third queue.
 * stateLock_ guards the stream, timer, counters and warning times. A start raises
 * captureGeneration_, and late work carries the generation it began with, so that leftovers of an
 * earlier capture are recognised and dropped. Callbacks hold the service weakly through
 * weak_from_this, so a shared_ptr must own it.
 */
#include "media/capture_service.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <vector>

#include "base/log.hpp"

namespace pravex {

namespace {

using namespace std::chrono_literals;

// In order: 0.5 s without a complete frame counts as a gap, a repeated warning waits 30 s, the
// line about ignored frames comes at most once a second, and waiting or processing for 20 ms
// counts as slow.
constexpr std::uint64_t kGapThresholdNanoseconds = 500'000'000;
constexpr std::uint64_t kWarningIntervalNanoseconds = 30'000'000'000;
constexpr std::uint64_t kIgnoringLogIntervalNanoseconds = 1'000'000'000;
constexpr std::uint64_t kSlowProcessingNanoseconds = 20'000'000;

// True when no earlier event is recorded or the recorded one is at least
// interval old. A recorded time after now counts as fresh.
bool isDue(const std::optional<std::uint64_t>& last, std::uint64_t now, std::uint64_t interval) {
    // The order test comes first because the times are unsigned: with last = 100 and now = 90 the
    // subtraction would wrap to a huge number and look overdue.
    return !last || (now >= *last && now - *last >= interval);
}

double milliseconds(std::uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e6; }

} // namespace

namespace CaptureServiceError {

// failStart wraps every start failure in this error, whatever its cause, so the underlying
// description is the part that tells a refused capture from a missing display.
Error screenCapturePermissionDenied(const Error& underlying) {
    return makeError(CaptureServiceErrorCode::screenCapturePermissionDenied,
                     "Screen capture could not start: " + underlying.description() +
                         ". The receiver gets grey test frames instead.");
}

Error noDisplayAvailable() {
    return makeError(CaptureServiceErrorCode::noDisplayAvailable, "No display available for capture");
}

} // namespace CaptureServiceError

// A code outside the known ones keeps its number in the text, for example 9 gives "unknown(9)", so
// the log still identifies it.
std::string captureFrameStatusName(std::int64_t status) {
    switch (status) {
    case CaptureFrameStatus::complete:
        return "complete";
    case CaptureFrameStatus::idle:
        return "idle";
    case CaptureFrameStatus::blank:
        return "blank";
    case CaptureFrameStatus::suspended:
        return "suspended";
    case CaptureFrameStatus::started:
        return "started";
    case CaptureFrameStatus::stopped:
        return "stopped";
    default:
        return "unknown(" + std::to_string(status) + ")";
    }
}

// Works out the output size in steps: points times scale, the pixel budget in adaptive mode, the
// output scale, then even numbers. Example: 1920x1080 points at scale 1 in the native mode with
// outputScale 0.66 gives 1267x713 after rounding and 1266x712 at the end.
CaptureStreamSizing captureStreamSizing(const CaptureContentFilter& filter, NetworkProtocol::StreamingPipelineMode mode,
                                        double outputScale) {
    CaptureStreamSizing sizing;
    // Values below 1 are raised to 1, so an empty content rectangle still yields a usable size,
    // and a scale below 1 never shrinks the picture here.
    sizing.scale = std::max(filter.pointPixelScale, 1.0);
    sizing.pointWidth = std::max(filter.contentRect.width, 1.0);
    sizing.pointHeight = std::max(filter.contentRect.height, 1.0);
    // std::llround rounds halves away from zero.
    std::int64_t w = std::max<std::int64_t>(std::llround(sizing.pointWidth * sizing.scale), 1);
    std::int64_t h = std::max<std::int64_t>(std::llround(sizing.pointHeight * sizing.scale), 1);
    if (mode == NetworkProtocol::StreamingPipelineMode::adaptiveUpscale) {
        double pixels = static_cast<double>(w) * static_cast<double>(h);
        if (pixels > static_cast<double>(kCaptureAdaptivePixelBudget)) {
            // The square root is taken because the factor applies to both sides: a picture with
            // four times the budget gets 0.5, which halves width and height and quarters the area.
            // Rounding down keeps the product from creeping back over the budget.
            double f = std::sqrt(static_cast<double>(kCaptureAdaptivePixelBudget) / pixels);
            w = std::max<std::int64_t>(static_cast<std::int64_t>(std::trunc(f * static_cast<double>(w))), 1);
            h = std::max<std::int64_t>(static_cast<std::int64_t>(std::trunc(f * static_cast<double>(h))), 1);
        }
        sizing.pipelineLabel = "adaptiveUpscale, budget " + std::to_string(kCaptureAdaptivePixelBudget) + " px";
    } else {
        sizing.pipelineLabel = "nativeDirect";
    }
    // Only a scale strictly between 0 and 1 has an effect; it applies after the budget, so the two
    // reductions multiply.
    if (outputScale > 0 && outputScale < 1) {
        w = std::max<std::int64_t>(std::llround(static_cast<double>(w) * outputScale), 1);
        h = std::max<std::int64_t>(std::llround(static_cast<double>(h) * outputScale), 1);
        sizing.pipelineLabel += fmt::format(", scaled to {:.2f}", outputScale);
    }
    // Clearing the lowest bit makes both sides even, as 4:2:0 needs with its colour plane at half
    // width and half height. The minimum is 2 because a side of 1 would become 0.
    sizing.pixelWidth = std::max<std::int64_t>(w & ~std::int64_t{1}, 2);
    sizing.pixelHeight = std::max<std::int64_t>(h & ~std::int64_t{1}, 2);
    return sizing;
}

// Whole milliseconds, rounded down: 60 frames per second gives 16 ms. A rate of zero or less is
// taken as 1, which avoids the division by zero and gives 1000 ms.
std::chrono::milliseconds CaptureService::syntheticFrameInterval(std::int64_t framesPerSecond) {
    return std::chrono::milliseconds(1000 / std::max<std::int64_t>(framesPerSecond, 1));
}

// Three serial queues keep slow work apart: starts that block run on the control queue, samples
// arrive on the capture queue, and the frame handler runs on the screen queue, so a slow handler
// does not hold up delivery. An injected synthetic queue is not owned and must outlive its use
// here.
CaptureService::CaptureService(std::shared_ptr<CapturePlatform> platform, const Clock& clock, TaskQueue* syntheticQueue)
    : platform_(std::move(platform)), clock_(clock), injectedSyntheticQueue_(syntheticQueue),
      captureQueue_(std::make_shared<SerialQueue>("tessaly.sender.capture")),
      screenProcessingQueue_(std::make_shared<SerialQueue>("tessaly.sender.capture.screen")),
      controlQueue_(std::make_shared<SerialQueue>("tessaly.sender.capture.control")) {}

// Takes the stream, timer and queue out under the lock but stops them after releasing it. The
// completion handler holds the stream, which keeps it alive while its stop is under way.
CaptureService::~CaptureService() {
    isCapturing_ = false;
    std::shared_ptr<CaptureStream> stream;
    std::shared_ptr<TaskTimer> timer;
    std::shared_ptr<SerialQueue> syntheticQueue;
    {
        std::lock_guard lock(stateLock_);
        stream = std::move(stream_);
        timer = std::move(syntheticTimer_);
        syntheticQueue = std::move(syntheticQueue_);
    }
    // The control queue goes with the service, so its stop cannot be queued.
    if (stream) stream->stopCapture([stream](std::optional<Error>) {});
    retireSyntheticTimer(std::move(timer), std::move(syntheticQueue));
}

// Returns before the capture runs; the outcome shows up later as frames or through onError. The
// frame index is not reset, so numbering continues across restarts, while the forced key frame
// lets the receiver begin with the new capture's first frame.
void CaptureService::startCapture(std::int64_t width, std::int64_t height, std::int64_t framesPerSecond,
                                  NetworkProtocol::StreamingPipelineMode streamingPipelineMode, bool showsCursor) {
    // Stopping first puts the old stream's stop on the control queue ahead of the start queued
    // below, so the old stream is asked to stop before the new one is made.
    stopCapture();
    isCapturing_ = true;
    std::uint64_t generation = 0;
    double outputScale = 1.0;
    {
        std::lock_guard lock(stateLock_);
        forceNextKeyFrame_ = true;
        // From here on, samples, ticks and stream endings that carry an earlier number are out of
        // date. isCapturing_ alone could not tell them apart, since it is true again after a
        // restart.
        generation = ++captureGeneration_;
        outputScale = outputScale_;
        // Samples of the previous capture may still be queued when this count returns to zero;
        // finishProcessing compares generations so that they do not lower the new count.
        pendingScreenSamples_ = 0;
        droppedScreenSamples_ = 0;
        lastScreenProcessingLagWarningTimestampNanoseconds_.reset();
        lastScreenProcessingDurationWarningTimestampNanoseconds_.reset();
        lastScreenFrameTimestampNanoseconds_.reset();
        lastScreenFrameGapWarningTimestampNanoseconds_.reset();
        lastIncompleteScreenFrameLogTimestampNanoseconds_.reset();
    }
    // The request is a copy, output scale included, so a later setOutputScale affects the next
    // start and not this one.
    StartRequest request{width, height, framesPerSecond, streamingPipelineMode, showsCursor, generation, outputScale};
    std::weak_ptr<CaptureService> weak = weak_from_this();
    controlQueue_->async([weak, request] {
        if (auto self = weak.lock()) self->runStart(request);
    });
}

void CaptureService::setOutputScale(double scale) {
    std::lock_guard lock(stateLock_);
    // Anything outside the open range from 0 to 1 means unscaled: 0.5 is kept, while 0, -1, 1.5
    // and NaN all become 1.0.
    outputScale_ = scale > 0 && scale < 1 ? scale : 1.0;
}

// Does not wait: a frame already being handed over may still reach onCapturedFrame after this
// returns. A start still on the control queue is not cancelled either; it runs to its end, and
// installStream then stops the stream because isCapturing_ is false.
void CaptureService::stopCapture() {
    isCapturing_ = false;
    std::shared_ptr<CaptureStream> stream;
    std::shared_ptr<TaskTimer> timer;
    std::shared_ptr<SerialQueue> syntheticQueue;
    {
        std::lock_guard lock(stateLock_);
        lastScreenFrameTimestampNanoseconds_.reset();
        lastScreenFrameGapWarningTimestampNanoseconds_.reset();
        lastIncompleteScreenFrameLogTimestampNanoseconds_.reset();
        stream = std::move(stream_);
        timer = std::move(syntheticTimer_);
        syntheticQueue = std::move(syntheticQueue_);
    }
    if (stream) stopInBackground(controlQueue_, std::move(stream));
    retireSyntheticTimer(std::move(timer), std::move(syntheticQueue));
}

// ownQueue is null when the timer ran on the injected queue; then invalidating the timer is all
// there is to do.
void CaptureService::retireSyntheticTimer(std::shared_ptr<TaskTimer> timer, std::shared_ptr<SerialQueue> ownQueue) {
    if (!timer) return;
    timer->invalidate();
    if (!ownQueue) return;
    // Destroying a serial queue elsewhere would wait for a tick that may be
    // under way; the queue goes to itself instead, behind that tick, and
    // ends after this last item.
    SerialQueue& last = *ownQueue;
    // The item owns the queue it runs on. The reference was taken beforehand because ownQueue is
    // emptied when it moves into the lambda.
    last.async([queue = std::move(ownQueue)]() mutable { queue.reset(); });
}

// The stream is held twice, by the queued item until it runs and by the completion handler after
// that, so it outlives its own asynchronous stop.
void CaptureService::stopInBackground(const std::shared_ptr<SerialQueue>& queue,
                                      std::shared_ptr<CaptureStream> stream) {
    queue->async([stream = std::move(stream)] { stream->stopCapture([stream](std::optional<Error>) {}); });
}

void CaptureService::drainQueues() {
    // The order follows the work: a start can lead to samples, and a sample on the capture queue
    // can add an item to the processing queue. Draining in reverse would miss items passed on
    // meanwhile. The synthetic queue is not drained.
    controlQueue_->sync([] {});
    captureQueue_->sync([] {});
    screenProcessingQueue_->sync([] {});
}

// ---------------------------------------------------------------------------
// Starting

void CaptureService::runStart(const StartRequest& request) {
    // Runs on the control queue and blocks it until the start has succeeded or failed, which is
    // what keeps starts and background stops in the order they were asked for.
    auto result = startStream(request);
    if (!result) {
        failStart(request, result.error());
        return;
    }
    installStream(request.generation, std::move(result.value()));
}

// Makes the platform's asynchronous calls sequential by waiting on futures. It changes no state of
// the service: the caller either installs the returned stream or handles the error.
Result<std::shared_ptr<CaptureStream>> CaptureService::startStream(const StartRequest& request) {
    if (!platform_) return makeError(CapturePlatformErrorCode::noPlatform, "No screen capture facility on this system");

    // The handler refers to this local promise, so the platform must answer exactly once: without
    // an answer the control queue stays blocked, and a second answer has no promise left to fill.
    std::promise<Result<ShareableContent>> contentPromise;
    auto contentFuture = contentPromise.get_future();
    platform_->getShareableContent(
        [&contentPromise](Result<ShareableContent> content) { contentPromise.set_value(std::move(content)); });
    Result<ShareableContent> content = contentFuture.get();
    if (!content) return content.error();

    std::string list;
    for (const auto& display : content->displays) {
        if (!list.empty()) list += ", ";
        list += fmt::format("\"ID={} {}x{}\"", display.displayID, display.width, display.height);
    }
    const std::uint32_t target = targetDisplayID();
    log::linef("[CaptureService] Available displays: [{}]", list);
    log::linef("[CaptureService] Target display ID: {}", target);

    if (content->displays.empty()) return CaptureServiceError::noDisplayAvailable();
    // The first display is the main one. It is the choice for target 0 and also the fallback,
    // since the search below replaces it only when the target is found.
    CaptureDisplay display = content->displays.front();
    if (target == 0) {
        log::linef("[CaptureService] Capturing main display {}", display.displayID);
    } else {
        auto found = std::find_if(content->displays.begin(), content->displays.end(),
                                  [target](const CaptureDisplay& d) { return d.displayID == target; });
        if (found != content->displays.end()) {
            display = *found;
            log::linef("[CaptureService] Found target virtual display {}: {}x{}", display.displayID, display.width,
                       display.height);
        } else {
            log::linef("[CaptureService] WARNING: Target display {} is not among the displays that can be captured! "
                       "Falling back "
                       "to main display.",
                       target);
            log::linef("[CaptureService] Using main display {} instead", display.displayID);
        }
    }

    CaptureContentFilter filter = platform_->makeContentFilter(display);
    // The size comes from the display and the output scale, not from the requested width and
    // height; those are only logged here and used for synthetic frames.
    CaptureStreamSizing sizing = captureStreamSizing(filter, request.mode, request.outputScale);
    log::linef("[CaptureService] Stream source points={}x{} scale={:.2f} -> pixels={}x{} (requested {}x{}, pipeline "
               "{})",
               static_cast<std::int64_t>(sizing.pointWidth), static_cast<std::int64_t>(sizing.pointHeight),
               sizing.scale, sizing.pixelWidth, sizing.pixelHeight, request.width, request.height,
               sizing.pipelineLabel);
    log::line("[CaptureService] Audio capture disabled for diagnostics");

    CaptureStreamConfiguration configuration;
    configuration.width = sizing.pixelWidth;
    configuration.height = sizing.pixelHeight;
    // The time scale is a signed 32-bit field.
    std::int64_t timescale =
        std::clamp<std::int64_t>(request.framesPerSecond, 1, std::numeric_limits<std::int32_t>::max());
    // The interval is one over the rate, so 60 frames per second becomes 1/60 s. The clamp keeps
    // the denominator at 1 or more and within 32 bits.
    configuration.minimumFrameInterval = CaptureTime{1, static_cast<std::int32_t>(timescale)};
    configuration.pixelFormat = kCapturePixelFormat420v;
    configuration.scalesToFit = false;
    configuration.capturesAudio = false;
    configuration.excludesCurrentProcessAudio = false;
    configuration.captureResolution = 1;
    configuration.queueDepth = kCaptureStreamQueueDepth;
    configuration.showsCursor = request.showsCursor;
    {
        std::lock_guard lock(stateLock_);
        configuration.frameSlots = frameSlots_;
    }

    std::weak_ptr<CaptureService> weak = weak_from_this();
    const std::uint64_t generation = request.generation;
    // The weak pointer keeps a stream from holding the service alive, and the captured generation
    // lets streamStopped ignore the end of an older stream.
    auto stream = platform_->makeStream(filter, configuration, [weak, generation](const Error& error) {
        if (auto self = weak.lock()) self->streamStopped(generation, error);
    });
    if (!stream)
        return makeError(CapturePlatformErrorCode::streamNotMade, "The screen capture stream could not be created");

    Status added =
        stream->addStreamOutput(CaptureOutputType::screen, captureQueue_, [weak, generation](const CaptureSample& s) {
            if (auto self = weak.lock()) self->handleSample(s, generation);
        });
    if (!added) return added.error();

    std::promise<std::optional<Error>> startPromise;
    auto startFuture = startPromise.get_future();
    // Samples may arrive before the stream is stored in stream_; handleSample accepts them,
    // because it checks the generation and not the stored stream.
    stream->startCapture([&startPromise](std::optional<Error> error) { startPromise.set_value(std::move(error)); });
    if (auto error = startFuture.get()) return *error;
    return stream;
}

void CaptureService::failStart(const StartRequest& request, const Error& error) {
    {
        // A start that a stop or a newer start has overtaken is not wanted
        // any more: its failure must not start a second source.
        std::lock_guard lock(stateLock_);
        if (request.generation != captureGeneration_ || !isCapturing_) return;
    }
    const Error reported = CaptureServiceError::screenCapturePermissionDenied(error);
    log::line("[CaptureService] " + reported.description());
    // Called without the lock, as the handler may want to stop or restart the capture. If it does,
    // startSynthetic below finds the generation or isCapturing_ changed and gives its timer up.
    if (onError) onError(reported);
    startSynthetic(request.width, request.height, request.framesPerSecond, request.generation);
}

void CaptureService::installStream(std::uint64_t generation, std::shared_ptr<CaptureStream> stream) {
    bool current = false;
    {
        std::lock_guard lock(stateLock_);
        current = generation == captureGeneration_ && isCapturing_;
        // Check and store share one lock, so a stopCapture that takes the lock afterwards finds
        // the stream here and can stop it.
        if (current) stream_ = stream;
    }
    // A stream whose start completed after a stop or a newer start would run
    // on unseen; stop it at once.
    if (!current) stream->stopCapture([stream](std::optional<Error>) {});
}

// Unlike a failed start, a stream that ends by itself is not replaced by synthetic frames:
// capturing ends, and another startCapture is needed to resume. The ended stream stays in stream_
// until the next stop or the destructor.
void CaptureService::streamStopped(std::uint64_t generation, const Error& error) {
    {
        std::lock_guard lock(stateLock_);
        // The end of a stream from an earlier start says nothing about the
        // capture running now, and a stream that ends while its stop is on
        // the way was not wanted any more.
        if (generation != captureGeneration_ || !isCapturing_) return;
    }
    isCapturing_ = false;
    log::linef("[CaptureService] Stream stopped with error: {}", error.description());
    if (onError) onError(error);
}

// ---------------------------------------------------------------------------
// Synthetic source

void CaptureService::startSynthetic(std::int64_t width, std::int64_t height, std::int64_t framesPerSecond,
                                    std::uint64_t generation) {
    // Stays null when a queue was injected, which later tells retireSyntheticTimer that there is
    // no queue to end.
    std::shared_ptr<SerialQueue> ownQueue;
    TaskQueue* queue = injectedSyntheticQueue_;
    if (!queue) {
        ownQueue = std::make_shared<SerialQueue>("tessaly.sender.capture.synthetic");
        queue = ownQueue.get();
    }
    std::weak_ptr<CaptureService> weak = weak_from_this();
    auto tick = [weak, width, height, framesPerSecond, generation] {
        if (auto self = weak.lock()) self->syntheticTick(width, height, framesPerSecond, generation);
    };
    // The repeating timer first fires one interval after it starts; the
    // first synthetic frame is wanted at once.
    queue->async(tick);
    auto timer = queue->scheduleRepeating(syntheticFrameInterval(framesPerSecond), tick);
    bool current = false;
    {
        std::lock_guard lock(stateLock_);
        // A stop or restart may have come since failStart checked. The timer is then retired here,
        // because nobody else knows of it; the tick already queued makes the same check itself.
        current = generation == captureGeneration_ && isCapturing_;
        if (current) {
            syntheticTimer_ = timer;
            syntheticQueue_ = ownQueue;
        }
    }
    if (!current) retireSyntheticTimer(std::move(timer), std::move(ownQueue));
}

void CaptureService::syntheticTick(std::int64_t width, std::int64_t height, std::int64_t framesPerSecond,
                                   std::uint64_t generation) {
    if (!isCapturing_) return;
    bool forced = false;
    std::uint64_t index = 0;
    {
        std::lock_guard lock(stateLock_);
        // A tick of a timer from an earlier start, still in flight, or one
        // that a stop overtook while it began.
        if (generation != captureGeneration_ || !isCapturing_) return;
        // Reading and clearing the flag under one lock makes one frame use it up.
        forced = forceNextKeyFrame_;
        forceNextKeyFrame_ = false;
        index = frameIndex_;
    }
    const std::uint64_t now = clock_.uptimeNanoseconds();
    const auto rate = static_cast<std::uint64_t>(std::max<std::int64_t>(framesPerSecond, 1));
    // For 1280x720 this gives 5120 bytes a row and 3,686,400 bytes in all. The limits keep a zero
    // width at one byte a row and turn a negative height into an empty buffer rather than a huge
    // unsigned size.
    const std::int64_t bytesPerRow = std::max<std::int64_t>(width * 4, 1);
    const std::int64_t byteCount = std::max<std::int64_t>(bytesPerRow * height, 0);

    CapturedFrame frame;
    frame.metadata.frameIndex = index;
    frame.metadata.timestampNanoseconds = now;
    frame.metadata.width = width;
    frame.metadata.height = height;
    // Without a forced one, a key frame comes once per rate frames: at 60 frames per second,
    // indexes 0, 60 and 120, about a second apart.
    frame.metadata.isKeyFrame = forced || index % rate == 0;
    // All bytes of a frame have the same value, which makes it grey. The value rises by one per
    // frame from 0 to 254 and starts again, so consecutive frames differ.
    frame.rawData =
        Bytes(std::vector<std::uint8_t>(static_cast<std::size_t>(byteCount), static_cast<std::uint8_t>(index % 255)));
    frame.bytesPerRow = bytesPerRow;
    frame.pixelFormat = PixelFormat::bgra8;
    if (onCapturedFrame) onCapturedFrame(frame);

    std::lock_guard lock(stateLock_);
    ++frameIndex_;
}

// ---------------------------------------------------------------------------
// Screen samples

void CaptureService::handleSample(const CaptureSample& sample, std::uint64_t streamGeneration) {
    // Runs on the capture queue. A sample turned away on any path here is simply let go: when its
    // last reference is dropped, its receipt reports "not taken".
    if (!sample.isValid || !isCapturing_ || sample.outputType != CaptureOutputType::screen) return;
    {
        // A stream from an earlier start may still deliver until its
        // background stop completes; its frames (perhaps of another size)
        // belong to no current capture.
        std::lock_guard lock(stateLock_);
        if (streamGeneration != captureGeneration_) return;
    }
    const std::uint64_t now = clock_.uptimeNanoseconds();

    // A sample without a status counts as complete.
    const std::int64_t status = sample.frameStatus.value_or(CaptureFrameStatus::complete);
    if (status != CaptureFrameStatus::complete) {
        // Idle samples return before the frame time is recorded, so a screen that stays still for
        // 2 s is logged as a gap of 2000 ms when the next complete sample comes.
        if (status == CaptureFrameStatus::idle) return;
        bool print = false;
        {
            std::lock_guard lock(stateLock_);
            if (isDue(lastIncompleteScreenFrameLogTimestampNanoseconds_, now, kIgnoringLogIntervalNanoseconds)) {
                lastIncompleteScreenFrameLogTimestampNanoseconds_ = now;
                print = true;
            }
        }
        if (print) log::linef("[CaptureService] Ignoring {} screen frame", captureFrameStatusName(status));
        return;
    }

    std::optional<std::uint64_t> reportedGap;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(stateLock_);
        const auto& last = lastScreenFrameTimestampNanoseconds_;
        // The first sample after a start has no predecessor and gives no gap. Later, 499 ms passes
        // silently and 500 ms is logged, unless another gap was logged within the last 30 s.
        if (last && now > *last && now - *last >= kGapThresholdNanoseconds &&
            isDue(lastScreenFrameGapWarningTimestampNanoseconds_, now, kWarningIntervalNanoseconds)) {
            lastScreenFrameGapWarningTimestampNanoseconds_ = now;
            reportedGap = now - *last;
        }
        lastScreenFrameTimestampNanoseconds_ = now;
        generation = captureGeneration_;
    }
    if (reportedGap) {
        log::linef("[CaptureService] Screen frame gap {:.1f} ms on display {}", milliseconds(*reportedGap),
                   targetDisplayID());
    }

    if (!sample.pixelBuffer) return;
    if (!admit(generation)) return;
    std::weak_ptr<CaptureService> weak = weak_from_this();
    // The item copies the sample, which keeps the picture, its receipt and its in-flight token
    // alive until processing is done. The arrival time goes along as the frame's timestamp.
    screenProcessingQueue_->async([weak, sample, generation, now] {
        if (auto self = weak.lock()) self->processSample(sample, generation, now);
    });
}

// Counts a sample in, or refuses it when the limit is already waiting or being processed; the
// newest sample is the one lost. Each true must be matched by one finishProcessing call.
bool CaptureService::admit(std::uint64_t generation) {
    std::uint64_t dropped = 0;
    std::int64_t pending = 0;
    {
        std::lock_guard lock(stateLock_);
        if (captureGeneration_ != generation) return false;
        if (pendingScreenSamples_ < kCaptureMaxPendingSamples) {
            ++pendingScreenSamples_;
            return true;
        }
        dropped = ++droppedScreenSamples_;
        pending = pendingScreenSamples_;
    }
    // Logs the first drop and then every kCaptureDropLogInterval-th, so a lasting overload does
    // not flood the log.
    if (dropped == 1 || dropped % kCaptureDropLogInterval == 0) {
        log::linef("[CaptureService] Dropped {} screen frames before processing (pending={}, display {})", dropped,
                   pending, targetDisplayID());
    }
    return false;
}

void CaptureService::finishProcessing(std::uint64_t generation) {
    std::lock_guard lock(stateLock_);
    // Example: two old samples are queued when a restart sets the count to 0, and the new capture
    // then admits one. Without the generation test, an old sample finishing would bring the count
    // to 0 while one is still pending.
    if (captureGeneration_ == generation && pendingScreenSamples_ > 0) --pendingScreenSamples_;
}

void CaptureService::processSample(const CaptureSample& sample, std::uint64_t generation,
                                   std::uint64_t enqueueNanoseconds) {
    const std::shared_ptr<const PixelBuffer>& pixelBuffer = sample.pixelBuffer;
    const std::shared_ptr<CaptureSampleReceipt>& receipt = sample.receipt;
    // Gives the place taken in admit back on every way out, early returns included. If one were
    // missed, the count would stay too high and in the end admit would refuse every sample.
    struct Finish {
        CaptureService* service;
        std::uint64_t generation;
        ~Finish() { service->finishProcessing(generation); }
    } finish{this, generation};

    if (!isCapturing_) return;
    {
        std::lock_guard lock(stateLock_);
        if (captureGeneration_ != generation) return;
    }

    const std::uint64_t start = clock_.uptimeNanoseconds();
    // Measures the wait in the processing queue, from the sample's arrival to now; the time spent
    // in the handler is measured separately at the end.
    if (start >= enqueueNanoseconds && start - enqueueNanoseconds >= kSlowProcessingNanoseconds) {
        bool print = false;
        std::int64_t pending = 0;
        std::uint64_t dropped = 0;
        {
            std::lock_guard lock(stateLock_);
            if (isDue(lastScreenProcessingLagWarningTimestampNanoseconds_, start, kWarningIntervalNanoseconds)) {
                lastScreenProcessingLagWarningTimestampNanoseconds_ = start;
                print = true;
                pending = pendingScreenSamples_;
                dropped = droppedScreenSamples_;
            }
        }
        if (print) {
            log::linef("[CaptureService] Screen sample processing lag {:.1f} ms (pending={}, dropped={}, display {})",
                       milliseconds(start - enqueueNanoseconds), pending, dropped, targetDisplayID());
        }
    }

    const std::int64_t width = pixelBuffer->width();
    const std::int64_t height = pixelBuffer->height();
    if (width < 1 || height < 1) return;

    std::uint64_t index = 0;
    bool forced = false;
    {
        std::lock_guard lock(stateLock_);
        // Looked at again as late as possible: stop does not wait for us.
        if (captureGeneration_ != generation || !isCapturing_) return;
        // The index is taken only once the sample is sure to be offered, so samples dropped
        // earlier leave no holes in the numbering. A frame the handler refuses still uses up its
        // number.
        index = frameIndex_++;
        forced = forceNextKeyFrame_;
        forceNextKeyFrame_ = false;
    }

    CapturedFrame frame;
    frame.metadata.frameIndex = index;
    // The time of arrival, not of processing, so that waiting in the queue does not shift the
    // frame's timestamp.
    frame.metadata.timestampNanoseconds = enqueueNanoseconds;
    frame.metadata.width = width;
    frame.metadata.height = height;
    frame.metadata.isKeyFrame = forced || index % kCaptureScreenKeyFrameInterval == 0;
    frame.bytesPerRow = pixelBuffer->bytesPerRow();
    frame.pixelFormat = PixelFormat::yuv420;
    frame.pixelBuffer = pixelBuffer;
    frame.stages = sample.stages;
    // Set after the stages are copied, as the copy would overwrite it.
    frame.stages.handedToEncoderNanoseconds = clock_.uptimeNanoseconds();
    frame.inFlightToken = sample.inFlightToken;
    // Without a handler the frame counts as not taken, so a stream that keeps changes pending will
    // offer them again.
    const bool taken = onCapturedFrame && onCapturedFrame(frame);
    if (receipt) receipt->report(taken);

    const std::uint64_t end = clock_.uptimeNanoseconds();
    // Covers the frame handler and the receipt's report. This warning has its own last time, so a
    // recent lag warning does not silence it.
    if (end >= start && end - start >= kSlowProcessingNanoseconds) {
        bool print = false;
        std::int64_t pending = 0;
        {
            std::lock_guard lock(stateLock_);
            if (isDue(lastScreenProcessingDurationWarningTimestampNanoseconds_, end, kWarningIntervalNanoseconds)) {
                lastScreenProcessingDurationWarningTimestampNanoseconds_ = end;
                print = true;
                pending = pendingScreenSamples_;
            }
        }
        if (print) {
            log::linef("[CaptureService] Screen sample processing took {:.1f} ms (pending={}, display {})",
                       milliseconds(end - start), pending, targetDisplayID());
        }
    }
}

} // namespace pravex
