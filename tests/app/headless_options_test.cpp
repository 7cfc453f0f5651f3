// The headless command line's pointer switches.

#include <gtest/gtest.h>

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

} // namespace
} // namespace pravex
