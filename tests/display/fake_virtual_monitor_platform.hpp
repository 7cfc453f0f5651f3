/*
 * Keeps virtual monitors in a map and records the calls made on them, so that a test can check
 * them without a real desktop. Every platform call locks the shared State, notes what was asked,
 * and then either returns the error the test has set or changes the map. Ids are handed out on
 * creation and stay valid until the monitor is deleted, by a release or by the test.
 */
#pragma once
// A monitor platform in memory. The bridge owns the platform and calls it
// from its own queue; the test keeps the shared State to look and to steer.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display/virtual_monitor_platform.hpp"

namespace pravex::testing {

class FakeVirtualMonitorPlatform final : public VirtualMonitorPlatform {
public:
    struct Monitor {
        std::string name;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        double refreshRate = 0;
        bool hiDPI = false;
    };
    struct Release {
        std::uint32_t id = 0;
        bool deleteMonitor = false;
    };

    struct State {
        // Guards all fields below. A test that reads them directly while the platform may be in
        // use must hold it, but not while calling has(), monitor() or remove(), which lock it
        // themselves and would deadlock.
        std::mutex mutex;
        // A set error is not used up: the matching call keeps failing until the test resets it.
        std::optional<Error> openError;
        std::optional<Error> createError;
        std::optional<Error> resizeError;
        // What monitorIDs() fails with, if anything.
        std::optional<Error> listError;
        // Advances only on a successful creation and never goes back, so a deleted monitor's id is
        // not given out again: 100, delete, then 101.
        std::uint32_t nextID = 100;
        std::map<std::uint32_t, Monitor> monitors;
        std::vector<std::vector<std::uint32_t>> reservedOnCreate;
        std::vector<Release> releases;
        int resizeCount = 0;

        bool has(std::uint32_t id) {
            std::lock_guard lock(mutex);
            return monitors.contains(id);
        }
        // Returns a copy, which stays valid after the lock is released and the monitor is changed
        // or erased.
        std::optional<Monitor> monitor(std::uint32_t id) {
            std::lock_guard lock(mutex);
            auto it = monitors.find(id);
            if (it == monitors.end()) return std::nullopt;
            return it->second;
        }
        // Someone else deletes the monitor.
        void remove(std::uint32_t id) {
            std::lock_guard lock(mutex);
            monitors.erase(id);
        }
    };

    explicit FakeVirtualMonitorPlatform(std::shared_ptr<State> state) : state_(std::move(state)) {}

    Status open() override {
        std::lock_guard lock(state_->mutex);
        if (state_->openError) return *state_->openError;
        return Ok{};
    }
    Result<std::uint32_t> createMonitor(const VirtualDisplayDescriptor& descriptor, const VirtualMonitorMode& mode,
                                        bool hiDPI, const std::vector<std::uint32_t>& reserved) override {
        std::lock_guard lock(state_->mutex);
        // Recorded before the error check, so failed attempts show up as well; resizeCount works
        // the same way.
        state_->reservedOnCreate.push_back(reserved);
        if (state_->createError) return *state_->createError;
        const auto id = state_->nextID++;
        state_->monitors[id] = {descriptor.name, mode.width, mode.height, mode.refreshRate, hiDPI};
        return id;
    }
    Status resizeMonitor(std::uint32_t id, const VirtualMonitorMode& mode) override {
        std::lock_guard lock(state_->mutex);
        ++state_->resizeCount;
        if (state_->resizeError) return *state_->resizeError;
        auto it = state_->monitors.find(id);
        if (it == state_->monitors.end()) {
            // Reached when the monitor was removed behind the caller's back, for example by
            // State::remove().
            return makeVirtualMonitorPlatformError(VirtualMonitorPlatformError::monitorGone, "gone");
        }
        it->second.width = mode.width;
        it->second.height = mode.height;
        it->second.refreshRate = mode.refreshRate;
        return Ok{};
    }
    void releaseMonitor(std::uint32_t id, bool deleteMonitor) override {
        std::lock_guard lock(state_->mutex);
        // Logged even for an unknown id. Without deleteMonitor the monitor stays in the map and
        // monitorIDs() still lists it.
        state_->releases.push_back({id, deleteMonitor});
        if (deleteMonitor) state_->monitors.erase(id);
    }
    Result<std::vector<std::uint32_t>> monitorIDs() override {
        std::lock_guard lock(state_->mutex);
        if (state_->listError) return *state_->listError;
        std::vector<std::uint32_t> ids;
        // The map is ordered, so the ids come out ascending.
        for (const auto& [id, monitor] : state_->monitors)
            ids.push_back(id);
        return ids;
    }

private:
    std::shared_ptr<State> state_;
};

} // namespace pravex::testing
