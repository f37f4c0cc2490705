// Block checksums of the vector side file, kept beside it in base + ".vecs.crc".
//
// The vector file is served through a memory map and has no framing of its own, so a flipped
// byte would silently change a stored vector. Its bytes are checksummed in fixed-size blocks,
// and open verifies every covered block before a vector is served.
//
// What is covered is a prefix of the vector file, and the covered bytes never change: a slot's
// bytes are written once, by the checkpoint that first stores it, and are not written again
// while any main file or records snapshot refers to that slot (slots are never reused, a
// replacement takes a new slot, and renumbering writes a whole new vector file). A checkpoint
// extends the checksums over the bytes it committed, after its commit, so a crash at any
// point leaves checksums that hold for the file on disk; at worst they cover less than the
// committed state until the next checkpoint. The full checkpoint writes a new vector file and
// new checksums under temporary names and renames both with the main file (see checkpoint.hpp).
//
//   "KVCS" | u32 version (1) | u32 block bytes | u64 covered length | u32 block count
//   | u32 CRC-32 per block (the last block may be shorter) | u32 CRC-32 of every byte before it
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::kest {

inline constexpr std::uint32_t kVectorChecksumBlockBytes = 1 << 20;

struct VectorChecksums {
    std::uint32_t block_bytes = kVectorChecksumBlockBytes;
    // The vector file's first `covered` bytes are checksummed.
    std::uint64_t covered = 0;
    // CRC-32 of each block of `block_bytes` within the covered bytes, in file order.
    std::vector<std::uint32_t> blocks;

    bool operator==(const VectorChecksums&) const = default;
};

// Reads a checksum file. Nothing when the file does not exist (stores written before vector
// files were checksummed). Throws tavrin::Error (ErrorKind::Storage) naming the file when it is
// damaged, and ErrorKind::Io when it cannot be read.
std::optional<VectorChecksums> read_vector_checksums(const std::string& path);

// Writes the checksums to `path` (created or truncated) and syncs it. The caller renames it into
// place.
void write_vector_checksums(const std::string& path, const VectorChecksums& checksums);

// The checksums of the first `length` bytes of the vector file open at `fd`. Blocks that lie
// wholly within `previous.covered` are taken from `previous` (those bytes never change); the
// others are read with pread, on the thread pool.
VectorChecksums extend_vector_checksums(const VectorChecksums& previous, int fd, const std::string& path,
                                        std::uint64_t length);

// Reads every covered block of the vector file open at `fd` with pread, on the thread pool, and
// compares it with its checksum. Reading does not go through the file's map, so the process's
// memory is not grown by pages that only the check touched. Throws tavrin::Error
// (ErrorKind::Storage) naming the vector file and the first block that does not match, or when
// the file is shorter than the covered length.
void verify_vector_file(const VectorChecksums& checksums, int fd, const std::string& path,
                        const std::string& checksums_path);

}  // namespace tavrin::kest
