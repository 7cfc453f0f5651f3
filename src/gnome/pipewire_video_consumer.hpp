#pragma once
// A PipeWire video consumer of one node that asks for exactly one size:
// BGRx in memory, a variable frame rate of at most 60 per second. A
// screen-cast stream of a virtual monitor takes the size its consumer
// negotiates, so this is what gives such a monitor its size; resize()
// negotiates again, and the monitor follows.
//
// It reads nothing yet: every buffer goes straight back to the stream.
//
// Threads: the stream lives on a PipeWire thread loop of its own. Any thread
// may call the methods. The failure handler runs on the loop's thread, at
// most once, when the stream fails or its node goes away; it must not call
// back into the consumer. Destroying the consumer disconnects the stream and
// stops the loop; no handler runs after the destructor returns.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;

namespace pravex::gnome {

enum class PipeWireError {
    noServer,     // no PipeWire server could be reached
    streamFailed, // the stream could not be made or connected
};
constexpr std::string_view errorDomain(PipeWireError) { return "PipeWireError"; }

struct VideoSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const VideoSize&, const VideoSize&) = default;
};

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

    // Internal: the stream's events, on the loop's thread.
    void formatChanged(VideoSize size);
    void failed(std::string reason);
    pw_stream* stream() const { return stream_; }

private:
    PipeWireVideoConsumer() = default;
    // Offers `size` (with the loop locked).
    int offer(VideoSize size, bool connectStream);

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
};

} // namespace pravex::gnome
