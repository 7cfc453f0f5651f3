/*
 * The bridge keeps no record of which displays exist: IDs are stored as passed, and any ID gets
 * the same modes, active mode and apply result. Calls land both in a list per kind, with
 * arguments, and in one combined list that shows their order. Creation is the one call that
 * changes later answers, by advancing the ID and replacing the failure text. The mutex covers only
 * the termination handler, not the recorded lists.
 */
#pragma once
// A virtual display bridge for tests: records every call, answers with what
// the test set, and lets the test report a termination.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display/virtual_display_bridge.hpp"

namespace pravex::testing {

class FakeVirtualDisplayBridge final : public VirtualDisplayBridge {
public:
    struct CreateCall {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        double refreshRate = 0;
        bool hiDPI = false;
        std::string name;
    };
    struct ApplyCall {
        std::uint32_t displayID = 0;
        std::uint32_t logicalWidth = 0;
        std::uint32_t logicalHeight = 0;
        std::uint32_t pixelWidth = 0;
        std::uint32_t pixelHeight = 0;
        double refreshRate = 0;
    };

    // What the next create returns (0: failure, with failureReason as
    // lastCreationFailure()); each success adds one.
    std::uint32_t nextDisplayID = 1;
    std::string failureReason = "No X server could be reached (DISPLAY is not set)";
    std::vector<ModeDictionary> modes;
    std::optional<ModeDictionary> active;
    bool applyResult = true;

    std::vector<CreateCall> createCalls;
    std::vector<ApplyCall> applyCalls;
    std::vector<std::uint32_t> destroyCalls;
    std::vector<std::uint32_t> modeQueries;   // availableModes IDs
    std::vector<std::uint32_t> activeQueries; // activeMode IDs
    // Every call in order: "create", "destroy 7", "modes 7", "active 7", "apply 7".
    std::vector<std::string> calls;

    std::uint32_t createVirtualDisplay(std::uint32_t width, std::uint32_t height, double refreshRate, bool hiDPI,
                                       std::string_view name) override {
        // The name arrives as a view, which need not outlive the call, so the record takes its own
        // copy.
        createCalls.push_back({width, height, refreshRate, hiDPI, std::string(name)});
        calls.push_back("create");
        const auto id = nextDisplayID;
        // 0 is left alone, so creation goes on failing until the test sets another ID. Starting
        // from 1, two creates return 1 and 2.
        if (id != 0) ++nextDisplayID;
        // Fixed at each create: success clears it, and changing failureReason afterwards does not
        // alter what lastCreationFailure() returns.
        lastFailure_ = id == 0 ? failureReason : std::string();
        return id;
    }
    std::string lastCreationFailure() const override { return lastFailure_; }
    std::vector<ModeDictionary> availableModes(std::uint32_t displayID) override {
        modeQueries.push_back(displayID);
        calls.push_back("modes " + std::to_string(displayID));
        return modes;
    }
    std::optional<ModeDictionary> activeMode(std::uint32_t displayID) override {
        activeQueries.push_back(displayID);
        calls.push_back("active " + std::to_string(displayID));
        return active;
    }
    bool applyMode(std::uint32_t displayID, std::uint32_t logicalWidth, std::uint32_t logicalHeight,
                   std::uint32_t pixelWidth, std::uint32_t pixelHeight, double refreshRate) override {
        applyCalls.push_back({displayID, logicalWidth, logicalHeight, pixelWidth, pixelHeight, refreshRate});
        calls.push_back("apply " + std::to_string(displayID));
        // Even when this is true, `active` stays as it was; a test that expects activeMode() to
        // follow must set it.
        return applyResult;
    }
    void destroyVirtualDisplay(std::uint32_t displayID) override {
        destroyCalls.push_back(displayID);
        calls.push_back("destroy " + std::to_string(displayID));
    }
    void setTerminationHandler(std::function<void(std::uint32_t, std::string)> handler) override {
        std::lock_guard lock(mutex_);
        terminationHandler_ = std::move(handler);
    }
    bool hasTerminationHandler() {
        std::lock_guard lock(mutex_);
        // Installing an empty function makes this false again.
        return static_cast<bool>(terminationHandler_);
    }

    // As if the system removed the display.
    void terminate(std::uint32_t displayID, std::string reason = std::string(removedReason)) {
        // Copied under the lock and called after its release, because the handler may itself call
        // setTerminationHandler() or hasTerminationHandler(), which take the same non-recursive
        // mutex and would deadlock.
        std::function<void(std::uint32_t, std::string)> handler;
        {
            std::lock_guard lock(mutex_);
            handler = terminationHandler_;
        }
        if (handler) handler(displayID, std::move(reason));
    }

    // A complete mode dictionary, as a bridge lists it.
    static ModeDictionary dictionary(std::uint64_t logicalWidth, std::uint64_t logicalHeight, std::uint64_t pixelWidth,
                                     std::uint64_t pixelHeight, double scale, double refreshRate) {
        // The values are not checked against each other, so the caller keeps them consistent: a
        // 1280x720 mode at scale 2 needs 2560x1440 pixels.
        return {{"logicalWidth", logicalWidth},
                {"logicalHeight", logicalHeight},
                {"pixelWidth", pixelWidth},
                {"pixelHeight", pixelHeight},
                {"scale", scale},
                {"refreshRate", refreshRate}};
    }

private:
    std::mutex mutex_;
    std::function<void(std::uint32_t, std::string)> terminationHandler_;
    std::string lastFailure_;
};

} // namespace pravex::testing
