#pragma once
// Turns the pointer's position on the virtual display into cursor states
// while the side cursor overlay is on. Poll requests (input events and
// refresh ticks, handed over by the coordinator) are coalesced: at most one
// poll is pending, and polls are at least 1/framesPerSecond apart. Each poll
// reads the pointer, decides whether it is on the display and who owns it
// (the receiver, the local desktop after it left through an edge, or
// nobody), and sends a state only when something the receiver would notice
// changed: over the datagram link while that is connected, else over the
// stream.
//
// Threads: all work runs on the sampler's queue (its own serial queue in the
// program, the manual queue in tests). start(), stop(), setDisplayScale() and
// requestPoll() hand their work over without waiting; latestStateSnapshot()
// and debugSnapshot() wait for the queue, so never call them from the
// pointer platform's or a transport's queue. Scheduled polls hold the
// sampler weakly: create it with create().

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/task_queue.hpp"
#include "cursor/cursor_pointer_platform.hpp"
#include "protocol/network_protocol.hpp"
#include "transport/transport_service_interface.hpp"

namespace pravex {

class SenderCursorMotionSampler : public std::enable_shared_from_this<SenderCursorMotionSampler> {
public:
    static constexpr std::string_view kQueueLabel = "tessaly.sender.cursorMotionSampler";
    static constexpr double kEdgeBand = 0.05;
    static constexpr std::uint64_t kHandoffMemoryNanoseconds = 500'000'000;
    static constexpr double kReentryDistancePoints = 2.0;
    static constexpr double kPositionChangeThreshold = 2e-05;

    struct DebugSnapshot {
        std::uint64_t requestedPolls = 0;
        std::uint64_t coalescedPolls = 0;
        std::uint64_t executedPolls = 0;
        std::uint64_t sentPackets = 0;
        std::uint64_t suppressedPackets = 0;
        std::uint64_t lastRequestedPollTimestampNanoseconds = 0;
        std::uint64_t lastExecutedPollTimestampNanoseconds = 0;
        bool pollPending = false;
        friend bool operator==(const DebugSnapshot&, const DebugSnapshot&) = default;
    };

    enum class CursorHandoffEdge { left, right, top, bottom };
    struct Point {
        double x = 0;
        double y = 0;
        friend bool operator==(const Point&, const Point&) = default;
    };

    // On a serial queue of its own (kQueueLabel).
    static std::shared_ptr<SenderCursorMotionSampler>
    create(std::shared_ptr<TransportServiceInterface> transportService,
           std::shared_ptr<CursorDatagramTransportServiceInterface> cursorDatagramTransportService,
           std::shared_ptr<CursorPointerPlatform> pointerPlatform);
    // On the given queue, which must outlive the sampler's work.
    static std::shared_ptr<SenderCursorMotionSampler>
    create(std::shared_ptr<TransportServiceInterface> transportService,
           std::shared_ptr<CursorDatagramTransportServiceInterface> cursorDatagramTransportService,
           std::shared_ptr<CursorPointerPlatform> pointerPlatform, std::shared_ptr<TaskQueue> queue);

    struct Key {
        explicit Key() = default;
    };
    SenderCursorMotionSampler(Key, std::shared_ptr<TransportServiceInterface> transportService,
                              std::shared_ptr<CursorDatagramTransportServiceInterface> cursorDatagramTransportService,
                              std::shared_ptr<CursorPointerPlatform> pointerPlatform, std::shared_ptr<TaskQueue> queue);

    void start(std::uint32_t displayID, std::int64_t framesPerSecond, bool preferDatagramTransport);
    void stop();
    // Desktop units per point of the display's active mode: 2 on a 2x
    // display, where the re-entry distance of 2 points is 4 pixels. 1 until
    // set; kept across start and stop.
    void setDisplayScale(double scale);
    void requestPoll();
    std::optional<CursorStatePayload> latestStateSnapshot();
    DebugSnapshot debugSnapshot();

    // The geometry rules, for tests.
    static std::optional<CursorHandoffEdge> cursorHandoffEdgeJustOutside(double x, double y, const CursorRect& rect);
    static Point clampedNormalizedCursorPosition(double x, double y, const CursorRect& rect);
    static std::optional<CursorHandoffEdge> cursorHandoffEdgeNear(Point p);
    // width and height in points.
    static bool canReacquireRemoteCursor(Point p, std::optional<CursorHandoffEdge> edge, double widthPoints,
                                         double heightPoints);

private:
    void performStart(std::uint32_t displayID, std::int64_t framesPerSecond, bool preferDatagramTransport);
    void performStop();
    void resetHistory();
    void performRequestPoll();
    void executePoll(std::uint64_t generation);
    CursorStatePayload currentCursorState();
    bool shouldSendCursorState(const CursorStatePayload& state) const;
    CursorOwnershipIntent visibleCursorOwnershipIntent(Point p, const CursorRect& rect, std::uint64_t now);
    CursorOwnershipIntent hiddenCursorOwnershipIntent(std::uint64_t now, double x, double y, const CursorRect& rect);
    bool lastVisibleIsNearEdgeRecently(std::uint64_t now) const;
    std::uint64_t now() const { return queue_->clock().uptimeNanoseconds(); }
    template <class Work> void schedule(Work work);

    std::shared_ptr<TaskQueue> queue_;
    std::shared_ptr<TransportServiceInterface> transportService_;
    std::shared_ptr<CursorDatagramTransportServiceInterface> cursorDatagramTransportService_;
    std::shared_ptr<CursorPointerPlatform> pointerPlatform_;

    // Touched on queue_ only.
    bool isRunning_ = false;
    std::uint32_t displayID_ = 0;
    std::uint64_t minimumIntervalNanoseconds_ = 0;
    bool preferDatagramTransport_ = false;
    double displayScale_ = 1.0;
    bool pendingPoll_ = false;
    // Stands for the cancellable work item: a scheduled poll runs only while
    // the generation it was made in is current; start and stop move it on.
    std::uint64_t pollGeneration_ = 0;
    std::uint64_t lastPollTimestampNanoseconds_ = 0;
    std::uint64_t lastRequestedPollTimestampNanoseconds_ = 0;
    std::uint64_t lastExecutedPollTimestampNanoseconds_ = 0;
    std::optional<CursorStatePayload> lastSentCursorState_;
    std::optional<CursorStatePayload> latestStateSnapshotStorage_;
    std::optional<Point> lastVisibleCursorNormalizedPosition_;
    std::optional<std::uint64_t> lastVisibleCursorTimestampNanoseconds_;
    std::optional<CursorHandoffEdge> lastCursorHandoffEdge_;
    std::uint64_t requestedPollCount_ = 0;
    std::uint64_t coalescedPollCount_ = 0;
    std::uint64_t executedPollCount_ = 0;
    std::uint64_t sentPacketCount_ = 0;
    std::uint64_t suppressedPacketCount_ = 0;
};

std::string_view toString(SenderCursorMotionSampler::CursorHandoffEdge edge);

} // namespace pravex
