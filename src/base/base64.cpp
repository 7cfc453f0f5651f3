/*
 * Converts between bytes and padded Base64 text with libsodium, both directions using the same
 * variant.
 */
#include "base/base64.hpp"

#include <sodium.h>

#include <vector>

namespace pravex::base64 {

namespace {
constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
}

std::string encode(std::span<const std::uint8_t> bytes) {
    // The reported length includes the terminating NUL: three bytes need 5, trimmed to 4 below.
    std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

std::optional<Bytes> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return Bytes(); // libsodium would be handed a null buffer
    // An upper bound that decoding then shrinks: "TQ==" reserves 3 bytes and yields 1.
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end, kVariant) != 0) {
        return std::nullopt;
    }
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(length);
    return Bytes(std::move(out));
}

} // namespace pravex::base64
