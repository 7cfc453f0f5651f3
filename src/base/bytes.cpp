/*
 * Builds buffers as a pointer and a size beside a shared owner that keeps the memory alive. Copies
 * end up in the vector constructor, which moves the storage behind the owner, while wrap and slice
 * only set the fields. An empty result has no owner and a null pointer.
 */
#include "base/bytes.hpp"

#include <algorithm>
#include <cstring>

namespace pravex {

Bytes::Bytes(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) return;
    auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    data_ = owned->data();
    size_ = owned->size();
    owner_ = std::move(owned);
}

Bytes::Bytes(const std::uint8_t* data, std::size_t n)
    : Bytes(n == 0 ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>(data, data + n)) {}

Bytes Bytes::copyOf(std::string_view text) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

Bytes Bytes::wrap(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t n) {
    Bytes b;
    if (n == 0) return b;
    b.owner_ = std::move(owner);
    b.data_ = data;
    b.size_ = n;
    return b;
}

Bytes Bytes::slice(std::size_t offset, std::size_t length) const {
    offset = std::min(offset, size_);
    // With offset clamped first, the subtraction cannot wrap: of 10 bytes, offset 8 and length 5
    // give 2.
    length = std::min(length, size_ - offset);
    Bytes b;
    if (length == 0) return b;
    b.owner_ = owner_;
    b.data_ = data_ + offset;
    b.size_ = length;
    return b;
}

bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

} // namespace pravex
