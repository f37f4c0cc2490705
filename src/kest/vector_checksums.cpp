/*
 * Reads, writes, extends and checks the block checksum file kept beside the vector side file. The
 * reader validates the header fields, ties the block count to the covered length and the file
 * length to the count, and checks the trailing CRC before decoding any block checksum. Extending
 * and verifying both go through checksum_blocks, which reads blocks in parallel with pread into
 * one buffer per thread. Extending reuses the whole blocks below the previous coverage, while
 * verifying recomputes every covered block and reports the first mismatch.
 */
#include "kest/vector_checksums.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <oneapi/tbb/enumerable_thread_specific.h>

#include "core/byte_codec.hpp"
#include "core/crc32.hpp"
#include "core/error.hpp"
#include "core/thread_pool.hpp"
#include "kest/file_io.hpp"

namespace tavrin::kest {

namespace {

constexpr std::uint8_t kMagic[4] = {'K', 'V', 'C', 'S'};
constexpr std::uint32_t kVersion = 1;
// Magic, version, block bytes, the u64 covered length and the block count: 24 bytes.
constexpr std::size_t kHeaderBytes = 4 + 4 + 4 + 8 + 4;
// A block must be large enough for pread and CRC to run at full speed and small enough that
// one block's buffer per thread stays modest.
constexpr std::uint32_t kMinBlockBytes = 4096;
constexpr std::uint32_t kMaxBlockBytes = 64u << 20;

// Rounds up, so a short tail gets its own block: 2,500,000 covered bytes in 1,048,576-byte blocks
// gives 3 blocks, the last of 402,848 bytes; 0 covered bytes gives 0 blocks.
std::uint64_t block_count(std::uint64_t covered, std::uint32_t block_bytes) {
    return (covered + block_bytes - 1) / block_bytes;
}

[[noreturn]] void damaged(const std::string& path, const std::string& reason) {
    throw Error(format("Vector checksum file {} is damaged: {}", path, reason), ErrorKind::Storage);
}

// CRC-32 of blocks [first, last) of the first `length` bytes of the file, read with pread on
// the pool; one block buffer per thread, freed on return.
void checksum_blocks(int fd, const std::string& path, std::uint32_t block_bytes, std::uint64_t length,
                     std::size_t first, std::size_t last, std::vector<std::uint32_t>& out) {
    oneapi::tbb::enumerable_thread_specific<std::vector<std::uint8_t>> buffers;
    parallel_for_each(first, last, [&](std::size_t block) {
        std::vector<std::uint8_t>& buffer = buffers.local();
        const std::uint64_t offset = std::uint64_t{block} * block_bytes;
        // Only the last block can be short; `offset` stays below `length` because callers pass
        // block indexes below block_count(length).
        buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, length - offset)));
        read_exact_at(fd, buffer, offset, path);
        // Each task writes only its own index, so the tasks need no lock, but `out` must already
        // hold at least `last` entries.
        out[block] = crc32(buffer);
    });
}

}  // namespace

std::optional<VectorChecksums> read_vector_checksums(const std::string& path) {
    std::optional<FileDescriptor> opened = open_existing_file(path);
    if (!opened) return std::nullopt;
    const FileDescriptor& fd = *opened;
    const std::uint64_t length = file_length(fd.get(), path);
    // The header plus the trailing CRC is the smallest valid file: 28 bytes, with zero blocks when
    // nothing is covered.
    if (length < kHeaderBytes + 4) damaged(path, format("{} bytes is shorter than its header", length));
    std::vector<std::uint8_t> head(kHeaderBytes);
    read_exact_at(fd.get(), head, 0, path);
    ByteReader in(head, "header cut short");
    if (std::memcmp(in.take(4).data(), kMagic, 4) != 0) damaged(path, "wrong magic bytes");
    const std::uint32_t version = in.u32();
    if (version != kVersion) damaged(path, format("unsupported version {}", version));

    VectorChecksums checksums;
    checksums.block_bytes = in.u32();
    checksums.covered = in.u64();
    const std::uint32_t count = in.u32();
    if (checksums.block_bytes < kMinBlockBytes || checksums.block_bytes > kMaxBlockBytes) {
        damaged(path, format("block size {} is out of range", checksums.block_bytes));
    }
    // A count that disagrees with the covered length would leave blocks unchecked or index past
    // the list.
    if (count != block_count(checksums.covered, checksums.block_bytes)) {
        damaged(path, format("{} blocks do not cover {} bytes", count, checksums.covered));
    }
    // The file's length must match its header before the block list is allocated.
    if (length != kHeaderBytes + std::uint64_t{count} * 4 + 4) {
        damaged(path, format("{} bytes do not hold {} block checksums", length, count));
    }
    // The header is read again with the rest, because the trailing CRC covers the header too.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    read_exact_at(fd.get(), bytes, 0, path);
    const std::size_t body = bytes.size() - 4;
    if (crc32(std::span(bytes).first(body)) != load_le(bytes.data() + body, 4)) {
        damaged(path, "its checksum does not match");
    }
    // Block checksums follow the header directly, four little-endian bytes each.
    checksums.blocks.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        checksums.blocks[i] = static_cast<std::uint32_t>(load_le(bytes.data() + kHeaderBytes + 4 * std::size_t{i}, 4));
    }
    return checksums;
}

void write_vector_checksums(const std::string& path, const VectorChecksums& checksums) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kHeaderBytes + checksums.blocks.size() * 4 + 4);
    ByteWriter out(bytes);
    out.raw(kMagic);
    out.u32(kVersion);
    out.u32(checksums.block_bytes);
    out.u64(checksums.covered);
    out.u32(stored_u32("vector checksum block count", checksums.blocks.size()));
    for (std::uint32_t crc : checksums.blocks) out.u32(crc);
    // The trailing CRC covers every byte before it, matching the reader's check.
    out.u32(crc32(bytes));
    // Written in place without a temporary name; the caller does the rename.
    FileDescriptor fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    write_all_at(fd.get(), bytes, 0, path);
    sync_file(fd.get(), path);
}

VectorChecksums extend_vector_checksums(const VectorChecksums& previous, int fd, const std::string& path,
                                        std::uint64_t length) {
    VectorChecksums next;
    // The block size is carried over, so reused checksums keep their meaning.
    next.block_bytes = previous.block_bytes;
    next.covered = length;
    next.blocks.resize(static_cast<std::size_t>(block_count(length, next.block_bytes)));
    // Whole blocks below the previous coverage are kept; a last partial block grows and is read
    // again. A shorter length than before means another file: everything is read.
    std::size_t kept = 0;
    // With 1 MiB blocks and 2,500,000 bytes covered before, blocks 0 and 1 are kept and block 2,
    // now longer, is read again. A shorter length keeps nothing and reads every block.
    if (length >= previous.covered) {
        kept = static_cast<std::size_t>(previous.covered / previous.block_bytes);
        std::copy_n(previous.blocks.begin(), kept, next.blocks.begin());
    }
    checksum_blocks(fd, path, next.block_bytes, length, kept, next.blocks.size(), next.blocks);
    return next;
}

void verify_vector_file(const VectorChecksums& checksums, int fd, const std::string& path,
                        const std::string& checksums_path) {
    const std::uint64_t length = file_length(fd, path);
    // A longer file is accepted: bytes past `covered` are not checked.
    if (length < checksums.covered) {
        throw Error(format("Vector file {} is damaged: it holds {} bytes but {} covers {}", path, length,
                           checksums_path, checksums.covered),
                    ErrorKind::Storage);
    }
    std::vector<std::uint32_t> actual(checksums.blocks.size());
    checksum_blocks(fd, path, checksums.block_bytes, checksums.covered, 0, actual.size(), actual);
    // Mismatches are reported in file order, so the error names the lowest damaged block; `end` is
    // clamped to `covered` for the short last block.
    for (std::size_t block = 0; block < actual.size(); ++block) {
        if (actual[block] == checksums.blocks[block]) continue;
        const std::uint64_t start = std::uint64_t{block} * checksums.block_bytes;
        const std::uint64_t end = std::min<std::uint64_t>(start + checksums.block_bytes, checksums.covered);
        throw Error(format("Vector file {} is damaged: block {} (bytes {} to {}) does not match its checksum in {}",
                           path, block, start, end, checksums_path),
                    ErrorKind::Storage);
    }
}

}  // namespace tavrin::kest
