// The graph file: a whole index, written by a checkpoint beside the main file and read back at
// open. Layout (fixed-width integers little-endian):
//
//   8   magic "HNSWIDX\0"
//   4   format version, 5
//   1   entry flag (1: an entry point follows)
//   4   entry point node id (only when the flag is 1)
//   4   metric section length (1), then the metric ordinal (compact encoding)
//   4   parameter section length, then m, ef_construction, ml, seed, max_level, reserved
//   8   level generator state
//   8   storage section length, then: vector floats (count + floats), dimensions,
//       neighbour cells (count + one varint per cell, `stride` cells per node), stride, m, m0,
//       max_levels, levels (count + one byte per node)
//
// The reader checks every length against the bytes present and every structural fact the
// index relies on (sizes agree, neighbour ids name existing nodes), so a damaged file is
// rejected with an error instead of being trusted.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/bitmap.hpp"
#include "core/mmap.hpp"
#include "vector/hnsw/index.hpp"

namespace tavrin::vector::hnsw {

inline constexpr std::uint32_t kGraphFileVersion = 5;
// Readers decode the neighbour cells in ranges of this many nodes, side by side on the pool.
inline constexpr std::uint64_t kGraphDecodeRange = 4096;

// Writes the file in place (created if absent, truncated, mode 0666 less the umask) through
// an 8 KiB buffer. Throws HNSWError Io.
void write_graph_file(const std::string& path, const HNSWIndex& index);
// Reads a file written by write_graph_file. Throws HNSWError: Io (unreadable or cut short),
// Storage (bad magic or version), Serialization (a section that does not decode or does not
// describe a consistent graph).
HNSWIndex read_graph_file(const std::string& path);
// The same, except that the nodes in `nodes` take their vectors in place from `vectors`, a map
// of the store's vector file holding node i at byte i * dimensions * 4, instead of copies of the
// file's floats (the section is still length checked). Other nodes of the file keep copies of
// their floats, packed (`vectors` may be null and `nodes` empty: then all do). Nodes appended
// later read `arena` (the record store's, so that they share its vectors; when null or of
// another dimension, an arena of the graph's own). A sample of the borrowed nodes is compared
// with the file's floats, and a difference rejects the file (Storage), as does a borrowed node
// outside the map.
HNSWIndex read_graph_file_borrowing(const std::string& path, const std::shared_ptr<const MemoryMap>& vectors,
                                    const Bitmap& nodes, std::shared_ptr<VectorArena> arena = nullptr);

// The same bytes in memory.
std::vector<std::uint8_t> encode_graph(const HNSWIndex& index);
HNSWIndex decode_graph(std::span<const std::uint8_t> bytes);
// The same in ranges of `nodes_per_range` (> 0) nodes: the graph and every error are those of
// any other range size.
HNSWIndex decode_graph(std::span<const std::uint8_t> bytes, std::uint64_t nodes_per_range);

}  // namespace tavrin::vector::hnsw
