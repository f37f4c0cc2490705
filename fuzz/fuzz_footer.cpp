// Main file footer and manifest block header: decoding never fails, verification decides.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kest/header.hpp"

using namespace tavrin::kest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kFooterSize) return 0;
    auto footer = KestFooter::from_bytes(std::span<const std::uint8_t, kFooterSize>(data, kFooterSize));
    // Every field is kept as stored, so writing it back gives the same bytes.
    auto stored = footer.to_bytes();
    if (!std::equal(stored.begin(), stored.end(), data)) __builtin_trap();
    bool valid = footer.verify();
    // A footer rebuilt from its offsets always verifies; the stored one only when it matches.
    auto rebuilt = KestFooter::make(footer.manifest_offset, footer.manifest_end);
    if (!rebuilt.verify()) __builtin_trap();
    if (valid && rebuilt.to_bytes() != footer.to_bytes() && footer.reserved == rebuilt.reserved &&
        footer.version == rebuilt.version) {
        __builtin_trap();
    }
    auto block =
        ManifestHeader::from_bytes(std::span<const std::uint8_t, kManifestHeaderSize>(data, kManifestHeaderSize));
    (void)ManifestHeader::verify(block.length, block.crc,
                                 std::span(data + kManifestHeaderSize, size - kManifestHeaderSize));
    return 0;
}
