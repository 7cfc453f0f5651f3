// The programs with DNS-SD and real interfaces, in a private network
// namespace with its own bus and avahi-daemon (support/private_dns_sd.hpp):
// a named receiver is listed by the headless sender, which connects to it
// by name and streams to it; a stopped receiver leaves the list; an
// Ethernet-named veth that gains carrier during a session makes the
// statistics report a wired path.
//
// The sender captures a private X server started inside the namespace: the
// namespace has its own abstract sockets, so an X server outside it would
// only be reachable through its socket file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "process.hpp"
#include "support/private_dns_sd.hpp"
#include "support/private_x_server.hpp"

using namespace std::chrono_literals;

namespace pravex::e2e {
namespace {

using testing::PrivateDnsSdDaemon;
using testing::shell;

class DiscoveryNamespaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        display_ = testing::startPrivateXServer(std::string(PRAVEX_SOURCE_DIR) + "/scripts/xserver", &noServer_);
        if (!display_.empty()) usePrivateDisplay(display_);
    }
    static void TearDownTestSuite() {
        testing::stopPrivateXServer(std::string(PRAVEX_SOURCE_DIR) + "/scripts/xserver", display_);
        display_.clear();
    }
    void SetUp() override { name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

    // Starts a receiver on a free loopback port and returns that port.
    std::unique_ptr<ChildProcess> startReceiver(const std::string& receiverName, std::string& port) {
        auto receiver = std::make_unique<ChildProcess>(
            std::vector<std::string>{PRAVEX_RECEIVER_PATH, "--listen", "127.0.0.1:0", "--name", receiverName,
                                     "--duration", "60", "--stats-json", tempPath(name_ + "-receiver.json")},
            tempPath(name_ + "-receiver.log"));
        std::smatch match;
        const std::regex listening(R"(Listening on 127\.0\.0\.1:(\d+))");
        for (int i = 0; i < 250; ++i) {
            const std::string out = receiver->output();
            if (std::regex_search(out, match, listening)) {
                port = match[1];
                return receiver;
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "the receiver did not start: " << receiver->output();
        return receiver;
    }

    // Runs the headless sender to its end, which must be a success; its output.
    std::string runSender(std::vector<std::string> arguments, const std::string& tag) {
        std::vector<std::string> argv = {PRAVEX_PATH, "--headless"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::remove(tempPath(name_ + "-" + tag + ".json").c_str());
        ChildProcess sender(argv, tempPath(name_ + "-" + tag + ".log"));
        const auto code = sender.wait(30s);
        EXPECT_EQ(code, std::optional<int>(0)) << tag << ": " << sender.output();
        return sender.output();
    }

    nlohmann::json statsOf(const std::string& tag) {
        std::ifstream in(tempPath(name_ + "-" + tag + ".json"));
        return nlohmann::json::parse(in, nullptr, false);
    }

    static inline std::string display_, noServer_;
    std::string name_;
};

TEST_F(DiscoveryNamespaceTest, ANamedReceiverIsListedConnectedToByNameStreamedToAndGoneWhenStopped) {
    if (display_.empty()) PRAVEX_SKIP_WITHOUT_XSERVER(noServer_);
    PrivateDnsSdDaemon daemon;
    ASSERT_TRUE(daemon.start()) << "no avahi-daemon in the private namespace";
    std::string port;
    auto receiver = startReceiver("Desk Receiver", port);
    ASSERT_FALSE(port.empty());

    // The sender lists for 3 s: the receiver is there within that time.
    const std::string listed = runSender({"--list-receivers"}, "list");
    EXPECT_NE(listed.find("Desk Receiver\t127.0.0.1:" + port + "\tother 127.0.0.1"), std::string::npos) << listed;

    const std::string connected =
        runSender({"--connect", "Desk Receiver", "--duration", "5", "--stats-json", tempPath(name_ + "-connect.json")},
                  "connect");
    EXPECT_NE(connected.find("Found receiver \"Desk Receiver\" at 127.0.0.1:" + port), std::string::npos) << connected;
    EXPECT_NE(receiver->output().find("Hello received"), std::string::npos) << receiver->output();
    const auto stats = statsOf("connect");
    ASSERT_FALSE(stats.is_discarded());
    EXPECT_EQ(stats["stateText"], "streaming");

    receiver->signal(SIGTERM);
    ASSERT_TRUE(receiver->wait(10s).has_value());
    // The receiver decoded what the sender streamed.
    const auto received = statsOf("receiver");
    ASSERT_FALSE(received.is_discarded()) << receiver->output();
    // Nothing changes on the new display, so its first picture may be all
    // the capture sends.
    EXPECT_GE(received["framesReceived"].get<int>(), 1) << receiver->output();
    EXPECT_EQ(received["firstFrameIsKeyFrame"], true);
    EXPECT_EQ(received["decodedFrames"], received["framesReceived"]);
    EXPECT_EQ(received["decodeFailures"], 0);
    const std::string after = runSender({"--list-receivers"}, "list-after");
    EXPECT_EQ(after.find("Desk Receiver"), std::string::npos) << after;
}

TEST_F(DiscoveryNamespaceTest, AnEthernetNamedVethGainingCarrierDuringASessionMakesTheStatisticsReportAWiredPath) {
    std::string port;
    auto receiver = startReceiver("Wired Receiver", port); // no daemon: its advertisement fails, it serves all the same
    ASSERT_FALSE(port.empty());
    const auto senderArguments = [&](const std::string& tag, const char* seconds) {
        std::remove(tempPath(name_ + "-" + tag + ".json").c_str());
        return std::vector<std::string>{
            PRAVEX_PATH,  "--headless", "--connect",    "127.0.0.1:" + port,
            "--duration", seconds,      "--stats-json", tempPath(name_ + "-" + tag + ".json")};
    };
    {
        ChildProcess before(senderArguments("before", "2"), tempPath(name_ + "-before.log"));
        ASSERT_EQ(before.wait(30s), std::optional<int>(0)) << before.output();
    }
    auto before = statsOf("before");
    ASSERT_FALSE(before.is_discarded());
    EXPECT_EQ(before["wiredPathText"], "not available");
    EXPECT_NE(before["wiredWarning"], "");

    // The pair comes up while a session runs. Its sysfs entry is made to
    // say what an Ethernet adapter's says (a device with a driver, type 1,
    // carrier): the device facts decide, not the name.
    ChildProcess during(senderArguments("after", "4"), tempPath(name_ + "-after.log"));
    ASSERT_TRUE(during.waitForOutput("[Sender] Starting session", 15s)) << during.output();
    ASSERT_EQ(shell("ip link add en9test type veth peer name en9peer"), 0);
    ASSERT_EQ(shell("mkdir -p /run/pravex-fake-en9test /run/pravex-fake-device/en9test /run/pravex-fake-drivers/e1000e "
                    "&& ln -sfn /run/pravex-fake-drivers/e1000e /run/pravex-fake-device/en9test/driver "
                    "&& ln -sfn /run/pravex-fake-device/en9test /run/pravex-fake-en9test/device "
                    "&& echo 1 > /run/pravex-fake-en9test/type && echo 1 > /run/pravex-fake-en9test/carrier "
                    "&& mount --bind /run/pravex-fake-en9test /sys/class/net/en9test"),
              0);
    ASSERT_EQ(shell("ip addr add 10.99.0.1/24 dev en9test && ip link set en9test up && ip link set en9peer up"), 0);
    ASSERT_EQ(during.wait(30s), std::optional<int>(0)) << during.output();
    auto after = statsOf("after");
    ASSERT_FALSE(after.is_discarded());
    EXPECT_EQ(after["wiredPathText"], "available");
    EXPECT_EQ(after["wiredWarning"], "");

    // The interface list is read at each connect: the next session names the new address.
    {
        ChildProcess next(senderArguments("next", "1"), tempPath(name_ + "-next.log"));
        ASSERT_EQ(next.wait(30s), std::optional<int>(0)) << next.output();
    }
    auto next = statsOf("next");
    ASSERT_FALSE(next.is_discarded());
    EXPECT_EQ(next["wiredPathText"], "available");
    EXPECT_EQ(next["localInterfaceDescriptions"], nlohmann::json::array({"en9test: 10.99.0.1"}));
    shell("umount /sys/class/net/en9test; ip link del en9test");
}

} // namespace
} // namespace pravex::e2e

int main(int argc, char** argv) { return pravex::testing::runTestsInPrivateNamespace(argc, argv); }
