// A connection that has been replaced by a newer connect() may still report
// any state; neither link may act on it.

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/network_error.hpp"
#include "support/fake_network_connection.hpp"
#include "transport/cursor_datagram_transport_service.hpp"
#include "transport/transport_service.hpp"

namespace pravex {
namespace {

using testing::FakeNetworkConnectionFactory;

// Collects callback reports as strings. The mutex is there because the service may call back on
// its own thread while the test body reads the list.
class Events {
public:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        // Handing the list over and leaving an empty one means each take() returns what came in
        // since the previous take().
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// One state to inject late, with the name that SCOPED_TRACE adds to a failure inside the loop.
struct LateState {
    const char* name;
    net::ConnectionState state;
};

const LateState kLateStates[] = {
    {"ready", net::ConnectionState::ready()},
    {"failed", net::ConnectionState::failed(net::posixError(ECONNRESET))},
    {"cancelled", net::ConnectionState::cancelled()},
};

TEST(ReplacedConnection, StateReportsDoNothingInTheStreamService) {
    for (const LateState& late : kLateStates) {
        SCOPED_TRACE(late.name);
        Events events;
        auto factory = std::make_shared<FakeNetworkConnectionFactory>();
        auto service = std::make_shared<TransportService>(factory);
        service->onStateChange = [&events](bool connected, std::uint64_t attempt) {
            events.add("state:" + std::to_string(connected) + "#" + std::to_string(attempt));
        };
        service->onError = [&events](const Error& error, std::uint64_t attempt) {
            events.add("error:" + error.domain() + "#" + std::to_string(attempt));
        };
        service->connect("receiver.local", 50999);
        // The snapshot is taken here for its side effect: it waits for the scheduled connect to
        // run, so that factory->last() returns this attempt's connection.
        service->debugSnapshot();
        auto first = factory->last();
        // Stops the fake from answering the coming cancel with a state of its own, so the one late
        // report is the injected late.state.
        first->reportsCancelAutomatically = false;
        service->connect("receiver.local", 50999);
        service->sendHeartbeat();
        service->debugSnapshot();
        auto second = factory->last();
        ASSERT_NE(first, second);
        // Throws away what the two connects reported themselves; from here any event must come
        // from the late state.
        events.take();

        first->reportState(late.state);
        EXPECT_TRUE(events.take().empty());
        // The heartbeat is still queued. A late ready that was acted on would have flushed it into
        // the old connection, and the checks below look for exactly that send and for a receive
        // request.
        EXPECT_EQ(service->debugSnapshot().pendingFrames, 1);
        EXPECT_TRUE(first->sends().empty());
        EXPECT_EQ(first->receiveRequestCount(), 0u);

        // The heartbeat waits for the connection that replaced it.
        second->becomeReady();
        // The attempt number is 2 because this is the service's second connect(), so listeners can
        // tell the two connections apart.
        EXPECT_EQ(events.take(), (std::vector<std::string>{"state:1#2"}));
        EXPECT_EQ(second->sends().size(), 1u);
    }
}

TEST(ReplacedConnection, StateReportsDoNothingInTheDatagramService) {
    for (const LateState& late : kLateStates) {
        SCOPED_TRACE(late.name);
        Events events;
        auto factory = std::make_shared<FakeNetworkConnectionFactory>();
        auto service = std::make_shared<CursorDatagramTransportService>(factory);
        service->onStateChange = [&events](bool connected) { events.add("state:" + std::to_string(connected)); };
        service->onError = [&events](const Error& error) { events.add("error:" + error.domain()); };
        service->connect("receiver.local", 50999);
        service->debugSnapshot();
        auto first = factory->last();
        first->reportsCancelAutomatically = false;
        service->connect("receiver.local", 51000);
        CursorStatePayload state;
        state.normalizedX = 0.5;
        state.appearance = CursorAppearancePayload{7, Bytes::copyOf("png"), 16, 16, 0, 0};
        service->sendCursorState(state);
        service->debugSnapshot();
        auto second = factory->last();
        ASSERT_NE(first, second);
        events.take();

        first->reportState(late.state);
        EXPECT_TRUE(events.take().empty());
        EXPECT_FALSE(service->isConnected());
        CursorDatagramDebugSnapshot s = service->debugSnapshot();
        // The late report is not even counted as a transition, and the cursor state stays queued
        // as the one pending packet.
        EXPECT_EQ(s.receivedStateTransitions, 0u);
        EXPECT_EQ(s.pendingPackets, 1);
        EXPECT_TRUE(first->sends().empty());

        // The queued state waits for the connection that replaced it.
        second->becomeReady();
        EXPECT_EQ(events.take(), (std::vector<std::string>{"state:1"}));
        EXPECT_EQ(second->sends().size(), 1u);
    }
}

} // namespace
} // namespace pravex
