/*
 * Answers where the pointer is and how large a monitor is from the stream registry on each call,
 * and holds one observation, swapped under the mutex, through which cursor changes wake the
 * caller.
 */
#include "cursor/gnome/gnome_pointer_platform.hpp"

#include "cursor/gnome/gnome_pointer_geometry.hpp"

namespace pravex::gnome {

GnomePointerPlatform::GnomePointerPlatform(std::shared_ptr<ScreenCastStreams> streams) : streams_(std::move(streams)) {}

GnomePointerPlatform::~GnomePointerPlatform() { stopInputMonitor(); }

CursorRect GnomePointerPlatform::displayBounds(std::uint32_t displayID) {
    for (const auto& entry : streams_->list())
        if (entry.displayID == displayID) return monitorBounds(displayID, entry.size);
    return {};
}

PointerReading GnomePointerPlatform::readPointer() { return pointerReading(streamPointers(*streams_)); }

void GnomePointerPlatform::startInputMonitor(std::function<void()> onInput) {
    auto observation = streams_->observe([onInput = std::move(onInput)](std::uint32_t, bool cursorChanged) {
        if (cursorChanged) onInput();
    });
    {
        std::lock_guard lock(mutex_);
        std::swap(inputObservation_, observation);
    }
    // The handler replaced goes outside the lock: that may wait for its call.
}

void GnomePointerPlatform::stopInputMonitor() {
    // Declared before the locked block, so it is destroyed after the mutex is released; a second
    // stop finds it null and does nothing.
    std::unique_ptr<ScreenCastStreams::Observation> observation;
    {
        std::lock_guard lock(mutex_);
        observation = std::move(inputObservation_);
    }
}

} // namespace pravex::gnome
