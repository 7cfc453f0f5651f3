/*
 * Calls from the code under test are stored in public vectors and counters, and queries are
 * answered from members the test can set. The transport and virtual display fakes also call back,
 * directly on the calling thread, so a handler runs before the connect, disconnect or terminate
 * that caused it has returned. The capture, encoder and cursor datagram fakes only record and
 * answer. Apart from one atomic flag the state has no synchronisation of its own, so calls and
 * checks have to be ordered by the test.
 */
#pragma once
// Fakes of the services the session coordinator owns. They record calls and
// let a test fire the callbacks the real services would fire.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "display/virtual_display_service_interface.hpp"
#include "media/capture_service_interface.hpp"
#include "media/encoder_service_interface.hpp"
#include "transport/transport_service_interface.hpp"

namespace pravex::testing {

class FakeTransportService final : public TransportServiceInterface {
public:
    struct Hello {
        std::string senderName;
        NetworkProtocol::VideoTransportMode preferredVideoTransport;
        std::int64_t targetWidth, targetHeight;
    };

    // As the real transport does, replacing or closing a connection reports
    // it as not ready, under that connection's number.
    std::uint64_t connect(const std::string& host, std::uint16_t port) override {
        connects.push_back({host, port});
        calls.push_back("connect " + host);
        // Must run before the increment, so that the drop is reported under the old number. The
        // first connect reports attempt 0 and returns 1; the second reports 1 and returns 2.
        // Incrementing first would make the new connection look lost. The caller does not yet have
        // the new number while this callback runs.
        if (onStateChange) onStateChange(false, attempt);
        return ++attempt;
    }
    void disconnect() override {
        ++disconnectCount;
        calls.push_back("disconnect");
        // The number stays as it is, so a second disconnect reports the same attempt again, and
        // one before any connect reports 0.
        if (onStateChange) onStateChange(false, attempt);
    }
    void sendHello(const std::string& senderName, NetworkProtocol::VideoTransportMode preferredVideoTransport,
                   std::int64_t targetWidth, std::int64_t targetHeight) override {
        hellos.push_back({senderName, preferredVideoTransport, targetWidth, targetHeight});
        calls.push_back("hello");
    }
    void sendHeartbeat() override {
        ++heartbeatCount;
        calls.push_back("heartbeat");
    }
    // Cursor states and video frames go to their own lists and not to `calls`, so their order
    // relative to a hello or heartbeat cannot be read from there.
    void sendCursorState(const CursorStatePayload& state) override { cursorStates.push_back(state); }
    void sendVideoFrame(const EncodedFrame& frame) override { videoFrames.push_back(frame); }
    // Only counts; frames already recorded in videoFrames stay there.
    void discardQueuedVideoFrames() override { ++discards; }
    int discards = 0;
    QueueDebugSnapshot debugSnapshot() override { return snapshot; }

    // As the real transport does when a cursor state with a picture is lost.
    void dropCursorPicture() {
        if (onCursorPictureDropped) onCursorPictureDropped();
    }

    // The number of the newest connection attempt; reports from the test
    // name it unless they play an older connection.
    std::uint64_t attempt = 0;
    std::vector<std::pair<std::string, std::uint16_t>> connects;
    // connect, disconnect, hello and heartbeat calls in the order they came.
    std::vector<std::string> calls;
    int disconnectCount = 0;
    std::vector<Hello> hellos;
    int heartbeatCount = 0;
    std::vector<CursorStatePayload> cursorStates;
    std::vector<EncodedFrame> videoFrames;
    QueueDebugSnapshot snapshot;
};

class FakeCursorDatagramTransportService final : public CursorDatagramTransportServiceInterface {
public:
    void connect(const std::string& host, std::uint16_t port) override { connects.emplace_back(host, port); }
    void disconnect() override { ++disconnectCount; }
    void sendCursorState(const CursorStatePayload& state) override { cursorStates.push_back(state); }
    CursorDatagramDebugSnapshot debugSnapshot() override { return snapshot; }
    bool isConnected() const override { return connected; }

    std::vector<std::pair<std::string, std::uint16_t>> connects;
    std::vector<CursorStatePayload> cursorStates;
    int disconnectCount = 0;
    // Neither connect() nor disconnect() changes this; the test sets it to choose what
    // isConnected() answers. Being atomic, it can be flipped on one thread while another reads it.
    std::atomic<bool> connected{false};
    CursorDatagramDebugSnapshot snapshot;
};

class FakeCaptureService final : public CaptureServiceInterface {
public:
    struct Start {
        std::int64_t width, height, framesPerSecond;
        NetworkProtocol::StreamingPipelineMode mode;
        bool showsCursor;
        std::uint32_t displayID; // the target when capture started
        double outputScale = 1.0;
    };
    void startCapture(std::int64_t width, std::int64_t height, std::int64_t framesPerSecond,
                      NetworkProtocol::StreamingPipelineMode mode, bool showsCursor) override {
        // Target and scale are copied in at this moment, so they have to be set before the start
        // to appear in it. With target 7 at the start and 9 set afterwards, the entry keeps
        // displayID 7 while targetDisplayID() returns 9.
        starts.push_back({width, height, framesPerSecond, mode, showsCursor, target, outputScale});
    }
    void stopCapture() override { ++stopCount; }
    void setOutputScale(double scale) override { outputScale = scale; }
    double outputScale = 1.0;
    void setTargetDisplayID(std::uint32_t id) override { target = id; }
    std::uint32_t targetDisplayID() const override { return target; }

    std::vector<Start> starts;
    int stopCount = 0;
    std::uint32_t target = 0;
};

class FakeEncoderService final : public EncoderServiceInterface {
public:
    bool encode(const CapturedFrame& frame) override {
        encoded.push_back(frame);
        return true;
    }
    void setPreferredKeyFrameIntervalFrames(std::int64_t frames) override { intervals.push_back(frames); }
    void scheduleKeyFrame() override { ++scheduledKeyFrames; }
    void setTargetBitrateLimit(std::int64_t bitsPerSecond) override { bitrateLimits.push_back(bitsPerSecond); }
    void expectNewFrameSize() override { ++newSizesExpected; }
    bool reconfigurationPending() const override { return pending; }
    std::int64_t targetBitrateBps() const override {
        // The latest limit counts, and 0 means no limit, which gives the default just as an empty
        // list does. Limits of 8'000'000 and then 0 yield 30'000'000 again.
        return bitrateLimits.empty() || bitrateLimits.back() == 0 ? 30'000'000 : bitrateLimits.back();
    }

    std::vector<CapturedFrame> encoded;
    std::vector<std::int64_t> intervals;
    int scheduledKeyFrames = 0;
    std::vector<std::int64_t> bitrateLimits;
    int newSizesExpected = 0;
    // Set by the test alone; scheduling a key frame or expecting a new size does not raise it.
    bool pending = false;
};

class FakeVirtualDisplayService final : public VirtualDisplayServiceInterface {
public:
    struct Create {
        std::int64_t width, height;
        double refreshRate;
        bool hiDPI;
    };
    std::uint32_t createDisplay(std::int64_t width, std::int64_t height, double refreshRate, bool hiDPI) override {
        creates.push_back({width, height, refreshRate, hiDPI});
        // nextID is not advanced, so repeated creates return the same ID, 7 by default, until the
        // test changes it. A failed create stores 0 here, which also makes the service answer as
        // having no display.
        id = nextID;
        failureReason = id == 0 ? nextFailureReason : std::string();
        return id;
    }
    void destroyDisplay() override {
        // Counts only when a display is live: a destroy after a failed create, after terminate()
        // or after another destroy leaves the count unchanged.
        if (id != 0) ++destroyCount;
        id = 0;
    }
    std::vector<VirtualDisplayMode> availableModes() override { return id ? modes : std::vector<VirtualDisplayMode>{}; }
    std::optional<VirtualDisplayMode> activeMode() override {
        if (!id) return std::nullopt;
        return active;
    }
    bool apply(const VirtualDisplayMode& mode) override {
        // Recorded before the outcome is decided, so refused modes are listed too, while `active`
        // changes only on success.
        applied.push_back(mode);
        if (!applySucceeds) return false;
        active = mode;
        return true;
    }
    std::uint32_t displayID() const override { return id; }
    std::string creationFailureReason() const override { return failureReason; }
    void setTerminationHandler(std::function<void(std::uint32_t, std::string)> handler) override {
        terminationHandler = std::move(handler);
    }
    // As the display system would: the live display went away.
    void terminate(std::string reason) {
        // The ID is saved and cleared before the handler runs. A handler that asks displayID()
        // then sees 0, and one that creates a replacement keeps its new ID, which clearing
        // afterwards would wipe out.
        const auto gone = id;
        id = 0;
        if (terminationHandler) terminationHandler(gone, std::move(reason));
    }

    // 0 makes creation fail with nextFailureReason.
    std::uint32_t nextID = 7;
    std::string nextFailureReason = "no X server could be reached";
    std::string failureReason;
    std::function<void(std::uint32_t, std::string)> terminationHandler;
    std::uint32_t id = 0;
    std::vector<Create> creates;
    int destroyCount = 0;
    std::vector<VirtualDisplayMode> modes;
    // Survives destroyDisplay() and is merely hidden while id is 0, so the next successful create
    // shows it again unless the test resets it.
    std::optional<VirtualDisplayMode> active;
    std::vector<VirtualDisplayMode> applied;
    bool applySucceeds = true;
};

} // namespace pravex::testing
