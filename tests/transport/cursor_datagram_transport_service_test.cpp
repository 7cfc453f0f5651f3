#include "transport/cursor_datagram_transport_service.hpp"

#include <pthread.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/network_error.hpp"
#include "protocol/binary_wire.hpp"
#include "support/fake_network_connection.hpp"

namespace pravex {
namespace {

using testing::FakeNetworkConnection;
using testing::FakeNetworkConnectionFactory;
using Snapshot = CursorDatagramDebugSnapshot;

bool onDatagramThread() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name) == "cursorDatagram";
}

// What the service reports, in order: "state:0", "state:1", "error:<domain>:<code>".
class Events {
public:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        if (!onDatagramThread()) offQueue_ = true;
        events_.push_back(std::move(event));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    bool anyOffQueue() {
        std::lock_guard lock(mutex_);
        return offQueue_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
    bool offQueue_ = false;
};

std::string errorEvent(const Error& e) { return "error:" + e.domain() + ":" + std::to_string(e.code()); }

CursorStatePayload motion(double x, double y = 0.25, bool isVisible = true,
                          CursorOwnershipIntent intent = CursorOwnershipIntent::remote) {
    CursorStatePayload s;
    s.timestampNanoseconds = 0x0102030405060708;
    s.normalizedX = x;
    s.normalizedY = y;
    s.isVisible = isVisible;
    s.ownershipIntent = intent;
    return s;
}

CursorStatePayload withAppearance(double x) {
    CursorStatePayload s = motion(x);
    CursorAppearancePayload a;
    a.signature = 77;
    a.pngData = Bytes::copyOf("\x89PNG picture");
    a.widthPoints = 16;
    a.heightPoints = 24;
    s.appearance = a;
    return s;
}

// The state an envelope datagram carries; fails the test when it is not one.
CursorStatePayload stateOfEnvelope(const Bytes& datagram) {
    auto envelope = decodeNetworkEnvelope(datagram.span());
    EXPECT_TRUE(envelope.ok());
    if (!envelope.ok()) return {};
    EXPECT_EQ(envelope->type, NetworkProtocol::MessageType::cursorState);
    auto state = decodeCursorStatePayload(envelope->payload.span());
    EXPECT_TRUE(state.ok());
    return state.ok() ? *state : CursorStatePayload{};
}

std::vector<double> xsOfEnvelopes(const std::vector<Bytes>& datagrams) {
    std::vector<double> xs;
    for (const auto& d : datagrams)
        xs.push_back(stateOfEnvelope(d).normalizedX);
    return xs;
}

class CursorDatagramTransportServiceTest : public ::testing::Test {
protected:
    CursorDatagramTransportServiceTest() {
        service->onStateChange = [this](bool connected) { events.add(connected ? "state:1" : "state:0"); };
        service->onError = [this](const Error& error) { events.add(errorEvent(error)); };
    }
    ~CursorDatagramTransportServiceTest() override {
        service.reset();
        EXPECT_FALSE(events.anyOffQueue()) << "a callback ran off the datagram queue";
    }

    // Waits until the work scheduled so far has run.
    Snapshot settle() { return service->debugSnapshot(); }

    std::shared_ptr<FakeNetworkConnection> connect(std::uint16_t port = 50999) {
        service->connect("receiver.local", port);
        settle();
        auto connection = factory->last();
        EXPECT_NE(connection, nullptr);
        return connection;
    }
    std::shared_ptr<FakeNetworkConnection> connectAndBecomeReady(std::uint16_t port = 50999) {
        auto connection = connect(port);
        if (connection) connection->becomeReady();
        return connection;
    }

    Events events;
    std::shared_ptr<FakeNetworkConnectionFactory> factory = std::make_shared<FakeNetworkConnectionFactory>();
    std::shared_ptr<CursorDatagramTransportService> service = std::make_shared<CursorDatagramTransportService>(factory);
};

TEST_F(CursorDatagramTransportServiceTest, ConnectsOverUdpToTheHostAndPortOnItsOwnQueue) {
    auto connection = connectAndBecomeReady(4242);
    EXPECT_EQ(connection->host, "receiver.local");
    EXPECT_EQ(connection->port, 4242);
    EXPECT_EQ(connection->parameters.protocol, net::ConnectionProtocol::udp);
    EXPECT_FALSE(connection->parameters.includePeerToPeer);
    EXPECT_TRUE(connection->parameters.allowLocalEndpointReuse);
    ASSERT_TRUE(connection->isStarted());
    EXPECT_EQ(connection->startedQueue()->label(), "tessaly.sender.cursorDatagram");
    EXPECT_EQ(connection->receiveRequestCount(), 0u);
    // The connect's own disconnect reports "disconnected" first.
    EXPECT_EQ(events.take(), (std::vector<std::string>{"state:0", "state:1"}));
    EXPECT_EQ(settle().receivedStateTransitions, 1u);
}

TEST_F(CursorDatagramTransportServiceTest, MotionIsOneBinaryDatagramWithoutCompletion) {
    struct Case {
        const char* name;
        CursorStatePayload state;
        std::uint8_t flags;
    };
    const Case cases[] = {
        {"visible remote", motion(0.1, 0.75, true, CursorOwnershipIntent::remote), 0x01},
        {"invisible local handoff", motion(0.1, 0.75, false, CursorOwnershipIntent::localHandoff), 0x02},
        {"hidden cursor", motion(0.1, 0.75, false, CursorOwnershipIntent::hidden), 0x04},
        {"visible hidden intent", motion(0.1, 0.75, true, CursorOwnershipIntent::hidden), 0x05},
    };
    auto connection = connectAndBecomeReady();
    for (const Case& c : cases)
        service->sendCursorState(c.state);
    Snapshot s = settle();
    EXPECT_EQ(s.sentMotionPackets, std::size(cases));
    EXPECT_EQ(s.sentQueuedPackets, 0u);
    EXPECT_EQ(s.networkInFlightCount, 0);
    auto sends = connection->sends();
    ASSERT_EQ(sends.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Bytes& d = sends[i].content;
        ASSERT_EQ(d.size(), 21u);
        EXPECT_EQ(d.view().substr(0, 4), "QVCM");
        EXPECT_EQ(d[4], cases[i].flags);
        EXPECT_EQ(loadUInt64BE(d.data() + 5), 0x0102030405060708u);
        EXPECT_EQ(loadUInt32BE(d.data() + 13), 0x3DCCCCCDu); // 0.1f
        EXPECT_EQ(loadUInt32BE(d.data() + 17), 0x3F400000u); // 0.75f
        EXPECT_FALSE(sends[i].wantsCompletion);
    }
}

TEST_F(CursorDatagramTransportServiceTest, MotionBeforeReadyIsLostUncountedWhileAnAppearanceStateWaits) {
    auto connection = connect();
    service->sendCursorState(motion(0.3));
    service->sendCursorState(withAppearance(0.4));
    service->sendCursorState(motion(0.5));
    Snapshot s = settle();
    EXPECT_EQ(s.sentMotionPackets, 0u);
    EXPECT_EQ(s.pendingPackets, 1);
    EXPECT_TRUE(connection->sends().empty());

    connection->becomeReady();
    auto sends = connection->sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_TRUE(sends[0].wantsCompletion);
    EXPECT_DOUBLE_EQ(stateOfEnvelope(sends[0].content).normalizedX, 0.4);
    s = settle();
    EXPECT_EQ(s.sentMotionPackets, 0u);
    EXPECT_EQ(s.sentQueuedPackets, 1u);
    EXPECT_EQ(s.pendingPackets, 0);
    EXPECT_EQ(s.networkInFlightCount, 1);
}

TEST_F(CursorDatagramTransportServiceTest, EnvelopeDatagramCarriesTheStateWithoutAppearanceAndSequenceZero) {
    auto connection = connectAndBecomeReady();
    service->sendCursorState(withAppearance(0.4));
    settle();
    auto sent = connection->sentContents();
    ASSERT_EQ(sent.size(), 1u);
    // One whole JSON document: no length prefix.
    EXPECT_EQ(sent[0][0], '{');
    auto envelope = decodeNetworkEnvelope(sent[0].span());
    ASSERT_TRUE(envelope.ok());
    EXPECT_EQ(envelope->version, 2);
    EXPECT_EQ(static_cast<int>(envelope->type), 6);
    EXPECT_EQ(envelope->sequenceNumber, 0u);
    EXPECT_EQ(envelope->payload.view().find("appearance"), std::string_view::npos) << envelope->payload.str();
    CursorStatePayload expected = withAppearance(0.4);
    expected.appearance.reset();
    EXPECT_EQ(stateOfEnvelope(sent[0]), expected);
}

TEST_F(CursorDatagramTransportServiceTest, SixQueuedWhileNotReadyEvictTheOldestTwoAndFourLeaveAtOnce) {
    auto connection = connect();
    for (int i = 1; i <= 6; ++i)
        service->sendCursorState(withAppearance(i / 10.0));
    Snapshot s = settle();
    EXPECT_EQ(s.pendingPackets, 4);
    EXPECT_EQ(s.droppedQueuedPackets, 2u);

    connection->becomeReady();
    EXPECT_EQ(xsOfEnvelopes(connection->sentContents()), (std::vector<double>{0.3, 0.4, 0.5, 0.6}));
    s = settle();
    EXPECT_EQ(s.networkInFlightCount, 4);
    EXPECT_EQ(s.sentQueuedPackets, 4u);
    EXPECT_EQ(s.pendingPackets, 0);
}

TEST_F(CursorDatagramTransportServiceTest, AFifthQueuedPacketWaitsForACompletion) {
    auto connection = connectAndBecomeReady();
    for (int i = 1; i <= 5; ++i)
        service->sendCursorState(withAppearance(i / 10.0));
    // Motion takes no slot and passes the waiting packet.
    service->sendCursorState(motion(0.9));
    Snapshot s = settle();
    EXPECT_EQ(connection->sends().size(), 5u);
    EXPECT_EQ(s.networkInFlightCount, 4);
    EXPECT_EQ(s.pendingPackets, 1);

    ASSERT_TRUE(connection->completeSend());
    auto sent = connection->sentContents();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_DOUBLE_EQ(stateOfEnvelope(sent[5]).normalizedX, 0.5);
    s = settle();
    EXPECT_EQ(s.networkInFlightCount, 4);
    EXPECT_EQ(s.pendingPackets, 0);
    EXPECT_EQ(s.sentQueuedPackets, 5u);
    EXPECT_EQ(s.sentMotionPackets, 1u);
}

TEST_F(CursorDatagramTransportServiceTest, ACompletionWithAnErrorIsCountedReportedAndFreesItsSlot) {
    auto connection = connectAndBecomeReady();
    for (int i = 1; i <= 5; ++i)
        service->sendCursorState(withAppearance(i / 10.0));
    settle();
    events.take();
    // A datagram refused by the peer: the connection stays ready.
    ASSERT_TRUE(connection->completeSend(net::posixError(ECONNREFUSED)));
    Snapshot s = settle();
    EXPECT_EQ(events.take(), (std::vector<std::string>{"error:POSIXError:" + std::to_string(ECONNREFUSED)}));
    EXPECT_EQ(s.sendErrors, 1u);
    EXPECT_EQ(s.networkInFlightCount, 4);
    EXPECT_EQ(connection->sends().size(), 5u);

    service->sendCursorState(motion(0.9));
    EXPECT_EQ(settle().sentMotionPackets, 1u);
    EXPECT_EQ(connection->sends().size(), 6u);
}

TEST_F(CursorDatagramTransportServiceTest, AStateThatCannotBeEncodedIsCountedAndReported) {
    auto connection = connectAndBecomeReady();
    events.take();
    service->sendCursorState(withAppearance(std::numeric_limits<double>::quiet_NaN()));
    Snapshot s = settle();
    EXPECT_EQ(s.sendErrors, 1u);
    EXPECT_EQ(s.pendingPackets, 0);
    auto reported = events.take();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].rfind("error:" + std::string(kEncodingErrorDomain) + ":", 0), 0u) << reported[0];
    EXPECT_TRUE(connection->sends().empty());
}

TEST_F(CursorDatagramTransportServiceTest, ConnectionStatesSetTheFlagAndAreCounted) {
    struct Case {
        const char* name;
        net::ConnectionState state;
        std::vector<std::string> events;
        std::uint64_t transitions;
        bool sendsMotion;
    };
    const Error refused = net::posixError(ENETUNREACH);
    const Case cases[] = {
        {"ready", net::ConnectionState::ready(), {"state:1"}, 1, true},
        {"failed", net::ConnectionState::failed(refused), {"state:0", errorEvent(refused)}, 1, false},
        {"cancelled", net::ConnectionState::cancelled(), {"state:0"}, 1, false},
        {"preparing", net::ConnectionState::preparing(), {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = connect(static_cast<std::uint16_t>(1000 + factory->connectionCount()));
        events.take();
        connection->reportState(c.state);
        EXPECT_EQ(events.take(), c.events);
        service->sendCursorState(motion(0.5));
        Snapshot s = settle();
        EXPECT_EQ(s.receivedStateTransitions, c.transitions);
        EXPECT_EQ(s.sentMotionPackets, c.sendsMotion ? 1u : 0u);
        EXPECT_EQ(connection->sends().size(), c.sendsMotion ? 1u : 0u);
        EXPECT_EQ(service->isConnected(), c.sendsMotion);
    }
}

TEST_F(CursorDatagramTransportServiceTest, ConnectingAgainToTheSameEndpointKeepsTheConnection) {
    auto first = connectAndBecomeReady(50999);
    service->sendCursorState(motion(0.5));
    service->connect("receiver.local", 50999);
    Snapshot s = settle();
    EXPECT_EQ(factory->connectionCount(), 1u);
    EXPECT_EQ(first->cancelCount(), 0);
    EXPECT_EQ(s.sentMotionPackets, 1u);
    events.take();

    service->connect("receiver.local", 51000);
    s = settle();
    EXPECT_EQ(events.take(), (std::vector<std::string>{"state:0"}));
    EXPECT_EQ(first->cancelCount(), 1);
    ASSERT_EQ(factory->connectionCount(), 2u);
    EXPECT_EQ(factory->last()->port, 51000);
    EXPECT_EQ(s, Snapshot{});

    service->connect("other.local", 51000);
    settle();
    EXPECT_EQ(factory->connectionCount(), 3u);
    EXPECT_EQ(factory->last()->host, "other.local");
}

TEST_F(CursorDatagramTransportServiceTest, DisconnectResetsEverythingAndDropsTheLink) {
    auto connection = connectAndBecomeReady();
    for (int i = 1; i <= 9; ++i)
        service->sendCursorState(withAppearance(i / 10.0));
    service->sendCursorState(motion(0.5));
    connection->completeSend(net::posixError(ECONNREFUSED));
    Snapshot before = settle();
    EXPECT_NE(before, Snapshot{});
    events.take();

    EXPECT_TRUE(service->isConnected());
    service->disconnect();
    EXPECT_EQ(settle(), Snapshot{});
    EXPECT_FALSE(service->isConnected());
    EXPECT_EQ(events.take(), (std::vector<std::string>{"state:0"}));
    EXPECT_EQ(connection->cancelCount(), 1);

    // Nothing goes out any more, and the connection that was dropped reports nothing.
    const std::size_t sentBefore = connection->sends().size();
    service->sendCursorState(motion(0.6));
    connection->completeSend();
    Snapshot after = settle();
    EXPECT_EQ(after, Snapshot{});
    EXPECT_EQ(connection->sends().size(), sentBefore);
    EXPECT_TRUE(events.take().empty());

    // Connecting to the same endpoint again makes a new connection.
    service->connect("receiver.local", 50999);
    settle();
    EXPECT_EQ(factory->connectionCount(), 2u);
}

TEST_F(CursorDatagramTransportServiceTest, IgnoresLateCallbacksOfAReplacedConnection) {
    auto first = connectAndBecomeReady(50999);
    first->reportsCancelAutomatically = false;
    for (int i = 1; i <= 2; ++i)
        service->sendCursorState(withAppearance(i / 10.0));
    settle();
    auto second = connectAndBecomeReady(51000);
    events.take();

    first->completeSend(net::posixError(ECANCELED));
    first->completeSend();
    first->reportCancelled();
    first->fail(net::posixError(ENETDOWN));
    Snapshot s = settle();
    EXPECT_TRUE(events.take().empty());
    EXPECT_EQ(s.networkInFlightCount, 0);
    EXPECT_EQ(s.sendErrors, 0u);
    EXPECT_EQ(s.receivedStateTransitions, 1u);

    service->sendCursorState(motion(0.5));
    EXPECT_EQ(settle().sentMotionPackets, 1u);
    EXPECT_EQ(second->sends().size(), 1u);
}

TEST_F(CursorDatagramTransportServiceTest, RefusedPortIsAnInvalidEndpoint) {
    factory->refusePort(0);
    service->connect("receiver.local", 0);
    settle();
    EXPECT_EQ(events.take(),
              (std::vector<std::string>{"state:0", errorEvent(makeError(TransportServiceError::invalidEndpoint))}));
    EXPECT_EQ(factory->connectionCount(), 0u);
}

TEST_F(CursorDatagramTransportServiceTest, DebugSnapshotWorksFromInsideACallback) {
    std::weak_ptr<CursorDatagramTransportService> weak = service;
    std::vector<std::uint64_t> transitionsSeen;
    service->onStateChange = [weak, &transitionsSeen](bool) {
        if (auto s = weak.lock()) transitionsSeen.push_back(s->debugSnapshot().receivedStateTransitions);
    };
    connectAndBecomeReady();
    EXPECT_EQ(transitionsSeen, (std::vector<std::uint64_t>{0, 1}));
}

TEST_F(CursorDatagramTransportServiceTest, DestroyingTheServiceCancelsItsConnection) {
    auto connection = connectAndBecomeReady();
    std::weak_ptr<CursorDatagramTransportService> weak = service;
    service.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(connection->cancelCount(), 1);
}

} // namespace
} // namespace pravex
