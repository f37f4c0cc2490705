// CRC-32 (IEEE 802.3: reflected polynomial 0xEDB88320, initial value all ones, final
// complement), the checksum of every persistence format.
#pragma once

#include <cstdint>
#include <span>

namespace tavrin {

std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// Continues a checksum over more bytes: crc32_update(crc32(a), b) == crc32(a ++ b).
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

}  // namespace tavrin
