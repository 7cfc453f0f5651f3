/*
 * Checks the names a sender gives to the display modes it makes: building one from a token, an
 * output, a size and a rate, and reading the token back out. The two directions are tested apart
 * with fixed strings and then together with fresh tokens, so a change to the format has to keep
 * both in step.
 */
#include "display/x11/owned_mode_name.hpp"

#include <gtest/gtest.h>

namespace pravex {
namespace {

TEST(OwnedModeNameTest, CarriesPrefixSenderTokenOutputSizeAndRate) {
    // The rate is written with two decimals, so 60.0 becomes 60.00.
    EXPECT_EQ(ownedModeName("00f1e2d3c4b5a697", "DUMMY1", 3024, 1964, 60.0),
              "pravex-00f1e2d3c4b5a697-DUMMY1-3024x1964@60.00");
    EXPECT_EQ(ownedModeName("0123456789abcdef", "VIRTUAL-1", 1366, 768, 59.94),
              "pravex-0123456789abcdef-VIRTUAL-1-1366x768@59.94");
    EXPECT_EQ(senderMarkName("0123456789abcdef"), "PRAVEX_SENDER_0123456789abcdef");
}

TEST(OwnedModeNameTest, SenderTokenIsReadOnlyFromOurNames) {
    struct Case {
        const char* name;
        std::optional<std::string> token;
    };
    // A token is exactly 16 lowercase hexadecimal digits right after the prefix, followed by a
    // hyphen and more text. It is found by its place, since output names such as VIRTUAL-1 hold
    // hyphens too; 15 or 17 digits, capitals, a g or a space give nothing.
    const Case cases[] = {
        {"pravex-00f1e2d3c4b5a697-DUMMY1-3024x1964@60.00", "00f1e2d3c4b5a697"},
        {"pravex-0123456789abcdef-VIRTUAL-1-1366x768@59.94", "0123456789abcdef"},
        // Everyone else's modes.
        {"1920x1080", std::nullopt},
        {"1920x1080_60.00", std::nullopt},
        {"test-occupied-640x480", std::nullopt},
        {"Pravex-0123456789abcdef-DUMMY1-3024x1964@60.00", std::nullopt},
        // Ours in look only: no token where it belongs. Names that carry a
        // process ID instead are not judged by it.
        {"pravex-4242.4026531836-DUMMY1-3024x1964@60.00", std::nullopt},
        {"pravex-", std::nullopt},
        {"pravex--DUMMY1", std::nullopt},
        {"pravex-0123456789abcdef", std::nullopt},
        {"pravex-0123456789abcdef-", std::nullopt},
        {"pravex-0123456789abcde-DUMMY1", std::nullopt},
        {"pravex-0123456789abcdef0-DUMMY1", std::nullopt},
        {"pravex-0123456789ABCDEF-DUMMY1", std::nullopt},
        {"pravex-0123456789abcdeg-DUMMY1", std::nullopt},
        {"pravex- 123456789abcdef-DUMMY1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(senderTokenOfModeName(c.name), c.token) << c.name;
    }
}

TEST(OwnedModeNameTest, EachNewTokenIsItsOwnAndReadsBackFromTheModeName) {
    const auto first = newSenderToken();
    const auto second = newSenderToken();
    EXPECT_NE(first, second);
    // Nothing here depends on the tokens' values, which differ between runs.
    for (const auto& token : {first, second}) {
        EXPECT_EQ(senderTokenOfModeName(ownedModeName(token, "DUMMY3", 1280, 720, 60.0)), token) << token;
    }
}

} // namespace
} // namespace pravex
