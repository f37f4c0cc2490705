/*
 * Checks crc32 against the standard IEEE check values and shows that crc32_update, given the CRC
 * of a first piece, continues it across a split input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/crc32.hpp"

namespace tavrin {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(KestCrc32, MatchesIeeeCheckValues) {
    EXPECT_EQ(crc32(bytes_of("")), 0u);
    EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32(bytes_of("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

TEST(KestCrc32, UpdateContinuesAcrossPieces) {
    // The CRC of "12345" carried into "6789" must equal the CRC of the whole "123456789".
    EXPECT_EQ(crc32_update(crc32(bytes_of("12345")), bytes_of("6789")), 0xCBF43926u);
}

}  // namespace
}  // namespace tavrin
