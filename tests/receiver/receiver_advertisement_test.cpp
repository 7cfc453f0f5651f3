// What the receiver advertises over DNS-SD, from its interfaces and listen
// address: the preferred host and whether it is wired, the path options
// within one TXT string, and the interface of a specific listen address.

#include <gtest/gtest.h>

#include <map>

#include "advertisement/receiver_advertisement.hpp"
#include "discovery/discovery_rules.hpp"
#include "support/fake_network_interfaces.hpp"

namespace pravex::testing {
namespace {

using Type = SystemInterfaceType;

// A map would hide a key that is given twice, so each insertion is checked. On a repeat the first
// value is kept and the test is marked as failed.
std::map<std::string, std::string> txtOf(const receiver::ReceiverAdvertisement& advertisement) {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : advertisement.txt) {
        EXPECT_TRUE(out.emplace(key, value).second) << "two values for " << key;
    }
    return out;
}

// The type or the label tells what kind of link it is. The bridges have no type here, so their
// label alone decides how they are ranked.
struct Interface {
    const char* name;
    std::optional<Type> type;
    std::optional<std::string> label;
    const char* address;
};

// Loopback and the interfaces, each with its address.
void addInterfaces(FakeNetworkInterfacePlatform& platform, const std::vector<Interface>& interfaces) {
    platform.addresses.emplace();
    platform.addAddress("lo", "127.0.0.1", AF_INET, IFF_UP | IFF_RUNNING | IFF_LOOPBACK);
    for (const auto& i : interfaces)
        platform.add(i.name, i.type, i.label, i.address);
}

const Interface kWifi{"wlan0", Type::ieee80211, std::nullopt, "192.168.1.20"};
const Interface kEthernet{"eth0", Type::ethernet, std::nullopt, "10.0.0.5"};
// This is a link-local address, yet it is still preferred over the Ethernet one: the kind of link
// decides and not the address range.
const Interface kThunderbolt{"br1", std::nullopt, "Thunderbolt Bridge", "169.254.3.4"};
// A container's and a virtual machine's bridge, as the Linux backend labels them.
const Interface kDocker{"docker0", std::nullopt, "Bridge", "172.17.0.1"};
// Has the same plain "Bridge" label as the container's, so both end up as bridge= options.
const Interface kVirbr{"virbr0", std::nullopt, "Bridge", "192.168.122.1"};

TEST(ReceiverAdvertisement, NamesThePreferredHostAndThePathsBestFirst) {
    struct Case {
        const char* what;
        std::vector<Interface> interfaces;
        std::string listenHost;
        std::optional<std::string> preferredHost; // with preferredHostIsWired below
        // Null when the key must be missing, which goes with an empty preferredHost. "0" is a real
        // value and means the preferred host is not wired.
        const char* preferredHostIsWired;
        std::optional<std::string> pathOptions;
        // Set only for a specific listen address. Without it the advertisement is not tied to one
        // interface.
        std::optional<std::string> interfaceName;
    };
    // The interfaces are listed in an order other than the expected one where that matters. In the
    // first case Wi-Fi comes first in the list but last in pathOptions. A bridge is still offered
    // as a path, after the others, but is never the preferred host, even when it is the only one.
    const Case cases[] = {
        {"wired links first",
         {kWifi, kEthernet, kThunderbolt},
         "0.0.0.0",
         "169.254.3.4",
         "1",
         "thunderboltBridge=169.254.3.4,wiredEthernet=10.0.0.5,wifi=192.168.1.20",
         std::nullopt},
        {"Wi-Fi alone", {kWifi}, "::", "192.168.1.20", "0", "wifi=192.168.1.20", std::nullopt},
        {"container and VM bridges never come first",
         {kDocker, kWifi, kVirbr},
         "0.0.0.0",
         "192.168.1.20",
         "0",
         "wifi=192.168.1.20,bridge=172.17.0.1,bridge=192.168.122.1",
         std::nullopt},
        {"a container bridge below Ethernet",
         {kDocker, kEthernet},
         "",
         "10.0.0.5",
         "1",
         "wiredEthernet=10.0.0.5,bridge=172.17.0.1",
         std::nullopt},
        {"a container bridge alone is no preferred host",
         {kDocker},
         "0.0.0.0",
         std::nullopt,
         nullptr,
         "bridge=172.17.0.1",
         std::nullopt},
        {"a specific listen address is the only one named",
         {kWifi, kEthernet},
         "192.168.1.20",
         "192.168.1.20",
         "0",
         "wifi=192.168.1.20",
         "wlan0"},
        {"listening on a container bridge alone",
         {kDocker, kEthernet},
         "172.17.0.1",
         std::nullopt,
         nullptr,
         "bridge=172.17.0.1",
         "docker0"},
        {"loopback: advertised on lo, no address named",
         {kWifi},
         "127.0.0.1",
         std::nullopt,
         nullptr,
         std::nullopt,
         "lo"},
        {"no interfaces", {}, "0.0.0.0", std::nullopt, nullptr, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        FakeNetworkInterfacePlatform platform;
        addInterfaces(platform, c.interfaces);
        const auto advertisement = receiver::makeReceiverAdvertisement(c.listenHost, std::nullopt, platform);
        const auto txt = txtOf(advertisement);
        // Gives nullopt for a missing key, so a key that is present with an empty value doesn't
        // count as missing.
        const auto value = [&](std::string_view key) -> std::optional<std::string> {
            auto found = txt.find(std::string(key));
            return found == txt.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        EXPECT_EQ(value(ReceiverTxtKey::displayName), "Pravex Receiver") << c.what;
        EXPECT_EQ(value(ReceiverTxtKey::deviceFamily), "display") << c.what;
        EXPECT_EQ(value(ReceiverTxtKey::preferredHost), c.preferredHost) << c.what;
        EXPECT_EQ(value(ReceiverTxtKey::preferredHostIsWired),
                  c.preferredHostIsWired ? std::optional<std::string>(c.preferredHostIsWired) : std::nullopt)
            << c.what;
        EXPECT_EQ(value(ReceiverTxtKey::pathOptions), c.pathOptions) << c.what;
        EXPECT_EQ(advertisement.interfaceName, c.interfaceName) << c.what;
    }
}

// What a sender makes of it: the bridge's address is tried last.
TEST(ReceiverAdvertisement, ASenderDialsWiFiBeforeAContainerBridge) {
    FakeNetworkInterfacePlatform platform;
    addInterfaces(platform, {kDocker, kWifi});
    const auto txt = receiver::makeReceiverAdvertisement("0.0.0.0", std::nullopt, platform).txt;
    ResolvedDnsService resolved;
    resolved.service = {"Desk", std::string(kReceiverServiceType), std::string(kReceiverServiceDomain)};
    resolved.port = 50123;
    // The bridge's address is put first, so the choice of Wi-Fi has to come from the TXT record
    // and not from the order of the resolved addresses.
    resolved.addresses = {"172.17.0.1", "192.168.1.20"};
    // The record goes through its encoded form, as it would on the network, so the sender's rules
    // see only what survives that.
    resolved.txtRecord = decodeTxtRecordData(encodeTxtRecordData(txt));
    const auto receiver = makeReceiver(resolved);
    ASSERT_TRUE(receiver);
    EXPECT_EQ(receiver->host, "192.168.1.20");
    EXPECT_FALSE(receiver->prefersWiredPath);
    const auto target = connectionTarget(*receiver);
    EXPECT_EQ(target.host, "192.168.1.20");
    // The bridge's address is not thrown away; it stays as the one alternate to try after the
    // preferred host.
    EXPECT_EQ(target.alternates, std::vector<std::string>{"172.17.0.1"});
}

TEST(ReceiverAdvertisement, PathOptionsFillOneTxtStringWithWholeOptions) {
    FakeNetworkInterfacePlatform platform;
    platform.add("eth0", Type::ethernet, std::nullopt);
    // 30 options of 24 bytes each: far more than one string holds.
    for (int i = 10; i < 40; ++i)
        platform.addAddress("eth0", "10.0.0." + std::to_string(100 + i));
    const auto advertisement = receiver::makeReceiverAdvertisement("0.0.0.0", std::nullopt, platform);
    const auto txt = txtOf(advertisement);
    const std::string options = txt.at(std::string(ReceiverTxtKey::pathOptions));
    // A TXT string holds at most 255 bytes, and the key and its '=' share them with the value: 255
    // - 11 - 1 = 243.
    const std::size_t budget = kMaxTxtEntryBytes - ReceiverTxtKey::pathOptions.size() - 1;
    EXPECT_EQ(budget, 243u);
    EXPECT_LE(options.size(), budget);
    // As many as fit: another would not.
    const std::string one = "wiredEthernet=10.0.0.110";
    EXPECT_GT(options.size() + 1 + one.size(), budget);
    // rfind with position 0 looks only at the start of the string, so this is a test for the
    // prefix. The options keep the order in which the addresses were added.
    EXPECT_EQ(options.rfind("wiredEthernet=10.0.0.110,wiredEthernet=10.0.0.111,", 0), 0u);
    const auto parsed = NetworkDiagnostics::parseDiscoveryPathOptions(options);
    // n options of 24 bytes with commas between them take 25n - 1 bytes, so (243 + 1) / 25 = 9 fit
    // and use 224. A tenth would need 249. An option cut in half would be useless to a sender, so
    // the rest are left out whole.
    EXPECT_EQ(parsed.size(), (budget + 1) / (one.size() + 1));
    // The whole record survives its own encoding.
    EXPECT_EQ(decodeTxtRecordData(encodeTxtRecordData(advertisement.txt))->size(), advertisement.txt.size());
}

TEST(ReceiverAdvertisement, DescribesTheDisplayByItsLogicalSize) {
    FakeNetworkInterfacePlatform platform;
    // Only the logical size is set, and it alone makes up the name's suffix. Without metrics, as
    // in the cases above, the name is plain "Pravex Receiver".
    ReceiverDisplayMetrics metrics;
    metrics.logicalWidth = 1512;
    metrics.logicalHeight = 982;
    const auto txt = txtOf(receiver::makeReceiverAdvertisement("0.0.0.0", metrics, platform));
    EXPECT_EQ(txt.at("displayName"), "Pravex Receiver 1512x982");
}

} // namespace
} // namespace pravex::testing
