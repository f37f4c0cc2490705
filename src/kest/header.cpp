/*
 * Turns the header, the footer and the manifest header into fixed-size little-endian byte arrays
 * and back. Each field sits at a fixed offset. The decoders read fields as stored. Only the header
 * decoder validates anything, and only its size and magic. The footer and the manifest are checked
 * separately by CRC32: the footer's checksum covers its first 60 bytes, and the manifest header
 * stores the manifest's length and checksum.
 */
#include "kest/header.hpp"

#include <cstring>

#include "core/crc32.hpp"
#include "core/error.hpp"
#include "core/byte_codec.hpp"

namespace tavrin::kest {

namespace {
constexpr std::uint8_t kHeaderMagic[4] = {'K', 'E', 'S', 'T'};
// The footer CRC occupies bytes 60 to 63 and covers every byte before it.
constexpr std::size_t kFooterCrcOffset = 60;
}  // namespace

std::array<std::uint8_t, kHeaderSize> KestHeader::to_bytes() const {
    // The array starts zeroed, so the unused bytes 22 to 23, 36 to 39 and 48 to 4095 are always
    // written as zero.
    std::array<std::uint8_t, kHeaderSize> out{};
    std::memcpy(out.data(), kHeaderMagic, 4);
    store_le(&out[4], version, 4);
    store_le(&out[8], dimensions, 4);
    store_le(&out[12], count, 8);
    out[20] = quantization ? 1 : 0;
    // The metric's enum value is stored in one byte and read back through metric_from_ordinal.
    out[21] = static_cast<std::uint8_t>(metric);
    store_le(&out[24], hnsw_m, 4);
    store_le(&out[28], hnsw_ef_construction, 4);
    store_le(&out[32], hnsw_ef_search, 4);
    store_le(&out[40], reserved, 8);
    return out;
}

KestHeader KestHeader::from_bytes(std::span<const std::uint8_t> bytes) {
    // The size check comes first, so a span shorter than 4096 bytes gets the same error without
    // reading past its end; the version field is not checked.
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kHeaderMagic, 4) != 0) {
        throw Error("Invalid magic bytes", ErrorKind::Storage);
    }
    KestHeader header;
    header.version = static_cast<std::uint32_t>(load_le(&bytes[4], 4));
    header.dimensions = static_cast<std::uint32_t>(load_le(&bytes[8], 4));
    header.count = load_le(&bytes[12], 8);
    header.quantization = bytes[20] == 1;
    header.metric = distance::metric_from_ordinal(bytes[21]);
    header.hnsw_m = static_cast<std::uint32_t>(load_le(&bytes[24], 4));
    header.hnsw_ef_construction = static_cast<std::uint32_t>(load_le(&bytes[28], 4));
    header.hnsw_ef_search = static_cast<std::uint32_t>(load_le(&bytes[32], 4));
    header.reserved = load_le(&bytes[40], 8);
    return header;
}

KestFooter KestFooter::make(std::uint64_t manifest_offset, std::uint64_t manifest_end) {
    KestFooter footer;
    footer.manifest_offset = manifest_offset;
    footer.manifest_end = manifest_end;
    // The CRC is computed while crc is still 0. That value does not matter, because the checksum
    // stops at byte 60, before the crc field.
    auto bytes = footer.to_bytes();
    footer.crc = crc32(std::span<const std::uint8_t>(bytes.data(), kFooterCrcOffset));
    return footer;
}

std::array<std::uint8_t, kFooterSize> KestFooter::to_bytes() const {
    std::array<std::uint8_t, kFooterSize> out{};
    store_le(&out[0], magic, 4);
    store_le(&out[4], version, 4);
    store_le(&out[8], manifest_offset, 8);
    store_le(&out[16], manifest_end, 8);
    // Bytes 24 to 59 go out exactly as held, so a footer read and re-encoded reproduces its stored
    // bytes.
    std::memcpy(&out[24], reserved.data(), reserved.size());
    store_le(&out[kFooterCrcOffset], crc, 4);
    return out;
}

KestFooter KestFooter::from_bytes(std::span<const std::uint8_t, kFooterSize> bytes) {
    KestFooter footer;
    footer.magic = static_cast<std::uint32_t>(load_le(&bytes[0], 4));
    footer.version = static_cast<std::uint32_t>(load_le(&bytes[4], 4));
    footer.manifest_offset = load_le(&bytes[8], 8);
    footer.manifest_end = load_le(&bytes[16], 8);
    std::memcpy(footer.reserved.data(), &bytes[24], footer.reserved.size());
    footer.crc = static_cast<std::uint32_t>(load_le(&bytes[kFooterCrcOffset], 4));
    return footer;
}

bool KestFooter::verify() const {
    if (magic != kFooterMagic) return false;
    // Re-encoding rebuilds bytes 0 to 59 exactly, since every one of them maps to a field. A
    // footer is therefore valid only if its stored checksum matches those bytes as read.
    auto bytes = to_bytes();
    return crc == crc32(std::span<const std::uint8_t>(bytes.data(), kFooterCrcOffset));
}

ManifestHeader ManifestHeader::make(std::span<const std::uint8_t> manifest) {
    return {static_cast<std::uint32_t>(manifest.size()), crc32(manifest)};
}

bool ManifestHeader::verify(std::uint32_t length, std::uint32_t crc, std::span<const std::uint8_t> manifest) {
    // The length is compared first, so a span of the wrong size fails without computing a CRC.
    return manifest.size() == length && crc32(manifest) == crc;
}

std::array<std::uint8_t, kManifestHeaderSize> ManifestHeader::to_bytes() const {
    std::array<std::uint8_t, kManifestHeaderSize> out{};
    store_le(&out[0], length, 4);
    store_le(&out[4], crc, 4);
    return out;
}

ManifestHeader ManifestHeader::from_bytes(std::span<const std::uint8_t, kManifestHeaderSize> bytes) {
    // Length is at bytes 0 to 3 and the CRC at bytes 4 to 7.
    return {static_cast<std::uint32_t>(load_le(&bytes[0], 4)), static_cast<std::uint32_t>(load_le(&bytes[4], 4))};
}

}  // namespace tavrin::kest
