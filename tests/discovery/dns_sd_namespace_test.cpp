// Discovery through a real avahi-daemon, in a private network namespace
// with its own bus and daemon (support/private_dns_sd.hpp): a service
// advertised with the receivers' TXT keys is found, resolved and listed,
// and withdrawn again.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/main_queue.hpp"
#include "discovery/avahi/avahi_dns_service_browser.hpp"
#include "discovery/avahi/avahi_service_publisher.hpp"
#include "discovery/discovery_rules.hpp"
#include "discovery/receiver_discovery_service.hpp"
#include "support/private_dns_sd.hpp"

namespace pravex::testing {
namespace {

using namespace std::chrono_literals;

// Runs the main queue until condition holds or the deadline passes.
template <class F> bool runUntil(ManualMainQueue& queue, F condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        queue.drain();
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

avahi::AvahiServicePublisher::Service deskService() {
    return {"Desk Receiver",
            std::string(kReceiverServiceType),
            50123,
            {{"displayName", " Studio Display "},
             {"deviceFamily", "macMini"},
             {"pathOptions", "other=127.0.0.1,wifi=192.0.2.9"}}};
}

TEST(DnsSdNamespace, WithoutADaemonTheSearchFailsAndSaysWhy) {
    ManualMainQueue queue;
    auto discovery = ReceiverDiscoveryService::create(std::make_unique<avahi::AvahiDnsServiceBrowser>(queue));
    discovery->startBrowsing();
    ASSERT_TRUE(runUntil(
        queue, [&] { return discovery->lastErrorMessage().has_value(); }, 5000ms));
    EXPECT_FALSE(discovery->isBrowsing());
    EXPECT_EQ(discovery->lastErrorMessage()->rfind("Receiver discovery failed (", 0), 0u);
}

TEST(DnsSdNamespace, AnAdvertisedReceiverIsListedAndRemovedWhenWithdrawn) {
    PrivateDnsSdDaemon daemon;
    ASSERT_TRUE(daemon.start()) << "no avahi-daemon in the private namespace";
    ManualMainQueue queue;
    auto discovery = ReceiverDiscoveryService::create(std::make_unique<avahi::AvahiDnsServiceBrowser>(queue));
    discovery->startBrowsing();

    auto publisher = std::make_unique<avahi::AvahiServicePublisher>(deskService(), "[Test] ");
    ASSERT_TRUE(publisher->isRunning());
    ASSERT_TRUE(runUntil(
        queue, [&] { return !discovery->receivers().empty(); }, 3000ms))
        << "not listed within 3 s";
    EXPECT_TRUE(discovery->isBrowsing());
    const DiscoveredReceiver& r = discovery->receivers().front();
    EXPECT_EQ(r.id, "local.|_tessaly._tcp.|Desk Receiver");
    EXPECT_EQ(r.displayName, "Desk Receiver");
    EXPECT_EQ(r.displayDescriptor, "Studio Display");
    EXPECT_EQ(r.visualKind, DiscoveredReceiverVisualKind::macMini);
    EXPECT_EQ(r.endpointSummary, "127.0.0.1:50123");
    EXPECT_EQ(r.pathOptions, (std::vector<DiscoveryPathOption>{{"127.0.0.1", LocalInterfaceKind::other},
                                                               {"192.0.2.9", LocalInterfaceKind::wifi}}));

    publisher.reset(); // withdraws the advertisement
    EXPECT_TRUE(runUntil(
        queue, [&] { return discovery->receivers().empty(); }, 5000ms))
        << "still listed";

    discovery->stopBrowsing();
    EXPECT_FALSE(discovery->isBrowsing());
}

TEST(DnsSdNamespace, NothingArrivesAfterBrowsingStops) {
    PrivateDnsSdDaemon daemon;
    ASSERT_TRUE(daemon.start());
    ManualMainQueue queue;
    auto discovery = ReceiverDiscoveryService::create(std::make_unique<avahi::AvahiDnsServiceBrowser>(queue));
    avahi::AvahiServicePublisher publisher(deskService(), "[Test] ");
    discovery->startBrowsing();
    // Let the daemon answer, but do not run the main queue: the results wait there.
    std::this_thread::sleep_for(1500ms);
    discovery->stopBrowsing();
    queue.drain();
    EXPECT_TRUE(discovery->receivers().empty());
    EXPECT_FALSE(discovery->isBrowsing());
}

} // namespace
} // namespace pravex::testing

int main(int argc, char** argv) { return pravex::testing::runTestsInPrivateNamespace(argc, argv); }
