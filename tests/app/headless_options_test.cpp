// The headless command line: the pointer switches, the port, the alternate
// hosts and the duration.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/headless_discovery.hpp"
#include "app/headless_options.hpp"

namespace pravex {
namespace {

TEST(HeadlessOptions, PointerSwitchesTakeNoValueOrOnOrOff) {
    // An empty optional means the switch was not given, which the parser must keep apart from an
    // explicit off (false).
    struct Case {
        std::vector<std::string> extra;
        std::optional<bool> overlay;
        std::optional<bool> arrow;
    };
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt},
        {{"--cursor-overlay"}, true, std::nullopt},
        {{"--cursor-overlay=off"}, false, std::nullopt},
        {{"--cursor-overlay=on", "--arrow-cursor"}, true, true},
        {{"--arrow-cursor=off"}, std::nullopt, false},
        // The last one given wins, as with the other options.
        {{"--cursor-overlay", "--cursor-overlay=off"}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case appends its switches to a command line that is already valid, so a refusal can
        // only come from the switches.
        std::vector<std::string> args = {"--headless", "--connect", "10.0.0.2"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(::testing::PrintToString(c.extra));
        auto options = parseHeadlessOptions(args);
        // ASSERT rather than EXPECT, because the lines below read through options, which holds no
        // value when parsing failed.
        ASSERT_TRUE(static_cast<bool>(options)) << options.error().description();
        EXPECT_EQ(options->cursorOverlay, c.overlay);
        EXPECT_EQ(options->arrowCursor, c.arrow);
        EXPECT_EQ(options->host, "10.0.0.2");
    }
}

TEST(HeadlessOptions, TheAdaptationSwitchTakesNoValueOrOnOrOff) {
    // The last pair gives off and then on and expects true: a later switch replaces an earlier
    // one.
    const std::pair<std::vector<std::string>, std::optional<bool>> cases[] = {
        {{}, std::nullopt}, {{"--adapt"}, true}, {{"--adapt=off"}, false}, {{"--adapt=off", "--adapt=on"}, true}};
    for (const auto& [extra, adapt] : cases) {
        std::vector<std::string> args = {"--headless", "--connect", "10.0.0.2"};
        args.insert(args.end(), extra.begin(), extra.end());
        SCOPED_TRACE(::testing::PrintToString(extra));
        auto options = parseHeadlessOptions(args);
        ASSERT_TRUE(static_cast<bool>(options)) << options.error().description();
        EXPECT_EQ(options->adapt, adapt);
    }
    // A value other than on or off fails the whole parse; it is not dropped with the option left
    // unset.
    EXPECT_FALSE(static_cast<bool>(parseHeadlessOptions({"--headless", "--connect", "10.0.0.2", "--adapt=maybe"})));
}

TEST(HeadlessOptions, PointerSwitchesRejectOtherValues) {
    // The first two have a wrong and an empty value. The last two merely begin with a real
    // switch's name, so a parser that matched by prefix would let them through.
    for (const char* arg : {"--cursor-overlay=yes", "--arrow-cursor=", "--cursor-overlays", "--arrow-cursor-off"}) {
        SCOPED_TRACE(arg);
        auto options = parseHeadlessOptions({"--headless", "--connect", "10.0.0.2", arg});
        ASSERT_FALSE(static_cast<bool>(options));
    }
    // A switch does not swallow the next argument as its value.
    auto options = parseHeadlessOptions({"--headless", "--cursor-overlay", "--connect", "10.0.0.2"});
    // Had --cursor-overlay taken "--connect" as its value, the address would be left without its
    // option and the host would be lost.
    ASSERT_TRUE(static_cast<bool>(options));
    EXPECT_EQ(options->host, "10.0.0.2");
}

// The port a headless session connects to: --connect HOST:PORT, else the
// stored last receiver port, else the default.
TEST(HeadlessPort, TheCommandLineWinsOverTheStoredPort) {
    // stored is the saved setting as raw text, so it can hold anything. Out of range (70000, 0),
    // empty, or not purely digits (" 6000", "60a") all give the default 50999; cut to 16 bits,
    // 70000 would have become 4464. In the unbracketed "fe80::1" the last colon belongs to the
    // address, so the stored 6001 applies and not port 1.
    const struct {
        const char* connect;
        const char* stored;
        std::uint16_t port;
    } cases[] = {
        {"10.0.0.2", "6000", 6000},   {"10.0.0.2:7000", "6000", 7000}, {"[fe80::1]:7001", "6000", 7001},
        {"10.0.0.2", "", 50999},      {"10.0.0.2", "70000", 50999},    {"10.0.0.2", "0", 50999},
        {"10.0.0.2", " 6000", 50999}, {"10.0.0.2", "60a", 50999},      {"fe80::1", "6001", 6001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.connect) + " stored \"" + c.stored + "\"");
        auto options = parseHeadlessOptions({"--headless", "--connect", c.connect});
        ASSERT_TRUE(options.ok());
        // Parsing sees only the command line; the stored text comes in here, where the order of
        // precedence is decided.
        EXPECT_EQ(headlessPort(*options, c.stored), c.port);
    }
}

// A session has one port for all its hosts: an alternate may repeat it, never
// name another.
TEST(HeadlessOptions, AnAlternatePortMustBeTheSessionsPort) {
    // alternates lists the bare hosts expected after parsing, with port and brackets removed:
    // "[fe80::2]:6000" becomes "fe80::2". One refused case puts --alternate before --connect, so
    // the ports can only be compared once all arguments have been read.
    const struct {
        std::vector<std::string> args;
        bool accepted;
        std::vector<std::string> alternates;
    } cases[] = {
        {{"--connect", "10.0.0.2:6000", "--alternate", "10.0.0.3"}, true, {"10.0.0.3"}},
        {{"--connect", "10.0.0.2:6000", "--alternate", "10.0.0.3:6000"}, true, {"10.0.0.3"}},
        {{"--connect", "10.0.0.2:6000", "--alternate", "[fe80::2]:6000"}, true, {"fe80::2"}},
        {{"--connect", "10.0.0.2:6000", "--alternate", "10.0.0.3:7000"}, false, {}},
        {{"--alternate", "10.0.0.3:7000", "--connect", "10.0.0.2:6000"}, false, {}},
        {{"--connect", "10.0.0.2:6000", "--alternate", "[fe80::2]:7000"}, false, {}},
        // Two alternates that disagree cannot both be the session's port.
        {{"--connect", "10.0.0.2", "--alternate", "10.0.0.3:6000", "--alternate", "10.0.0.4:7000"}, false, {}},
        // Without a port on --connect the session's port is known only when
        // it starts (stored or default); see checkAlternatesPort below.
        {{"--connect", "10.0.0.2", "--alternate", "10.0.0.3:6000", "--alternate", "10.0.0.4"},
         true,
         {"10.0.0.3", "10.0.0.4"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--headless"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        auto options = parseHeadlessOptions(args);
        ASSERT_EQ(options.ok(), c.accepted);
        if (options.ok()) {
            EXPECT_EQ(options->alternates, c.alternates);
        } else {
            // The wording shows that the conflict of ports caused the refusal, not some other
            // parse error.
            EXPECT_NE(options.error().description().find("one port"), std::string::npos)
                << options.error().description();
        }
    }
}

// The check has two stages. Parsing accepts port 6000 on the alternate because --connect names
// none. Once headlessPort has settled the session's port, checkAlternatesPort compares them:
// stored "6000" matches, while an empty setting gives 50999 and is refused.
TEST(HeadlessOptions, AnAlternatePortIsCheckedAgainstTheStoredPort) {
    auto options = parseHeadlessOptions({"--headless", "--connect", "10.0.0.2", "--alternate", "10.0.0.3:6000"});
    ASSERT_TRUE(options.ok());
    EXPECT_TRUE(checkAlternatesPort(*options, headlessPort(*options, "6000")).ok());
    const auto other = checkAlternatesPort(*options, headlessPort(*options, ""));
    ASSERT_FALSE(other.ok());
    // The message has to name the session's port, which the user never typed here.
    EXPECT_NE(other.error().description().find("50999"), std::string::npos) << other.error().description();

    // An alternate without a port makes no demand, so even an arbitrary session port such as 1234
    // passes.
    auto without = parseHeadlessOptions({"--headless", "--connect", "10.0.0.2", "--alternate", "10.0.0.3"});
    ASSERT_TRUE(without.ok());
    EXPECT_TRUE(checkAlternatesPort(*without, 1234).ok());
}

// A duration must fit the session's timer: a huge one is refused rather than
// overflowing into a session that ends at once.
TEST(HeadlessOptions, DurationIsAPositiveNumberOfSecondsOfAtMostAYear) {
    // The longest accepted value is 365 * 86400 = 31536000 seconds, and one second more is
    // refused. 9.3e9 seconds would be 9.3e18 nanoseconds, just past the std::int64_t maximum of
    // about 9.22e18. "nan" needs care because it compares false with every bound, so a plain
    // "greater than the limit" test would not catch it.
    const struct {
        const char* text;
        std::optional<double> seconds;
    } cases[] = {
        {"4", 4.0},
        {"0.5", 0.5},
        {"31536000", 31536000.0},
        {"31536001", std::nullopt},
        {"1e10", std::nullopt},
        {"1e300", std::nullopt},
        {"9.3e9", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"5s", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Listing receivers and connecting both take --duration, so every text is tried in both
        // modes and must get the same verdict.
        for (const bool list : {false, true}) {
            std::vector<std::string> args = {"--headless"};
            if (list) {
                args.push_back("--list-receivers");
            } else {
                args.insert(args.end(), {"--connect", "10.0.0.2"});
            }
            // The text goes in as an argument of its own, so "-1" and "" reach the option as its
            // value.
            args.insert(args.end(), {"--duration", c.text});
            auto options = parseHeadlessOptions(args);
            // The error is read only when parsing failed, since a successful result has none to
            // describe.
            ASSERT_EQ(options.ok(), c.seconds.has_value()) << (options.ok() ? "" : options.error().description());
            if (options.ok()) {
                EXPECT_EQ(options->durationSeconds, c.seconds);
                // The limit in terms of its purpose: an accepted duration, turned into
                // nanoseconds, fits a signed 64-bit count. A year is about 3.15e16.
                EXPECT_LE(*options->durationSeconds * 1e9, double(std::numeric_limits<std::int64_t>::max()));
            }
        }
    }
    // The table checks only that long values are refused; this checks that the user is told the
    // reason.
    auto huge = parseHeadlessOptions({"--headless", "--connect", "10.0.0.2", "--duration", "1e10"});
    ASSERT_FALSE(huge.ok());
    EXPECT_NE(huge.error().description().find("too long"), std::string::npos) << huge.error().description();
}

} // namespace
} // namespace pravex

namespace pravex {
namespace {

// A receiver's name and address come from the network: the listing shows
// their control characters escaped, so a name cannot rewrite the terminal
// or add columns.
TEST(HeadlessReceiverList, NetworkTextIsListedEscaped) {
    // The name carries a tab and a clear-screen sequence, the address a trailing newline. The hex
    // escape in the literal ends at '[', which is not a hex digit.
    DiscoveredReceiver receiver;
    receiver.displayName = "Desk\t\x1b[2Jscreen";
    receiver.endpointSummary = "10.0.0.2:50999\n";
    const std::string line = receiverListLine(receiver);
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // The two tabs are the line's own separators; the one inside the name would make a third if it
    // were copied unescaped.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 2) << line;
    // Ordinary text must survive, so that dropping the whole name would not pass as escaping it.
    EXPECT_NE(line.find("Desk"), std::string::npos);
}

} // namespace
} // namespace pravex
