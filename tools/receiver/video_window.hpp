#pragma once
// The receiver's screen: an SDL2 window (full screen on a chosen monitor)
// that decodes and shows the stream on a thread of its own. Pictures go to
// a streaming YUV texture (converted with BT.709 limited range by the
// renderer, on the GPU when there is one) and are presented with vsync; the
// time a present returns is the frame's time on screen.
//
// Everything SDL happens on the window's thread. The other operations may
// be called from any thread.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "frame_presenter.hpp"
#include "protocol/network_protocol.hpp"

namespace pravex::receiver {

class VideoWindow final : public FramePresenter {
public:
    struct Settings {
        std::string title = "pravex-receiver";
        // Full screen on this RandR monitor; a window on the first one otherwise.
        std::optional<std::string> monitorName;
        // None: the desktop's Xft.dpi / 96, rounded to 1 or 2.
        std::optional<double> scale;
        std::function<std::unique_ptr<FrameDecoder>()> decoders;
        const Clock* clock = &SystemClock::shared();
        // Window thread: the monitor under the window changed its metrics.
        std::function<void(const ReceiverDisplayMetrics&)> onDisplayMetrics;
        // Window thread: the user closed the window.
        std::function<void()> onCloseRequested;
    };

    // Opens the window; fails when there is no display, no such monitor or
    // no renderer.
    static Result<std::unique_ptr<VideoWindow>> open(Settings settings);
    ~VideoWindow() override;
    VideoWindow(const VideoWindow&) = delete;
    VideoWindow& operator=(const VideoWindow&) = delete;

    // The metrics of the monitor the window is on now.
    ReceiverDisplayMetrics displayMetrics() const;
    // Which renderer SDL chose ("opengl", "software", ...).
    std::string rendererName() const;
    // The window's X11 id, for tests that look at what it shows.
    std::uint64_t x11WindowId() const;

    void startStream(std::uint64_t stream) override;
    void senderGone() override;
    void submit(PresentableFrame frame) override;
    std::optional<RenderedFrameInfo> latestPresented(std::uint64_t stream) const override;
    std::shared_ptr<const DecodedPicture> latestPicture() const override;

    // Frames queued beyond this while the window thread is busy are dropped
    // and the stream waits for the next key frame.
    static constexpr std::size_t kMaxQueuedFrames = 60;

private:
    struct Sdl; // the window thread's SDL objects
    explicit VideoWindow(Settings settings);
    void run(std::promise<Status>* ready);
    void wake();

    Settings settings_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> wakePending_{false};
    std::uint32_t wakeEventType_ = 0;
    std::uint64_t windowId_ = 0;
    std::string rendererName_;

    mutable std::mutex mutex_;
    std::deque<PresentableFrame> queue_;
    std::uint64_t stream_ = 0;
    bool senderGone_ = true;
    bool resync_ = false; // frames were dropped: the decoder waits for a key frame
    std::optional<RenderedFrameInfo> presented_;
    std::uint64_t presentedStream_ = 0;
    std::shared_ptr<const DecodedPicture> picture_;
    ReceiverDisplayMetrics metrics_;
};

} // namespace pravex::receiver
