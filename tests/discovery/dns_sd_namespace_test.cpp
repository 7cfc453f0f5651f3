// Discovery through a real avahi-daemon, in a private network namespace
// with its own bus and daemon (support/private_dns_sd.hpp): a service
// advertised with the receivers' TXT keys is found, resolved and listed,
// and withdrawn again; one seen on several interfaces resolves to the
// addresses of each, of both families.

#include <gtest/gtest.h>

#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <optional>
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

// Avahi reports a service once per interface, and each resolution carries
// the one address of that interface: the browser gathers them all. A veth
// pair gives the daemon two more interfaces besides loopback.
TEST(DnsSdNamespace, AServiceSeenOnSeveralInterfacesResolvesToTheAddressesOfEach) {
    ASSERT_EQ(shell("ip link add pvx0 type veth peer name pvx1 && ip addr add 10.98.0.1/24 dev pvx0 && "
                    "ip addr add 10.98.0.2/24 dev pvx1 && ip link set pvx0 up && ip link set pvx1 up"),
              0);
    {
        PrivateDnsSdDaemon daemon;
        ASSERT_TRUE(daemon.start());
        avahi::AvahiServicePublisher publisher(deskService(), "[Test] ");
        ManualMainQueue queue;
        avahi::AvahiDnsServiceBrowser browser(queue);
        std::optional<ResolvedDnsService> latest;
        DnsServiceBrowser::Events events;
        events.didFind = [&](const DnsServiceName& service, bool) { browser.resolve(service, 5000ms); };
        events.didResolve = [&](const ResolvedDnsService& resolved) { latest = resolved; };
        browser.search(std::string(kReceiverServiceType), std::string(kReceiverServiceDomain), events);

        const auto has = [&](const std::string& address) {
            return latest &&
                   std::find(latest->addresses.begin(), latest->addresses.end(), address) != latest->addresses.end();
        };
        EXPECT_TRUE(runUntil(
            queue, [&] { return has("10.98.0.1") && has("10.98.0.2"); }, 5000ms))
            << "gathered: " << (latest ? ::testing::PrintToString(latest->addresses) : "nothing");
        ASSERT_TRUE(latest);
        EXPECT_EQ(latest->port, 50123);
        EXPECT_EQ(latest->service.name, "Desk Receiver");
        // Each address once, however many times it was resolved.
        auto unique = latest->addresses;
        std::sort(unique.begin(), unique.end());
        EXPECT_EQ(std::adjacent_find(unique.begin(), unique.end()), unique.end());
        browser.stop();
    }
    shell("ip link del pvx0");
}

// A host with several addresses of both families on one interface: every
// one is gathered, whichever family answers first, so the link-local IPv4
// address is there for the host choice.
TEST(DnsSdNamespace, EveryAddressOfEveryFamilyIsGathered) {
    ASSERT_EQ(shell("ip link add pvx2 type veth peer name pvx3 && ip addr add 10.97.0.1/24 dev pvx2 && "
                    "ip addr add 169.254.97.1/16 dev pvx2 && ip addr add fd00:97::1/64 dev pvx2 nodad && "
                    "ip link set pvx2 up && ip link set pvx3 up"),
              0);
    {
        PrivateDnsSdDaemon daemon;
        ASSERT_TRUE(daemon.start(/*ipv6=*/true));
        auto service = deskService();
        service.txt = {{"displayName", "Desk"}}; // no preferred host: the addresses decide
        service.interfaceIndex = static_cast<int>(if_nametoindex("pvx2"));
        avahi::AvahiServicePublisher publisher(service, "[Test] ");
        ManualMainQueue queue;
        auto discovery = ReceiverDiscoveryService::create(std::make_unique<avahi::AvahiDnsServiceBrowser>(queue));
        std::optional<ResolvedDnsService> latest;
        avahi::AvahiDnsServiceBrowser browser(queue);
        DnsServiceBrowser::Events events;
        events.didFind = [&](const DnsServiceName& found, bool) { browser.resolve(found, 3000ms); };
        events.didResolve = [&](const ResolvedDnsService& resolved) { latest = resolved; };
        browser.search(std::string(kReceiverServiceType), std::string(kReceiverServiceDomain), events);
        discovery->startBrowsing();

        const auto has = [&](const std::string& prefix) {
            return latest && std::any_of(latest->addresses.begin(), latest->addresses.end(),
                                         [&](const std::string& a) { return a.rfind(prefix, 0) == 0; });
        };
        EXPECT_TRUE(runUntil(
            queue, [&] { return has("10.97.0.1") && has("169.254.97.1") && has("fd00:97::1"); }, 5000ms))
            << "gathered: " << (latest ? ::testing::PrintToString(latest->addresses) : "nothing");
        // Each address once, however many lookups found it.
        ASSERT_TRUE(latest);
        auto unique = latest->addresses;
        std::sort(unique.begin(), unique.end());
        EXPECT_EQ(std::adjacent_find(unique.begin(), unique.end()), unique.end());

        // The receiver the sender lists connects to the link-local IPv4 address.
        ASSERT_TRUE(runUntil(
            queue,
            [&] { return !discovery->receivers().empty() && discovery->receivers().front().host == "169.254.97.1"; },
            5000ms))
            << (discovery->receivers().empty() ? "not listed" : discovery->receivers().front().host);
        EXPECT_TRUE(discovery->receivers().front().prefersWiredPath);
        discovery->stopBrowsing();
        browser.stop();
    }
    shell("ip link del pvx2");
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
