#include "display/x11/owned_mode_name.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pravex {
namespace {

TEST(OwnedModeNameTest, CarriesPrefixOwnerOutputSizeAndRate) {
    EXPECT_EQ(ownedModeName({4242, 4026531836}, "DUMMY1", 3024, 1964, 60.0),
              "pravex-4242.4026531836-DUMMY1-3024x1964@60.00");
    EXPECT_EQ(ownedModeName({7, 1}, "VIRTUAL-1", 1366, 768, 59.94), "pravex-7.1-VIRTUAL-1-1366x768@59.94");
}

TEST(OwnedModeNameTest, OwnerIsReadOnlyFromOurNames) {
    struct Case {
        const char* name;
        std::optional<ModeOwner> owner;
    };
    const Case cases[] = {
        {"pravex-4242.4026531836-DUMMY1-3024x1964@60.00", ModeOwner{4242, 4026531836}},
        {"pravex-7.1-VIRTUAL-1-1366x768@59.94", ModeOwner{7, 1}},
        {"pravex-7.0-DUMMY1-1366x768@59.94", ModeOwner{7, 0}},
        // Everyone else's modes.
        {"1920x1080", std::nullopt},
        {"1920x1080_60.00", std::nullopt},
        {"test-occupied-640x480", std::nullopt},
        {"Pravex-4242.1-DUMMY1-3024x1964@60.00", std::nullopt},
        // Ours in look only: no owner where it belongs.
        {"pravex-", std::nullopt},
        {"pravex--DUMMY1", std::nullopt},
        {"pravex-4242-DUMMY1-3024x1964@60.00", std::nullopt},
        {"pravex-.1-DUMMY1", std::nullopt},
        {"pravex-4242.-DUMMY1", std::nullopt},
        {"pravex-abc.1-DUMMY1", std::nullopt},
        {"pravex-12x.1-DUMMY1", std::nullopt},
        {"pravex-+12.1-DUMMY1", std::nullopt},
        {"pravex-0.1-DUMMY1", std::nullopt},
        {"pravex-4242.1", std::nullopt},
        {"pravex-99999999999999999999.1-DUMMY1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ownerOfModeName(c.name), c.owner) << c.name;
    }
    const auto self = currentModeOwner();
    EXPECT_EQ(ownerOfModeName(ownedModeName(self, "DUMMY3", 1280, 720, 60.0)), self);
}

bool onlyFortyTwoRuns(pid_t pid) { return pid == 42; }

TEST(OwnedModeNameTest, OnlyModesOfEndedSendersOfThisNamespaceAreLeftovers) {
    const ModeOwner self{100, 5};
    struct Case {
        ModeOwner owner;
        bool leftover;
    };
    const Case cases[] = {
        {{41, 5}, true},   // ended
        {{42, 5}, false},  // still running
        {{100, 5}, false}, // this process
        {{41, 6}, false},  // another namespace: its IDs mean nothing here
        {{41, 0}, false},  // a namespace that could not be read
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isLeftoverOfEndedSender(c.owner, self, onlyFortyTwoRuns), c.leftover)
            << c.owner.pid << "." << c.owner.pidNamespace;
    }
}

TEST(OwnedModeNameTest, ProcessExistsUntilItIsGone) {
    EXPECT_TRUE(processExists(::getpid()));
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
