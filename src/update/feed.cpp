/*
 * Turns a signed update feed into package offers, picks the one that fits a machine, and checks a
 * downloaded package against its offer. The feed is an outer JSON object holding Base64 text and a
 * signature; the decoded bytes are verified first and parsed as the offer afterwards. The length,
 * SHA-256 and signature read there are what the package checks later compare the file with, under
 * the key the caller passes to both steps. A refusal travels as a sentence: the feed readers
 * return it in place of their offers, while the package checks return none for a package that
 * passed.
 */
#include "update/feed.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base64.hpp"

namespace pravex::update {
namespace {

bool sodiumReady() {
    // sodium_init gives 0 the first time, 1 when already initialised and -1 on failure. The static
    // runs it once per process, also with several threads arriving together, so a failure is
    // remembered and not retried.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

const std::string kRefused = "The update feed was refused: ";

// A missing field and one of another type both give none, so a version written as the number 2 is
// refused like an absent one.
std::optional<std::string> stringField(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// N counts decoded bytes, not characters: a 64-byte signature takes 88 characters of padded
// Base64. out is left untouched on failure.
template <std::size_t N> bool decodeBase64Exact(const std::string& text, std::array<std::uint8_t, N>& out) {
    auto bytes = base64::decode(text);
    if (!bytes || bytes->size() != N) return false;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return true;
}

// Takes digits of either case. A bad digit midway leaves out partly written, so a caller must drop
// it when this returns false.
bool decodeHex(std::string_view text, std::array<std::uint8_t, 32>& out) {
    if (text.size() != 64) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // Two digits make one byte, high digit first: "af" gives 10 * 16 + 15 = 175.
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

bool isHttpsUrl(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

} // namespace

std::optional<PublicKey> parsePublicKey(std::string_view text) {
    PublicKey key{};
    if (!decodeBase64Exact(std::string(text), key)) return std::nullopt;
    return key;
}

namespace {

// One package's fields, read strictly; version already read.
std::optional<std::string> readPackage(const nlohmann::json& offer, UpdateOffer& out) {
    // Fields go into out as they are accepted, so after a refusal out is half filled and the
    // caller must discard it. None means every field was read.
    auto url = stringField(offer, "url");
    if (!url || !isHttpsUrl(*url)) return kRefused + "the package address is not an https address.";
    out.url = *url;
    auto fileName = stringField(offer, "fileName");
    if (!fileName || !isPlainFileName(*fileName)) return kRefused + "the package file name is not a plain file name.";
    out.fileName = *fileName;
    auto length = offer.find("length");
    // The type test comes first because get would throw on a string. A negative or fractional
    // number is not unsigned and fails too. Zero is refused here, which matters to
    // checkPackageFile: mmap does not accept an empty length.
    if (length == offer.end() || !length->is_number_unsigned() || length->get<std::uint64_t>() == 0 ||
        length->get<std::uint64_t>() > kMaxPackageBytes)
        return kRefused + "the package length is missing or out of range.";
    out.length = length->get<std::uint64_t>();
    auto sha = stringField(offer, "sha256");
    if (!sha || !decodeHex(*sha, out.sha256)) return kRefused + "the package SHA-256 is not 64 hex digits.";
    auto packageSignature = stringField(offer, "signature");
    if (!packageSignature || !decodeBase64Exact(*packageSignature, out.signature))
        return kRefused + "the package signature is not a Base64 Ed25519 signature.";
    return std::nullopt;
}

// One to 32 characters, lower case only: "x86_64" passes, "X86_64" does not. chooseOffer compares
// names exactly.
bool isArchitectureName(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    for (unsigned char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    return true;
}

} // namespace

std::string_view packageKindName(PackageKind kind) {
    switch (kind) {
    case PackageKind::deb:
        return "deb";
    case PackageKind::appimage:
        return "appimage";
    case PackageKind::none:
        break;
    }
    return "none";
}

// An unknown name becomes none without complaint, so a caller that must reject unknown kinds has
// to test the name before calling.
PackageKind packageKindFromName(std::string_view name) {
    if (name == "deb") return PackageKind::deb;
    if (name == "appimage") return PackageKind::appimage;
    return PackageKind::none;
}

// Debian packages name processors differently from the machine name: x86_64 becomes amd64, and
// both i686 and i386 become i386. A name not in the table is passed through unchanged.
std::string debianArchitecture(std::string_view machine) {
    static const std::pair<std::string_view, std::string_view> names[] = {
        {"x86_64", "amd64"}, {"aarch64", "arm64"},   {"armv7l", "armhf"},    {"i686", "i386"},
        {"i386", "i386"},    {"ppc64le", "ppc64el"}, {"riscv64", "riscv64"}, {"s390x", "s390x"},
    };
    for (const auto& [from, to] : names)
        if (machine == from) return std::string(to);
    return std::string(machine);
}

std::optional<UpdateOffer> chooseOffer(const std::vector<UpdateOffer>& offers, std::string_view machine,
                                       PackageKind kind) {
    const auto find = [&](PackageKind wanted) -> std::optional<UpdateOffer> {
        // The name to look for depends on the package kind: on an x86_64 machine a deb must say
        // "amd64" and an AppImage "x86_64". When several offers match, the first in the list wins.
        const std::string architecture =
            wanted == PackageKind::deb ? debianArchitecture(machine) : std::string(machine);
        for (const auto& offer : offers)
            if (offer.kind == wanted && offer.architecture == architecture) return offer;
        return std::nullopt;
    };
    switch (kind) {
    case PackageKind::deb:
        return find(PackageKind::deb);
    case PackageKind::appimage:
        return find(PackageKind::appimage);
    case PackageKind::none:
        break;
    }
    // With no known package kind either will do, the deb first. The known kinds above never fall
    // back to the other one.
    if (auto deb = find(PackageKind::deb)) return deb;
    return find(PackageKind::appimage);
}

// All or nothing: one bad package refuses the whole feed. On success the list holds at least one
// offer, in the feed's order.
FeedOffersResult readFeedOffers(std::span<const std::uint8_t> document, const PublicKey& key) {
    if (!sodiumReady()) return kRefused + "the signature library could not start.";
    // Checked before parsing, so the size of the input bounds the work done on unverified data.
    if (document.size() > kMaxFeedBytes)
        return kRefused + "it is larger than " + std::to_string(kMaxFeedBytes) + " bytes.";
    // The final false turns exceptions off; malformed text gives a discarded value, tested next.
    nlohmann::json outer = nlohmann::json::parse(document.begin(), document.end(), nullptr, false);
    if (outer.is_discarded() || !outer.is_object())
        return kRefused + "it is not a feed document (truncated or damaged).";
    auto signedText = stringField(outer, "feed");
    auto signatureText = stringField(outer, "signature");
    std::array<std::uint8_t, 64> signature{};
    if (!signedText || !signatureText || !decodeBase64Exact(*signatureText, signature))
        return kRefused + "it is not a feed document (truncated or damaged).";
    auto signedBytes = base64::decode(*signedText);
    if (!signedBytes) return kRefused + "it is not a feed document (truncated or damaged).";
    // The signature covers the decoded bytes, not their Base64 text, and those same bytes are
    // parsed below. Zero means it matches.
    if (crypto_sign_verify_detached(signature.data(), signedBytes->data(), signedBytes->size(), key.data()) != 0)
        return kRefused + "its signature does not match the update signing key.";

    // Signed by our key from here on; still read strictly.
    nlohmann::json offer = nlohmann::json::parse(signedBytes->begin(), signedBytes->end(), nullptr, false);
    if (offer.is_discarded() || !offer.is_object()) return kRefused + "the signed offer is not a JSON object.";
    auto version = stringField(offer, "version");
    auto parsedVersion = version ? Version::parse(*version) : std::nullopt;
    if (!parsedVersion) return kRefused + "the offered version is not a dotted number.";

    std::vector<UpdateOffer> out;
    auto packages = offer.find("packages");
    if (packages == offer.end()) {
        // An older feed: one package, an x86_64 AppImage.
        UpdateOffer single{*parsedVersion, {}, {}, 0, {}, {}};
        if (auto why = readPackage(offer, single)) return *why;
        out.push_back(std::move(single));
        return out;
    }
    // readFeed takes the first offer unasked, so an empty list must not get past this point.
    if (!packages->is_array() || packages->empty() || packages->size() > 64)
        return kRefused + "its package list is not a list of packages.";
    for (const auto& package : *packages) {
        if (!package.is_object()) return kRefused + "its package list is not a list of packages.";
        UpdateOffer one{*parsedVersion, {}, {}, 0, {}, {}};
        auto architecture = stringField(package, "architecture");
        if (!architecture || !isArchitectureName(*architecture)) return kRefused + "a package names no architecture.";
        one.architecture = *architecture;
        auto kind = stringField(package, "kind");
        // Tested before the conversion, which would quietly turn an unknown kind into none.
        if (!kind || (*kind != "deb" && *kind != "appimage"))
            return kRefused + "a package's kind is neither \"deb\" nor \"appimage\".";
        one.kind = packageKindFromName(*kind);
        if (auto why = readPackage(package, one)) return *why;
        out.push_back(std::move(one));
    }
    return out;
}

// Gives the first offer whatever its architecture or kind; use readFeedOffers with chooseOffer to
// match a machine.
FeedResult readFeed(std::span<const std::uint8_t> document, const PublicKey& key) {
    FeedOffersResult result = readFeedOffers(document, key);
    if (auto* why = std::get_if<std::string>(&result)) return std::move(*why);
    return std::move(std::get<std::vector<UpdateOffer>>(result).front());
}

bool isPlainFileName(std::string_view name) {
    // The leading dot rules out "." and ".." along with hidden files. The limit of 255 counts
    // bytes, not characters.
    if (name.empty() || name.size() > 255 || name.front() == '.') return false;
    // Read as unsigned: where char is signed, the bytes of a UTF-8 letter would be negative and
    // fail the control character test.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
    }
    return true;
}

std::optional<std::string> checkPackage(std::span<const std::uint8_t> package, const UpdateOffer& offer,
                                        const PublicKey& key) {
    if (!sodiumReady()) return std::string("The package was refused: the signature library could not start.");
    // The cheapest test goes first; the signature and the hash each read the whole package.
    if (package.size() != offer.length)
        return "The package was refused: it is " + std::to_string(package.size()) + " bytes long, the feed says " +
               std::to_string(offer.length) + ".";
    if (crypto_sign_verify_detached(offer.signature.data(), package.data(), package.size(), key.data()) != 0)
        return std::string("The package was refused: its signature does not match the update signing key.");
    std::array<std::uint8_t, 32> digest{};
    crypto_hash_sha256(digest.data(), package.data(), package.size());
    if (digest != offer.sha256) return std::string("The package was refused: its SHA-256 differs from the feed's.");
    return std::nullopt;
}

std::optional<std::string> checkPackageFile(const std::filesystem::path& file, const UpdateOffer& offer,
                                            const PublicKey& key) {
    const auto unreadable = [](int error) {
        return "The package was refused: the downloaded file could not be read (" + std::string(std::strerror(error)) +
               ").";
    };
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return unreadable(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        return unreadable(error);
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // A directory can also be opened for reading, so the open alone does not prove this is a file.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::string("The package was refused: the download is not a regular file.");
    }
    // Compared before mapping, so a file of the wrong length is never mapped.
    if (size != offer.length) {
        ::close(fd);
        return "The package was refused: it is " + std::to_string(size) + " bytes long, the feed says " +
               std::to_string(offer.length) + ".";
    }
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    // Taken right after mmap, before close can change it; it means something only if the mapping
    // failed. The mapping itself outlives the descriptor.
    const int mapError = errno;
    ::close(fd);
    if (mapped == MAP_FAILED) return unreadable(mapError);
    ::madvise(mapped, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
    // The result owns its text, so it stays valid after the unmapping below.
    auto result = checkPackage({static_cast<const std::uint8_t*>(mapped), static_cast<std::size_t>(size)}, offer, key);
    ::munmap(mapped, static_cast<std::size_t>(size));
    return result;
}

} // namespace pravex::update
