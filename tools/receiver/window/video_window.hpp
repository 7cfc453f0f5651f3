#pragma once
// The receiver's screen: an SDL2 window (full screen on a chosen monitor)
// that shows the stream. Two threads of its own: one decodes every frame in
// order and hands each picture over as soon as it is decoded (not after the
// frames queued behind it), the other uploads and presents only the newest
// decoded picture, so a picture that a newer one overtakes before the
// screen is dropped rather than queued, and decoding never waits on a
// present. Pictures go to a streaming YUV texture (converted with BT.709
// limited range by the renderer, on the GPU when there is one); the time a
// present returns is the frame's time on screen. The pointer is drawn above
// the picture, and redrawn when it moves, without waiting for the next
// picture.
//
// Everything SDL happens on the window's thread. The other operations may
// be called from any thread.
//
// The class is spread over one file per job: video_window.cpp (the calls
// from other threads), video_window_presenting.cpp (the window's thread),
// video_window_decoding.cpp (the decoding thread); the window and renderer
// are set up in sdl_screen, and the pointer is drawn by pointer_sprite.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "decoding/frame_presenter.hpp"
#include "protocol/network_protocol.hpp"
#include "window/display_geometry.hpp"
#include "window/pointer_sprite.hpp"

union SDL_Event;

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
    void showPointer(const PointerPosition& pointer) override;
    // Its pixels, with size and hotspot in points.
    void showPointerPicture(const CursorPicture& picture) override;

    // A pointer picture: rows of width × 4 bytes in R, G, B, A order
    // (straight alpha), with its size and hotspot in points.
    using PointerPicture = receiver::PointerPicture;
    // The picture drawn for the pointer from now on; the window starts
    // with defaultPointerPicture(). Ignored when the pixels do not match
    // the size.
    void setPointerPicture(PointerPicture picture);
    // A plain black-edged white arrow, hotspot at its tip.
    static PointerPicture defaultPointerPicture();

    // Where the time goes, summed since the window opened (for the
    // benchmark).
    struct Costs {
        std::uint64_t decodedFrames = 0;
        std::uint64_t decodeNanoseconds = 0;
        // Decoded, then overtaken by a newer picture before reaching the screen.
        std::uint64_t overtakenFrames = 0;
        std::uint64_t presentedFrames = 0; // new pictures presented
        std::uint64_t uploadNanoseconds = 0;
        std::uint64_t drawNanoseconds = 0;
        std::uint64_t presentNanoseconds = 0;
    };
    Costs costs() const;

    // When a presented picture was decoded and when it reached the screen,
    // for the newest kMaxFrameTimings pictures presented (for the
    // benchmark: which part of the way to the screen takes the time).
    struct FrameTiming {
        std::uint64_t frameIndex = 0;
        bool isKeyFrame = false;
        std::uint64_t arrivalNanoseconds = 0;
        std::uint64_t decodedNanoseconds = 0;
        std::uint64_t renderedNanoseconds = 0;
    };
    std::vector<FrameTiming> frameTimings() const;
    static constexpr std::size_t kMaxFrameTimings = 4096;

    // Frames queued beyond this while the decoding thread is busy are dropped
    // and the stream waits for the next key frame.
    static constexpr std::size_t kMaxQueuedFrames = 60;

private:
    struct Sdl; // the window thread's SDL objects
    explicit VideoWindow(Settings settings);
    void wake();
    // The window's thread (video_window_presenting.cpp): SDL events, and
    // the newest decoded picture presented with the pointer above it.
    void run(std::promise<Status>* ready);
    void handleEvent(Sdl& sdl, const SDL_Event& event);
    void takeShared(Sdl& sdl);
    void draw(Sdl& sdl);
    // The decoding thread (video_window_decoding.cpp).
    void decodeLoop();

    // A decoded picture waiting for the window thread.
    struct Decoded {
        std::shared_ptr<const DecodedPicture> picture;
        RenderedFrameInfo info;
        std::uint64_t stream = 0;
        bool isKeyFrame = false;
        std::uint64_t decodedNanoseconds = 0;
    };

    Settings settings_;
    std::thread thread_;
    std::thread decodeThread_;
    std::condition_variable queueChanged_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> wakePending_{false};
    std::uint32_t wakeEventType_ = 0;
    std::uint64_t windowId_ = 0;
    std::string rendererName_;

    mutable std::mutex mutex_;
    std::deque<PresentableFrame> queue_;
    std::uint64_t stream_ = 0;
    bool senderGone_ = true;
    bool resync_ = false;            // frames were dropped: the decoder waits for a key frame
    std::optional<Decoded> decoded_; // the newest, not yet taken for the screen
    Costs costs_;
    std::deque<FrameTiming> frameTimings_;
    std::optional<RenderedFrameInfo> presented_;
    std::uint64_t presentedStream_ = 0;
    std::shared_ptr<const DecodedPicture> picture_;
    ReceiverDisplayMetrics metrics_;
    PointerPosition pointer_;
    std::shared_ptr<const PointerPicture> pointerPicture_;
};

} // namespace pravex::receiver
