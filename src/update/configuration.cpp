#include "update/configuration.hpp"

#include <QUrl>

namespace pravex::update {

UpdateConfiguration evaluateConfiguration(const std::optional<std::string>& feedUrl,
                                          const std::optional<std::string>& publicKey) {
    UpdateConfiguration out;
    bool feedValid = false;
    if (feedUrl && !feedUrl->empty() && *feedUrl != kPlaceholderFeedUrl) {
        QUrl url(QString::fromStdString(*feedUrl), QUrl::StrictMode);
        feedValid =
            url.isValid() && !url.scheme().isEmpty() && url.scheme().toLower() == "https" && !url.host().isEmpty();
    }
    // The key must also be one: text that is not a Base64 Ed25519 key could
    // never verify a feed, so it counts as not configured too.
    std::optional<PublicKey> key;
    if (publicKey && !publicKey->empty() && *publicKey != kPlaceholderPublicKey) key = parsePublicKey(*publicKey);
    if (feedValid && key) {
        out.feedUrl = *feedUrl;
        out.publicKey = key;
    } else {
        out.configurationError = std::string(kNotConfiguredMessage);
    }
    return out;
}

InstallTarget runningInstallTarget(InstallTarget built, const char* appImage) {
    if (appImage && *appImage) built.kind = PackageKind::appimage;
    return built;
}

} // namespace pravex::update
