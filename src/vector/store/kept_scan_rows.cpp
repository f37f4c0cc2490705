/*
 * Copies the vectors of a filter's slots into one 64-byte-aligned block, with their norms and,
 * under L2, quantized blocks. KeptScanRows remembers a single answer with its tombstone count:
 * lookup returns rows only for that same pair, and keep stores rows only for the pair last looked
 * up, so lookup must come before keep.
 */
#include "vector/store/kept_scan_rows.hpp"

#include <algorithm>

namespace tavrin::vector::store {

std::shared_ptr<const PackedRows> pack_rows(const RecordStore& records, const Bitmap& slots, std::size_t dimensions,
                                            distance::Metric metric) {
    auto packed = std::make_shared<PackedRows>();
    const std::size_t most = slots.cardinality();
    // Rows start on a cache line (a whole row each when its length is a multiple of 16 floats):
    // a load that straddles two lines costs two.
    constexpr std::size_t kLineFloats = 64 / sizeof(float);
    // The extra line of floats leaves room to move the start to a 64-byte boundary: data at byte
    // offset 40 is 10 floats off, so rows start 6 floats later, at 64.
    packed->floats.resize(most * dimensions + kLineFloats);
    const auto misalignment = reinterpret_cast<std::uintptr_t>(packed->floats.data()) % 64 / sizeof(float);
    float* next = packed->floats.data() + (misalignment == 0 ? 0 : kLineFloats - misalignment);
    packed->entries.reserve(most);
    records.for_each_vector_of(slots, [&](Slot slot, std::span<const float> v) {
        // Skipped rows make entries shorter than the buffer, which stays sized for every slot.
        if (v.size() != dimensions) return;
        std::copy(v.begin(), v.end(), next);
        packed->entries.push_back({slot, next});
        next += dimensions;
    });
    packed->max_root_norm = search::squared_norms_of(packed->entries, dimensions, packed->squared_norms);
    if (metric == distance::Metric::L2) packed->quantized = search::make_quantized_blocks(packed->entries, dimensions);
    return packed;
}

KeptScanRows::Lookup KeptScanRows::lookup(const std::shared_ptr<const metadata::FilterAnswer>& answer,
                                          std::uint64_t tombstones) {
    std::lock_guard guard(lock_);
    // The answer is matched by object identity, not content; a miss replaces the remembered pair
    // and drops its rows.
    if (answer_ == answer && tombstones_ == tombstones) return {rows_, true};
    answer_ = answer;
    tombstones_ = tombstones;
    rows_.reset();
    return {};
}

void KeptScanRows::keep(const metadata::FilterAnswer* answer, std::uint64_t tombstones,
                        std::shared_ptr<const PackedRows> rows) {
    std::lock_guard guard(lock_);
    // A raw pointer comparison suffices because answer_ holds the object alive; rows packed for an
    // answer replaced meanwhile are dropped.
    if (answer_.get() == answer && tombstones_ == tombstones) rows_ = std::move(rows);
}

void KeptScanRows::clear() {
    std::lock_guard guard(lock_);
    answer_.reset();
    rows_.reset();
}

}  // namespace tavrin::vector::store
