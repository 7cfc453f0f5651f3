// The receiver's DNS-SD advertisement against a real avahi-daemon, in a
// private network namespace (support/private_dns_sd.hpp): it follows the
// interfaces (a link that comes up after the start is offered), and it is
// back after the daemon restarts.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "advertisement/receiver_advertiser.hpp"
#include "base/main_queue.hpp"
#include "discovery/avahi/avahi_dns_service_browser.hpp"
#include "discovery/discovery_rules.hpp"
#include "support/private_dns_sd.hpp"

namespace pravex::testing {
namespace {

using namespace std::chrono_literals;

// The receiver's TXT record as a sender that starts browsing now finds it
// (none within the deadline: not advertised).
std::optional<TxtRecord> advertisedRecord(std::chrono::milliseconds deadline) {
    ManualMainQueue queue;
    avahi::AvahiDnsServiceBrowser browser(queue);
    std::optional<TxtRecord> record;
    DnsServiceBrowser::Events events;
    events.didFind = [&](const DnsServiceName& service, bool) { browser.resolve(service, 3000ms); };
    events.didResolve = [&](const ResolvedDnsService& resolved) {
        if (resolved.service.name == "Desk" && resolved.txtRecord) record = resolved.txtRecord;
    };
    browser.search(std::string(kReceiverServiceType), std::string(kReceiverServiceDomain), events);
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!record && std::chrono::steady_clock::now() < end) {
        queue.drain();
        std::this_thread::sleep_for(20ms);
    }
    browser.stop();
    return record;
}

std::optional<std::string> valueOf(const std::optional<TxtRecord>& record, std::string_view key) {
    return txtString(key, record);
}

// Waits until a fresh browse finds the record with key = value.
bool awaitAdvertised(std::string_view key, const std::optional<std::string>& value) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        const auto record = advertisedRecord(2000ms);
        if (record && valueOf(record, key) == value) return true;
    }
    return false;
}

TEST(ReceiverAdvertiserNamespace, ALinkThatComesUpAfterTheStartIsOffered) {
    PrivateDnsSdDaemon daemon;
    ASSERT_TRUE(daemon.start());
    receiver::ReceiverAdvertiser advertiser("Desk", "0.0.0.0", 50123, std::nullopt);
    // Only loopback: nothing to name yet.
    const auto before = advertisedRecord(5000ms);
    ASSERT_TRUE(before) << "not advertised";
    EXPECT_EQ(valueOf(before, ReceiverTxtKey::preferredHost), std::nullopt);

    ASSERT_EQ(shell("ip link add pvx4 type veth peer name pvx5 && ip addr add 10.96.0.1/24 dev pvx4 && "
                    "ip link set pvx4 up && ip link set pvx5 up"),
              0);
    EXPECT_TRUE(awaitAdvertised(ReceiverTxtKey::preferredHost, "10.96.0.1")) << "the new link was not advertised";
    EXPECT_EQ(valueOf(advertisedRecord(5000ms), ReceiverTxtKey::pathOptions), "other=10.96.0.1");

    // And gone again with the link.
    ASSERT_EQ(shell("ip link del pvx4"), 0);
    EXPECT_TRUE(awaitAdvertised(ReceiverTxtKey::pathOptions, std::nullopt)) << "a removed link stayed advertised";
}

TEST(ReceiverAdvertiserNamespace, TheAdvertisementIsBackAfterTheDaemonRestarts) {
    PrivateDnsSdDaemon daemon;
    ASSERT_TRUE(daemon.start());
    receiver::ReceiverAdvertiser advertiser("Desk", "0.0.0.0", 50123, std::nullopt);
    ASSERT_TRUE(advertisedRecord(5000ms)) << "not advertised";

    ASSERT_TRUE(daemon.restartAvahi());
    EXPECT_TRUE(advertisedRecord(8000ms)) << "not advertised after the daemon restarted";

    // The record is still kept up to date after the restart.
    ASSERT_EQ(shell("ip link add pvx6 type veth peer name pvx7 && ip addr add 10.95.0.1/24 dev pvx6 && "
                    "ip link set pvx6 up && ip link set pvx7 up"),
              0);
    EXPECT_TRUE(awaitAdvertised(ReceiverTxtKey::preferredHost, "10.95.0.1"));
    shell("ip link del pvx6");
}

} // namespace
} // namespace pravex::testing

int main(int argc, char** argv) { return pravex::testing::runTestsInPrivateNamespace(argc, argv); }
