/*
 * Reads copied text, slices and wrapped memory through one buffer type, then round-trips integers
 * through the big-endian helpers.
 */
#include "base/bytes.hpp"

#include <gtest/gtest.h>

namespace pravex {
namespace {

TEST(Bytes, SlicesShareStorageAndClampToTheBuffer) {
    Bytes b = Bytes::copyOf("hello world");
    // The length is cut to what remains: 11 bytes minus offset 6 leaves 5.
    Bytes s = b.slice(6, 100);
    EXPECT_EQ(s.str(), "world");
    EXPECT_EQ(s.data(), b.data() + 6);
    EXPECT_TRUE(b.slice(20, 3).empty());
}

TEST(Bytes, WrappedMemoryStaysAliveWithTheBuffer) {
    auto owner = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
    Bytes b = Bytes::wrap(owner, owner->data(), owner->size());
    std::weak_ptr<std::vector<std::uint8_t>> weak = owner;
    // The buffer is now the vector's one remaining owner, since a weak pointer does not keep it
    // alive.
    owner.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(b[2], 3);
    b = Bytes();
    EXPECT_TRUE(weak.expired());
}

TEST(Bytes, BigEndianHelpers) {
    std::vector<std::uint8_t> out;
    appendUInt32BE(out, 0x01020304);
    appendUInt64BE(out, 0x1122334455667788ULL);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ(loadUInt32BE(out.data()), 0x01020304u);
    EXPECT_EQ(loadUInt64BE(out.data() + 4), 0x1122334455667788ULL);
}

} // namespace
} // namespace pravex
