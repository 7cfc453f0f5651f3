/*
 * Plays the screen-capture facility in memory, so a test can decide how each content query, stream
 * start and sample turns out. The test sets fields on the platform; makeStream moves the pending
 * settings into a new stream and lists it, and the test then fetches that stream with lastStream
 * or streams. From there it releases a held start, pushes samples through the registered handler
 * or calls onStoppedWithError itself. Mutexes cover only the stream list and the held start
 * completion. The settings are plain fields, so set them before the service makes the call that
 * reads them.
 */
#pragma once
// Test doubles for CaptureService: a capture platform whose displays,
// failures and streams the test controls. Time and the synthetic source's
// ticks come from a ManualMainQueue the test passes to the service.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/serial_queue.hpp"
#include "media/capture_platform.hpp"
#include "media/capture_service.hpp"

namespace pravex::testing {

class FakeCaptureStream final : public CaptureStream {
public:
    CaptureContentFilter filter;
    CaptureStreamConfiguration configuration;
    std::function<void(const Error&)> onStoppedWithError;
    std::optional<Error> addOutputError;
    std::optional<Error> startError;
    // When set, startCapture keeps its completion for completeStart().
    bool holdStart = false;
    std::atomic<int> startCount{0};
    std::atomic<int> stopCount{0};

    Status addStreamOutput(CaptureOutputType type, std::shared_ptr<SerialQueue> queue,
                           CaptureSampleHandler handler) override {
        // A configured failure returns before the queue and handler are stored, so a refused
        // output leaves hasOutput as it was.
        if (addOutputError) return *addOutputError;
        // Other output types are accepted but their handlers are dropped, so deliver reaches the
        // screen handler only.
        if (type == CaptureOutputType::screen) {
            queue_ = std::move(queue);
            handler_ = std::move(handler);
        }
        return Ok{};
    }
    void startCapture(CaptureCompletion completion) override {
        ++startCount;
        if (holdStart) {
            // startError plays no part on this path: the outcome of a held start is whatever
            // completeStart is given.
            std::lock_guard lock(mutex_);
            heldStart_ = std::move(completion);
            changed_.notify_all();
            return;
        }
        completion(startError);
    }
    void stopCapture(CaptureCompletion completion) override {
        ++stopCount;
        // Stopping answers on the caller's thread before returning and leaves a held start alone,
        // so a test can still complete that start after the stop.
        if (completion) completion(std::nullopt);
    }

    // Waits (up to 10 s) until startCapture holds its completion.
    bool waitForHeldStart() {
        std::unique_lock lock(mutex_);
        // The predicate is checked before waiting, so a start that was held earlier returns true
        // at once; false means the time ran out.
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return bool(heldStart_); });
    }
    void completeStart(std::optional<Error> error = std::nullopt) {
        CaptureCompletion completion;
        {
            std::lock_guard lock(mutex_);
            // Taken out under the lock but called after it is released, since the completion may
            // re-enter startCapture, which locks the same non-recursive mutex.
            completion = std::move(heldStart_);
        }
        if (completion) completion(std::move(error));
    }

    // Delivers a sample on the output queue, as the facility does, and waits
    // until the service has taken it.
    void deliver(const CaptureSample& sample) {
        // Needs an accepted screen output first, because queue_ is used unchecked. Capturing the
        // sample by reference works because sync returns only after the lambda has run.
        queue_->sync([&] { handler_(sample); });
    }
    bool hasOutput() const { return queue_ && handler_; }
    const std::shared_ptr<SerialQueue>& outputQueue() const { return queue_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    CaptureCompletion heldStart_;
    std::shared_ptr<SerialQueue> queue_;
    CaptureSampleHandler handler_;
};

class FakeCapturePlatform final : public CapturePlatform {
public:
    ShareableContent content;
    std::optional<Error> contentError;
    double pointPixelScale = 1.0;
    // Applied to the next stream made.
    std::optional<Error> nextAddOutputError;
    std::optional<Error> nextStartError;
    bool holdNextStart = false;
    // The next makeStream makes none.
    bool refuseNextStream = false;

    void getShareableContent(std::function<void(Result<ShareableContent>)> completion) override {
        if (contentError) {
            completion(*contentError);
        } else {
            completion(content);
        }
    }
    CaptureContentFilter makeContentFilter(const CaptureDisplay& display) override {
        return CaptureContentFilter{
            display, pointPixelScale,
            CaptureRect{0, 0, static_cast<double>(display.width), static_cast<double>(display.height)}};
    }
    std::shared_ptr<CaptureStream> makeStream(const CaptureContentFilter& filter,
                                              const CaptureStreamConfiguration& configuration,
                                              std::function<void(const Error&)> onStoppedWithError) override {
        // Each exchange reads a setting and resets it, so it affects one stream. A refusal returns
        // before the other settings are consumed, and they stay pending for the following stream.
        if (std::exchange(refuseNextStream, false)) return nullptr;
        auto stream = std::make_shared<FakeCaptureStream>();
        stream->filter = filter;
        stream->configuration = configuration;
        stream->onStoppedWithError = std::move(onStoppedWithError);
        stream->addOutputError = std::exchange(nextAddOutputError, std::nullopt);
        stream->startError = std::exchange(nextStartError, std::nullopt);
        stream->holdStart = std::exchange(holdNextStart, false);
        // The stream is listed only once fully configured, so a test thread polling lastStream
        // cannot pick up one with settings still to come.
        std::lock_guard lock(mutex_);
        streams_.push_back(stream);
        return stream;
    }

    std::vector<std::shared_ptr<FakeCaptureStream>> streams() const {
        std::lock_guard lock(mutex_);
        return streams_;
    }
    std::shared_ptr<FakeCaptureStream> lastStream() const {
        std::lock_guard lock(mutex_);
        return streams_.empty() ? nullptr : streams_.back();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeCaptureStream>> streams_;
};

// A small NV12 pixel buffer with its own memory.
inline std::shared_ptr<const PixelBuffer> makeTestPixelBuffer(std::int64_t width, std::int64_t height) {
    const std::int64_t stride = std::max<std::int64_t>(width, 1);
    const std::int64_t lumaRows = std::max<std::int64_t>(height, 0);
    // Rounds up so that an odd last luma row still has a chroma row. For 4 × 3: stride 4, 3 luma
    // rows, (3 + 1) / 2 = 2 chroma rows, 20 bytes in all, with chroma starting at byte 12.
    const std::int64_t chromaRows = (lumaRows + 1) / 2;
    auto memory =
        std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(stride * (lumaRows + chromaRows)));
    const std::uint8_t* base = memory->data();
    std::array<PixelBuffer::Plane, 3> planes{PixelBuffer::Plane{base, stride, lumaRows},
                                             PixelBuffer::Plane{base + stride * lumaRows, stride, chromaRows},
                                             PixelBuffer::Plane{}};
    // The planes are raw pointers into this vector, so it is passed along with them: they stay
    // valid only while it lives and is not resized.
    return std::make_shared<const PixelBuffer>(width, height, PixelFormat::yuv420, planes, 2, memory);
}

} // namespace pravex::testing
