/*
 * Answers metadata filters from per-field bitmaps and keeps those bitmaps in step with record
 * metadata. Writers (index_json, index_packed, remove_slots) take lock_ exclusively, send each
 * top-level value by its JSON kind to the boolean, numeric or keyword index of its field, and drop
 * the kept answer. Readers take lock_ shared; evaluate_shared keeps only the latest answer to a
 * keyed filter, guarded by cache_lock_. answer walks the filter tree recursively and returns
 * nullopt as soon as any part cannot be decided exactly, which sends the caller to per-record
 * matching. FilterAnswer flattens its bitmap into 64-bit words once, for per-slot membership
 * tests.
 */
#include "vector/metadata/metadata_index.hpp"
#include "core/overloaded.hpp"

#include <limits>
#include <mutex>
#include <vector>

#include "vector/metadata/filter.hpp"

namespace tavrin::vector::metadata {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

// Only the source is locked: the object under construction is visible to no other thread, and its
// own last_answer_ starts empty.
MetadataIndex::MetadataIndex(MetadataIndex&& other) noexcept {
    std::unique_lock guard(other.lock_);
    fields_ = std::move(other.fields_);
    other.forget_last_answer();
}

// A self-move is skipped because locking the same mutex twice would deadlock; scoped_lock takes
// both mutexes without a lock-order deadlock.
MetadataIndex& MetadataIndex::operator=(MetadataIndex&& other) noexcept {
    if (this != &other) {
        std::scoped_lock guard(lock_, other.lock_);
        fields_ = std::move(other.fields_);
        forget_last_answer();
        other.forget_last_answer();
    }
    return *this;
}

void MetadataIndex::forget_last_answer() {
    std::lock_guard cache(cache_lock_);
    last_answer_.reset();
}

// The field's index when it holds values of this kind, creating it on first use; nullptr when
// the field was fixed to another kind by an earlier value.
template <typename Kind>
Kind* MetadataIndex::field_for_value(std::string_view field) {
    // The transparent hash lets a string_view look the field up without allocating; a std::string
    // is built only for a new field, whose kind is fixed here by the first value.
    auto it = fields_.find(field);
    if (it == fields_.end()) it = fields_.try_emplace(std::string(field), std::in_place_type<Kind>).first;
    // nullptr when the field already holds another kind, so callers silently skip the value.
    return std::get_if<Kind>(&it->second);
}

// Adding to one set and removing from the other keeps a slot in at most one of them: slot 3
// indexed true, then false, ends in false_slots only.
void MetadataIndex::index_boolean(std::string_view field, Slot slot, bool flag) {
    if (auto* index = field_for_value<BooleanIndex>(field)) {
        (flag ? index->true_slots : index->false_slots).add(slot);
        (flag ? index->false_slots : index->true_slots).remove(slot);
    }
}

void MetadataIndex::index_number(std::string_view field, Slot slot, double value, bool is_float, bool defer_merge) {
    if (auto* index = field_for_value<NumericIndex>(field)) {
        // The deferred path is taken only from index_packed_all, which runs merge_numeric_entries
        // before releasing the lock.
        if (defer_merge) {
            index->insert_unmerged(value, is_float, slot);
        } else {
            index->insert(value, is_float, slot);
        }
    }
}

void MetadataIndex::merge_numeric_entries() {
    for (auto& [name, field] : fields_) {
        if (auto* numbers = std::get_if<NumericIndex>(&field)) numbers->merge_pending();
    }
}

void MetadataIndex::index_keyword(std::string_view field, Slot slot, std::string_view term) {
    if (auto* index = field_for_value<KeywordIndex>(field)) {
        // field_for_value has already run, so a long string or a "text" value still fixes the
        // field as Keyword and later numbers or booleans on it go unindexed.
        if (!is_indexed_keyword(field, term)) return;  // the field's kind is fixed all the same
        auto it = index->terms.find(term);
        if (it == index->terms.end()) it = index->terms.try_emplace(std::string(term)).first;
        it->second.add(slot);
    }
}

void MetadataIndex::index_json(Slot slot, const Json& metadata) {
    // A non-object changes nothing, so the lock is not taken and the kept answer survives.
    if (!metadata.is_object()) return;
    std::unique_lock guard(lock_);
    forget_last_answer();
    for (const auto& [field, value] : metadata.items()) {
        if (value.is_boolean()) {
            index_boolean(field, slot, value.get<bool>());
        } else if (value.is_number()) {
            // Integers are read as doubles too; is_number_float tells the numeric index which kind
            // the value was.
            index_number(field, slot, value.get<double>(), value.is_number_float(), false);
        } else if (value.is_string()) {
            index_keyword(field, slot, value.get_ref<const std::string&>());
        }
    }
}

void MetadataIndex::index_packed(Slot slot, PackedJsonView metadata) {
    // Unlike index_json, the kept answer is dropped before the object check, even for non-object
    // metadata.
    std::unique_lock guard(lock_);
    forget_last_answer();
    index_packed_locked(slot, metadata, false);
}

void MetadataIndex::index_packed_locked(Slot slot, PackedJsonView metadata, bool defer_merge) {
    if (!metadata.is_object()) return;
    metadata.for_each_field([&](std::string_view field, const PackedValue& value) {
        if (value.is_boolean()) {
            index_boolean(field, slot, value.tag == PackedTag::True);
        } else if (value.is_number()) {
            index_number(field, slot, value.as_double(), value.tag == PackedTag::Float, defer_merge);
        } else if (value.tag == PackedTag::String) {
            index_keyword(field, slot, value.text);
        }
    });
}

// bitmapOf(1, slot) builds a one-element bitmap.
void MetadataIndex::remove(Slot slot) { remove_slots(Bitmap::bitmapOf(1, slot)); }

void MetadataIndex::remove_slots(const Bitmap& slots) {
    std::unique_lock guard(lock_);
    forget_last_answer();
    for (auto& [name, field] : fields_) {
        std::visit(Overloaded{
                       [&](KeywordIndex& index) {
                           for (auto it = index.terms.begin(); it != index.terms.end();) {
                               // Terms emptied by the removal are erased, so the map keeps only
                               // terms with slots; an absent term still answers as an empty set in
                               // answer_equal.
                               it->second -= slots;
                               it = it->second.isEmpty() ? index.terms.erase(it) : std::next(it);
                           }
                       },
                       [&](BooleanIndex& index) {
                           // Boolean sets stay in place when empty.
                           index.true_slots -= slots;
                           index.false_slots -= slots;
                       },
                       [&](NumericIndex& index) { index.remove_slots(slots); },
                   },
                   field);
    }
}

std::optional<Bitmap> MetadataIndex::evaluate(const MetadataFilter& filter) const {
    // An unkeyed filter is answered directly, with no shared FilterAnswer allocated; a keyed one
    // goes through the cache and its bitmap is copied out of the shared answer.
    if (filter.cache_key.empty()) {
        std::shared_lock guard(lock_);
        return answer(filter);
    }
    return evaluate_shared(filter)->slots();
}

std::shared_ptr<const FilterAnswer> MetadataIndex::evaluate_shared(const MetadataFilter& filter) const {
    std::shared_lock guard(lock_);
    if (filter.cache_key.empty()) return std::make_shared<const FilterAnswer>(answer(filter));
    {
        // cache_lock_ is held only for the lookup, so evaluations are not serialised while
        // computing. Two readers with the same key may both compute it; either answer is valid,
        // because the shared lock_ bars changes.
        std::lock_guard cache(cache_lock_);
        if (last_answer_ && last_answer_->key == filter.cache_key) return last_answer_->answer;
    }
    auto shared = std::make_shared<const FilterAnswer>(answer(filter));
    std::lock_guard cache(cache_lock_);
    last_answer_ = LastAnswer{filter.cache_key, shared};
    return shared;
}

std::span<const std::uint64_t> FilterAnswer::flat_bits() const {
    // call_once builds flat_ once even when several threads ask at the same time; afterwards it is
    // only read.
    std::call_once(flat_built_, [&] {
        // With no answer or an empty one, flat_ stays empty and contains() is false for every
        // slot.
        if (!slots_ || slots_->isEmpty()) return;
        // One word per 64 slots up to the largest: a maximum of 130 gives 130 / 64 + 1 = 3 words,
        // covering slots 0 to 191.
        flat_.assign(static_cast<std::size_t>(slots_->maximum() / 64) + 1, 0);
        roaring_uint32_iterator_t it;
        roaring_init_iterator(&slots_->roaring, &it);
        std::uint32_t block[256];
        // The iterator hands out up to 256 slots per batch. Slot 130 sets bit 130 & 63 = 2 of word
        // 130 >> 6 = 2.
        for (std::uint32_t count; (count = roaring_read_uint32_iterator(&it, block, 256)) != 0;) {
            for (std::uint32_t i = 0; i < count; ++i) flat_[block[i] >> 6] |= std::uint64_t{1} << (block[i] & 63);
        }
    });
    return flat_;
}

std::optional<FieldKind> MetadataIndex::field_kind(std::string_view field) const {
    std::shared_lock guard(lock_);
    auto it = fields_.find(field);
    if (it == fields_.end()) return std::nullopt;
    // The cast relies on FieldKind's values matching the order of FieldIndex's alternatives.
    return static_cast<FieldKind>(it->second.index());
}

std::size_t MetadataIndex::field_count() const {
    std::shared_lock guard(lock_);
    return fields_.size();
}

// An index answer must be exact: the slots it returns are precisely those whose metadata
// matches (up to liveness). Whatever the bitmaps cannot decide is nullopt.
std::optional<Bitmap> MetadataIndex::answer(const MetadataFilter& filter) const {
    using F = MetadataFilter;
    // Open bounds use infinities: Gt is (bound, +inf], Lt is [-inf, bound).
    return std::visit(Overloaded{
                          [&](const F::Eq& f) { return answer_equal(f.field, f.value); },
                          [&](const F::Gte& f) { return answer_range(f.field, f.bound, kInfinity, true, true); },
                          [&](const F::Gt& f) { return answer_range(f.field, f.bound, kInfinity, false, true); },
                          [&](const F::Lte& f) { return answer_range(f.field, -kInfinity, f.bound, true, true); },
                          [&](const F::Lt& f) { return answer_range(f.field, -kInfinity, f.bound, true, false); },
                          [&](const F::In& f) -> std::optional<Bitmap> {
                              // One undecidable element leaves the whole membership undecidable: skipping it
                              // would drop the records that hold that value. The stored sets are united in
                              // one pass, without copying each first.
                              std::vector<Bitmap> computed;
                              // Reserving the full count means emplace_back never reallocates, so
                              // the pointers pushed into parts stay valid.
                              computed.reserve(f.values.size());
                              std::vector<const Bitmap*> parts;
                              parts.reserve(f.values.size());
                              for (const Json& value : f.values) {
                                  // A stored set is referenced in place rather than copied.
                                  if (const Bitmap* stored = stored_equal(f.field, value)) {
                                      parts.push_back(stored);
                                      continue;
                                  }
                                  std::optional<Bitmap> part = answer_equal(f.field, value);
                                  if (!part) return std::nullopt;
                                  parts.push_back(&computed.emplace_back(std::move(*part)));
                              }
                              return Bitmap::fastunion(parts.size(), parts.data());
                          },
                          [&](const F::And& f) -> std::optional<Bitmap> {
                              // The intersection of no sets is every record, which no bitmap here holds.
                              if (f.filters.empty()) return std::nullopt;
                              // If the first child is undecidable, the loop never runs and nullopt
                              // is returned.
                              std::optional<Bitmap> slots = answer(f.filters.front());
                              for (std::size_t i = 1; slots && i < f.filters.size(); ++i) {
                                  std::optional<Bitmap> part = answer(f.filters[i]);
                                  // Any undecidable child makes the intersection undecidable,
                                  // since an exact answer cannot ignore it.
                                  if (!part) return std::nullopt;
                                  *slots &= *part;
                              }
                              return slots;
                          },
                          [&](const F::Or& f) -> std::optional<Bitmap> {
                              // An Or of no children is an empty set: it matches nothing.
                              Bitmap slots;
                              for (const auto& child : f.filters) {
                                  std::optional<Bitmap> part = answer(child);
                                  if (!part) return std::nullopt;
                                  slots |= *part;
                              }
                              return slots;
                          },
                          // Ne and Not hold for records the index never saw (missing fields, unindexed kinds);
                          // Contains needs the string itself.
                          [&](const auto&) -> std::optional<Bitmap> { return std::nullopt; },
                      },
                      filter.node);
}

// Every value of a field's own kind is indexed, so within that kind a value absent from the
// index is held by no record. Values of other kinds may be unindexed: those stay undecided.
std::optional<Bitmap> MetadataIndex::answer_equal(const std::string& field, const Json& value) const {
    auto it = fields_.find(field);
    // An unseen field may still be present in records with null, array or object values, so it
    // stays undecided.
    if (it == fields_.end()) return std::nullopt;
    const FieldIndex& index = it->second;
    if (value.is_boolean()) {
        const auto* booleans = std::get_if<BooleanIndex>(&index);
        if (booleans == nullptr) return std::nullopt;
        // Returns a copy of the stored set.
        return value.get<bool>() ? booleans->true_slots : booleans->false_slots;
    }
    if (value.is_number()) {
        const auto* numbers = std::get_if<NumericIndex>(&index);
        if (numbers == nullptr) return std::nullopt;
        return numbers->get_equal(value);
    }
    if (value.is_string()) {
        const auto* keywords = std::get_if<KeywordIndex>(&index);
        // Keywords the index never stores (too long, or the document text field) cannot be told
        // apart from absent ones.
        if (keywords == nullptr || !is_indexed_keyword(field, value.get_ref<const std::string&>())) {
            return std::nullopt;
        }
        auto term = keywords->terms.find(value.get_ref<const std::string&>());
        // An indexable term that is absent is held by no record, so the exact answer is the empty
        // set.
        return term == keywords->terms.end() ? Bitmap() : term->second;
    }
    // Null, arrays and objects are never indexed.
    return std::nullopt;
}

// The pointer points into fields_ and is valid only while the caller holds lock_; numbers always
// get nullptr.
const Bitmap* MetadataIndex::stored_equal(const std::string& field, const Json& value) const {
    auto it = fields_.find(field);
    if (it == fields_.end()) return nullptr;
    if (value.is_boolean()) {
        const auto* booleans = std::get_if<BooleanIndex>(&it->second);
        if (booleans == nullptr) return nullptr;
        return value.get<bool>() ? &booleans->true_slots : &booleans->false_slots;
    }
    if (!value.is_string() || !is_indexed_keyword(field, value.get_ref<const std::string&>())) return nullptr;
    const auto* keywords = std::get_if<KeywordIndex>(&it->second);
    if (keywords == nullptr) return nullptr;
    auto term = keywords->terms.find(value.get_ref<const std::string&>());
    // For an absent term this gives nullptr, not an empty set, and answer_equal then returns the
    // empty bitmap.
    return term == keywords->terms.end() ? nullptr : &term->second;
}

std::optional<Bitmap> MetadataIndex::answer_range(const std::string& field, double lower, double upper,
                                                  bool lower_inclusive, bool upper_inclusive) const {
    auto it = fields_.find(field);
    if (it == fields_.end()) return std::nullopt;
    const auto* numbers = std::get_if<NumericIndex>(&it->second);
    // Ranges are answered only on numeric fields; a field fixed to another kind may still hold
    // unindexed numbers.
    if (numbers == nullptr) return std::nullopt;
    return numbers->get_range(lower, upper, lower_inclusive, upper_inclusive);
}

}  // namespace tavrin::vector::metadata
