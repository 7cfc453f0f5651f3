#pragma once
// A PipeWire video consumer of one node that asks for exactly one size:
// BGRx in memory, a variable frame rate of at most 60 per second. A
// screen-cast stream of a virtual monitor takes the size its consumer
// negotiates, so this is what gives such a monitor its size; resize()
// negotiates again, and the monitor follows.
//
// Buffers: shared memory (MemFd, MemPtr) as a headless or software-rendering
// compositor gives it; DMA-BUF where the compositor offers a linear one
// (mapped and bracketed by the DMA-BUF sync ioctl while it is read). It asks
// for the header (presentation time), video damage (mutter 44.1 and later)
// and cursor metadata with a picture of up to 256 x 256.
//
// Frames: with a frame handler set, every buffer is handed to it as a
// VideoFrameView and goes back to the stream when the handler returns; a
// buffer with an empty or corrupted chunk still comes, carrying only the
// pointer. Without a handler the newest picture is kept back from the
// stream (one buffer) and handed first to the next handler, since an
// unchanged screen sends nothing more. The pointer of every buffer is kept
// as cursor() whether or not a handler is set, and the buffer observer (the
// registry's, for whoever is woken per buffer) is told of every buffer.
//
// Threads: the stream lives on a PipeWire thread loop of its own. Any thread
// may call the methods. The frame handler runs with the loop locked: on the
// loop's thread, or on the thread that sets it, once, for the picture kept
// back. The failure and end handlers run on the loop's thread, at most once
// each: both when the stream fails, the end handler alone when the node goes
// away with the stream still connected (the producer ended, which its owner
// learns from the producer itself). The end handler also runs (on the
// destroying thread) when the consumer is destroyed. No handler may
// call back into the consumer. Destroying the consumer disconnects the
// stream and stops the loop; no handler runs after the destructor returns,
// and none after setFrameHandler({}, {}) returns. The buffer observer runs
// on the loop's thread with the loop locked, after the buffer's pointer was
// kept and before the frame handler; none runs after
// setBufferObserver({}) returns.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "gnome/video_frame.hpp"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_buffer;

namespace pravex::gnome {

enum class PipeWireError {
    noServer,     // no PipeWire server could be reached
    streamFailed, // the stream could not be made or connected
};
constexpr std::string_view errorDomain(PipeWireError) { return "PipeWireError"; }

class PipeWireVideoConsumer {
public:
    // Connects to `node` on the server at `remote` (a socket name or an
    // absolute path; empty: the default server of this environment).
    static Result<std::unique_ptr<PipeWireVideoConsumer>> connect(std::uint32_t node, VideoSize size,
                                                                  const std::string& remote,
                                                                  std::function<void(std::string reason)> onFailure);
    ~PipeWireVideoConsumer();
    PipeWireVideoConsumer(const PipeWireVideoConsumer&) = delete;
    PipeWireVideoConsumer& operator=(const PipeWireVideoConsumer&) = delete;

    // Offers `size` instead, which starts a new negotiation.
    Status resize(VideoSize size);
    // The size of the format the producer agreed to; none before that.
    std::optional<VideoSize> negotiatedSize() const;

    using FrameHandler = std::function<void(const VideoFrameView&)>;
    using EndHandler = std::function<void(std::string reason)>;
    // Sets (or, with empty functions, removes) the one frame handler and the
    // handler told when the stream ends. A picture kept back is handed to
    // the new handler before this returns. A stream that has already ended
    // calls onEnd at once, on this thread, and keeps no handler.
    void setFrameHandler(FrameHandler onFrame, EndHandler onEnd);
    // Whether the stream failed or its node went away; why.
    std::optional<std::string> endReason() const;
    // The pointer as the latest buffer with cursor metadata gave it.
    CursorState cursor() const;
    // Told of every readable buffer (pictures and pointer-only ones);
    // cursorChanged: its cursor metadata moved the pointer, showed or hid it,
    // or brought a new picture. Empty: none.
    using BufferObserver = std::function<void(bool cursorChanged)>;
    void setBufferObserver(BufferObserver observer);
    // How many buffers carried a picture so far. A new monitor's stream may
    // carry none until its screen changes: mutter sometimes records only
    // the pointer when the stream starts after the monitor was drawn.
    std::uint64_t pictures() const { return pictures_.load(); }

    // Internal: the stream's events, on the loop's thread.
    void formatChanged(VideoSize size);
    // The stream failed: tells the owner (the failure handler) and the
    // reader (the end handler).
    void failed(std::string reason);
    // The stream can deliver no more: tells the reader only.
    void ended(std::string reason);
    void process();
    void removeBuffer(pw_buffer* buffer);
    pw_stream* stream() const { return stream_; }
    std::uint32_t node() const { return node_; }

private:
    PipeWireVideoConsumer() = default;
    // Offers `size` (with the loop locked).
    int offer(VideoSize size, bool connectStream);
    // Reads the buffer into frame_ (with the loop locked); false when it is
    // unusable even for the pointer. Maps a DMA-BUF for reading: finish()
    // ends that.
    bool read(pw_buffer* buffer);
    void finish(pw_buffer* buffer);
    // Whether the pointer changed.
    bool keepCursor(const CursorView& view);

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    std::uint32_t node_ = 0;
    struct Listeners;
    std::unique_ptr<Listeners> listeners_;

    mutable std::mutex mutex_;
    std::optional<VideoSize> negotiated_;
    std::function<void(std::string)> onFailure_; // cleared once called
    std::optional<std::string> endReason_;
    std::atomic<std::uint64_t> pictures_{0};
    CursorState cursor_;
    std::uint64_t nextPictureSerial_ = 1;

    // With the loop locked.
    FrameHandler onFrame_;
    EndHandler onEnd_;
    BufferObserver onBuffer_;
    pw_buffer* kept_ = nullptr; // the newest picture, while no handler is set
    VideoFrameView frame_;      // reused for each buffer
};

} // namespace pravex::gnome
