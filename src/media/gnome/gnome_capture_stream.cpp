#include "media/gnome/gnome_capture_stream.hpp"

#include <poll.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "media/gnome/gnome_capture_error.hpp"
#include "media/x11/frame_pacer.hpp"
#include "media/x11/pending_change.hpp"

namespace pravex::gnome {

namespace {

constexpr std::int64_t kMaximumSize = 16384;

} // namespace

GnomeCaptureStream::GnomeCaptureStream(std::shared_ptr<ScreenCastStreams> streams, std::uint32_t displayID,
                                       CaptureStreamConfiguration configuration,
                                       std::function<void(const Error&)> onStoppedWithError)
    : streams_(std::move(streams)), displayID_(displayID), configuration_(std::move(configuration)),
      onStoppedWithError_(std::move(onStoppedWithError)) {
    inbox_->wake = wake_;
}

GnomeCaptureStream::~GnomeCaptureStream() { shutdown(); }

Status GnomeCaptureStream::addStreamOutput(CaptureOutputType type, std::shared_ptr<SerialQueue> queue,
                                           CaptureSampleHandler handler) {
    // Audio is never captured; an audio output simply receives nothing.
    if (type != CaptureOutputType::screen) return Ok{};
    std::lock_guard lock(mutex_);
    if (started_) return makeError(GnomeCaptureErrorCode::badState, "Outputs must be added before the stream starts");
    outputQueue_ = std::move(queue);
    outputHandler_ = std::move(handler);
    return Ok{};
}

void GnomeCaptureStream::startCapture(CaptureCompletion completion) {
    auto fails = [&](Error error) {
        if (completion) completion(std::move(error));
    };
    {
        std::lock_guard lock(mutex_);
        if (started_)
            return fails(makeError(GnomeCaptureErrorCode::badState, "The capture stream was already started"));
        started_ = true;
    }
    if (configuration_.width < 1 || configuration_.height < 1 || configuration_.width > kMaximumSize ||
        configuration_.height > kMaximumSize) {
        return fails(
            makeError(GnomeCaptureErrorCode::conversion,
                      fmt::format("Unsupported capture size {}x{}", configuration_.width, configuration_.height)));
    }
    if (wake_->fd() < 0) return fails(makeError(GnomeCaptureErrorCode::badState, "No event descriptor to wait on"));
    std::shared_ptr<PipeWireVideoConsumer> consumer = streams_->find(displayID_);
    if (!consumer) {
        return fails(makeError(GnomeCaptureErrorCode::displayNotFound,
                               fmt::format("No screen-cast stream for display {}", displayID_)));
    }
    if (auto reason = consumer->endReason()) {
        return fails(makeError(GnomeCaptureErrorCode::streamEnded,
                               fmt::format("The screen-cast stream of display {} has ended: {}", displayID_, *reason)));
    }
    pool_ = x11::Nv12BufferPool::create(static_cast<int>(configuration_.width), static_cast<int>(configuration_.height),
                                        std::max(configuration_.queueDepth, 1));
    if (configuration_.frameSlots) {
        // The slots may outlive the stream: the listener holds the wake
        // signal weakly, never the stream itself.
        std::weak_ptr<x11::WakeSignal> weak = wake_;
        configuration_.frameSlots->setOnRelease([weak] {
            if (auto wake = weak.lock()) wake->notify();
        });
    }
    {
        std::lock_guard lock(mutex_);
        consumer_ = consumer;
        thread_ = std::thread([this] { run(); });
    }
    // The picture the consumer kept back comes at once, on this thread.
    consumer->setFrameHandler(
        [inbox = inbox_](const VideoFrameView& frame) {
            bool taken = false;
            {
                std::lock_guard lock(inbox->mutex);
                taken = inbox->mirror.take(frame);
                inbox->changed = inbox->changed || taken;
            }
            if (taken) inbox->wake->notify();
        },
        [inbox = inbox_](std::string reason) {
            {
                std::lock_guard lock(inbox->mutex);
                if (!inbox->ended) inbox->ended = std::move(reason);
            }
            inbox->wake->notify();
        });
    if (completion) completion(std::nullopt);
}

void GnomeCaptureStream::stopCapture(CaptureCompletion completion) {
    shutdown();
    if (completion) completion(std::nullopt);
}

void GnomeCaptureStream::shutdown() {
    std::thread thread;
    std::shared_ptr<PipeWireVideoConsumer> consumer;
    {
        std::lock_guard lock(mutex_);
        thread = std::move(thread_);
        consumer = consumer_.lock();
        consumer_.reset();
    }
    // No frame comes after this.
    if (consumer) consumer->setFrameHandler({}, {});
    consumer.reset();
    wake_->stop();
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            // Stopped from its own error path: the thread ends by itself.
            thread.detach();
            return;
        }
        thread.join();
    }
}

void GnomeCaptureStream::fail(const Error& error) {
    if (wake_->stopRequested()) return;
    if (onStoppedWithError_) onStoppedWithError_(error);
}

void GnomeCaptureStream::deliver(CaptureSample sample) {
    std::shared_ptr<SerialQueue> queue;
    CaptureSampleHandler handler;
    {
        std::lock_guard lock(mutex_);
        queue = outputQueue_;
        handler = outputHandler_;
    }
    if (!queue || !handler) return;
    queue->async([handler = std::move(handler), sample = std::move(sample)] { handler(sample); });
}

bool GnomeCaptureStream::waitUntil(std::chrono::steady_clock::time_point deadline) {
    if (wake_->stopRequested()) return false;
    pollfd fds[1] = {{wake_->fd(), POLLIN, 0}};
    const auto left =
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    ppoll(fds, 1, &timeout, nullptr);
    wake_->consume();
    return !wake_->stopRequested();
}

void GnomeCaptureStream::run() {
    using Clock = x11::FramePacer::Clock;
    const std::shared_ptr<FrameSlots> slots = configuration_.frameSlots;
    x11::FramePacer pacer(configuration_.minimumFrameInterval, Clock::now());
    // A picture that was not taken is converted again: wake up for it.
    x11::PendingChange pending([weak = std::weak_ptr<x11::WakeSignal>(wake_)] {
        if (auto wake = weak.lock()) wake->notify();
    });
    // How long converting a picture takes, smoothed; a little is added for
    // the hand-over to the encoder.
    std::uint64_t prepareEstimate = 0;
    constexpr std::uint64_t kHandOverAllowance = 1'000'000;
    // When the next idle sample is due: at the first tick after a picture,
    // then each kIdleSampleInterval.
    Clock::time_point nextIdleSample{};

    auto wakeAt = pacer.nextTick();
    for (;;) {
        if (!waitUntil(wakeAt)) return;
        const auto now = Clock::now();
        const bool tickDue = now >= pacer.nextTick();

        bool havePicture = false;
        {
            std::lock_guard lock(inbox_->mutex);
            if (inbox_->ended) {
                const std::string reason = *inbox_->ended;
                inbox_->ended.reset();
                return fail(makeError(GnomeCaptureErrorCode::streamEnded,
                                      fmt::format("The screen capture of display {} ended: {}", displayID_, reason)));
            }
            if (std::exchange(inbox_->changed, false)) pending.markChanged();
            havePicture = inbox_->mirror.hasPicture();
        }
        // The encoder wants a picture (a key frame) whether or not anything changed.
        if (slots && slots->takePictureRequest()) pending.markChanged();

        if (!pending.needsFrame() || !havePicture) {
            if (tickDue && now >= nextIdleSample) {
                pacer.tick(now);
                nextIdleSample = now + kIdleSampleInterval;
                deliver(CaptureSample{true, CaptureOutputType::screen, CaptureFrameStatus::idle, nullptr, nullptr});
            }
            wakeAt = std::max(nextIdleSample, pacer.nextTick());
            continue;
        }
        // At most one picture a minimum frame interval.
        wakeAt = pacer.nextTick();
        if (!tickDue) continue;
        // Without a free buffer (every one still downstream) the change
        // stays pending for the next tick.
        auto lease = pool_->acquire();
        if (!lease) {
            wakeAt = now + pacer.interval();
            continue;
        }
        // Only for a picture the encoder can take, and not so early that it
        // would wait for the encoder. Without a slot, a release wakes us.
        std::shared_ptr<const void> slot;
        if (slots) {
            auto claim =
                claimFrameSlot(*slots, uptimeNanoseconds(), prepareEstimate + kHandOverAllowance, pacer.interval());
            if (!claim.slot) {
                wakeAt = now + claim.retryIn;
                continue;
            }
            slot = std::move(claim.slot);
        }
        pacer.tick(now);
        nextIdleSample = {};
        wakeAt = pacer.nextTick();

        FrameStageTimes stages;
        const std::uint64_t convertStart = uptimeNanoseconds();
        std::shared_ptr<CaptureSampleReceipt> receipt;
        Status converted = Ok{};
        {
            std::lock_guard lock(inbox_->mutex);
            // The picture holds every copy so far, also one that came since
            // the last look: that one needs no picture of its own.
            if (std::exchange(inbox_->changed, false)) pending.markChanged();
            receipt = pending.frameGrabbed();
            const ScreenMirror& mirror = inbox_->mirror;
            stages.grabEndNanoseconds = mirror.copiedNanoseconds();
            // A presentation time ahead of the copy is not to be believed.
            stages.grabStartNanoseconds = std::min(mirror.presentationNanoseconds(), stages.grabEndNanoseconds);
            converted = inbox_->mirror.convertInto(*lease);
        }
        if (!converted) return fail(converted.error());
        stages.convertEndNanoseconds = uptimeNanoseconds();
        const std::uint64_t took = stages.convertEndNanoseconds - convertStart;
        prepareEstimate = prepareEstimate == 0 ? took : (prepareEstimate * 3 + took) / 4;
        deliver(CaptureSample{true, CaptureOutputType::screen, CaptureFrameStatus::complete, lease->buffer,
                              std::move(receipt), stages, std::move(slot)});
    }
}

} // namespace pravex::gnome
