/*
 * Carries calls from other threads to the window's two threads through state guarded by one mutex.
 * Submitted frames enter a queue and wake the decoding thread through a condition variable, while
 * pointer and stream changes wake the window's thread through an SDL event. The lock is released
 * before a thread is woken or a report is made. The decoding thread starts only once the window's
 * setup has succeeded, and it is the first to end.
 */
#include "window/video_window.hpp"

#include <SDL2/SDL.h>

#include <utility>

namespace pravex::receiver {

VideoWindow::VideoWindow(Settings settings)
    : settings_(std::move(settings)), pointerPicture_(std::make_shared<PointerPicture>(defaultPointerPicture())) {}

VideoWindow::PointerPicture VideoWindow::defaultPointerPicture() { return plainArrowPointer(); }

void VideoWindow::setPointerPicture(PointerPicture picture) {
    // A mismatch leaves the previous picture in place.
    if (!pixelsMatchSize(picture)) return;
    {
        std::lock_guard lock(mutex_);
        // Each call makes a new object, which PointerSprite::setPicture recognises as a change by
        // its address.
        pointerPicture_ = std::make_shared<const PointerPicture>(std::move(picture));
    }
    wake();
}

void VideoWindow::showPointerPicture(const CursorPicture& picture) { setPointerPicture(pointerPictureOf(picture)); }

void VideoWindow::showPointer(const PointerPosition& pointer) {
    {
        std::lock_guard lock(mutex_);
        if (pointer_ == pointer) return;
        pointer_ = pointer;
    }
    wake();
}

Result<std::unique_ptr<VideoWindow>> VideoWindow::open(Settings settings) {
    std::unique_ptr<VideoWindow> window(new VideoWindow(std::move(settings)));
    std::promise<Status> ready;
    auto started = ready.get_future();
    // The promise lives on this stack, so run may use it only until it has reported; get() blocks
    // until then.
    window->thread_ = std::thread([self = window.get(), &ready] { self->run(&ready); });
    Status status = started.get();
    if (!status) {
        window->thread_.join();
        return status.error();
    }
    window->decodeThread_ = std::thread([self = window.get()] { self->decodeLoop(); });
    return window;
}

VideoWindow::~VideoWindow() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock although atomic: otherwise decodeLoop could test it, miss the
        // notification and then sleep for good.
        stopping_ = true;
    }
    queueChanged_.notify_all();
    // Ends first, since decodeLoop still calls wake() and hands pictures to the window's thread.
    if (decodeThread_.joinable()) decodeThread_.join();
    wake();
    if (thread_.joinable()) thread_.join();
}

VideoWindow::Costs VideoWindow::costs() const {
    std::lock_guard lock(mutex_);
    return costs_;
}

std::vector<VideoWindow::FrameTiming> VideoWindow::frameTimings() const {
    std::lock_guard lock(mutex_);
    return {frameTimings_.begin(), frameTimings_.end()};
}

ReceiverDisplayMetrics VideoWindow::displayMetrics() const {
    std::lock_guard lock(mutex_);
    return metrics_;
}

// Read without the lock, as is the id below, so both must be settled before open returns.
std::string VideoWindow::rendererName() const { return rendererName_; }
std::uint64_t VideoWindow::x11WindowId() const { return windowId_; }

void VideoWindow::wake() {
    // Many wakes collapse into one event while the flag is set. The window's thread must clear it
    // before reading the shared state, or a change made in between would go unnoticed.
    if (wakeEventType_ == 0 || wakePending_.exchange(true)) return;
    SDL_Event event{};
    event.type = wakeEventType_;
    SDL_PushEvent(&event);
}

void VideoWindow::startStream(std::uint64_t stream) {
    {
        std::lock_guard lock(mutex_);
        stream_ = stream;
        queue_.clear();
        resync_ = false;
        senderGone_ = false;
        // A picture of the old stream must not reach the screen after the switch.
        decoded_.reset();
        pointer_ = PointerPosition{}; // none until the new sender tells
    }
    queueChanged_.notify_all();
    wake();
}

void VideoWindow::senderGone() {
    {
        std::lock_guard lock(mutex_);
        senderGone_ = true;
        queue_.clear();
        decoded_.reset();
    }
    wake();
}

void VideoWindow::submit(PresentableFrame frame) {
    std::optional<DecodeReport> dropped;
    {
        std::lock_guard lock(mutex_);
        if (frame.stream != stream_) return;
        // With 60 frames waiting, the next one empties the queue. A key frame is then queued alone
        // and decoding resumes from it; another frame is reported as dropped, and the decoder
        // waits for a key frame.
        if (queue_.size() >= kMaxQueuedFrames) {
            // Every queued frame is older than this one; none of them is
            // worth showing late, and skipping any breaks the references
            // of the rest.
            queue_.clear();
            resync_ = true;
            if (!frame.isKeyFrame) {
                dropped = DecodeReport{frame.stream, frame.frameIndex, DecodeReport::Kind::dropped,
                                       "the window fell behind the stream"};
            }
        }
        if (!dropped) queue_.push_back(std::move(frame));
    }
    if (dropped && onDecodeReport) onDecodeReport(*dropped);
    queueChanged_.notify_one();
}

std::optional<RenderedFrameInfo> VideoWindow::latestPresented(std::uint64_t stream) const {
    std::lock_guard lock(mutex_);
    // Until the new stream has presented something, the stored frame belongs to the old one and is
    // not returned.
    if (presentedStream_ != stream) return std::nullopt;
    return presented_;
}

std::shared_ptr<const DecodedPicture> VideoWindow::latestPicture() const {
    std::lock_guard lock(mutex_);
    return picture_;
}

} // namespace pravex::receiver
