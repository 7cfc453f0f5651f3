// The sender on a link slower than the video: in a private network namespace
// whose loopback, with an Ethernet-sized MTU, sends the stream's hop (to the
// receiver's port) through a token bucket of 2 Mbit/s with up to 5 s of
// queue. The moving test pattern at 1920x1080 on a private X server asks for
// far more than that.
//
// Adapting to the link (the default), the frames that arrive stay fresh:
// after a warm-up, none is older than a second when it arrives. With
// adaptation off, the same window shows frames seconds old, the queue the
// bucket builds; that half also shows the bucket is in effect.
//
// A frame's age is the receiver's frame log: its capture time, sent with it,
// to its arrival, both on this machine's CLOCK_MONOTONIC.
//
// Where the namespace cannot be made, or the bucket cannot be installed in
// it, the tests skip and say why.

#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "support/private_namespace.hpp"
#include "support/private_x_server.hpp"
#include "x_session.hpp"

using namespace std::chrono_literals;

namespace pravex::e2e {
namespace {

using testing::shell;

// Set (to the reason) when this program could not make its private network
// namespace and runs outside it: every test then skips.
constexpr const char* kNoNamespaceVariable = "PRAVEX_TEST_NO_PRIVATE_NAMESPACE";

constexpr const char* kLinkRate = "2mbit";
constexpr auto kWarmUp = 3s;
constexpr auto kWindow = 5s;
// A frame older than this on arrival is late.
constexpr auto kFreshAge = 1000ms;

struct LinkCase {
    const char* name;
    std::vector<std::string> senderOptions;
    // Adapting: every frame in the window is fresh, and frames keep arriving.
    // Not adapting: the window has frames older than kFreshAge.
    bool adapts;
};

void PrintTo(const LinkCase& link, std::ostream* out) { *out << link.name; }

const LinkCase kCases[] = {
    {"Adapting", {}, true},
    {"NotAdapting", {"--adapt=off"}, false},
};

// One line of the receiver's frame log.
struct FrameArrival {
    std::int64_t captureNs = 0;
    std::int64_t arrivalNs = 0;
    std::int64_t bytes = 0;
    bool keyFrame = false;
    std::chrono::milliseconds age() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(arrivalNs - captureNs));
    }
};

// "frameIndex captureNs encodeCompleteNs arrivalNs payloadBytes keyFrame"
// lines after a "#" header.
std::vector<FrameArrival> readFrameLog(const std::string& path) {
    std::vector<FrameArrival> frames;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::int64_t index = 0, encoded = 0, key = 0;
        FrameArrival frame;
        if (fields >> index >> frame.captureNs >> encoded >> frame.arrivalNs >> frame.bytes >> key) {
            frame.keyFrame = key != 0;
            frames.push_back(frame);
        }
    }
    return frames;
}

std::int64_t monotonicNowNs() {
    // steady_clock is CLOCK_MONOTONIC, the frame log's clock.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class SlowLinkNamespaceTest : public XServerSuite, public ::testing::WithParamInterface<LinkCase> {
protected:
    static void SetUpTestSuite() {
        // The machine's own loopback is never slowed down.
        if (!testing::insidePrivateNamespace()) {
            const char* why = std::getenv(kNoNamespaceVariable);
            noBucket_ = std::string("no private network namespace for the slow link: ") + (why ? why : "not made");
            return;
        }
        // Two classes under htb: the stream's port goes to the bucket (a
        // filter per test), everything else, the receiver's acknowledgements
        // among it, to an unlimited class, so that the queue is the stream's.
        const std::string setup =
            std::string("(ip link set lo mtu 1500 && tc qdisc add dev lo root handle 1: htb default 20 && "
                        "tc class add dev lo parent 1: classid 1:10 htb rate 10gbit && "
                        "tc class add dev lo parent 1: classid 1:20 htb rate 10gbit && "
                        "tc qdisc add dev lo parent 1:10 handle 10: tbf rate ") +
            kLinkRate + " burst 64kb latency 5s) 2>&1";
        int status = 0;
        const std::string output = testing::runCommand(setup, &status);
        if (status != 0) {
            noBucket_ = "cannot limit the private namespace's loopback with tc (" + output + ")";
            return;
        }
        XServerSuite::SetUpTestSuite();
    }

    static void TearDownTestSuite() {
        // This program is its namespace's first process, so the X server,
        // whose starter has exited, is its child: it is reaped only while
        // SIGCHLD is ignored, or the stop waits for a zombie to go.
        struct sigaction ignore = {};
        struct sigaction before = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGCHLD, &ignore, &before);
        XServerSuite::TearDownTestSuite();
        sigaction(SIGCHLD, &before, nullptr);
    }

    void SetUp() override {
        if (!noBucket_.empty()) GTEST_SKIP() << noBucket_;
        tag_ = std::string("slow-link-") + GetParam().name;
        XServerSuite::SetUp();
    }

    // The stream to `port` crosses the bucket from now on.
    static bool limitStreamTo(unsigned short port) {
        return shell("tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport " + std::to_string(port) +
                     " 0xffff flowid 1:10") == 0;
    }

    // The bytes the bucket has passed so far; -1 when tc does not say.
    static std::int64_t bucketSentBytes() {
        const std::string stats = testing::runCommand("tc -s qdisc show dev lo 2>&1");
        const auto bucket = stats.find("qdisc tbf 10:");
        const auto at = bucket == std::string::npos ? bucket : stats.find("Sent ", bucket);
        return at == std::string::npos ? -1 : std::atoll(stats.c_str() + at + 5);
    }

    struct Session {
        std::vector<FrameArrival> frames;
        std::int64_t windowStartNs = 0, windowEndNs = 0;
        std::string senderLog, receiverLog;
        nlohmann::json senderStats;
        std::int64_t bucketBytes = 0;
    };

    // A session of the sender (with `senderOptions`) to a receiver on this
    // namespace's loopback, the pattern moving on its virtual display; the
    // frame log's arrivals, and the window: kWarmUp after the first frame
    // arrived, kWindow long.
    void runSession(const std::vector<std::string>& senderOptions, Session& session) {
        const unsigned short port = freePort();
        ASSERT_TRUE(limitStreamTo(port)) << "tc filter for port " << port;
        const std::int64_t bucketBefore = bucketSentBytes();
        ASSERT_GE(bucketBefore, 0) << testing::runCommand("tc -s qdisc show dev lo 2>&1");
        const std::string frameLog = tempPath(tag_ + "-frames.log");
        std::remove(frameLog.c_str());
        ChildProcess receiver({PRAVEX_RECEIVER_PATH, "--listen", "127.0.0.1:" + std::to_string(port), "--metrics",
                               "1920x1080@1@60", "--no-decode", "--frame-log", frameLog},
                              tempPath(tag_ + "-receiver.log"));
        ASSERT_TRUE(receiver.started()) << "cannot start " << PRAVEX_RECEIVER_PATH;
        ASSERT_TRUE(receiver.waitForOutput("Listening on", 10s)) << receiver.output();

        std::vector<std::string> senderArgs = {PRAVEX_PATH,    "--headless",
                                               "--connect",    "127.0.0.1:" + std::to_string(port),
                                               "--stats-json", tempPath(tag_ + "-sender.json")};
        senderArgs.insert(senderArgs.end(), senderOptions.begin(), senderOptions.end());
        std::remove(tempPath(tag_ + "-sender.json").c_str());
        ChildProcess sender(senderArgs, tempPath(tag_ + "-sender.log"));
        ASSERT_TRUE(sender.started()) << "cannot start " << PRAVEX_PATH;
        ASSERT_TRUE(sender.waitForOutput("[Sender] Starting capture", 30s)) << sender.output();

        std::optional<Rect> monitor;
        for (int i = 0; i < 100 && !monitor; ++i) {
            monitor = virtualMonitorGeometry();
            if (!monitor) std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(monitor) << "the virtual display never showed up\n" << sender.output();
        ASSERT_EQ(monitor->width, 1920);
        ASSERT_EQ(monitor->height, 1080);
        ChildProcess pattern({PRAVEX_PATTERN_PATH, "--geometry", monitor->geometry(), "--fps", "60"},
                             tempPath(tag_ + "-pattern.log"));
        ASSERT_TRUE(pattern.started()) << "cannot start " << PRAVEX_PATTERN_PATH;
        ASSERT_TRUE(pattern.waitForOutput("ready", 10s)) << pattern.output();
        ASSERT_TRUE(receiver.waitForOutput("[Receiver] Frame ", 30s)) << receiver.output();

        std::this_thread::sleep_for(kWarmUp);
        session.windowStartNs = monotonicNowNs();
        std::this_thread::sleep_for(kWindow);
        session.windowEndNs = monotonicNowNs();

        pattern.signal(SIGTERM);
        sender.signal(SIGINT);
        EXPECT_TRUE(sender.wait(30s).has_value()) << "the sender did not stop";
        receiver.signal(SIGTERM);
        EXPECT_EQ(receiver.wait(30s), std::optional<int>(0)) << receiver.output();
        pattern.wait(10s);
        session.senderLog = sender.output();
        session.receiverLog = receiver.output();
        session.senderStats = readJson(tempPath(tag_ + "-sender.json"));
        session.bucketBytes = bucketSentBytes() - bucketBefore;
        for (const auto& frame : readFrameLog(frameLog)) {
            if (frame.arrivalNs >= session.windowStartNs && frame.arrivalNs <= session.windowEndNs)
                session.frames.push_back(frame);
        }
    }

    static inline std::string noBucket_;
    std::string tag_;
};

TEST_P(SlowLinkNamespaceTest, FramesArriveFreshOnlyWhenTheSenderAdaptsToTheLink) {
    const LinkCase& link = GetParam();
    Session session;
    ASSERT_NO_FATAL_FAILURE(runSession(link.senderOptions, session));

    // The stream was the screen, through the bucket.
    EXPECT_EQ(session.senderLog.find("Screen capture could not start"), std::string::npos) << session.senderLog;
    EXPECT_GT(session.bucketBytes, 0) << "nothing crossed the bucket";

    // The oldest frame, and when it arrived, in ms into the window.
    std::chrono::milliseconds oldest{0};
    std::int64_t oldestAtMs = 0;
    std::string ages;
    for (const auto& frame : session.frames) {
        if (frame.age() > oldest) {
            oldest = frame.age();
            oldestAtMs = (frame.arrivalNs - session.windowStartNs) / 1'000'000;
        }
        if (frame.age() > kFreshAge) ages += " " + std::to_string(frame.age().count());
    }
    const auto& stats = session.senderStats;
    const auto statistic = [&](const char* key) {
        return stats.is_object() && stats.contains(key) ? stats[key].dump() : std::string("-");
    };
    std::printf("%s: %zu frames in the %lld s window, the oldest %lld ms on arrival, %lld ms into the window; the "
                "sender at the end: scale %s, bit rate %s bit/s, %s changes\n",
                link.name, session.frames.size(), static_cast<long long>(kWindow.count()),
                static_cast<long long>(oldest.count()), static_cast<long long>(oldestAtMs),
                statistic("streamScale").c_str(), statistic("targetBitrateBps").c_str(),
                statistic("adaptationChanges").c_str());
    ASSERT_FALSE(session.frames.empty()) << "no frame arrived in the window\n" << session.receiverLog;

    if (link.adapts) {
        EXPECT_LE(oldest, kFreshAge) << "ages (ms) of the late frames:" << ages << "\n" << session.senderLog;
        // Frames keep arriving: every second of the window has some.
        for (std::int64_t start = session.windowStartNs; start + 1'000'000'000 <= session.windowEndNs;
             start += 1'000'000'000) {
            const bool any = std::any_of(session.frames.begin(), session.frames.end(), [&](const FrameArrival& f) {
                return f.arrivalNs >= start && f.arrivalNs < start + 1'000'000'000;
            });
            EXPECT_TRUE(any) << "no frame arrived from " << (start - session.windowStartNs) / 1'000'000
                             << " ms into the window for a second";
        }
    } else {
        EXPECT_GT(oldest, kFreshAge) << "a sender that does not adapt kept up with the bucket: is it in effect?";
    }
}

INSTANTIATE_TEST_SUITE_P(TwoMegabitLoopback, SlowLinkNamespaceTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace pravex::e2e

// In a private network namespace of its own, where the loopback may be
// slowed down; where none can be made, the tests run outside it and skip.
int main(int argc, char** argv) {
    if (!pravex::testing::insidePrivateNamespace() && !std::getenv(pravex::e2e::kNoNamespaceVariable)) {
        int status = 0;
        const std::string output = pravex::testing::runCommand(
            "unshare --net --mount --pid --fork --kill-child --mount-proc --propagation private true 2>&1", &status);
        if (status != 0) {
            setenv(pravex::e2e::kNoNamespaceVariable, ("unshare failed: " + output).c_str(), 1);
            ::testing::InitGoogleTest(&argc, argv);
            return RUN_ALL_TESTS();
        }
    }
    return pravex::testing::runTestsInPrivateNamespace(argc, argv);
}
