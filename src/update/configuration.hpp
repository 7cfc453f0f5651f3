#pragma once
// Whether updating can be on in this build. The feed address and the
// update-signing public key are set at build time (CMake cache values
// PRAVEX_UPDATE_FEED_URL and PRAVEX_UPDATE_PUBLIC_KEY) and read once per
// launch. The project ships placeholders for both; a build that still
// carries them, or an address that is not https, or a key that is missing,
// runs with updating off and says why.

#include <optional>
#include <string>
#include <string_view>

#include "update/feed.hpp"

namespace pravex::update {

inline constexpr std::string_view kPlaceholderFeedUrl = "https://updates.example.com/pravex/appcast.xml";
inline constexpr std::string_view kPlaceholderPublicKey = "REPLACE_WITH_BASE64_ED25519_PUBLIC_KEY";

inline constexpr std::string_view kNotConfiguredMessage =
    "Updates are not configured: set the update feed address (an https address) and the public signing key "
    "in the build settings of Pravex (PRAVEX_UPDATE_FEED_URL and PRAVEX_UPDATE_PUBLIC_KEY) to enable updates.";
inline constexpr std::string_view kNotConfiguredNote =
    "The update implementation is ready, but updating stays disabled until these build settings carry "
    "production values instead of the placeholders.";

struct UpdateConfiguration {
    // Present exactly when updating is configured.
    std::optional<std::string> feedUrl;
    std::optional<PublicKey> publicKey;
    // Why updating is off; absent when it is on.
    std::optional<std::string> configurationError;
    bool enabled() const { return !configurationError; }
};

// A value that is absent counts as not configured.
UpdateConfiguration evaluateConfiguration(const std::optional<std::string>& feedUrl,
                                          const std::optional<std::string>& publicKey);

// The machine a program runs on and how it was installed.
struct InstallTarget {
    std::string architecture = "x86_64";
    PackageKind kind = PackageKind::appimage;
};

// The values this program was built with.
UpdateConfiguration buildConfiguration();
// The target this program was built for: its processor and the package
// kind of the build (none for a plain build).
InstallTarget buildInstallTarget();
// The target of the running program: the built one, except that a program
// started as an AppImage (appImage: the value of $APPIMAGE, null when
// unset) is one.
InstallTarget runningInstallTarget(InstallTarget built, const char* appImage);
// The version this program was built as.
std::string currentVersionText();

} // namespace pravex::update
