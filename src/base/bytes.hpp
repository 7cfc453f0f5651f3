#pragma once
// Immutable byte buffer whose storage is shared: copies and slices cost a
// reference count, never the bytes. Safe to pass between threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pravex {

class Bytes {
public:
    Bytes() = default;
    // Takes ownership of the vector's storage without copying.
    explicit Bytes(std::vector<std::uint8_t> bytes);
    // Copies n bytes.
    Bytes(const std::uint8_t* data, std::size_t n);
    static Bytes copyOf(std::string_view text);
    static Bytes copyOf(std::span<const std::uint8_t> bytes) { return Bytes(bytes.data(), bytes.size()); }
    // Refers to memory kept alive by owner, without copying.
    static Bytes wrap(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t n);

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
    std::string str() const { return std::string(view()); }
    const std::uint8_t* begin() const { return data_; }
    const std::uint8_t* end() const { return data_ + size_; }
    std::uint8_t operator[](std::size_t i) const { return data_[i]; }

    // Shares storage; offset and length are clamped to the buffer.
    Bytes slice(std::size_t offset, std::size_t length) const;

    friend bool operator==(const Bytes& a, const Bytes& b);

private:
    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Big-endian helpers for the wire layouts.
inline void appendUInt32BE(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void appendUInt64BE(std::vector<std::uint8_t>& out, std::uint64_t v) {
    appendUInt32BE(out, static_cast<std::uint32_t>(v >> 32));
    appendUInt32BE(out, static_cast<std::uint32_t>(v));
}
inline std::uint32_t loadUInt32BE(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
inline std::uint64_t loadUInt64BE(const std::uint8_t* p) {
    return (std::uint64_t{loadUInt32BE(p)} << 32) | loadUInt32BE(p + 4);
}

} // namespace pravex
