// The programs with DNS-SD and real interfaces, in a private network
// namespace with its own bus and avahi-daemon (support/private_dns_sd.hpp):
// a named receiver is listed by the headless sender, which connects to it
// by name; a stopped receiver leaves the list; an Ethernet-named veth with
// carrier makes the statistics report a wired path.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "process.hpp"
#include "support/private_dns_sd.hpp"

using namespace std::chrono_literals;

namespace pravex::e2e {
namespace {

using testing::PrivateDnsSdDaemon;
using testing::shell;

class DiscoveryNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override { name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

    // Starts a receiver on a free loopback port and returns that port.
    std::unique_ptr<ChildProcess> startReceiver(const std::string& receiverName, std::string& port) {
        auto receiver =
            std::make_unique<ChildProcess>(std::vector<std::string>{PRAVEX_RECEIVER_PATH, "--listen", "127.0.0.1:0",
                                                                    "--name", receiverName, "--duration", "60"},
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

    // Runs the headless sender to its end; its output.
    std::string runSender(std::vector<std::string> arguments, const std::string& tag) {
        std::vector<std::string> argv = {PRAVEX_PATH, "--headless"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ChildProcess sender(argv, tempPath(name_ + "-" + tag + ".log"));
        const auto code = sender.wait(30s);
        EXPECT_TRUE(code.has_value()) << tag << " did not end";
        return sender.output();
    }

    nlohmann::json statsOf(const std::string& tag) {
        std::ifstream in(tempPath(name_ + "-" + tag + ".json"));
        return nlohmann::json::parse(in, nullptr, false);
    }

    std::string name_;
};

TEST_F(DiscoveryNamespaceTest, ANamedReceiverIsListedConnectedToByNameAndGoneWhenStopped) {
    PrivateDnsSdDaemon daemon;
    ASSERT_TRUE(daemon.start()) << "no avahi-daemon in the private namespace";
    std::string port;
    auto receiver = startReceiver("Desk Receiver", port);
    ASSERT_FALSE(port.empty());

    // The sender lists for 3 s: the receiver is there within that time.
    const std::string listed = runSender({"--list-receivers"}, "list");
    EXPECT_NE(listed.find("Desk Receiver\t127.0.0.1:" + port + "\tother 127.0.0.1"), std::string::npos) << listed;

    runSender({"--connect", "Desk Receiver", "--duration", "3", "--stats-json", tempPath(name_ + "-connect.json")},
              "connect");
    EXPECT_NE(receiver->output().find("Hello received"), std::string::npos) << receiver->output();
    const auto stats = statsOf("connect");
    ASSERT_FALSE(stats.is_discarded());
    EXPECT_EQ(stats["stateText"], "streaming");

    receiver->signal(SIGTERM);
    ASSERT_TRUE(receiver->wait(10s).has_value());
    const std::string after = runSender({"--list-receivers"}, "list-after");
    EXPECT_EQ(after.find("Desk Receiver"), std::string::npos) << after;
}

TEST_F(DiscoveryNamespaceTest, AnEthernetNamedVethWithCarrierMakesTheStatisticsReportAWiredPath) {
    std::string port;
    auto receiver = startReceiver("Wired Receiver", port); // no daemon: its advertisement fails, it serves all the same
    ASSERT_FALSE(port.empty());
    const auto connect = [&](const std::string& tag) {
        runSender({"--connect", "127.0.0.1:" + port, "--duration", "2", "--stats-json",
                   tempPath(name_ + "-" + tag + ".json")},
                  tag);
        return statsOf(tag);
    };
    auto before = connect("before");
    ASSERT_FALSE(before.is_discarded());
    EXPECT_EQ(before["wiredPathText"], "not available");

    ASSERT_EQ(shell("ip link add en9test type veth peer name en9peer && ip addr add 10.99.0.1/24 dev en9test && "
                    "ip link set en9test up && ip link set en9peer up"),
              0);
    auto after = connect("after");
    ASSERT_FALSE(after.is_discarded());
    EXPECT_EQ(after["wiredPathText"], "available");
    EXPECT_EQ(after["localInterfaceDescriptions"], nlohmann::json::array({"en9test: 10.99.0.1"}));
    shell("ip link del en9test");
}

} // namespace
} // namespace pravex::e2e

int main(int argc, char** argv) { return pravex::testing::runTestsInPrivateNamespace(argc, argv); }
