#pragma once
// The update feed and the checks every download passes before anything
// else happens to it. The format is written down in README.md ("Software
// updates"). In short: the feed document is
//   {"feed": "<Base64 of the offer>", "signature": "<Base64 Ed25519 signature of those bytes>"}
// and the offer, once its signature holds, is
//   {"version": "1.2.0", "url": "https://...", "fileName": "Pravex-1.2.0-x86_64.AppImage",
//    "length": 123, "sha256": "<64 hex digits>", "signature": "<Base64 Ed25519 signature of the package>"}

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "update/version.hpp"

namespace pravex::update {

using PublicKey = std::array<std::uint8_t, 32>;

// A feed document larger than this is refused unread.
inline constexpr std::size_t kMaxFeedBytes = 64 * 1024;
// An offer of a larger package is refused.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;

struct UpdateOffer {
    Version version;
    std::string url;
    std::string fileName;
    std::uint64_t length = 0;
    std::array<std::uint8_t, 32> sha256{};
    std::array<std::uint8_t, 64> signature{};
};

// The offer, or the text saying why the feed was refused.
using FeedResult = std::variant<UpdateOffer, std::string>;

// The Base64 text of a 32-byte Ed25519 public key.
std::optional<PublicKey> parsePublicKey(std::string_view text);

// Checks the feed's signature with key, then reads the offer.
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
