#include "app/headless_options.hpp"

#include <gtest/gtest.h>

namespace pravex {
namespace {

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
