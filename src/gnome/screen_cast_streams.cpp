#include "gnome/screen_cast_streams.hpp"

#include <algorithm>

namespace pravex::gnome {

void ScreenCastStreams::add(std::uint32_t displayID, std::shared_ptr<PipeWireVideoConsumer> consumer, VideoSize size) {
    std::lock_guard lock(mutex_);
    std::erase_if(streams_, [&](const Stream& s) { return s.displayID == displayID; });
    streams_.push_back({displayID, size, std::move(consumer)});
}

void ScreenCastStreams::resized(std::uint32_t displayID, VideoSize size) {
    std::lock_guard lock(mutex_);
    for (auto& stream : streams_)
        if (stream.displayID == displayID) stream.requested = size;
}

void ScreenCastStreams::remove(std::uint32_t displayID) {
    std::shared_ptr<PipeWireVideoConsumer> removed; // let go outside the lock
    std::lock_guard lock(mutex_);
    auto it = std::find_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.displayID == displayID; });
    if (it == streams_.end()) return;
    removed = std::move(it->consumer);
    streams_.erase(it);
}

std::vector<ScreenCastStreams::Entry> ScreenCastStreams::list() const {
    std::lock_guard lock(mutex_);
    std::vector<Entry> entries;
    for (const auto& stream : streams_) {
        if (!stream.consumer || stream.consumer->endReason()) continue;
        entries.push_back({stream.displayID, stream.consumer->negotiatedSize().value_or(stream.requested)});
    }
    return entries;
}

std::shared_ptr<PipeWireVideoConsumer> ScreenCastStreams::find(std::uint32_t displayID) const {
    std::lock_guard lock(mutex_);
    for (const auto& stream : streams_)
        if (stream.displayID == displayID) return stream.consumer;
    return nullptr;
}

std::optional<CursorState> ScreenCastStreams::cursor(std::uint32_t displayID) const {
    auto consumer = find(displayID);
    if (!consumer) return std::nullopt;
    return consumer->cursor();
}

} // namespace pravex::gnome
