/*
 * Checks how a feed address and a public key, each of them optional text, become an update
 * configuration, and how the install target is worked out. The judging function gets literal
 * values first; then the configuration built into the program is compared with what that same
 * function returns for the values the test was compiled with. Install targets are tested apart
 * from this, by passing a build target and a path that may be null.
 */
#include "update/configuration.hpp"

#include <gtest/gtest.h>

#include "update_test_keys.hpp"

namespace pravex::update {
namespace {

TEST(UpdateConfiguration, EnabledOnlyWithAnHttpsFeedAndARealKey) {
    test::SigningKey signer;
    const std::string key = base64::encode(signer.publicKey);
    const std::string feed = "https://updates.example.org/pravex/feed.json";
    using Opt = std::optional<std::string>;
    struct Case {
        const char* name;
        // A missing value and an empty string are separate inputs, so the table has a row for
        // each; both must leave updates disabled.
        Opt feed;
        Opt key;
        bool enabled;
    };
    const Case cases[] = {
        {"configured", feed, key, true},
        {"scheme in capitals", "HTTPS://updates.example.org/feed.json", key, true},
        {"mixed-case scheme", "HtTpS://updates.example.org/feed.json", key, true},
        {"http", "http://updates.example.org/feed.json", key, false},
        {"ftp", "ftp://updates.example.org/feed.json", key, false},
        {"no scheme", "updates.example.org/feed.json", key, false},
        {"not a URL", "https://", key, false},
        {"placeholder feed", std::string(kPlaceholderFeedUrl), key, false},
        {"empty feed", "", key, false},
        {"feed missing", std::nullopt, key, false},
        {"placeholder key", feed, std::string(kPlaceholderPublicKey), false},
        {"empty key", feed, "", false},
        {"key missing", feed, std::nullopt, false},
        {"key not Base64 of 32 bytes", feed, "c2hvcnQ=", false},
        {"both placeholders", std::string(kPlaceholderFeedUrl), std::string(kPlaceholderPublicKey), false},
    };
    for (const auto& c : cases) {
        UpdateConfiguration config = evaluateConfiguration(c.feed, c.key);
        EXPECT_EQ(config.enabled(), c.enabled) << c.name;
        if (c.enabled) {
            EXPECT_EQ(config.feedUrl, c.feed) << c.name;
            EXPECT_EQ(config.publicKey, std::optional<PublicKey>(signer.publicKey)) << c.name;
        } else {
            EXPECT_EQ(config.configurationError, std::string(kNotConfiguredMessage)) << c.name;
            // One bad half discards both. In the "key missing" row the feed is good, yet feedUrl
            // must still be empty, so no caller sees a half-filled configuration.
            EXPECT_FALSE(config.feedUrl) << c.name;
            EXPECT_FALSE(config.publicKey) << c.name;
        }
    }
}

TEST(UpdateConfiguration, ThisBuildIsJudgedByTheValuesItWasConfiguredWith) {
    // The values handed to CMake reach the program unchanged and are judged
    // like any others.
    const UpdateConfiguration built = buildConfiguration();
    const UpdateConfiguration expected =
        evaluateConfiguration(std::string(PRAVEX_TEST_UPDATE_FEED_URL), std::string(PRAVEX_TEST_UPDATE_PUBLIC_KEY));
    EXPECT_EQ(built.enabled(), expected.enabled());
    EXPECT_EQ(built.feedUrl, expected.feedUrl);
    EXPECT_EQ(built.publicKey, expected.publicKey);
    EXPECT_EQ(built.configurationError, expected.configurationError);
    EXPECT_EQ(currentVersionText(), PRAVEX_TEST_VERSION);
}

TEST(UpdateConfiguration, ARunningAppImageIsOneWhateverTheBuildSays) {
    const InstallTarget deb{"aarch64", PackageKind::deb};
    // A null path and an empty one both mean that no AppImage is running, so the build's own kind
    // stands.
    EXPECT_EQ(runningInstallTarget(deb, nullptr).kind, PackageKind::deb);
    EXPECT_EQ(runningInstallTarget(deb, "").kind, PackageKind::deb);
    const InstallTarget running = runningInstallTarget(deb, "/home/ann/Pravex.AppImage");
    EXPECT_EQ(running.kind, PackageKind::appimage);
    // Only the kind is overridden by the path; the architecture still comes from the build target.
    EXPECT_EQ(running.architecture, "aarch64");
    EXPECT_EQ(runningInstallTarget({"x86_64", PackageKind::none}, "/p.AppImage").kind, PackageKind::appimage);
    // The build says what it was configured as (none for a plain build).
    EXPECT_EQ(buildInstallTarget().kind, packageKindFromName(PRAVEX_TEST_PACKAGE_KIND));
}

} // namespace
} // namespace pravex::update
