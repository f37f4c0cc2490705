// Secondary index of record metadata: per top-level field, bitmaps of the slots holding each
// value, so that equality, range and membership filters are answered without reading records.
//
// The kind of a field is fixed by the first value indexed for it; later values of another kind
// are not indexed for that field, and filters on them fall back to per-record matching.
//
// Thread safety: the index carries its own reader-writer lock. Every public method takes it,
// shared for readers and exclusive for writers, and evaluate() returns a bitmap the caller
// owns, so no lock is held once a call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/bitmap.hpp"
#include "core/json.hpp"
#include "core/packed_json.hpp"
#include "vector/metadata/numeric_index.hpp"

namespace tavrin::vector::metadata {

struct MetadataFilter;

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

// Strings of a keyword field up to this length are indexed. Longer ones (a serialized
// document, a long description) would cost a copy of every one and a set per record for
// equality filters nobody writes; a filter on such a value is decided record by record instead.
inline constexpr std::size_t kMaxIndexedKeywordBytes = 256;

// The field that holds a record's document text, the body full-text search indexes. Its values
// are passages, not keywords, however short: indexed as keywords, nearly every one would be a
// term of its own, with a copy and a set per record. Filters on it are decided record by record.
inline constexpr std::string_view kDocumentTextField = "text";

// Whether the keyword index holds `term` as a value of `field`.
inline bool is_indexed_keyword(std::string_view field, std::string_view term) {
    return term.size() <= kMaxIndexedKeywordBytes && field != kDocumentTextField;
}

struct KeywordIndex {
    StringMap<Bitmap> terms;  // every value that is_indexed_keyword accepts
};

struct BooleanIndex {
    Bitmap true_slots;
    Bitmap false_slots;
};

// The position of each alternative is the kind's tag in the stored form.
using FieldIndex = std::variant<KeywordIndex, BooleanIndex, NumericIndex>;

enum class FieldKind : std::uint8_t { Keyword = 0, Boolean = 1, Numeric = 2 };

// The index's answer to one filter, shared by the searches that ask it again until the index
// changes. A graph walk asks about a thousand nodes per query whether they match: for it the
// answer also comes as a flat bit per slot, built once per answer, where a bitmap lookup would
// cost a search of the bitmap's containers each time.
class FilterAnswer {
public:
    explicit FilterAnswer(std::optional<Bitmap> slots) : slots_(std::move(slots)) {}

    // The matching slots (tombstoned ones included), or nullopt when the index cannot answer.
    const std::optional<Bitmap>& slots() const { return slots_; }
    // The slots as one bit per slot (bit s of word s / 64), up to the largest; built on first use.
    std::span<const std::uint64_t> flat_bits() const;

    // Whether `slot` has its bit in flat_bits().
    static bool contains(std::span<const std::uint64_t> bits, Slot slot) {
        const std::size_t word = slot >> 6;
        return word < bits.size() && ((bits[word] >> (slot & 63)) & 1) != 0;
    }

private:
    std::optional<Bitmap> slots_;
    mutable std::once_flag flat_built_;
    mutable std::vector<std::uint64_t> flat_;
};

class MetadataIndex {
public:
    MetadataIndex() = default;
    MetadataIndex(MetadataIndex&& other) noexcept;
    MetadataIndex& operator=(MetadataIndex&& other) noexcept;
    MetadataIndex(const MetadataIndex&) = delete;
    MetadataIndex& operator=(const MetadataIndex&) = delete;

    // Indexes the booleans, numbers and strings among the top-level values of a metadata
    // object; anything else (null, arrays, objects, a non-object metadata) is left out. To
    // re-index a slot whose metadata changed, remove it first.
    void index_json(Slot slot, const Json& metadata);
    // The same for packed metadata, read in place.
    void index_packed(Slot slot, PackedJsonView metadata);
    // A rebuild (at open, after compaction): indexes each record that fill(add) hands to
    // add(slot, metadata), ordering the numeric entries once at the end rather than merging
    // them as they come.
    template <typename Fill>
    void index_packed_all(Fill&& fill) {
        std::unique_lock guard(lock_);
        forget_last_answer();
        fill([&](Slot slot, PackedJsonView metadata) { index_packed_locked(slot, metadata, true); });
        merge_numeric_entries();
    }
    // Removes the slots from every bitmap of every field.
    void remove(Slot slot);
    void remove_slots(const Bitmap& slots);

    // The slots the index proves to match the filter, or nullopt when it cannot answer
    // exactly (see MetadataFilter::evaluate_bitmap). The last answer to a filter with a cache
    // key is kept until the index changes: searches repeat one filter query after query, and a
    // union of many values or a wide range costs more than the walk's share of a query.
    std::optional<Bitmap> evaluate(const MetadataFilter& filter) const;
    // The same answer, shared rather than copied.
    std::shared_ptr<const FilterAnswer> evaluate_shared(const MetadataFilter& filter) const;

    std::optional<FieldKind> field_kind(std::string_view field) const;
    std::size_t field_count() const;

    // The stored form written by a checkpoint (little-endian, portable Roaring bitmaps).
    // Throws tavrin::Error (ErrorKind::Io) "{} exceeds u32::MAX: {}" when an item outgrows its
    // 32-bit length field.
    std::vector<std::uint8_t> to_bytes() const;
    // Reads the stored form; any damage gives tavrin::Error (ErrorKind::Serialization). Number
    // kinds are not part of the stored form, so numeric equality on a read-back index is left
    // to per-record matching while ranges are still answered from it.
    static MetadataIndex from_bytes(std::span<const std::uint8_t> bytes);

private:
    template <typename Kind>
    Kind* field_for_value(std::string_view field);
    // One top-level value of a slot's metadata; the caller holds the lock exclusively.
    void index_boolean(std::string_view field, Slot slot, bool flag);
    void index_number(std::string_view field, Slot slot, double value, bool is_float, bool defer_merge);
    void index_packed_locked(Slot slot, PackedJsonView metadata, bool defer_merge);
    void merge_numeric_entries();
    void index_keyword(std::string_view field, Slot slot, std::string_view term);
    std::optional<Bitmap> answer(const MetadataFilter& filter) const;
    std::optional<Bitmap> answer_equal(const std::string& field, const Json& value) const;
    // The index's own slot set of a keyword or boolean value, read in place; null when the value
    // has none (a number, an absent term, an undecidable kind): answer_equal then decides.
    const Bitmap* stored_equal(const std::string& field, const Json& value) const;
    std::optional<Bitmap> answer_range(const std::string& field, double lower, double upper, bool lower_inclusive,
                                       bool upper_inclusive) const;

    // Every change of the index drops the kept answer; the caller holds lock_ exclusively.
    void forget_last_answer();

    mutable std::shared_mutex lock_;
    StringMap<FieldIndex> fields_;

    // The last keyed answer. Filled by evaluate_shared() while it holds lock_ shared, so no
    // change can come between the answer and its keeping; cache_lock_ orders evaluations among
    // themselves.
    struct LastAnswer {
        std::string key;
        std::shared_ptr<const FilterAnswer> answer;
    };
    mutable std::mutex cache_lock_;
    mutable std::optional<LastAnswer> last_answer_;
};

}  // namespace tavrin::vector::metadata
