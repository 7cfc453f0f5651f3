/*
 * Makes an Ed25519 key pair with libsodium and builds offers and feed documents signed with it,
 * without touching the disk. An offer carries the package's own signature; feedDocument then signs
 * the offer's text as a whole, so an offer must be complete before it is wrapped.
 */
#pragma once
// Ed25519 keys and signed feeds made in memory for the update tests.

#include <string>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/base64.hpp"
#include "update/feed.hpp"

namespace pravex::update::test {

struct SigningKey {
    PublicKey publicKey{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secretKey{};
    SigningKey() {
        // sodium_init() returns 1 when the library is already set up, so only a negative result is
        // a failure.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(publicKey.data(), secretKey.data());
    }
    std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const {
        std::array<std::uint8_t, 64> sig{};
        // The length is not asked for, because an Ed25519 signature has 64 bytes.
        crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secretKey.data());
        return sig;
    }
    std::string signBase64(std::string_view message) const {
        auto sig = sign({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
        return base64::encode(sig);
    }
};

inline std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string sha256Hex(std::string_view data) {
    std::array<std::uint8_t, 32> d{};
    crypto_hash_sha256(d.data(), reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (auto b : d) {
        // High half first: the byte 0xa3 adds "a" and then "3".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// The offer of package, as the release tooling writes it.
inline nlohmann::json offerFor(const SigningKey& key, std::string_view package, std::string version, std::string url,
                               std::string fileName) {
    return {{"version", std::move(version)}, {"url", std::move(url)},        {"fileName", std::move(fileName)},
            {"length", package.size()},      {"sha256", sha256Hex(package)}, {"signature", key.signBase64(package)}};
}

// The feed document: the offer's bytes and their signature.
inline std::string feedDocument(const SigningKey& key, const std::string& offerText) {
    // The signature covers the offer's raw text, not its base64 form.
    nlohmann::json doc = {{"feed", base64::encode(bytesOf(offerText))}, {"signature", key.signBase64(offerText)}};
    return doc.dump();
}

} // namespace pravex::update::test
