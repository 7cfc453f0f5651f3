/*
 * Stands in for pointer input and display refresh, with the test causing every wake-up and tick.
 * The pointer fake keeps the handler given to startInputMonitor until stopInputMonitor clears it,
 * and fireInput calls it on the test's thread. The refresh fake registers a callback for each link
 * it makes, and tick runs those still registered. Only the pointer fake locks; making links,
 * destroying them and ticking share unguarded state and must not overlap between threads.
 */
#pragma once
// The pointer and display-link facilities as fakes: the test sets the
// display's rectangle and the pointer, fires input wake-ups and refresh
// ticks, and says which displays a screen shows.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "cursor/cursor_pointer_platform.hpp"
#include "cursor/cursor_refresh_platform.hpp"

namespace pravex::testing {

class FakeCursorPointerPlatform final : public CursorPointerPlatform {
public:
    CursorRect displayBounds(std::uint32_t id) override {
        std::lock_guard lock(mutex_);
        return id == displayID ? bounds : CursorRect{};
    }
    PointerReading readPointer() override {
        std::lock_guard lock(mutex_);
        ++readCount;
        return pointer;
    }
    void startInputMonitor(std::function<void()> handler) override {
        std::lock_guard lock(mutex_);
        ++startCount;
        onInput = std::move(handler);
    }
    void stopInputMonitor() override {
        std::lock_guard lock(mutex_);
        ++stopCount;
        onInput = nullptr;
    }

    // Moves the pointer to (x, y) in desktop units.
    void moveTo(double x, double y, std::uint32_t buttons = 0) {
        std::lock_guard lock(mutex_);
        pointer = {x, y, buttons};
    }
    void fireInput() {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            // Copied so that it can be called without the lock: a handler that calls readPointer
            // would otherwise block on the mutex this thread already holds.
            handler = onInput;
        }
        if (handler) handler();
    }
    bool monitoring() {
        std::lock_guard lock(mutex_);
        return onInput != nullptr;
    }

    std::uint32_t displayID = 7;
    CursorRect bounds{1920, 0, 1000, 500};
    PointerReading pointer;
    int readCount = 0;
    int startCount = 0;
    int stopCount = 0;

private:
    std::mutex mutex_;
    std::function<void()> onInput;
};

class FakeCursorRefreshPlatform final : public CursorRefreshPlatform {
public:
    // Shared between the platform and its links, so a link destroyed after the platform still has
    // a map to erase itself from.
    struct State {
        std::set<std::uint32_t> shownDisplays;
        std::map<int, std::function<void()>> liveLinks;
        int nextLink = 0;
        int makeCount = 0;
    };

    std::unique_ptr<CursorDisplayLink> makeDisplayLink(std::uint32_t displayID, std::function<void()> onTick) override {
        ++state->makeCount;
        if (!state->shownDisplays.count(displayID)) return nullptr;
        // Ids are not reused, so a link's destructor can remove only its own entry, even when
        // newer links exist.
        const int id = state->nextLink++;
        state->liveLinks[id] = std::move(onTick);
        return std::make_unique<Link>(state, id);
    }

    // One refresh: every live link ticks once.
    void tick() {
        // Iterates over a copy because a callback may create or destroy links, which changes the
        // map. A link made during a tick therefore first ticks on the next one.
        auto links = state->liveLinks;
        for (auto& [id, onTick] : links)
            onTick();
    }

    std::shared_ptr<State> state = std::make_shared<State>();

private:
    class Link final : public CursorDisplayLink {
    public:
        Link(std::shared_ptr<State> state, int id) : state_(std::move(state)), id_(id) {}
        ~Link() override { state_->liveLinks.erase(id_); }

    private:
        std::shared_ptr<State> state_;
        int id_;
    };
};

} // namespace pravex::testing
