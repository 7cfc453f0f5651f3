#pragma once
// The update feed and the checks every download passes before anything
// else happens to it. The format is written down in README.md ("Software
// updates"). In short: the feed document is
//   {"feed": "<Base64 of the offer>", "signature": "<Base64 Ed25519 signature of those bytes>"}
// and the signed bytes, once their signature holds, are
//   {"version": "1.2.0", "packages": [
//     {"architecture": "amd64", "kind": "deb", "url": "https://...", "fileName": "pravex_1.2.0_amd64.deb",
//      "length": 123, "sha256": "<64 hex digits>", "signature": "<Base64 Ed25519 signature of the package>"},
//     {"architecture": "x86_64", "kind": "appimage", ...}]}
// one package per architecture and kind ("deb": a Debian package, named by
// its Debian architecture; "appimage": an AppImage, named by the machine's).
// An older feed carries a single package's fields beside "version" and no
// "packages": that package counts as an x86_64 AppImage.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "update/version.hpp"

namespace pravex::update {

using PublicKey = std::array<std::uint8_t, 32>;

// A feed document larger than this is refused unread.
inline constexpr std::size_t kMaxFeedBytes = 64 * 1024;
// An offer of a larger package is refused.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;

// How this program was installed, and so which package fits it.
//   deb: from a Debian package; appimage: runs as an AppImage; none: a
//   plain build (offered a package with the command that installs it).
enum class PackageKind { none, deb, appimage };

// "deb", "appimage" or "none".
std::string_view packageKindName(PackageKind kind);
// The kind a build was made as ("deb", "appimage"; anything else is none).
PackageKind packageKindFromName(std::string_view name);

// The Debian architecture of a machine name (x86_64: amd64, aarch64:
// arm64, ...); the name itself when there is no other.
std::string debianArchitecture(std::string_view machine);

struct UpdateOffer {
    Version version;
    std::string url;
    std::string fileName;
    std::uint64_t length = 0;
    std::array<std::uint8_t, 32> sha256{};
    std::array<std::uint8_t, 64> signature{};
    // Debian's name for a deb, the machine's for an AppImage.
    std::string architecture = "x86_64";
    PackageKind kind = PackageKind::appimage;
};

// The first offer, or the text saying why the feed was refused.
using FeedResult = std::variant<UpdateOffer, std::string>;
// Every offer of the feed (at least one), or why it was refused.
using FeedOffersResult = std::variant<std::vector<UpdateOffer>, std::string>;

// The offer that fits a program running on machine (the machine name:
// x86_64, aarch64, ...) installed as kind: the package of that kind, or,
// for a plain build, the Debian package before the AppImage. Nothing when
// the feed has none for it.
std::optional<UpdateOffer> chooseOffer(const std::vector<UpdateOffer>& offers, std::string_view machine,
                                       PackageKind kind);

// The Base64 text of a 32-byte Ed25519 public key.
std::optional<PublicKey> parsePublicKey(std::string_view text);

// Checks the feed's signature with key, then reads its offers.
FeedOffersResult readFeedOffers(std::span<const std::uint8_t> document, const PublicKey& key);
// The same, keeping the feed's first offer.
FeedResult readFeed(std::span<const std::uint8_t> document, const PublicKey& key);

// A bare file name: no directory parts, nothing hidden, nothing odd.
bool isPlainFileName(std::string_view name);

// Checks a downloaded package against its offer: length, SHA-256 and the
// Ed25519 signature. The text saying why it was refused, or nothing.
std::optional<std::string> checkPackage(std::span<const std::uint8_t> package, const UpdateOffer& offer,
                                        const PublicKey& key);

// The same checks of a package saved in file, read through a memory map
// (never copied into memory as a whole). Safe on any thread.
std::optional<std::string> checkPackageFile(const std::filesystem::path& file, const UpdateOffer& offer,
                                            const PublicKey& key);

} // namespace pravex::update
