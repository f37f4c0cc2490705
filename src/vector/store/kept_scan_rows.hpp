// The vectors a repeated filter matches, copied back to back in slot order.
//
// Applications repeat their filters (one tenant, one category) far more often than they change
// the records. A selective filter is answered by an exact scan of its matching vectors, which
// lie scattered over the store: gathering them and waiting on each row's cache misses costs more
// than the distances themselves. So when the same kept filter answer is met a second time, its
// live matching rows are packed into one block, and later searches with that answer scan the
// block. Under L2, whose scan ranks packed rows by an inner product first, that is exact and
// sooner than a graph walk over answers of up to kMaxPackedFloats floats, tenfold the matches a
// scan in place could take on; under the other metrics only selective answers are packed.
//
// A packed block stays right while the answer object and the store's tombstone count are the
// ones it was packed for: a slot's vector never changes once written (a replacement takes a new
// slot), every record write or delete makes the metadata index drop its kept answer, and
// tombstones only ever grow in number within one record store. Compaction, which renumbers
// the slots, clears the block.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/bitmap.hpp"
#include "vector/metadata/metadata_index.hpp"
#include "vector/search/exhaustive.hpp"
#include "vector/store/record_store.hpp"

namespace tavrin::vector::store {

// Rows packed for one filter answer: `entries` point into `floats`; each row's squared norm
// follows the entries' order. Where the processor multiplies 8-bit codes, the rows are also
// kept quantized to them, which an L2 scan ranks first (search::exact_top_k).
struct PackedRows {
    std::vector<float> floats;
    std::vector<search::ScanEntry> entries;
    std::vector<float> squared_norms;
    double max_root_norm = 0.0;
    search::QuantizedBlocks quantized;

    search::PackedEntries view() const { return {entries, squared_norms, max_root_norm, quantized.view()}; }
};

// Answers with more vector floats than this (8 MiB of them) are not packed: the block is a
// copy, and past this size a graph walk answers sooner than a scan of every match.
constexpr std::size_t kMaxPackedFloats = std::size_t{1} << 21;

// Copies the vectors of `slots` that have the given length, in slot order, with the quantized
// blocks an L2 scan ranks by where the processor has them. The caller has already taken
// tombstoned slots out.
std::shared_ptr<const PackedRows> pack_rows(const RecordStore& records, const Bitmap& slots, std::size_t dimensions,
                                            distance::Metric metric);

// The packed rows of the last answer scanned exactly. Safe to use from any threads.
class KeptScanRows {
public:
    struct Lookup {
        std::shared_ptr<const PackedRows> rows;  // null until packed
        bool repeated = false;                   // this answer was asked for just before
    };
    // The rows kept for `answer` under `tombstones`. Another answer (or count) becomes the one
    // remembered, without rows: a filter seen once is not worth a copy.
    Lookup lookup(const std::shared_ptr<const metadata::FilterAnswer>& answer, std::uint64_t tombstones);
    // Keeps `rows` for the answer, unless another one was looked up meanwhile.
    void keep(const metadata::FilterAnswer* answer, std::uint64_t tombstones, std::shared_ptr<const PackedRows> rows);
    void clear();

private:
    std::mutex lock_;
    std::shared_ptr<const metadata::FilterAnswer> answer_;  // held, so its address stays its own
    std::uint64_t tombstones_ = 0;
    std::shared_ptr<const PackedRows> rows_;
};

}  // namespace tavrin::vector::store
