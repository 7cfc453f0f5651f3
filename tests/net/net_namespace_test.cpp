// The Linux interface list and path monitor against real interfaces: veth
// pairs and bridges made in a private network namespace (see
// support/private_namespace.hpp), with that namespace's own sysfs.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "net/linux/linux_network_interfaces.hpp"
#include "net/linux/rtnetlink_path_monitor.hpp"
#include "net/network_diagnostics.hpp"
#include "net/wired_path_status_monitor.hpp"
#include "support/private_namespace.hpp"

namespace pravex::testing {
namespace {

using namespace std::chrono_literals;

// Deadline for the kernel's notifications to arrive; reports come within
// the monitor's coalescing delay.
constexpr auto kReportDeadline = 5s;
// Long enough for every report a change brings: several coalescing delays.
constexpr auto kQuietPeriod = 1s;

class WiredPathReports {
public:
    explicit WiredPathReports(WiredPathStatusMonitor& monitor) {
        monitor.onUpdate = [this](bool wired) {
            std::lock_guard lock(mutex_);
            values_.push_back(wired);
            condition_.notify_all();
        };
    }
    // Waits for a report of value after those seen so far.
    bool awaitValue(bool value, std::chrono::milliseconds deadline = kReportDeadline) {
        std::unique_lock lock(mutex_);
        return condition_.wait_for(lock, deadline, [&] {
            while (consumed_ < values_.size()) {
                if (values_[consumed_++] == value) return true;
            }
            return false;
        });
    }
    // Waits for a report after the first count reports.
    bool awaitReportAfter(std::size_t count) {
        std::unique_lock lock(mutex_);
        return condition_.wait_for(lock, kReportDeadline, [&] { return values_.size() > count; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return values_.size();
    }
    std::optional<bool> last() {
        std::lock_guard lock(mutex_);
        return values_.empty() ? std::nullopt : std::optional<bool>(values_.back());
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::vector<bool> values_;
    std::size_t consumed_ = 0;
};

std::shared_ptr<WiredPathStatusMonitor> makeMonitor() {
    auto interfaces = std::make_shared<net::LinuxNetworkInterfacePlatform>();
    return WiredPathStatusMonitor::create(std::make_unique<net::RtnetlinkPathMonitor>(interfaces), interfaces);
}

class NamespaceTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const char* name : {"en7test", "docker0", "br5", "vburst"})
            shell(std::string("ip link del ") + name + " 2>/dev/null");
    }
};

TEST_F(NamespaceTest, AVethNamedLikeEthernetIsNoWiredPathWithOrWithoutCarrier) {
    auto monitor = makeMonitor();
    WiredPathReports reports(*monitor);
    monitor->start();
    ASSERT_TRUE(reports.awaitValue(false)) << "no report at start";

    ASSERT_EQ(shell("ip link add en7test type veth peer name en7peer && ip addr add 10.77.0.1/24 dev en7test && "
                    "ip link set en7test up"),
              0);
    // Up with an address, but the peer is down: no carrier, not listed.
    ASSERT_TRUE(reports.awaitValue(false));
    EXPECT_TRUE(net::LinuxNetworkInterfacePlatform().interfaceAddresses().has_value());
    net::LinuxNetworkInterfacePlatform interfaces;
    EXPECT_TRUE(NetworkDiagnostics::localIPv4Descriptions(interfaces).empty());

    const std::size_t before = reports.count();
    ASSERT_EQ(shell("ip link set en7peer up"), 0);
    ASSERT_TRUE(reports.awaitReportAfter(before)) << "carrier was not reported";
    EXPECT_FALSE(reports.awaitValue(true, kQuietPeriod)) << "a veth named like Ethernet made a wired path";
    EXPECT_EQ(NetworkDiagnostics::localIPv4Descriptions(interfaces), std::vector<std::string>{"en7test: 10.77.0.1"});
    // A veth has no device behind it: named like Ethernet, but not Ethernet.
    EXPECT_EQ(NetworkDiagnostics::interfaceKindsByBSDName(interfaces).at("en7test"), LocalInterfaceKind::other);
}

// Like docker0 with a container running: the bridge's only member is a
// veth with carrier. It carries traffic, but only to this machine's
// containers: no wired path, and its address ranks below any other.
TEST_F(NamespaceTest, ABridgeOfVethsIsNoWiredPathWithOrWithoutCarrier) {
    auto monitor = makeMonitor();
    WiredPathReports reports(*monitor);
    monitor->start();
    ASSERT_TRUE(reports.awaitValue(false));

    ASSERT_EQ(shell("ip link add docker0 type bridge && ip link add vburst type veth peer name vburstpeer && "
                    "ip link set vburst master docker0 && ip link set vburst up && "
                    "ip addr add 172.17.0.1/16 dev docker0 && ip link set docker0 up"),
              0);
    ASSERT_TRUE(reports.awaitValue(false));
    net::LinuxNetworkInterfacePlatform interfaces;
    EXPECT_EQ(NetworkDiagnostics::interfaceKindsByBSDName(interfaces).at("docker0"), LocalInterfaceKind::bridge);
    EXPECT_TRUE(NetworkDiagnostics::localIPv4Descriptions(interfaces).empty());

    // The container's end comes up: the bridge gains carrier. A veth with
    // an address of its own ranks above the bridge.
    const std::size_t before = reports.count();
    ASSERT_EQ(shell("ip link set vburstpeer up && ip link add en7test type veth peer name en7peer && "
                    "ip addr add 10.77.0.1/24 dev en7test && ip link set en7test up && ip link set en7peer up"),
              0);
    ASSERT_TRUE(reports.awaitReportAfter(before));
    EXPECT_FALSE(reports.awaitValue(true, kQuietPeriod)) << "a bridge of veths made a wired path";
    EXPECT_EQ(NetworkDiagnostics::localIPv4Descriptions(interfaces),
              (std::vector<std::string>{"en7test: 10.77.0.1", "docker0: 172.17.0.1"}));
    EXPECT_EQ(NetworkDiagnostics::interfaceKindsByBSDName(interfaces).at("docker0"), LocalInterfaceKind::bridge);
    EXPECT_FALSE(WiredPathStatusMonitor::detectWiredPath(currentNetworkPath(interfaces), interfaces));
}

// A namespace has no network hardware: a veth is given the sysfs facts of
// an Ethernet adapter (a device with a driver, carrier as given) by a
// folder mounted over its own, in this test's private mount namespace.
void disguiseAsEthernet(const std::string& name, bool carrier) {
    const std::string folder = "/run/pravex-fake-" + name;
    ASSERT_EQ(shell("mkdir -p " + folder + " /run/pravex-fake-device/" + name +
                    " /run/pravex-fake-drivers/e1000e && "
                    "ln -sfn /run/pravex-fake-drivers/e1000e /run/pravex-fake-device/" +
                    name +
                    "/driver && "
                    "ln -sfn /run/pravex-fake-device/" +
                    name + " " + folder + "/device && echo 1 > " + folder + "/type && echo " + (carrier ? "1" : "0") +
                    " > " + folder + "/carrier"),
              0);
    ASSERT_EQ(shell("mountpoint -q /sys/class/net/" + name + "/ || mount --bind " + folder + " /sys/class/net/" + name),
              0);
}

TEST_F(NamespaceTest, ABridgeIsWiredThroughAnEthernetMemberWithCarrier) {
    ASSERT_EQ(shell("ip link add br5 type bridge && ip link add vburst type veth peer name vburstpeer && "
                    "ip link set vburst master br5 && ip addr add 10.66.0.1/24 dev br5 && ip link set vburst up && "
                    "ip link set vburstpeer up && ip link set br5 up"),
              0);
    // The member carries no address of its own (as a bridge port need not),
    // so that the bridge alone decides.
    ASSERT_EQ(shell("sysctl -qw net.ipv6.conf.vburst.disable_ipv6=1"), 0);
    ASSERT_EQ(shell("for i in $(seq 50); do [ \"$(cat /sys/class/net/br5/carrier 2>/dev/null)\" = 1 ] && exit 0; "
                    "sleep 0.1; done; exit 1"),
              0)
        << "the bridge did not gain carrier";
    net::LinuxNetworkInterfacePlatform interfaces;
    const auto kindOfBridge = [&] { return NetworkDiagnostics::interfaceKindsByBSDName(interfaces).at("br5"); };
    const auto wired = [&] {
        return WiredPathStatusMonitor::detectWiredPath(currentNetworkPath(interfaces), interfaces);
    };
    // A veth member: no wired link.
    EXPECT_EQ(kindOfBridge(), LocalInterfaceKind::bridge);
    EXPECT_FALSE(wired());

    disguiseAsEthernet("vburst", true);
    EXPECT_EQ(NetworkDiagnostics::interfaceKindsByBSDName(interfaces).at("vburst"), LocalInterfaceKind::wiredEthernet);
    EXPECT_EQ(kindOfBridge(), LocalInterfaceKind::wiredEthernet);
    EXPECT_TRUE(wired());
    EXPECT_EQ(NetworkDiagnostics::localIPv4Descriptions(interfaces), std::vector<std::string>{"br5: 10.66.0.1"});

    // The cable is out: the member has no carrier, the bridge no wired link.
    ASSERT_EQ(shell("echo 0 > /run/pravex-fake-vburst/carrier"), 0);
    EXPECT_EQ(kindOfBridge(), LocalInterfaceKind::bridge);
    EXPECT_FALSE(wired());
    shell("umount /sys/class/net/vburst/");
}

TEST_F(NamespaceTest, ABurstOfChangesIsReportedAsFewUpdates) {
    ASSERT_EQ(shell("ip link add br5 type bridge && ip link set br5 up"), 0);
    auto monitor = makeMonitor();
    WiredPathReports reports(*monitor);
    monitor->start();
    ASSERT_TRUE(reports.awaitValue(false));
    const std::size_t before = reports.count();

    std::string batch;
    for (int i = 1; i <= 40; ++i)
        batch += "addr add 10.55.0." + std::to_string(i) + "/32 dev br5\n";
    ASSERT_EQ(shell("printf '" + batch + "' | ip -batch -"), 0);
    ASSERT_TRUE(reports.awaitReportAfter(before));
    // A bridge without members is no wired link, however many addresses it has.
    EXPECT_EQ(reports.last(), false);
    // Forty address messages; a handful of reports at most.
    EXPECT_LE(reports.count() - before, 4u);
}

} // namespace
} // namespace pravex::testing

int main(int argc, char** argv) { return pravex::testing::runTestsInPrivateNamespace(argc, argv); }
