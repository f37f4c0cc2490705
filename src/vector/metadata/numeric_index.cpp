/*
 * Keeps, for one numeric field, (key, slot) pairs in two parallel arrays sorted by key then slot,
 * plus an unsorted buffer of recent inserts. Writers append to the buffer through insert_unmerged
 * or insert, and insert merges the buffer into the sorted arrays once it reaches a size tied to
 * the arrays' length; remove_slots filters both. Readers binary-search the sorted arrays and scan
 * the whole buffer, so range and equality results are the same whether or not a merge has run. A
 * separate bitmap of float-valued slots lets get_equal split integers from floats that share a
 * key.
 */
#include "vector/metadata/numeric_index.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavrin::vector::metadata {

namespace {

// -0.0 and 0.0 compare equal, so they must share a key: ranges and equality treat them alike.
double key_of(double value) { return value == 0.0 ? 0.0 : value; }

// Below this magnitude every integer converts to a distinct float.
constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53

// The buffer of new entries grows with the index (merging costs a pass over it), within
// bounds that keep a reader's scan of it short.
std::size_t pending_limit(std::size_t ordered) {
    // Four times the square root of the ordered count, held to [1024, 16384]: 1,000,000 ordered
    // entries give 4000, an empty index gives 1024, and 100,000,000 entries give 16384.
    return std::clamp<std::size_t>(static_cast<std::size_t>(4 * std::sqrt(static_cast<double>(ordered))), 1024, 16384);
}

// Drops the entries whose slot `drop` holds from the parallel arrays, in order.
template <typename Drop>
void erase_slots(std::vector<double>& keys, std::vector<Slot>& slots, Drop&& drop) {
    // Compacts in place: kept entries slide toward the front in their original order, so sorted
    // arrays stay sorted, and then both arrays are cut to the same length.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (drop(slots[i])) continue;
        keys[kept] = keys[i];
        slots[kept] = slots[i];
        ++kept;
    }
    keys.resize(kept);
    slots.resize(kept);
}

}  // namespace

NumericIndex NumericIndex::from_stored_entries(const std::map<double, Bitmap>& entries) {
    NumericIndex index;
    std::size_t count = 0;
    // A first pass counts every slot so that both arrays are reserved once, at their exact size.
    for (const auto& [key, slots] : entries) count += slots.cardinality();
    index.keys_.reserve(count);
    index.slots_.reserve(count);
    // The map yields keys in ascending order and each bitmap yields its slots in ascending order,
    // so the arrays come out in key-then-slot order without a sort.
    for (const auto& [key, slots] : entries) {
        for (Slot slot : slots) {
            index.keys_.push_back(key);
            index.slots_.push_back(slot);
        }
    }
    // The stored form carries no float set, so integers and floats at one key cannot be told
    // apart; get_equal checks this flag.
    index.kinds_known_ = false;
    return index;
}

void NumericIndex::insert_unmerged(double value, bool is_float, Slot slot) {
    if (std::isnan(value)) return;
    pending_keys_.push_back(key_of(value));
    pending_slots_.push_back(slot);
    if (is_float) float_slots_.add(slot);
}

void NumericIndex::insert(double value, bool is_float, Slot slot) {
    insert_unmerged(value, is_float, slot);
    if (pending_keys_.size() >= pending_limit(keys_.size())) merge_pending();
}

void NumericIndex::merge_pending() {
    if (pending_keys_.empty()) return;
    std::vector<std::pair<double, Slot>> added(pending_keys_.size());
    for (std::size_t i = 0; i < added.size(); ++i) added[i] = {pending_keys_[i], pending_slots_[i]};
    // Pairs sort by key and then by slot, which is the order the merge below expects of both
    // inputs.
    std::sort(added.begin(), added.end());
    // Merged into arrays of the exact size: no growth slack is left behind.
    const std::size_t total = keys_.size() + added.size();
    std::vector<double> keys;
    std::vector<Slot> slots;
    keys.reserve(total);
    slots.reserve(total);
    std::size_t i = 0;
    for (const auto& [key, slot] : added) {
        // Old entries that sort before the new pair are copied first; an equal (key, slot) leaves
        // the new pair ahead of the old one.
        while (i < keys_.size() && (keys_[i] < key || (keys_[i] == key && slots_[i] < slot))) {
            keys.push_back(keys_[i]);
            slots.push_back(slots_[i]);
            ++i;
        }
        keys.push_back(key);
        slots.push_back(slot);
    }
    keys.insert(keys.end(), keys_.begin() + static_cast<std::ptrdiff_t>(i), keys_.end());
    slots.insert(slots.end(), slots_.begin() + static_cast<std::ptrdiff_t>(i), slots_.end());
    keys_ = std::move(keys);
    slots_ = std::move(slots);
    pending_keys_ = {};
    pending_slots_ = {};
}

void NumericIndex::remove_slots(const Bitmap& slots) {
    if (slots.isEmpty()) return;
    if (slots.cardinality() == 1) {
        const Slot only = slots.minimum();
        auto drop = [only](Slot slot) { return slot == only; };
        erase_slots(keys_, slots_, drop);
        erase_slots(pending_keys_, pending_slots_, drop);
    } else {
        auto drop = [&slots](Slot slot) { return slots.contains(slot); };
        erase_slots(keys_, slots_, drop);
        erase_slots(pending_keys_, pending_slots_, drop);
    }
    float_slots_ -= slots;
}

template <typename Accept>
Bitmap NumericIndex::collect(std::size_t first, std::size_t last, Accept&& accept) const {
    std::vector<Slot> found(slots_.begin() + static_cast<std::ptrdiff_t>(first),
                            slots_.begin() + static_cast<std::ptrdiff_t>(last));
    for (std::size_t i = 0; i < pending_keys_.size(); ++i) {
        if (accept(pending_keys_[i])) found.push_back(pending_slots_[i]);
    }
    std::sort(found.begin(), found.end());
    Bitmap out;
    out.addMany(found.size(), found.data());
    return out;
}

Bitmap NumericIndex::get_range(double lower, double upper, bool lower_inclusive, bool upper_inclusive) const {
    if (std::isnan(lower) || std::isnan(upper)) return {};
    lower = key_of(lower);
    upper = key_of(upper);
    if (lower > upper || (lower == upper && !(lower_inclusive && upper_inclusive))) return {};
    const auto begin = keys_.begin();
    const auto first =
        lower_inclusive ? std::lower_bound(begin, keys_.end(), lower) : std::upper_bound(begin, keys_.end(), lower);
    const auto last =
        upper_inclusive ? std::upper_bound(begin, keys_.end(), upper) : std::lower_bound(begin, keys_.end(), upper);
    if (first >= last && pending_keys_.empty()) return {};
    // Nothing is read when the ordered range is empty and the buffer is empty. When first passes
    // last (an exclusive bound that equals a key), std::max clamps the ordered part to empty, and
    // the buffer is still tested with the same bounds.
    return collect(static_cast<std::size_t>(std::max(first, begin) - begin),
                   static_cast<std::size_t>(std::max(first, last) - begin), [&](double key) {
                       return (lower_inclusive ? key >= lower : key > lower) &&
                              (upper_inclusive ? key <= upper : key < upper);
                   });
}

std::optional<Bitmap> NumericIndex::get_equal(const Json& number) const {
    if (!kinds_known_) return std::nullopt;
    double value = number.get<double>();
    if (std::isnan(value)) return Bitmap();
    bool is_float = number.is_number_float();
    // An integer at or above 2^53 can share its key with a neighbouring integer (2^53 and 2^53+1
    // both become 2^53), so no exact answer is given.
    if (!is_float && !(std::fabs(value) < kExactIntegerLimit)) return std::nullopt;
    const double key = key_of(value);
    const auto [first, last] = std::equal_range(keys_.begin(), keys_.end(), key);
    Bitmap slots =
        collect(static_cast<std::size_t>(first - keys_.begin()), static_cast<std::size_t>(last - keys_.begin()),
                [key](double candidate) { return candidate == key; });
    // Integer 1 at slot 3 and float 1.0 at slot 5 share key 1.0. Equality on 1 gives {3,5} minus
    // {5} = {3}, and equality on 1.0 gives {3,5} and {5} = {5}.
    return is_float ? (slots & float_slots_) : (slots - float_slots_);
}

std::map<double, Bitmap> NumericIndex::entries() const {
    std::map<double, Bitmap> out;
    // Equal keys from the ordered arrays and from the buffer fold into one bitmap per key.
    for (std::size_t i = 0; i < keys_.size(); ++i) out[keys_[i]].add(slots_[i]);
    for (std::size_t i = 0; i < pending_keys_.size(); ++i) out[pending_keys_[i]].add(pending_slots_[i]);
    return out;
}

std::size_t NumericIndex::memory_bytes() const {
    return keys_.capacity() * sizeof(double) + slots_.capacity() * sizeof(Slot) +
           pending_keys_.capacity() * sizeof(double) + pending_slots_.capacity() * sizeof(Slot) +
           float_slots_.getSizeInBytes(false);
}

}  // namespace tavrin::vector::metadata
