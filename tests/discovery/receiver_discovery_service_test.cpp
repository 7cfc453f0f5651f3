// The discovery service over a fake browser: what it publishes as services
// come, resolve, fail and go, and what stopping clears.

#include <gtest/gtest.h>

#include "discovery/receiver_discovery_service.hpp"
#include "support/fake_dns_service_browser.hpp"

namespace pravex::testing {
namespace {

// Builds the name and type that the browser reports for an instance; the tests vary just the first
// part, so the same string in a find, a resolution and a removal means the same receiver.
DnsServiceName named(std::string name) { return {std::move(name), "_tessaly._tcp.", "local."}; }

ResolvedDnsService resolved(std::string name, std::string address) {
    ResolvedDnsService r;
    r.service = named(std::move(name));
    r.port = 50999;
    r.addresses = {std::move(address)};
    return r;
}

// The service owns a fake browser built on the State that the fixture also holds. Tests fire the
// callbacks in `browser->events` by hand and read back the calls recorded there, which still works
// once the service is gone.
class DiscoveryServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        service = ReceiverDiscoveryService::create(std::make_unique<FakeDnsServiceBrowser>(browser));
        service->onChange = [this] { ++changes; };
    }
    // Keeps the published order, so comparing with a list checks the sorting as well as the
    // contents.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& r : service->receivers())
            out.push_back(r.displayName);
        return out;
    }

    std::shared_ptr<FakeDnsServiceBrowser::State> browser = std::make_shared<FakeDnsServiceBrowser::State>();
    std::shared_ptr<ReceiverDiscoveryService> service;
    int changes = 0;
};

TEST_F(DiscoveryServiceTest, BrowsesResolvesAndPublishesWiredFirst) {
    service->startBrowsing();
    // A second start while browsing must not open another search, hence the single entry expected
    // next.
    service->startBrowsing();
    ASSERT_EQ(browser->searches.size(), 1u);
    EXPECT_EQ(browser->searches[0], (std::pair<std::string, std::string>{"_tessaly._tcp.", "local."}));
    EXPECT_TRUE(service->isBrowsing());

    auto& e = browser->events;
    e.willSearch();
    e.didFind(named("Alpha"), true);
    e.didFind(named("zeta"), false);
    // Each find starts its own resolution, limited to 3000 ms, and nothing is published until an
    // address arrives.
    ASSERT_EQ(browser->resolves.size(), 2u);
    EXPECT_EQ(browser->resolves[0].second, std::chrono::milliseconds(3000));
    EXPECT_TRUE(service->receivers().empty());

    e.didResolve(resolved("Alpha", "192.168.1.9"));
    e.didResolve(resolved("zeta", "169.254.1.2"));
    // zeta was found last and follows Alpha by name, so only its link-local 169.254 address can
    // put it first.
    EXPECT_EQ(names(), (std::vector<std::string>{"zeta", "Alpha"}));
    EXPECT_EQ(service->receivers()[0].endpointSummary, "169.254.1.2:50999");

    // A later resolution replaces the receiver; one without a usable port leaves it.
    e.didResolve(resolved("Alpha", "10.0.0.7"));
    EXPECT_EQ(service->receivers()[1].host, "10.0.0.7");
    auto badPort = resolved("Alpha", "10.0.0.8");
    badPort.port = 0;
    e.didResolve(badPort);
    EXPECT_EQ(service->receivers()[1].host, "10.0.0.7");

    // With false no further event of the burst is announced, so the removal is published at once.
    // The resolution of that name is stopped too, although it had already given an address.
    e.didRemove(named("zeta"), false);
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha"}));
    ASSERT_EQ(browser->stoppedResolves.size(), 1u);
    EXPECT_EQ(browser->stoppedResolves[0].name, "zeta");
}

TEST_F(DiscoveryServiceTest, RemovalsInABurstArePublishedAtItsEnd) {
    service->startBrowsing();
    auto& e = browser->events;
    e.didFind(named("A"), false);
    e.didResolve(resolved("A", "10.0.0.1"));
    // True says that more events follow: the receiver stays listed until didFinishBurst.
    e.didRemove(named("A"), true);
    EXPECT_EQ(service->receivers().size(), 1u);
    e.didFinishBurst();
    EXPECT_TRUE(service->receivers().empty());
}

TEST_F(DiscoveryServiceTest, AFailedResolutionDropsTheReceiverAndSaysWhy) {
    service->startBrowsing();
    auto& e = browser->events;
    e.didFind(named("Desk"), false);
    e.didResolve(resolved("Desk", "10.0.0.1"));
    // A failure counts even after an earlier success: the address from the first resolution is
    // dropped rather than kept as stale.
    e.didNotResolve(named("Desk"), "Timed out");
    EXPECT_TRUE(service->receivers().empty());
    EXPECT_EQ(service->lastErrorMessage(), "Could not resolve Desk (Timed out)");
    // One unresolved service does not end the search for others.
    EXPECT_TRUE(service->isBrowsing());

    // The name in the message is shown as text: its control characters are marked, not acted on.
    e.didFind(named("Desk\r\nOK"), false);
    e.didNotResolve(named("Desk\r\nOK"), "Timed out");
    // Each control character becomes one U+FFFD, the bytes EF BF BD, so "\r\n" gives two of them.
    // The last hex escape ends before "OK" because O is not a hex digit.
    EXPECT_EQ(service->lastErrorMessage(), "Could not resolve Desk\xEF\xBF\xBD\xEF\xBF\xBDOK (Timed out)");
}

TEST_F(DiscoveryServiceTest, ASearchThatCannotStartIsReportedAndClearedAtTheNextStart) {
    service->startBrowsing();
    browser->events.didNotSearch("Daemon not running");
    EXPECT_FALSE(service->isBrowsing());
    EXPECT_EQ(service->lastErrorMessage(), "Receiver discovery failed (Daemon not running)");
    service->startBrowsing();
    EXPECT_TRUE(service->isBrowsing());
    EXPECT_EQ(service->lastErrorMessage(), std::nullopt);
    // The failed attempt counts as the first search; the restart had to issue a second one.
    EXPECT_EQ(browser->searches.size(), 2u);
}

TEST_F(DiscoveryServiceTest, StoppingClearsEverything) {
    service->startBrowsing();
    auto events = browser->events;
    events.didFind(named("Desk"), false);
    events.didResolve(resolved("Desk", "10.0.0.1"));
    // Taken after the resolution has been published, so a higher count below can come only from
    // stopping.
    const int before = changes;
    service->stopBrowsing();
    EXPECT_GT(changes, before);
    EXPECT_EQ(browser->stopCount, 1);
    EXPECT_FALSE(service->isBrowsing());
    EXPECT_TRUE(service->receivers().empty());
    service->startBrowsing();
    // Goes through `browser->events` again, not the earlier copy, so that it uses the callbacks in
    // place after the restart.
    browser->events.didFind(named("Other"), false);
    browser->events.didResolve(resolved("Other", "10.0.0.2"));
    EXPECT_EQ(names(), (std::vector<std::string>{"Other"}));
}

TEST_F(DiscoveryServiceTest, EventsForAServiceThatIsGoneDoNothing) {
    service->startBrowsing();
    // A copy, so the callbacks can still be fired after the service has been destroyed.
    auto events = browser->events;
    service.reset();
    EXPECT_EQ(browser->stopCount, 1) << "the search ends with the service";
    const int before = changes;
    // The events hold the service weakly: nothing is resolved or published.
    events.didFind(named("Desk"), false);
    events.didResolve(resolved("Desk", "10.0.0.1"));
    events.didFinishBurst();
    EXPECT_TRUE(browser->resolves.empty());
    EXPECT_EQ(changes, before);
}

} // namespace
} // namespace pravex::testing
