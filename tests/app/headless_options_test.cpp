// The headless command line: the pointer switches and the port.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/headless_options.hpp"

namespace pravex {
namespace {

TEST(HeadlessOptions, PointerSwitchesTakeNoValueOrOnOrOff) {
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
        std::vector<std::string> args = {"--headless", "--connect", "10.0.0.2"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(::testing::PrintToString(c.extra));
        auto options = parseHeadlessOptions(args);
        ASSERT_TRUE(static_cast<bool>(options)) << options.error().description();
        EXPECT_EQ(options->cursorOverlay, c.overlay);
        EXPECT_EQ(options->arrowCursor, c.arrow);
        EXPECT_EQ(options->host, "10.0.0.2");
    }
}

TEST(HeadlessOptions, PointerSwitchesRejectOtherValues) {
    for (const char* arg : {"--cursor-overlay=yes", "--arrow-cursor=", "--cursor-overlays", "--arrow-cursor-off"}) {
        SCOPED_TRACE(arg);
        auto options = parseHeadlessOptions({"--headless", "--connect", "10.0.0.2", arg});
        ASSERT_FALSE(static_cast<bool>(options));
    }
    // A switch does not swallow the next argument as its value.
    auto options = parseHeadlessOptions({"--headless", "--cursor-overlay", "--connect", "10.0.0.2"});
    ASSERT_TRUE(static_cast<bool>(options));
    EXPECT_EQ(options->host, "10.0.0.2");
}

// The port a headless session connects to: --connect HOST:PORT, else the
// stored last receiver port, else the default.
TEST(HeadlessPort, TheCommandLineWinsOverTheStoredPort) {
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
        EXPECT_EQ(headlessPort(*options, c.stored), c.port);
    }
}

} // namespace
} // namespace pravex
