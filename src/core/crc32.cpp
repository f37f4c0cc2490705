#include "core/crc32.hpp"

#include <libdeflate.h>

namespace tavrin {

// libdeflate's CRC-32 is zlib's (the same polynomial, initial value and final complement, and
// the same chaining from a running value), computed with carry-less multiplication where the CPU
// has it: several times zlib's speed over the megabytes an open verifies.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return crc32_update(0, bytes); }

}  // namespace tavrin
