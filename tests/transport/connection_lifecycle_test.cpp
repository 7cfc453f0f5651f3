/*
 * Drives a ConnectionLifecycle through fake network connections and checks which of their states
 * and completions reach its owner. The fixture's link gets its connections from a fake factory; a
 * test opens one on the link's queue, plays states or completions on the fake, then compares the
 * strings gathered in Reports. Calls that open, close, cancel or read the held connection go
 * through the queue, and tests that expect silence or a posted state let the queue drain before
 * looking. The last test builds its own link, because it has to destroy it.
 */
#include "transport/connection_lifecycle.hpp"

#include <cerrno>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/network_error.hpp"
#include "support/fake_network_connection.hpp"

namespace pravex {
namespace {

using testing::FakeNetworkConnection;
using testing::FakeNetworkConnectionFactory;

// What reached the owner, in order: "ready", "cancelled", "failed:<domain>:<code>",
// "sent", "received".
class Reports {
public:
    void add(std::string report) {
        std::lock_guard lock(mutex_);
        reports_.push_back(std::move(report));
    }
    // Hands over what was recorded and leaves the list empty, so a second call shows only what
    // came after the first. Tests also call it just to discard earlier reports.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(reports_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> reports_;
};

// The connected flag is looked at first, so an error only counts when not connected; no error then
// means cancelled. ECONNREFUSED, 111 on Linux, gives "failed:POSIXError:111".
std::string describeState(bool connected, const std::optional<Error>& failure) {
    if (connected) return "ready";
    if (!failure) return "cancelled";
    return "failed:" + failure->domain() + ":" + std::to_string(failure->code());
}

class ConnectionLifecycleTest : public ::testing::Test {
protected:
    // Blocks the test thread until the work has run on the link's queue, and returns its result.
    // Work queued earlier has run by then too, which is why an empty lambda serves as a barrier.
    template <class F> auto onQueue(F work) { return link.queue().syncResult(std::move(work)); }
    // Waits until the queue has also run what its work so far posted (a
    // cancelled state, say), which joins the queue only once that work ends.
    void settle() {
        std::promise<void> done;
        // The inner block is posted only when the outer one runs, so it lands behind anything that
        // earlier work posted while running. A single block could run ahead of such a follow-up.
        // Calling this from the queue itself would never return, since the wait would hold up the
        // blocks it waits for.
        link.queue().async([this, &done] { link.queue().async([&done] { done.set_value(); }); });
        done.get_future().wait();
    }

    // Opening again while a connection is held replaces it; the result is the newest one the
    // factory made. The shared pointer lets a test go on playing reports on a connection the link
    // has already let go of.
    std::shared_ptr<FakeNetworkConnection> open(std::uint16_t port = 50999) {
        const bool opened =
            onQueue([&] { return link.open(owner, "receiver.local", port, net::ConnectionParameters::udp()); });
        EXPECT_TRUE(opened);
        return factory->last();
    }
    // A send and a receive on the connection held, each with a guarded completion.
    void sendAndReceive() {
        // Both guards are made on the queue while the connection is held, which ties the
        // completions to that connection. They record only that they ran, not the error they were
        // given.
        onQueue([this] {
            link.connection()->send(Bytes::copyOf("x"),
                                    link.guard([this](std::optional<Error>) { reports.add("sent"); }));
            link.connection()->receive(1, 16, link.guard([this](std::optional<Bytes>, bool, std::optional<Error>) {
                reports.add("received");
            }));
        });
    }

    // Members are destroyed in reverse order: the owner goes first, then the link, and the factory
    // and this record last. The link's callback writes here, so the record has to be declared
    // before the link.
    Reports reports;
    std::shared_ptr<FakeNetworkConnectionFactory> factory = std::make_shared<FakeNetworkConnectionFactory>();
    ConnectionLifecycle link{"tessaly.test.link", factory, [this](bool connected, std::optional<Error> failure) {
                                 reports.add(describeState(connected, failure));
                             }};
    // Stands for the service holding the lifecycle: gone before it.
    std::shared_ptr<int> owner = std::make_shared<int>(0);
};

// Peer-to-peer is asked for and must come out switched off, while the other options asked for are
// kept. Local endpoint reuse must be on although the test never sets it.
TEST_F(ConnectionLifecycleTest, OpenMakesAConnectionWithoutPeerToPeerAndStartsItOnTheQueue) {
    net::ConnectionParameters asked = net::ConnectionParameters::tcp(/*noDelay=*/true, /*enableKeepalive=*/true);
    asked.includePeerToPeer = true;
    ASSERT_TRUE(onQueue([&] { return link.open(owner, "receiver.local", 4242, asked); }));
    auto connection = factory->last();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->host, "receiver.local");
    EXPECT_EQ(connection->port, 4242);
    EXPECT_EQ(connection->parameters.protocol, net::ConnectionProtocol::tcp);
    EXPECT_TRUE(connection->parameters.noDelay);
    EXPECT_TRUE(connection->parameters.enableKeepalive);
    EXPECT_FALSE(connection->parameters.includePeerToPeer);
    EXPECT_TRUE(connection->parameters.allowLocalEndpointReuse);
    EXPECT_EQ(connection->startedQueue(), &link.queue());
    EXPECT_EQ(onQueue([this] { return link.connection(); }), connection.get());
    EXPECT_FALSE(link.isReady());
    EXPECT_TRUE(reports.take().empty());
}

// Preparing and waiting produce no report. A failure that carries no error still arrives with one,
// NetworkConnectionError 0, because a missing error would read as cancelled.
TEST_F(ConnectionLifecycleTest, PassesOnReadyFailedAndCancelledOnly) {
    const Error refused = net::posixError(ECONNREFUSED);
    struct Case {
        const char* name;
        std::vector<net::ConnectionState> states;
        std::vector<std::string> reports;
        bool isReady;
    };
    const Case cases[] = {
        {"ready", {net::ConnectionState::ready()}, {"ready"}, true},
        {"preparing_then_ready", {net::ConnectionState::preparing(), net::ConnectionState::ready()}, {"ready"}, true},
        {"failed_with_its_error",
         {net::ConnectionState::ready(), net::ConnectionState::failed(refused)},
         {"ready", "failed:POSIXError:" + std::to_string(ECONNREFUSED)},
         false},
        {"failed_without_an_error",
         {net::ConnectionState{net::ConnectionState::Kind::failed, std::nullopt}},
         {"failed:NetworkConnectionError:0"},
         false},
        {"cancelled",
         {net::ConnectionState::ready(), net::ConnectionState::cancelled()},
         {"ready", "cancelled"},
         false},
        {"waiting", {net::ConnectionState{net::ConnectionState::Kind::waiting, std::nullopt}}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = open();
        // One link serves all the cases, so each open() replaces the connection of the case
        // before; the record starts empty for the states played next.
        reports.take();
        for (const auto& state : c.states)
            connection->reportState(state);
        EXPECT_EQ(reports.take(), c.reports);
        EXPECT_EQ(link.isReady(), c.isReady);
        // Failed or cancelled, it is still held until closed or replaced.
        EXPECT_EQ(onQueue([this] { return link.connection(); }), connection.get());
    }
}

// Plays each of five late reports after each of four ways to leave, 20 rounds in all. The
// still_held rounds show that the same report does arrive otherwise, so silence in the others
// means something.
TEST_F(ConnectionLifecycleTest, NothingAConnectionLeftBehindReportsReachesTheOwner) {
    struct Way {
        const char* name;
        std::function<void()> leave;
        bool reaches;
    };
    const Way ways[] = {
        {"still_held", [] {}, true},
        {"replaced", [this] { open(51000); }, false},
        {"closed", [this] { onQueue([this] { link.close(); }); }, false},
        {"owner_gone", [this] { owner.reset(); }, false},
    };
    struct Report {
        const char* name;
        std::function<void(FakeNetworkConnection&)> play;
        std::string expected;
    };
    const Report late[] = {
        {"ready", [](FakeNetworkConnection& c) { c.becomeReady(); }, "ready"},
        {"failed", [](FakeNetworkConnection& c) { c.fail(net::posixError(ENETDOWN)); },
         "failed:POSIXError:" + std::to_string(ENETDOWN)},
        {"cancelled", [](FakeNetworkConnection& c) { c.reportCancelled(); }, "cancelled"},
        {"send_completion", [](FakeNetworkConnection& c) { c.completeSend(net::posixError(ECANCELED)); }, "sent"},
        {"receive_completion", [](FakeNetworkConnection& c) { c.deliverError(net::posixError(ECANCELED)); },
         "received"},
    };
    for (const Way& way : ways) {
        for (const Report& report : late) {
            SCOPED_TRACE(std::string(way.name) + " " + report.name);
            // The owner_gone rounds leave this pointer empty, so every round needs a fresh owner
            // before it opens.
            owner = std::make_shared<int>(0);
            auto connection = open();
            // Replacing or closing cancels the connection; with its automatic report off, the
            // cancelled state comes only when the test plays it.
            connection->reportsCancelAutomatically = false;
            sendAndReceive();
            way.leave();
            // Has to stand between leaving and playing, so that only the late report is compared.
            reports.take();
            report.play(*connection);
            EXPECT_EQ(reports.take(),
                      way.reaches ? std::vector<std::string>{report.expected} : std::vector<std::string>{});
            // Only the connection held can make the link ready.
            EXPECT_EQ(link.isReady(), way.reaches && report.expected == "ready");
            onQueue([this] { link.close(); });
        }
    }
}

TEST_F(ConnectionLifecycleTest, CancelKeepsTheConnectionWhoseCancelledStateStillComes) {
    auto connection = open();
    connection->becomeReady();
    reports.take();
    onQueue([this] { link.cancel(); });
    EXPECT_FALSE(link.isReady());
    EXPECT_EQ(connection->cancelCount(), 1);
    settle();
    EXPECT_EQ(reports.take(), (std::vector<std::string>{"cancelled"}));
    EXPECT_EQ(onQueue([this] { return link.connection(); }), connection.get());
}

// A failed open is not a no-op: the connection held before is cancelled and dropped, and the
// factory's count stays at 1 because no second one was made.
TEST_F(ConnectionLifecycleTest, ARefusedPortDropsTheConnectionHeldAndHoldsNone) {
    auto first = open();
    first->becomeReady();
    factory->refusePort(0);
    EXPECT_FALSE(onQueue([this] { return link.open(owner, "receiver.local", 0, net::ConnectionParameters::udp()); }));
    EXPECT_EQ(first->cancelCount(), 1);
    EXPECT_EQ(factory->connectionCount(), 1u);
    EXPECT_EQ(onQueue([this] { return link.connection(); }), nullptr);
    EXPECT_FALSE(link.isReady());
    // Gives the cancelled state time to arrive, so that its absence below is not just a matter of
    // timing.
    settle();
    // The first connection's cancelled state comes after it was let go of.
    EXPECT_EQ(reports.take(), (std::vector<std::string>{"ready"}));
}

// The base class lets a shared or weak pointer be obtained from the plain reference that
// schedule() is given.
struct Owner : std::enable_shared_from_this<Owner> {
    std::vector<bool> ranOnQueue;
};

TEST_F(ConnectionLifecycleTest, ScheduledWorkRunsOnTheQueueOnlyWhileItsOwnerLives) {
    auto alive = std::make_shared<Owner>();
    link.schedule(*alive, [this](Owner& o) { o.ranOnQueue.push_back(link.queue().isCurrent()); });
    onQueue([] {});
    EXPECT_EQ(alive->ranOnQueue, (std::vector<bool>{true}));

    // Gone before the queue gets to the work.
    std::promise<void> release;
    // Holds the queue up until the promise is set, so the work scheduled next is certain to be
    // still waiting when its owner goes. The release must come before the barrier below, or both
    // would wait forever.
    link.queue().async([&release] { release.get_future().wait(); });
    bool ran = false;
    auto gone = std::make_shared<Owner>();
    link.schedule(*gone, [&ran](Owner&) { ran = true; });
    gone.reset();
    release.set_value();
    onQueue([] {});
    EXPECT_FALSE(ran);
}

TEST(ConnectionLifecycle, DestroyingItCancelsTheConnection) {
    auto factory = std::make_shared<FakeNetworkConnectionFactory>();
    auto owner = std::make_shared<int>(0);
    int states = 0;
    auto link = std::make_unique<ConnectionLifecycle>("tessaly.test.link", factory,
                                                      [&states](bool, std::optional<Error>) { ++states; });
    ASSERT_TRUE(link->queue().syncResult(
        [&] { return link->open(owner, "receiver.local", 50999, net::ConnectionParameters::udp()); }));
    auto connection = factory->last();
    // With the owner gone before the link, the connection must still be cancelled once, and the
    // state callback must not run.
    owner.reset();
    link.reset();
    EXPECT_EQ(connection->cancelCount(), 1);
    EXPECT_EQ(states, 0);
}

} // namespace
} // namespace pravex
