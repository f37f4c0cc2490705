#include "vector/metadata/numeric_index.hpp"

#include <cmath>
#include <vector>

namespace tavrin::vector::metadata {

namespace {

// -0.0 and 0.0 compare equal, so they must share a key: ranges and equality treat them alike.
double key_of(double value) { return value == 0.0 ? 0.0 : value; }

// Below this magnitude every integer converts to a distinct float.
constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53

}  // namespace

NumericIndex NumericIndex::from_stored_entries(std::map<double, Bitmap> entries) {
    NumericIndex index;
    index.entries_ = std::move(entries);
    index.kinds_known_ = false;
    return index;
}

void NumericIndex::insert(const Json& number, Slot slot) {
    double value = number.get<double>();
    if (std::isnan(value)) return;
    entries_[key_of(value)].add(slot);
    if (number.is_number_float()) float_slots_.add(slot);
}

void NumericIndex::remove_slots(const Bitmap& slots) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        it->second -= slots;
        it = it->second.isEmpty() ? entries_.erase(it) : std::next(it);
    }
    float_slots_ -= slots;
}

Bitmap NumericIndex::get_range(double lower, double upper, bool lower_inclusive, bool upper_inclusive) const {
    if (std::isnan(lower) || std::isnan(upper)) return {};
    lower = key_of(lower);
    upper = key_of(upper);
    if (lower > upper || (lower == upper && !(lower_inclusive && upper_inclusive))) return {};
    auto first = lower_inclusive ? entries_.lower_bound(lower) : entries_.upper_bound(lower);
    auto last = upper_inclusive ? entries_.upper_bound(upper) : entries_.lower_bound(upper);
    std::vector<const Bitmap*> parts;
    for (auto it = first; it != last; ++it) parts.push_back(&it->second);
    if (parts.empty()) return {};
    return Bitmap::fastunion(parts.size(), parts.data());
}

std::optional<Bitmap> NumericIndex::get_equal(const Json& number) const {
    if (!kinds_known_) return std::nullopt;
    double value = number.get<double>();
    if (std::isnan(value)) return Bitmap();
    bool is_float = number.is_number_float();
    if (!is_float && !(std::fabs(value) < kExactIntegerLimit)) return std::nullopt;
    auto it = entries_.find(key_of(value));
    if (it == entries_.end()) return Bitmap();
    return is_float ? (it->second & float_slots_) : (it->second - float_slots_);
}

}  // namespace tavrin::vector::metadata
