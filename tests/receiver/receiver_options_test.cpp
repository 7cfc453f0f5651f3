/*
 * Runs command lines through the receiver's argument parser and checks the options or the error
 * that comes back. An empty command line pins the defaults. Two tables follow: the accepted lines
 * are paired with functions that inspect the parsed options, and the refused lines share one set
 * of checks on the error text.
 */
#include "options/receiver_options.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

namespace pravex::receiver {
namespace {

// The views point at string literals, so they stay valid after the vector is gone at the end of
// the call.
Result<ReceiverOptions> parse(std::vector<std::string_view> arguments) { return parseReceiverArguments(arguments); }

TEST(ReceiverOptions, DefaultsListenOnLoopbackAndAdvertiseMetrics) {
    auto options = parse({});
    ASSERT_TRUE(options.ok());
    EXPECT_EQ(options->listenHost, "127.0.0.1");
    EXPECT_EQ(options->listenPort, 50999);
    // 1920x1080@1@60
    EXPECT_EQ(options->displayMetrics, (ReceiverDisplayMetrics{.logicalWidth = 1920,
                                                               .logicalHeight = 1080,
                                                               .pixelWidth = 1920,
                                                               .pixelHeight = 1080,
                                                               .backingScaleFactor = 1.0,
                                                               .refreshRateHz = 60.0}));
    EXPECT_FALSE(options->reject);
    EXPECT_FALSE(options->wrongVersion);
    // No limit is an empty optional, not 0, which the parser refuses as a duration.
    EXPECT_FALSE(options->durationSeconds.has_value());
}

struct Accepted {
    std::vector<std::string_view> arguments;
    // Runs only after a successful parse. It returns void, as the ASSERT macros need, and a failed
    // ASSERT inside leaves only this function, so the remaining rows still run.
    std::function<void(const ReceiverOptions&)> check;
};

TEST(ReceiverOptions, AcceptsEveryDocumentedForm) {
    const std::vector<Accepted> cases = {
        {{"--listen", "0.0.0.0:6000"},
         [](const ReceiverOptions& o) {
             EXPECT_EQ(o.listenHost, "0.0.0.0");
             EXPECT_EQ(o.listenPort, 6000);
         }},
        {{"--listen", "[::1]:50999"},
         [](const ReceiverOptions& o) {
             // The brackets mark where the address ends and are not kept: [::1]:50999 gives host
             // ::1 and port 50999.
             EXPECT_EQ(o.listenHost, "::1");
             EXPECT_EQ(o.listenPort, 50999);
         }},
        {{"--listen=localhost:0"},
         [](const ReceiverOptions& o) {
             EXPECT_EQ(o.listenHost, "localhost");
             // Port 0 is valid; binding to it lets the system pick a free port.
             EXPECT_EQ(o.listenPort, 0);
         }},
        {{"--name", "Desk Mac"}, [](const ReceiverOptions& o) { EXPECT_EQ(o.name, "Desk Mac"); }},
        {{"--no-advertise"}, [](const ReceiverOptions& o) { EXPECT_FALSE(o.advertise); }},
        {{"--metrics", "1512x982@2"},
         [](const ReceiverOptions& o) {
             ASSERT_TRUE(o.displayMetrics);
             EXPECT_EQ(o.displayMetrics->logicalWidth, 1512);
             EXPECT_EQ(o.displayMetrics->logicalHeight, 982);
             // Pixels are the logical size times the scale: 1512 * 2 = 3024 and 982 * 2 = 1964.
             EXPECT_EQ(o.displayMetrics->pixelWidth, 3024);
             EXPECT_EQ(o.displayMetrics->pixelHeight, 1964);
             EXPECT_EQ(o.displayMetrics->backingScaleFactor, 2.0);
             // Without a third part the refresh rate is unknown; it does not fall back to the
             // default 60.
             EXPECT_FALSE(o.displayMetrics->refreshRateHz);
         }},
        {{"--metrics", "1920x1080@1.5@120"},
         [](const ReceiverOptions& o) {
             ASSERT_TRUE(o.displayMetrics);
             // 1920 * 1.5 = 2880 and 1080 * 1.5 = 1620. A fractional scale is allowed here,
             // although --scale refuses 1.5.
             EXPECT_EQ(o.displayMetrics->pixelWidth, 2880);
             EXPECT_EQ(o.displayMetrics->pixelHeight, 1620);
             EXPECT_EQ(o.displayMetrics->refreshRateHz, 120.0);
         }},
        {{"--metrics", "0x0@2"},
         [](const ReceiverOptions& o) {
             // A zero size still counts as metrics, unlike --no-metrics, which leaves the optional
             // empty.
             ASSERT_TRUE(o.displayMetrics);
             EXPECT_EQ(o.displayMetrics->pixelWidth, 0);
         }},
        {{"--no-metrics"}, [](const ReceiverOptions& o) { EXPECT_FALSE(o.displayMetrics); }},
        {{"--reject"},
         [](const ReceiverOptions& o) {
             EXPECT_TRUE(o.reject);
             EXPECT_FALSE(o.rejectReason);
         }},
        {{"--reject", "busy showing another Mac"},
         [](const ReceiverOptions& o) {
             EXPECT_TRUE(o.reject);
             EXPECT_EQ(o.rejectReason, "busy showing another Mac");
         }},
        // The next option is not mistaken for the reason.
        {{"--reject", "--no-metrics"},
         [](const ReceiverOptions& o) {
             EXPECT_TRUE(o.reject);
             EXPECT_FALSE(o.rejectReason);
             // Shows that the word after --reject was still handled as an option of its own.
             EXPECT_FALSE(o.displayMetrics);
         }},
        {{"--reject=busy"}, [](const ReceiverOptions& o) { EXPECT_EQ(o.rejectReason, "busy"); }},
        {{"--duration", "2.5", "--stats-json", "/tmp/s.json", "--snapshot", "/tmp/p.png"},
         [](const ReceiverOptions& o) {
             EXPECT_EQ(o.durationSeconds, 2.5);
             EXPECT_EQ(o.statsJsonPath, "/tmp/s.json");
             EXPECT_EQ(o.snapshotPath, "/tmp/p.png");
             // Not set on this command line, so this is the default.
             EXPECT_TRUE(o.decode);
             EXPECT_FALSE(o.frameLogPath);
         }},
        {{"--no-decode", "--frame-log=/tmp/frames.log"},
         [](const ReceiverOptions& o) {
             EXPECT_FALSE(o.decode);
             EXPECT_EQ(o.frameLogPath, "/tmp/frames.log");
         }},
        {{"--silent-after", "0", "--close-after", "3", "--wrong-version", "--keyframe-every", "0.5"},
         [](const ReceiverOptions& o) {
             // Zero is accepted here, whereas --duration and --keyframe-every refuse it.
             EXPECT_EQ(o.silentAfterSeconds, 0.0);
             EXPECT_EQ(o.closeAfterSeconds, 3.0);
             EXPECT_TRUE(o.wrongVersion);
             EXPECT_EQ(o.keyFrameEverySeconds, 0.5);
         }},
        {{"--help"}, [](const ReceiverOptions& o) { EXPECT_TRUE(o.showHelp); }},
        {{"--window", "--scale", "2"},
         [](const ReceiverOptions& o) {
             EXPECT_TRUE(o.window);
             EXPECT_FALSE(o.monitorName);
             EXPECT_EQ(o.scale, 2.0);
             // Tells an explicit choice from the default metrics; --no-metrics counts as a choice
             // too, as a later row checks.
             EXPECT_FALSE(o.metricsGiven);
         }},
        {{"--monitor", "DUMMY1", "--metrics", "1512x982@2"},
         [](const ReceiverOptions& o) {
             EXPECT_TRUE(o.window); // full screen implies the window
             EXPECT_EQ(o.monitorName, "DUMMY1");
             EXPECT_TRUE(o.metricsGiven);
         }},
        {{"--no-metrics"}, [](const ReceiverOptions& o) { EXPECT_TRUE(o.metricsGiven); }},
        {{}, [](const ReceiverOptions& o) { EXPECT_FALSE(o.window); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.arguments, " ")));
        auto options = parse(c.arguments);
        // Ends the test on a parse error, because the next line dereferences the result.
        ASSERT_TRUE(options.ok()) << options.error().description();
        c.check(*options);
    }
}

TEST(ReceiverOptions, RefusesBadArgumentsWithOneLineNamingThem) {
    // Many rows sit just outside a rule: 65536 is one past the largest 16-bit port, ::1:50999 has
    // no brackets to part address from port, and a trailing @ in the metrics announces a refresh
    // rate that is missing. Words a number parser might let through, such as nan, inf or 2x, are
    // refused too. Plain switches such as --window take no value, so one given with an equals sign
    // is an error.
    const std::vector<std::vector<std::string_view>> cases = {
        {"--bogus"},
        {"extra"},
        {"--listen"},
        {"--listen", "127.0.0.1"},
        {"--listen", "127.0.0.1:65536"},
        {"--listen", "127.0.0.1:-1"},
        {"--listen", ":50999"},
        {"--listen", "::1:50999"},
        {"--listen", "[::1]50999"},
        {"--metrics", "1512x982"},
        {"--metrics", "1512x982@0"},
        {"--metrics", "1512x982@-2"},
        {"--metrics", "1512@2"},
        {"--metrics", "axb@2"},
        {"--metrics", "1512x982@2@"},
        {"--metrics", "1512x982@2@0"},
        {"--metrics", "1512x982@nan"},
        {"--metrics", "1512x982@2x"},
        {"--duration", "0"},
        {"--duration", "-1"},
        {"--duration", "soon"},
        {"--duration"},
        {"--silent-after", "-0.5"},
        {"--keyframe-every", "0"},
        {"--close-after", "inf"},
        {"--name", ""},
        {"--stats-json"},
        {"--no-metrics=yes"},
        {"--no-decode=1"},
        {"--window=yes"},
        {"--monitor"},
        {"--monitor", ""},
        {"--scale", "1.5"},
        {"--scale", "0"},
        {"--scale"},
        {"--frame-log", ""},
        {"--frame-log"},
    };
    for (const auto& arguments : cases) {
        std::string joined = fmt::format("{}", fmt::join(arguments, " "));
        SCOPED_TRACE(joined);
        auto options = parse(arguments);
        ASSERT_FALSE(options.ok());
        const std::string& text = options.error().description();
        EXPECT_EQ(text.find('\n'), std::string::npos);
        // Only the option name has to appear, not its value: --no-metrics=yes is searched for as
        // --no-metrics. Without an equals sign find() returns npos and substr() keeps the whole
        // word.
        EXPECT_NE(text.find(arguments.front().substr(0, arguments.front().find('='))), std::string::npos) << text;
    }
}

} // namespace
} // namespace pravex::receiver
