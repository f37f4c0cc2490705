// Slots by numeric value for one metadata field, ordered by value so that range filters are one
// binary search and a contiguous read. Every number kind shares one key space (the integer 1
// and the float 1.0 both sit at key 1.0), as range comparisons require; a separate set of the
// slots whose value was a float keeps equality exact per kind.
//
// The entries are flat (key, slot) pairs, 12 bytes each whatever the number of distinct values,
// instead of a tree node and a bitmap per value: a field of prices or timestamps has nearly as
// many values as records. New entries wait in a small unordered buffer that readers scan and
// that is merged into the ordered arrays once it fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/bitmap.hpp"
#include "core/json.hpp"

namespace tavrin::vector::metadata {

using Slot = std::uint32_t;

class NumericIndex {
public:
    NumericIndex() = default;
    // An index read back from its stored form, which records values but not number kinds;
    // equality on it is left to per-record matching (get_equal answers nullopt).
    static NumericIndex from_stored_entries(const std::map<double, Bitmap>& entries);

    // Adds the slot at the number's value. NaN is not indexed: it matches no filter.
    void insert(const Json& number, Slot slot) { insert(number.get<double>(), number.is_number_float(), slot); }
    // The same for a number read elsewhere: its value as a double and whether it was a float.
    void insert(double value, bool is_float, Slot slot);
    void remove_slots(const Bitmap& slots);
    // Merges the buffered entries into the ordered arrays: after a bulk load, whose inserts are
    // all buffered (insert_unmerged), and whenever the buffer fills.
    void insert_unmerged(double value, bool is_float, Slot slot);
    void merge_pending();

    // Slots of the keys between the bounds. Infinite bounds leave a side open; a NaN bound
    // matches nothing, as every comparison with NaN is false.
    Bitmap get_range(double lower, double upper, bool lower_inclusive, bool upper_inclusive) const;
    // Slots whose value equals the number in kind and value, or nullopt when the index cannot
    // tell them apart (integers beyond 2^53 that share a float key, or kinds not recorded).
    std::optional<Bitmap> get_equal(const Json& number) const;

    // The slots of each key, keys ascending; no key is NaN or -0.0 and no bitmap is empty
    // (the stored form).
    std::map<double, Bitmap> entries() const;
    // Heap bytes of the entries (their arrays' capacity) and of the float set.
    std::size_t memory_bytes() const;

private:
    // The slots of the ordered entries in [first, last) of keys_, plus the buffered entries
    // whose key `accept`s.
    template <typename Accept>
    Bitmap collect(std::size_t first, std::size_t last, Accept&& accept) const;

    std::vector<double> keys_;  // ascending; equal keys in ascending slot order
    std::vector<Slot> slots_;   // slots_[i] holds keys_[i]
    std::vector<double> pending_keys_;
    std::vector<Slot> pending_slots_;
    Bitmap float_slots_;
    bool kinds_known_ = true;
};

}  // namespace tavrin::vector::metadata
