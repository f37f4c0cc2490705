// The fixed-size regions of the main file: the 4096-byte header at offset 0, the 64-byte footer
// at its end, and the 8-byte header in front of the manifest bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "distance/metric.hpp"

namespace tavrin::kest {

inline constexpr std::size_t kHeaderSize = 4096;
inline constexpr std::size_t kFooterSize = 64;
inline constexpr std::size_t kManifestHeaderSize = 8;
// Body sections and a rewritten manifest start on this boundary.
inline constexpr std::uint64_t kSectionAlignment = 8192;
inline constexpr std::uint32_t kFooterMagic = 0x0DEDB002;
inline constexpr std::uint32_t kFormatVersion = 1;

struct KestHeader {
    std::uint32_t version = kFormatVersion;
    std::uint32_t dimensions = 0;
    std::uint64_t count = 0;
    bool quantization = false;
    distance::Metric metric = distance::Metric::L2;
    std::uint32_t hnsw_m = 16;
    std::uint32_t hnsw_ef_construction = 100;
    std::uint32_t hnsw_ef_search = 100;
    // Not interpreted: read from the file and written back unchanged.
    std::uint64_t reserved = 0;

    std::array<std::uint8_t, kHeaderSize> to_bytes() const;
    // Throws "Invalid magic bytes" when the bytes do not start with "KEST". A metric byte out of
    // range reads as l2; a quantization byte other than 1 reads as off.
    static KestHeader from_bytes(std::span<const std::uint8_t> bytes);
};

struct KestFooter {
    std::uint32_t magic = kFooterMagic;
    std::uint32_t version = kFormatVersion;
    std::uint64_t manifest_offset = 0;
    std::uint64_t manifest_end = 0;
    // Bytes 24 to 59: zero when written, kept as read so the CRC covers them as stored.
    std::array<std::uint8_t, 36> reserved{};
    std::uint32_t crc = 0;

    static KestFooter make(std::uint64_t manifest_offset, std::uint64_t manifest_end);
    std::array<std::uint8_t, kFooterSize> to_bytes() const;
    // Reads the fields as stored; verify() says whether they can be trusted.
    static KestFooter from_bytes(std::span<const std::uint8_t, kFooterSize> bytes);
    // True when the magic is right and the stored CRC matches the first 60 bytes.
    bool verify() const;
};

struct ManifestHeader {
    std::uint32_t length = 0;
    std::uint32_t crc = 0;

    // Length and CRC of the manifest bytes. The caller guarantees the length fits in 32 bits.
    static ManifestHeader make(std::span<const std::uint8_t> manifest);
    static bool verify(std::uint32_t length, std::uint32_t crc, std::span<const std::uint8_t> manifest);
    std::array<std::uint8_t, kManifestHeaderSize> to_bytes() const;
    static ManifestHeader from_bytes(std::span<const std::uint8_t, kManifestHeaderSize> bytes);
};

}  // namespace tavrin::kest
