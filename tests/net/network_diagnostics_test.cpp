// Interface kinds, the ranking of local IPv4 addresses, the wired-path rule
// and the Linux reading of sysfs, over fakes and fixture sysfs trees.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "net/linux/linux_network_interfaces.hpp"
#include "net/network_diagnostics.hpp"
#include "net/network_path_monitor.hpp"
#include "net/wired_path_status_monitor.hpp"
#include "support/fake_network_interfaces.hpp"

namespace pravex::testing {
namespace {

using Kind = LocalInterfaceKind;
using Type = SystemInterfaceType;
namespace fs = std::filesystem;

// Each row pins one step of the rule order. A Thunderbolt label wins even over an Ethernet type
// (en5), then come the bridge and thunderbolt name prefixes, then the type, and last a label
// holding "bridge" in either case. Reordering the checks in classifyInterface would change the
// kind of rows that match two rules, such as Bridge1.
TEST(NetworkDiagnostics, ClassifiesByLabelNameAndTypeInRuleOrder) {
    struct Case {
        const char* name;
        std::optional<Type> type;
        std::optional<std::string> label;
        // True when the platform described the device itself. The name is then ignored, while the
        // type and label still count, so thunderbolt0 falls from thunderboltBridge to other.
        bool deviceFacts;
        Kind expected;
    };
    const Case cases[] = {
        {"en5", Type::ethernet, "Thunderbolt Bridge", false, Kind::thunderboltBridge},
        {"bridge0", std::nullopt, std::nullopt, false, Kind::thunderboltBridge},
        {"Bridge1", Type::ethernet, "Bridge", false, Kind::thunderboltBridge},
        // The names come before the types, Wi-Fi before Ethernet.
        {"wlan0", Type::ieee80211, "Bridge", false, Kind::wifi},
        {"eth0", Type::ethernet, "Bridge", false, Kind::wiredEthernet},
        {"br0", std::nullopt, "Bridge", false, Kind::bridge},
        {"virbr0", std::nullopt, "Some BRIDGE here", false, Kind::bridge},
        {"thunderbolt0", std::nullopt, std::nullopt, false, Kind::thunderboltBridge},
        {"enp3s0", std::nullopt, std::nullopt, false, Kind::other},
        {"utun3", std::nullopt, std::nullopt, false, Kind::other},
        {"awdl0", std::nullopt, std::nullopt, false, Kind::other},
        // With device facts the name says nothing.
        {"bridge0", std::nullopt, "Bridge", true, Kind::bridge},
        {"bridge0", std::nullopt, std::nullopt, true, Kind::other},
        {"thunderbolt0", std::nullopt, std::nullopt, true, Kind::other},
        {"bridge1", Type::ethernet, "Bridge", true, Kind::wiredEthernet},
        {"eth1", std::nullopt, "Thunderbolt Bridge", true, Kind::thunderboltBridge},
    };
    for (const Case& c : cases) {
        // The suffix is needed to tell failures apart, because bridge0 occurs both with and
        // without device facts.
        EXPECT_EQ(NetworkDiagnostics::classifyInterface(c.name, c.type, c.label, c.deviceFacts), c.expected)
            << c.name << (c.deviceFacts ? " with device facts" : "");
    }
}

// Checks the round trip through toString rather than the texts themselves. The loop lists the
// kinds by hand, so a new kind has to be added here to be covered.
TEST(NetworkDiagnostics, KindTextsAreExact) {
    for (auto kind : {Kind::thunderboltBridge, Kind::wiredEthernet, Kind::wifi, Kind::bridge, Kind::other}) {
        EXPECT_EQ(localInterfaceKindFromString(toString(kind)), kind);
    }
    // Parsing is strict: a different case, a space at either end, an empty text or an unknown word
    // gives nullopt rather than Kind::other.
    for (const char* text : {"Wifi", " wifi", "wifi ", "", "ethernet"}) {
        EXPECT_EQ(localInterfaceKindFromString(text), std::nullopt) << text;
    }
}

TEST(NetworkDiagnostics, PrivateAddressesAreTextPrefixes) {
    const std::pair<const char*, bool> cases[] = {
        {"10.1.2.3", true},    {"192.168.0.1", true}, {"172.16.0.1", true},   {"172.31.255.1", true},
        {"172.15.0.1", false}, {"172.32.0.1", false}, {"172.160.0.1", false}, {"169.254.1.1", false},
        {"100.64.0.1", false}, {"8.8.8.8", false},    {"1010.0.0.1", false},  {"", false},
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(NetworkDiagnostics::isPrivateIPv4(address), expected) << address;
}

TEST(NetworkDiagnostics, ScoresByKindAndAddressClass) {
    const std::tuple<Kind, const char*, std::int64_t> cases[] = {
        {Kind::thunderboltBridge, "169.254.3.4", -5},
        {Kind::thunderboltBridge, "10.0.0.1", 1},
        {Kind::thunderboltBridge, "8.8.8.8", 3},
        {Kind::wiredEthernet, "169.254.3.4", 9},
        {Kind::wiredEthernet, "192.168.1.20", 11},
        // A bridge of virtual links ranks below Wi-Fi.
        {Kind::bridge, "172.20.0.1", 51},
        {Kind::bridge, "169.254.9.9", 49},
        {Kind::other, "172.32.0.1", 33},
        {Kind::wifi, "169.254.0.9", 39},
        {Kind::wifi, "192.168.1.20", 41},
        {Kind::wifi, "203.0.113.1", 43},
    };
    for (const auto& [kind, address, score] : cases) {
        // The interface name is the same in every row, so a difference in score can come only from
        // the kind and the address.
        EXPECT_EQ(NetworkDiagnostics::hostPreferenceScore({"x", address, kind}), score) << address;
    }
}

// Runs the whole chain from interface list and addresses to sorted text, with the interfaces added
// out of rank order so that an unsorted result fails.
TEST(NetworkDiagnostics, RanksUpIPv4AddressesBestFirst) {
    FakeNetworkInterfacePlatform platform;
    platform.add("en0", Type::ethernet, std::nullopt, "192.168.1.20");
    platform.add("bridge0", std::nullopt, "Thunderbolt Bridge", "169.254.3.4");
    platform.add("wlan0", Type::ieee80211, std::nullopt, "192.168.7.2");
    platform.add("eth1", Type::ethernet, std::nullopt);
    platform.addAddress("eth1", "10.0.0.9");
    platform.addAddress("eth1", "10.0.0.10");
    // The IPv6 address must be dropped on its own, without taking the two IPv4 addresses of eth1
    // with it.
    platform.addAddress("eth1", "fd00::1", AF_INET6);
    // Not known to the system: classified by name.
    platform.addAddress("utun2", "10.8.0.1");
    platform.addAddress("thunderbolt0", "10.9.0.1");
    // Never listed: loopback, down, and up without carrier (an empty docker0).
    platform.addAddress("lo", "127.0.0.1", AF_INET, IFF_UP | IFF_RUNNING | IFF_LOOPBACK);
    platform.add("eth2", Type::ethernet, std::nullopt, "10.1.1.1", 0);
    platform.add("docker0", std::nullopt, "Bridge", "172.17.0.1", IFF_UP);

    const std::vector<std::string> expected = {
        // Equal scores: by interface name, then by address text.
        "bridge0: 169.254.3.4", "thunderbolt0: 10.9.0.1", "en0: 192.168.1.20",  "eth1: 10.0.0.10",
        "eth1: 10.0.0.9",       "utun2: 10.8.0.1",        "wlan0: 192.168.7.2",
    };
    EXPECT_EQ(NetworkDiagnostics::localIPv4Descriptions(platform), expected);
}

// A container or virtual-machine bridge (its members virtual) next to the
// machine's real links, as the Linux backend describes them.
TEST(NetworkDiagnostics, ABridgeOfVirtualLinksRanksBelowWiFiAndIsNoWiredPath) {
    using T = NetworkInterfaceType;
    struct Case {
        const char* what;
        std::vector<SystemNetworkInterface> interfaces;
        std::vector<std::string> expected;
        bool wired;
    };
    const SystemNetworkInterface wifi{"wlp2s0", Type::ieee80211, std::nullopt, true};
    const SystemNetworkInterface docker{"docker0", std::nullopt, "Bridge", true};
    const SystemNetworkInterface virbr{"virbr0", std::nullopt, "Bridge", true};
    const SystemNetworkInterface bridge0{"bridge0", std::nullopt, "Bridge", true};
    const SystemNetworkInterface ethernetBridge{"br0", Type::ethernet, "Bridge", true};
    const SystemNetworkInterface thunderboltBridge{"br1", std::nullopt, "Thunderbolt Bridge", true};
    const SystemNetworkInterface veth{"en7", std::nullopt, std::nullopt, true};
    const Case cases[] = {
        {"docker0 and virbr0 beside Wi-Fi",
         {wifi, docker, virbr},
         {"wlp2s0: 192.168.1.20", "docker0: 172.17.0.1", "virbr0: 192.168.122.1"},
         false},
        {"a bridge named like the Thunderbolt Bridge",
         {wifi, bridge0},
         {"wlp2s0: 192.168.1.20", "bridge0: 10.3.0.1"},
         false},
        {"a veth named like Ethernet", {wifi, veth}, {"en7: 10.7.0.1", "wlp2s0: 192.168.1.20"}, false},
        {"a bridge with an Ethernet member", {wifi, ethernetBridge}, {"br0: 10.0.0.2", "wlp2s0: 192.168.1.20"}, true},
        {"a bridge with a Thunderbolt member",
         {wifi, thunderboltBridge},
         {"br1: 169.254.3.4", "wlp2s0: 192.168.1.20"},
         true},
    };
    // Looked up with at(), which throws for a missing key, so an interface used in a new case
    // needs an entry here.
    const std::map<std::string, std::string> addressOf = {
        {"wlp2s0", "192.168.1.20"}, {"docker0", "172.17.0.1"}, {"virbr0", "192.168.122.1"}, {"bridge0", "10.3.0.1"},
        {"en7", "10.7.0.1"},        {"br0", "10.0.0.2"},       {"br1", "169.254.3.4"},
    };
    for (const Case& c : cases) {
        FakeNetworkInterfacePlatform platform;
        // The address list is optional. This makes it present but empty before the entries go in.
        platform.addresses.emplace();
        for (const auto& interface : c.interfaces) {
            // Pushed as a whole record, so that the device-facts flag set above reaches the code
            // under test.
            platform.interfaces.push_back(interface);
            platform.addAddress(*interface.bsdName, addressOf.at(*interface.bsdName));
        }
        EXPECT_EQ(NetworkDiagnostics::localIPv4Descriptions(platform), c.expected) << c.what;
        const NetworkPath path = currentNetworkPath(platform);
        // Ranking and the wired rule are separate questions. The veth en7 scores 31 and is listed
        // before Wi-Fi at 41, yet it does not make the path wired.
        EXPECT_EQ(WiredPathStatusMonitor::detectWiredPath(path, platform), c.wired) << c.what;
        for (const auto& interface : path.availableInterfaces) {
            EXPECT_TRUE(interface.hasDeviceFacts) << c.what;
            // Comparing the two conditions checks both directions: wlp2s0 must be reported as
            // Wi-Fi, and no other interface may be.
            EXPECT_EQ(interface.type == T::wifi, interface.name == "wlp2s0") << c.what;
        }
    }
}

TEST(NetworkDiagnostics, AFailedOrEmptyListGivesNothing) {
    FakeNetworkInterfacePlatform platform;
    EXPECT_TRUE(NetworkDiagnostics::localIPv4Addresses(platform).empty());
    // An interface without a name has no key for the map, so it is skipped even though its type is
    // known.
    platform.interfaces.push_back({std::nullopt, Type::ethernet, std::nullopt});
    EXPECT_TRUE(NetworkDiagnostics::interfaceKindsByBSDName(platform).empty());
    // An address that could not be turned into text is left out.
    platform.addresses = std::vector<InterfaceAddressEntry>{{"eth0", IFF_UP | IFF_RUNNING, AF_INET, std::nullopt}};
    // The entry is up, running and IPv4, so the missing text is the only thing left that can
    // exclude it.
    EXPECT_TRUE(NetworkDiagnostics::localIPv4Addresses(platform).empty());
}

// The map must overwrite on a repeated name. An insert that keeps the existing entry would leave
// eth0 as Wi-Fi here.
TEST(NetworkDiagnostics, ALaterInterfaceOfTheSameNameReplacesTheEarlier) {
    FakeNetworkInterfacePlatform platform;
    platform.add("eth0", Type::ieee80211, std::nullopt);
    platform.add("eth0", Type::ethernet, std::nullopt);
    EXPECT_EQ(NetworkDiagnostics::interfaceKindsByBSDName(platform).at("eth0"), Kind::wiredEthernet);
}

// detectWiredPath has two sources: the interfaces of the path, and as a fallback the kinds of the
// addresses the platform lists. Each row pairs a path with a fake chosen so that only one of them
// can explain the result.
TEST(WiredPathStatusMonitor, DetectsAWiredPath) {
    using T = NetworkInterfaceType;
    // Has only a Wi-Fi address, so a true result with this fake must come from the path itself.
    FakeNetworkInterfacePlatform noWiredAddress;
    noWiredAddress.add("wlan0", Type::ieee80211, std::nullopt, "192.168.1.5");
    FakeNetworkInterfacePlatform bridgeAddress;
    bridgeAddress.add("br0", std::nullopt, "Bridge", "10.0.0.1");
    FakeNetworkInterfacePlatform ethernetAddress;
    ethernetAddress.add("eth0", Type::ethernet, std::nullopt, "10.0.0.1");
    struct Case {
        const char* what;
        NetworkPath path;
        // Not owned: the fakes are locals declared above the table and outlive it.
        FakeNetworkInterfacePlatform* interfaces;
        bool expected;
    };
    // A name helps only when the type is other: en5 as other is wired, but en0 known as Wi-Fi is
    // not. In the last row both the path and the fallback would point to a wired link, and the
    // unsatisfied path still gives false.
    const Case cases[] = {
        {"wifi only", {true, {{"wlan0", T::wifi}}}, &noWiredAddress, false},
        {"wired ethernet", {true, {{"wlan0", T::wifi}, {"eth0", T::wiredEthernet}}}, &noWiredAddress, true},
        {"other named en5", {true, {{"en5", T::other}}}, &noWiredAddress, true},
        {"other named Bridge0", {true, {{"Bridge0", T::other}}}, &noWiredAddress, true},
        {"other named thunderbolt0", {true, {{"thunderbolt0", T::other}}}, &noWiredAddress, true},
        {"wifi named en0", {true, {{"en0", T::wifi}}}, &noWiredAddress, false},
        {"other named veth0", {true, {{"veth0", T::other}}}, &noWiredAddress, false},
        {"fallback to an Ethernet address", {true, {{"veth0", T::other}}}, &ethernetAddress, true},
        {"no fallback to a bridge address", {true, {{"veth0", T::other}}}, &bridgeAddress, false},
        // Names are looked at only where the system gives no device facts.
        {"veth named en5 with device facts", {true, {{"en5", T::other, true}}}, &noWiredAddress, false},
        {"bridge named bridge0 with device facts", {true, {{"bridge0", T::other, true}}}, &noWiredAddress, false},
        {"unsatisfied", {false, {{"eth0", T::wiredEthernet}}}, &ethernetAddress, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WiredPathStatusMonitor::detectWiredPath(c.path, *c.interfaces), c.expected) << c.what;
    }
}

TEST(NetworkPath, IsTheUpInterfacesWithCarrierAndAnAddress) {
    using T = NetworkInterfaceType;
    FakeNetworkInterfacePlatform platform;
    // With nothing added, the result equals a default-constructed path.
    EXPECT_EQ(currentNetworkPath(platform), NetworkPath{});
    platform.addAddress("lo", "127.0.0.1", AF_INET, IFF_UP | IFF_RUNNING | IFF_LOOPBACK);
    platform.add("docker0", std::nullopt, "Bridge", "172.17.0.1", IFF_UP);
    platform.add("eth0", Type::ethernet, std::nullopt, "10.0.0.2");
    // A second address on eth0 must not add a second entry; the expected path names it once.
    platform.addAddress("eth0", "fe80::1", AF_INET6);
    platform.add("wlan0", Type::ieee80211, std::nullopt);
    // An IPv6 link-local address alone is enough to put wlan0 in the path.
    platform.addAddress("wlan0", "fe80::2", AF_INET6);
    // A packet-family entry is not an IP address, so enx1 stays out of the path.
    platform.addAddress("enx1", "", AF_PACKET);
    // Has an address but no entry in the interface list, so its type is other despite the
    // Ethernet-like name.
    platform.addAddress("en7", "169.254.1.1");
    const NetworkPath expected{true, {{"eth0", T::wiredEthernet}, {"wlan0", T::wifi}, {"en7", T::other}}};
    EXPECT_EQ(currentNetworkPath(platform), expected);
}

// A sysfs class/net tree made of plain files and links.
class SysfsFixture {
public:
    // The process id keeps parallel test processes apart, and leftovers of an earlier run are
    // removed first. Two fixtures alive in one process would share the same tree and the second
    // would wipe the first, so use one at a time.
    SysfsFixture() {
        root_ = fs::temp_directory_path() / ("pravex-sysfs-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "class/net");
        fs::create_directories(root_ / "drivers/thunderbolt-net");
        fs::create_directories(root_ / "drivers/e1000e");
        fs::create_directories(root_ / "devices");
    }
    ~SysfsFixture() { fs::remove_all(root_); }
    fs::path net() const { return root_ / "class/net"; }

    // Makes the interface's folder, so it has to run before carrier() or device() for the same
    // name. Type 1 is the default, also for the Wi-Fi and bridge entries.
    fs::path interface(const std::string& name, int type = 1) {
        const auto folder = net() / name;
        fs::create_directories(folder);
        std::ofstream(folder / "type") << type << "\n";
        return folder;
    }
    // The stream does not throw when the interface's folder is missing; the file would just not be
    // written and the interface would look as if it had no carrier file.
    void carrier(const std::string& name, bool on) { std::ofstream(net() / name / "carrier") << (on ? 1 : 0) << "\n"; }
    void bridge(const std::string& name, const std::vector<std::string>& members) {
        interface(name);
        fs::create_directories(net() / name / "bridge");
        fs::create_directories(net() / name / "brif");
        // The members' brport targets are never created, so these links dangle. A reader that
        // follows them instead of reading the entries would see a bridge without members.
        for (const auto& member : members)
            fs::create_directory_symlink(net() / member / "brport", net() / name / "brif" / member);
    }
    // Without a driver name the device exists but has no driver link, as for wlp2s0 and ib0.
    // Creating a link that already exists throws, so call this once per interface.
    void device(const std::string& name, const std::string& driver = {}) {
        const auto device = root_ / "devices" / name;
        fs::create_directories(device);
        if (!driver.empty()) fs::create_directory_symlink(root_ / "drivers" / driver, device / "driver");
        fs::create_directory_symlink(device, net() / name / "device");
    }

private:
    fs::path root_;
};

TEST(LinuxNetworkInterfaces, ReadWhatEachInterfaceIsFromSysfs) {
    SysfsFixture sysfs;
    sysfs.interface("enp3s0");
    sysfs.device("enp3s0", "e1000e");
    sysfs.carrier("enp3s0", true);
    sysfs.interface("enx0");
    // The fixture makes no folder for this driver, so the driver link dangles, and enx0 must still
    // come out as wired Ethernet.
    sysfs.device("enx0", "r8152"); // a USB adapter
    sysfs.carrier("enx0", false);
    sysfs.interface("wlp2s0");
    sysfs.device("wlp2s0");
    fs::create_directories(sysfs.net() / "wlp2s0/wireless");
    sysfs.carrier("wlp2s0", true);
    sysfs.interface("wlan1");
    // Wi-Fi is recognised by this link alone: wlan1 has no wireless folder, device or carrier
    // file.
    fs::create_directory_symlink(sysfs.net() / "wlp2s0", sysfs.net() / "wlan1/phy80211");
    sysfs.interface("veth0");
    sysfs.carrier("veth0", true);
    sysfs.interface("vnet0"); // a virtual machine's tap
    sysfs.carrier("vnet0", true);
    sysfs.interface("en7test"); // a veth named like Ethernet
    sysfs.carrier("en7test", true);
    sysfs.interface("tb0");
    sysfs.device("tb0", "thunderbolt-net");
    sysfs.carrier("tb0", true);
    sysfs.interface("tb1");
    sysfs.device("tb1", "thunderbolt-net");
    // An adapter keeps its own kind without carrier, so tb1 is still expected as
    // thunderboltBridge. Carrier matters only when it is a member and decides the kind of its
    // bridge.
    sysfs.carrier("tb1", false);
    sysfs.interface("ib0", 32); // InfiniBand: a device, but not Ethernet
    sysfs.device("ib0");
    sysfs.interface("lo", 772);
    // A bridge takes the kind of a Thunderbolt or Ethernet member that has carrier, otherwise it
    // is a plain bridge. So br1 becomes Thunderbolt through tb0 and br3 Ethernet through enp3s0,
    // while br4 stays a bridge because enx0 has no carrier, and br5 because Wi-Fi members do not
    // count. The fixture lets veth0 sit in three bridges at once, which a real kernel would not.
    sysfs.bridge("docker0", {"veth0"});
    sysfs.bridge("virbr0", {"vnet0"});
    sysfs.bridge("br1", {"veth0", "tb0"});
    sysfs.bridge("br2", {"tb1", "veth0"}); // the Thunderbolt cable is out
    sysfs.bridge("br3", {"enp3s0", "vnet0"});
    sysfs.bridge("br4", {"enx0"});
    sysfs.bridge("br5", {"wlp2s0"});
    sysfs.bridge("bridge0", {});

    net::LinuxNetworkInterfacePlatform platform(sysfs.net());
    const std::map<std::string, Kind> expected = {
        {"br1", Kind::thunderboltBridge},
        {"br2", Kind::bridge},
        {"br3", Kind::wiredEthernet},
        {"br4", Kind::bridge},
        {"br5", Kind::bridge},
        {"bridge0", Kind::bridge},
        {"docker0", Kind::bridge},
        {"en7test", Kind::other},
        {"enp3s0", Kind::wiredEthernet},
        {"enx0", Kind::wiredEthernet},
        {"ib0", Kind::other},
        {"lo", Kind::other},
        {"tb0", Kind::thunderboltBridge},
        {"tb1", Kind::thunderboltBridge},
        {"veth0", Kind::other},
        {"virbr0", Kind::bridge},
        {"vnet0", Kind::other},
        {"wlan1", Kind::wifi},
        {"wlp2s0", Kind::wifi},
    };
    // Compares the whole map, so a missing or unexpected interface fails as well as a wrong kind.
    EXPECT_EQ(NetworkDiagnostics::interfaceKindsByBSDName(platform), expected);

    const auto interfaces = platform.systemInterfaces();
    // The map would hide a name listed twice; the count of the raw list would not.
    ASSERT_EQ(interfaces.size(), expected.size());
    // Directory iteration has no defined order, so the platform has to sort the names itself.
    EXPECT_EQ(interfaces.front().bsdName, "br1"); // in name order
    const auto docker = net::LinuxNetworkInterfacePlatform::describe(sysfs.net() / "docker0");
    EXPECT_EQ(docker.displayName, "Bridge");
    // The docker0 type file holds the same 1 as an Ethernet adapter's, but its only member is a
    // veth, so no system type is given and the label alone makes it a bridge.
    EXPECT_EQ(docker.systemType, std::nullopt);
}

// A root that does not exist must give an empty list, not an exception from the directory walk.
TEST(LinuxNetworkInterfaces, AMissingSysfsRootGivesNoInterfaces) {
    net::LinuxNetworkInterfacePlatform platform("/nonexistent/pravex/class/net");
    EXPECT_TRUE(platform.systemInterfaces().empty());
}

} // namespace
} // namespace pravex::testing
