#pragma once
// The screen-cast streams of our virtual monitors, by display ID: the
// display backend adds a monitor's stream when it made the monitor and
// removes it when it lets the monitor go; capture and the pointer find the
// stream here. One object shared by whoever needs it. Thread-safe.
//
// Observers (the pointer's wake-ups and refresh ticks) are told of every
// buffer of every stream in the registry, streams added later included,
// without taking the stream's one frame handler. An observer runs on the
// PipeWire loop thread of the stream whose buffer came, with that loop
// locked: it must be quick and must not call into the consumer, nor wait for
// anything that calls into it (it may read cursor() and list()). Calls to one
// observer never overlap. Once its Observation is destroyed, the observer is
// not called again; destroying it waits for a call under way on another
// thread (so never while holding a lock the observer takes), and may be done
// inside the observer's own call.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gnome/pipewire_video_consumer.hpp"

namespace pravex::gnome {

class ScreenCastStreams {
public:
    struct Entry {
        std::uint32_t displayID = 0;
        VideoSize size; // the stream's negotiated size (the one asked for before that)
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // Replaces any stream the ID had. connector: mutter's name of the
    // monitor ("Meta-1"), which is also the name of its screen.
    void add(std::uint32_t displayID, std::shared_ptr<PipeWireVideoConsumer> consumer, VideoSize size,
             std::string connector = {});
    // The monitor was given another size.
    void resized(std::uint32_t displayID, VideoSize size);
    void remove(std::uint32_t displayID);

    // The monitors whose streams still run, in the order they were added.
    std::vector<Entry> list() const;
    // The monitor whose connector (and screen) has this name; none when no
    // stream of ours has it.
    std::optional<std::uint32_t> displayNamed(const std::string& connector) const;
    // The stream of a monitor; null when there is none.
    std::shared_ptr<PipeWireVideoConsumer> find(std::uint32_t displayID) const;
    // The pointer on a monitor as its stream's cursor metadata gave it.
    std::optional<CursorState> cursor(std::uint32_t displayID) const;

    // displayID: whose stream the buffer came on; cursorChanged as for
    // PipeWireVideoConsumer::setBufferObserver.
    using BufferObserver = std::function<void(std::uint32_t displayID, bool cursorChanged)>;
    class Observers;
    struct Slot;
    // Unsubscribes when destroyed (above).
    class Observation {
    public:
        ~Observation();
        Observation(const Observation&) = delete;
        Observation& operator=(const Observation&) = delete;

    private:
        friend class ScreenCastStreams;
        Observation(std::shared_ptr<Observers> observers, std::shared_ptr<Slot> slot);
        std::shared_ptr<Observers> observers_;
        std::shared_ptr<Slot> slot_;
    };
    [[nodiscard]] std::unique_ptr<Observation> observe(BufferObserver observer);

    // Tells every observer of a buffer of the display's stream: what the
    // streams' consumers do on their loop threads.
    void notifyBuffer(std::uint32_t displayID, bool cursorChanged);

    ScreenCastStreams();
    ~ScreenCastStreams();
    ScreenCastStreams(const ScreenCastStreams&) = delete;
    ScreenCastStreams& operator=(const ScreenCastStreams&) = delete;

private:
    struct Stream {
        std::uint32_t displayID = 0;
        VideoSize requested;
        std::shared_ptr<PipeWireVideoConsumer> consumer;
        std::string connector;
    };
    // Points the consumer's buffer observer at ours, or away from it.
    void hook(const std::shared_ptr<PipeWireVideoConsumer>& consumer, std::uint32_t displayID);
    static void unhook(const std::shared_ptr<PipeWireVideoConsumer>& consumer);

    mutable std::mutex mutex_;
    std::vector<Stream> streams_;
    // Shared with the consumers' buffer observers, which may outlive us.
    std::shared_ptr<Observers> observers_;
};

} // namespace pravex::gnome
