// Slots by numeric value for one metadata field, ordered by value so that range filters are a
// walk over consecutive keys. Every number kind shares one key space (the integer 1 and the
// float 1.0 both sit at key 1.0), as range comparisons require; a separate set of the slots
// whose value was a float keeps equality exact per kind.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "core/bitmap.hpp"
#include "core/json.hpp"

namespace tavrin::vector::metadata {

using Slot = std::uint32_t;

class NumericIndex {
public:
    NumericIndex() = default;
    // An index read back from its stored form, which records values but not number kinds;
    // equality on it is left to per-record matching (get_equal answers nullopt).
    static NumericIndex from_stored_entries(std::map<double, Bitmap> entries);

    // Adds the slot at the number's value. NaN is not indexed: it matches no filter.
    void insert(const Json& number, Slot slot);
    void remove_slots(const Bitmap& slots);

    // Union of the bitmaps of keys between the bounds. Infinite bounds leave a side open;
    // a NaN bound matches nothing, as every comparison with NaN is false.
    Bitmap get_range(double lower, double upper, bool lower_inclusive, bool upper_inclusive) const;
    // Slots whose value equals the number in kind and value, or nullopt when the index cannot
    // tell them apart (integers beyond 2^53 that share a float key, or kinds not recorded).
    std::optional<Bitmap> get_equal(const Json& number) const;

    // Keys ascending; no key is NaN or -0.0 and no bitmap is empty.
    const std::map<double, Bitmap>& entries() const { return entries_; }

private:
    std::map<double, Bitmap> entries_;
    Bitmap float_slots_;
    bool kinds_known_ = true;
};

}  // namespace tavrin::vector::metadata
