/*
 * Keeps the list of which consumer serves which display and passes each consumer's buffer events
 * on to the subscribed observers. hook() gives a consumer a callback into the shared Observers,
 * whose notify() runs the observers one Slot at a time; an Observation ends its subscription when
 * destroyed. Three kinds of lock are kept apart: the registry's over streams_, the Observers' over
 * the slot list, and one in each Slot held during its call. Consumers are hooked and unhooked with
 * the registry's lock free.
 */
#include "gnome/screen_cast_streams.hpp"

#include <algorithm>
#include <atomic>

namespace pravex::gnome {

// One observer. Its mutex is held while it runs, so that calls from two
// streams' loops never overlap and unsubscribing waits for a call under way.
struct ScreenCastStreams::Slot {
    std::mutex mutex;
    BufferObserver observer;
    // Cleared when the subscription ends. A notify() under way may still hold this slot in its
    // copy of the list, and this is what makes it pass over it.
    bool active = true;
    // The thread running the observer now, so that it may unsubscribe inside
    // its own call without waiting for itself.
    std::atomic<std::thread::id> caller{};
};

// Shared by the registry, the hooked callbacks and the Observations, so it lives until the last of
// them is gone, in whatever order they go.
class ScreenCastStreams::Observers {
public:
    void add(std::shared_ptr<Slot> slot) {
        std::lock_guard lock(mutex_);
        slots_.push_back(std::move(slot));
    }
    void remove(const std::shared_ptr<Slot>& slot) {
        std::lock_guard lock(mutex_);
        std::erase(slots_, slot);
    }
    // Works on a copy of the list, so an observer may subscribe or unsubscribe from inside its
    // call without meeting a held list lock. A slot added meanwhile is first called for the next
    // buffer.
    void notify(std::uint32_t displayID, bool cursorChanged) {
        std::vector<std::shared_ptr<Slot>> slots;
        {
            std::lock_guard lock(mutex_);
            slots = slots_;
        }
        for (const auto& slot : slots) {
            std::lock_guard lock(slot->mutex);
            if (!slot->active) continue;
            slot->caller = std::this_thread::get_id();
            slot->observer(displayID, cursorChanged);
            slot->caller = std::thread::id{};
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<Slot>> slots_;
};

ScreenCastStreams::Observation::Observation(std::shared_ptr<Observers> observers, std::shared_ptr<Slot> slot)
    : observers_(std::move(observers)), slot_(std::move(slot)) {}

// Leaving the list keeps the slot out of later notify() copies; the steps after it deal with
// copies already taken.
ScreenCastStreams::Observation::~Observation() {
    observers_->remove(slot_);
    // Needs no lock: only this thread ever stores its own id here, so a match means we are inside
    // the call. Locking the slot's mutex again would deadlock.
    if (slot_->caller.load() == std::this_thread::get_id()) {
        // Inside its own call: the mutex is ours already, and the observer
        // runs; it goes with the last reference to the slot.
        slot_->active = false;
        return;
    }
    // Declared outside the locked block, so whatever the observer captured is destroyed after the
    // slot's mutex is released.
    BufferObserver observer;
    {
        std::lock_guard lock(slot_->mutex);
        slot_->active = false;
        observer = std::move(slot_->observer);
    }
}

ScreenCastStreams::ScreenCastStreams() : observers_(std::make_shared<Observers>()) {}

// Consumers handed out by find() may outlive the registry, so each is unhooked here rather than
// left to its own destructor.
ScreenCastStreams::~ScreenCastStreams() {
    for (const auto& stream : streams_)
        unhook(stream.consumer);
}

// The subscription lasts as long as the returned object; dropping it at once unsubscribes. The
// observer must not be empty, since notify() calls it unchecked.
std::unique_ptr<ScreenCastStreams::Observation> ScreenCastStreams::observe(BufferObserver observer) {
    auto slot = std::make_shared<Slot>();
    slot->observer = std::move(observer);
    observers_->add(slot);
    return std::unique_ptr<Observation>(new Observation(observers_, std::move(slot)));
}

void ScreenCastStreams::notifyBuffer(std::uint32_t displayID, bool cursorChanged) {
    observers_->notify(displayID, cursorChanged);
}

// May wait for a callback under way. With mutex_ held, that callback could itself be waiting in
// find() for the same mutex, and neither would go on.
void ScreenCastStreams::unhook(const std::shared_ptr<PipeWireVideoConsumer>& consumer) {
    if (consumer) consumer->setBufferObserver({});
}

// The callback captures the shared Observers and not the registry, and has displayID fixed in it.
// Hooking the same consumer again replaces the callback.
void ScreenCastStreams::hook(const std::shared_ptr<PipeWireVideoConsumer>& consumer, std::uint32_t displayID) {
    if (!consumer) return;
    consumer->setBufferObserver(
        [observers = observers_, displayID](bool cursorChanged) { observers->notify(displayID, cursorChanged); });
}

// The consumers' observers are set and cleared outside the lock: they run
// with a stream's loop locked and may read the registry.
void ScreenCastStreams::add(std::uint32_t displayID, std::shared_ptr<PipeWireVideoConsumer> consumer, VideoSize size,
                            std::string connector) {
    // Hooked before it is listed, so an observer may hear of displayID while find() still gives
    // the former consumer or none.
    hook(consumer, displayID);
    std::vector<std::shared_ptr<PipeWireVideoConsumer>> replaced;
    {
        std::lock_guard lock(mutex_);
        // Adding the same consumer again must not count as replacing it, or the unhook below would
        // remove the callback just set.
        for (auto& stream : streams_)
            if (stream.displayID == displayID && stream.consumer != consumer) replaced.push_back(stream.consumer);
        std::erase_if(streams_, [&](const Stream& s) { return s.displayID == displayID; });
        streams_.push_back({displayID, size, std::move(consumer), std::move(connector)});
    }
    for (const auto& old : replaced)
        unhook(old);
}

// Only records the size asked for and leaves the consumer alone; list() falls back on it while
// nothing is negotiated.
void ScreenCastStreams::resized(std::uint32_t displayID, VideoSize size) {
    std::lock_guard lock(mutex_);
    for (auto& stream : streams_)
        if (stream.displayID == displayID) stream.requested = size;
}

void ScreenCastStreams::remove(std::uint32_t displayID) {
    std::shared_ptr<PipeWireVideoConsumer> removed; // let go outside the lock
    {
        std::lock_guard lock(mutex_);
        auto it =
            std::find_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.displayID == displayID; });
        if (it == streams_.end()) return;
        removed = std::move(it->consumer);
        streams_.erase(it);
    }
    unhook(removed);
}

// Leaves out ended streams, though they stay registered and find() still returns them. A
// negotiated size wins over the requested one: 1920 x 1080 agreed and 2560 x 1440 asked for gives
// 1920 x 1080.
std::vector<ScreenCastStreams::Entry> ScreenCastStreams::list() const {
    std::lock_guard lock(mutex_);
    std::vector<Entry> entries;
    for (const auto& stream : streams_) {
        if (!stream.consumer || stream.consumer->endReason()) continue;
        entries.push_back({stream.displayID, stream.consumer->negotiatedSize().value_or(stream.requested)});
    }
    return entries;
}

// An empty name matches nothing, even a stream that was added with an empty connector.
std::optional<std::uint32_t> ScreenCastStreams::displayNamed(const std::string& connector) const {
    std::lock_guard lock(mutex_);
    for (const auto& stream : streams_)
        if (!connector.empty() && stream.connector == connector) return stream.displayID;
    return std::nullopt;
}

// The caller shares ownership, so the consumer stays usable even if remove() runs right
// afterwards.
std::shared_ptr<PipeWireVideoConsumer> ScreenCastStreams::find(std::uint32_t displayID) const {
    std::lock_guard lock(mutex_);
    for (const auto& stream : streams_)
        if (stream.displayID == displayID) return stream.consumer;
    return nullptr;
}

// The registry's lock is already free when the consumer is asked. A stream that has ended still
// gives its last pointer.
std::optional<CursorState> ScreenCastStreams::cursor(std::uint32_t displayID) const {
    auto consumer = find(displayID);
    if (!consumer) return std::nullopt;
    return consumer->cursor();
}

} // namespace pravex::gnome
