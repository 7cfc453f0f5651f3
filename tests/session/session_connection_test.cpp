// The connection part on its own, in virtual time: the hello's time limit
// and the delayed reconnect belong to the session they were made for, and
// a host that failed before its handshake gives way to the next one.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/main_queue.hpp"
#include "session/session_connection.hpp"
#include "support/fake_session_services.hpp"

using namespace std::chrono_literals;

namespace pravex::testing {
namespace {

// Drives the connection part with a fake transport, while the fixture plays the owner: it sets the
// session state by hand and collects the reports of unanswered hellos. The tests give the hosts,
// attempt a connection and move virtual time up to the limits. Delayed steps are tied to the
// session sequence, so beginning the next session must silence those already waiting.
class SessionConnectionTest : public ::testing::Test {
protected:
    ManualMainQueue queue;
    FakeTransportService transport;
    SessionSequence sessions;
    SessionState state = SessionState::connecting();
    std::vector<std::string> unanswered;
    // Declared last because it is built from the queue, transport and sequence above, and its
    // hooks read the state and the list through the fixture.
    SessionConnection connection{
        queue, transport, sessions,
        SessionConnection::Hooks{
            .sessionState = [this]() -> const SessionState& { return state; },
            .videoTransportMode = [] { return NetworkProtocol::VideoTransportMode::tcp; },
            .helloUnanswered = [this](const std::string& reason) { unanswered.push_back(reason); },
            .changed = [] {},
        }};
};

TEST_F(SessionConnectionTest, AnUnansweredHelloIsReportedAfterFiveSeconds) {
    connection.maintain("10.0.0.2", {}, 50999);
    connection.attemptConnection();
    EXPECT_EQ(connection.configuredEndpointSummary(), "10.0.0.2:50999 [TCP]");
    // Nothing else moves the state here, so the test sets the one in which an answer is awaited.
    state = SessionState::waitingForAck();
    connection.sayHello("Sender", 2560, 1440);
    ASSERT_EQ(transport.hellos.size(), 1u);
    // One millisecond short of the limit; the next step lands exactly on it.
    queue.advance(4999ms);
    EXPECT_TRUE(unanswered.empty());
    queue.advance(1ms);
    ASSERT_EQ(unanswered.size(), 1u);
    EXPECT_EQ(unanswered[0], "receiver did not answer the hello");
}

TEST_F(SessionConnectionTest, TheHelloTimeLimitOfAnEndedSessionDoesNothing) {
    connection.maintain("10.0.0.2", {}, 50999);
    connection.attemptConnection();
    state = SessionState::waitingForAck();
    connection.sayHello("Sender", 2560, 1440);
    // A user's connect while the hello is unanswered: a new session, which
    // is again waiting for its acknowledgement when the old limit comes.
    queue.advance(3s);
    sessions.beginNext();
    connection.attemptConnection();
    // 3 s and 2 s make the 5 s at which the first hello's limit falls due. The new session has
    // said no hello, so any report would come from the old one.
    queue.advance(2s);
    EXPECT_TRUE(unanswered.empty());
}

TEST_F(SessionConnectionTest, AFailedHostGivesWayToTheNextUnlessItsHandshakeCompleted) {
    connection.maintain(" a ", {"b", "a", "", "c"}, 50999);
    // Hosts are trimmed, and empty or repeated ones dropped, with the first occurrence keeping its
    // place.
    EXPECT_EQ(connection.desiredHosts(), (std::vector<std::string>{"a", "b", "c"}));
    connection.attemptConnection();

    connection.retryLater("refused");
    EXPECT_TRUE(connection.reconnectPending());
    queue.advance(2s);
    EXPECT_FALSE(connection.reconnectPending());
    ASSERT_EQ(transport.connects.size(), 2u);
    EXPECT_EQ(transport.connects[1].first, "b");

    // A completed handshake holds the host for one retry only: b is tried again, and the next
    // failure without a new handshake moves on to c.
    connection.handshakeCompleted();
    connection.retryLater("connection closed");
    queue.advance(2s);
    EXPECT_EQ(transport.connects.back().first, "b") << "a host that answered is tried again first";
    connection.retryLater("connection closed");
    queue.advance(2s);
    EXPECT_EQ(transport.connects.back().first, "c");
}

TEST_F(SessionConnectionTest, AReconnectOfAnEndedSessionOrAfterStopDoesNothing) {
    connection.maintain("a", {"b"}, 50999);
    connection.attemptConnection();
    connection.retryLater("refused");
    sessions.beginNext();
    queue.advance(2s);
    EXPECT_EQ(transport.connects.size(), 1u);

    connection.retryLater("refused");
    // The retry is still pending when the part is stopped, and stopping also clears the hosts.
    connection.stop();
    queue.advance(2s);
    EXPECT_EQ(transport.connects.size(), 1u);
    EXPECT_FALSE(connection.maintains());
    EXPECT_TRUE(connection.desiredHosts().empty());
}

} // namespace
} // namespace pravex::testing
