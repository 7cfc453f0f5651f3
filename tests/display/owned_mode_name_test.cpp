#include "display/x11/owned_mode_name.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pravex {
namespace {

TEST(OwnedModeNameTest, CarriesPrefixOwnerOutputSizeAndRate) {
    EXPECT_EQ(ownedModeName(4242, "DUMMY1", 3024, 1964, 60.0), "pravex-4242-DUMMY1-3024x1964@60.00");
    EXPECT_EQ(ownedModeName(7, "VIRTUAL-1", 1366, 768, 59.94), "pravex-7-VIRTUAL-1-1366x768@59.94");
}

TEST(OwnedModeNameTest, OwnerIsReadOnlyFromOurNames) {
    struct Case {
        const char* name;
        std::optional<pid_t> owner;
    };
    const Case cases[] = {
        {"pravex-4242-DUMMY1-3024x1964@60.00", 4242},
        {"pravex-7-VIRTUAL-1-1366x768@59.94", 7},
        // Everyone else's modes.
        {"1920x1080", std::nullopt},
        {"1920x1080_60.00", std::nullopt},
        {"test-occupied-640x480", std::nullopt},
        {"Pravex-4242-DUMMY1-3024x1964@60.00", std::nullopt},
        // Ours in look only: no process ID where it belongs.
        {"pravex-", std::nullopt},
        {"pravex--DUMMY1", std::nullopt},
        {"pravex-abc-DUMMY1", std::nullopt},
        {"pravex-12x-DUMMY1", std::nullopt},
        {"pravex-0-DUMMY1", std::nullopt},
        {"pravex--5-DUMMY1", std::nullopt},
        {"pravex-4242", std::nullopt},
        {"pravex-99999999999999999999-DUMMY1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ownerOfModeName(c.name), c.owner) << c.name;
    }
}

TEST(OwnedModeNameTest, ProcessExistsUntilItIsGone) {
    EXPECT_TRUE(processExists(::getpid()));
    // Another user's process counts as existing too.
    EXPECT_TRUE(processExists(1));
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(processExists(child));
    EXPECT_FALSE(processExists(0));
    EXPECT_FALSE(processExists(-1));
}

} // namespace
} // namespace pravex
