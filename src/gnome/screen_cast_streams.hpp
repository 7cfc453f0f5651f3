#pragma once
// The screen-cast streams of our virtual monitors, by display ID: the
// display backend adds a monitor's stream when it made the monitor and
// removes it when it lets the monitor go; capture and the pointer find the
// stream here. One object shared by whoever needs it. Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

    // Replaces any stream the ID had.
    void add(std::uint32_t displayID, std::shared_ptr<PipeWireVideoConsumer> consumer, VideoSize size);
    // The monitor was given another size.
    void resized(std::uint32_t displayID, VideoSize size);
    void remove(std::uint32_t displayID);

    // The monitors whose streams still run, in the order they were added.
    std::vector<Entry> list() const;
    // The stream of a monitor; null when there is none.
    std::shared_ptr<PipeWireVideoConsumer> find(std::uint32_t displayID) const;
    // The pointer on a monitor as its stream's cursor metadata gave it.
    std::optional<CursorState> cursor(std::uint32_t displayID) const;

private:
    struct Stream {
        std::uint32_t displayID = 0;
        VideoSize requested;
        std::shared_ptr<PipeWireVideoConsumer> consumer;
    };
    mutable std::mutex mutex_;
    std::vector<Stream> streams_;
};

} // namespace pravex::gnome
