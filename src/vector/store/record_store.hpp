// Every record of one collection, in a dense array of slots. Ids map to slots; a replaced or
// deleted record's slot is tombstoned, never reused until compaction renumbers the store. All
// indexes speak in slots, so the slot is the join key of the engine.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/bitmap.hpp"
#include "core/json.hpp"
#include "core/mmap.hpp"
#include "core/packed_json.hpp"
#include "core/sparse_vector.hpp"
#include "core/token_matrix.hpp"
#include "vector/hnsw/vector_arena.hpp"

namespace tavrin::vector::store {

using Slot = std::uint32_t;
// A document's token embeddings (multi-vector stores).
using MultiVectors = TokenMatrix;

// A vector inside one of the store's registered memory maps.
struct MappedVector {
    std::uint32_t map_index = 0;
    std::uint64_t byte_offset = 0;
    std::uint32_t count = 0;
};

// A dense vector as stored: a row of the store's vector arena (the one in-memory copy, which
// the graph reads too), or a slice of a mapped vector file.
class VectorData {
public:
    VectorData() = default;
    static VectorData in_arena(std::uint64_t row, std::uint32_t count) { return {row, kInArena, count}; }
    static VectorData mapped(MappedVector mapped) { return {mapped.byte_offset, mapped.map_index, mapped.count}; }

    bool is_mapped() const { return map_index_ != kInArena; }
    std::size_t len() const { return count_; }
    std::uint64_t arena_row() const { return offset_; }
    MappedVector mapped_location() const { return {map_index_, offset_, count_}; }

private:
    static constexpr std::uint32_t kInArena = 0xFFFFFFFF;
    VectorData(std::uint64_t offset, std::uint32_t map_index, std::uint32_t count)
        : offset_(offset), map_index_(map_index), count_(count) {}
    std::uint64_t offset_ = 0;  // arena row, or byte offset in the map
    std::uint32_t map_index_ = kInArena;
    std::uint32_t count_ = 0;
};

// A vector handed to a caller: its floats stay readable while this object lives (a mapped
// vector holds a reference to its map, an owned one is a copy).
class VectorRef {
public:
    VectorRef() = default;
    static VectorRef copy_of(std::span<const float> values);
    static VectorRef in_map(std::shared_ptr<const MemoryMap> map, std::span<const float> values);

    std::span<const float> span() const { return span_; }
    std::vector<float> to_vec() const { return {span_.begin(), span_.end()}; }
    std::size_t size() const { return span_.size(); }

private:
    std::vector<float> owned_;
    std::shared_ptr<const MemoryMap> map_;
    std::span<const float> span_;
};

// A record's metadata as stored: its packed bytes in one allocation, or none (see PackedJson).
// Readers walk the bytes in place (filters, the index rebuild, result dicts) or decode them
// where a Json is wanted. A search result copies the bytes, a few dozen as a rule, so nothing
// it holds is shared with the record once the store's locks are released.
using StoredMetadata = PackedJson;

// The payloads few records carry, kept behind one pointer so that the others do not pay for
// their space.
struct RecordPayloads {
    std::optional<SparseVector> sparse;
    std::optional<MultiVectors> multi;
};

struct StoredRecord {
    std::optional<VectorData> vector;
    std::string id;
    StoredMetadata metadata;
    std::unique_ptr<RecordPayloads> payloads;  // null when the record has neither

    StoredRecord() = default;
    StoredRecord(std::optional<VectorData> vector, std::string id, std::optional<SparseVector> sparse,
                 std::optional<MultiVectors> multi, StoredMetadata metadata);
    StoredRecord(const StoredRecord& other);
    StoredRecord& operator=(const StoredRecord& other);
    StoredRecord(StoredRecord&&) noexcept = default;
    StoredRecord& operator=(StoredRecord&&) noexcept = default;

    const std::optional<SparseVector>& sparse() const;
    const std::optional<MultiVectors>& multi() const;
    void set_sparse(std::optional<SparseVector> sparse);
    void set_multi(std::optional<MultiVectors> multi);
};

// The materialised form returned to callers.
struct Record {
    std::string id;
    std::optional<VectorRef> vector;
    std::optional<SparseVector> sparse;
    std::optional<MultiVectors> multi;
    std::optional<Json> metadata;
};

// Input of upsert: a full record whose vector is owned or mapped (with its map).
struct NewRecord {
    std::string id;
    std::optional<std::vector<float>> vector;
    std::optional<std::pair<std::shared_ptr<const MemoryMap>, MappedVector>> mapped_vector;
    std::optional<SparseVector> sparse;
    std::optional<MultiVectors> multi;
    StoredMetadata metadata;  // packed once, here: the record takes it as it is
};

// Reads `count` floats at `byte_offset` of the mapped bytes in place. The range must lie inside
// the map and be 4-byte aligned; anything else is a broken invariant (Panic).
std::span<const float> mmap_f32_slice(const MemoryMap& map, std::uint64_t byte_offset, std::uint32_t count);

class RecordStore {
public:
    explicit RecordStore(std::uint32_t dimensions = 0);
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // Appends the record in a new slot, tombstoning the id's live slot if any. Throws
    // "Vector dimension mismatch: expected {}, got {}" (nothing stored) on a wrong length.
    Slot upsert(NewRecord record);
    // Carries the previous live version's sparse and multi payloads forward.
    Slot set(const std::string& id, std::vector<float> vector, StoredMetadata metadata);
    // Carries the previous live version's vector, sparse and multi payloads forward.
    Slot set_without_vector(const std::string& id, StoredMetadata metadata);
    std::optional<Slot> remove(std::string_view id);
    // A new store holding copies of the live records renumbered densely from 0 in slot order;
    // this store is left as it is, so a compaction that fails on the way changes nothing.
    // Mapped vectors are shared, not copied.
    std::unique_ptr<RecordStore> compacted() const;
    // Rebuilds a store from saved state: places the record at `slot`, which must not be below
    // the current slot count (the slots in between become holes). A deleted record is
    // tombstoned at once. Vectors are not checked against the dimension: saved state is
    // trusted to hold one length per store, and the reader validated the map ranges.
    void restore(Slot slot, NewRecord record, bool deleted);
    // restore() for every slot of [0, slot_count) at once, into an empty store: make(slot) gives
    // the slot's record and is called on the pool's threads, several at a time; the slots in
    // `deleted` are tombstones. Of two live slots under one id the later one wins, as with
    // restore(). The locks are taken once, not per record. A vector is not checked here: the
    // caller validates mapped ranges (mmap_f32_slice) and fixes the dimension.
    void restore_all(Slot slot_count, const Bitmap& deleted, const std::function<StoredRecord(Slot)>& make);

    std::optional<Record> get(std::string_view id) const;
    std::optional<Record> get_by_slot(Slot slot) const;
    std::optional<Slot> slot_of(std::string_view id) const;
    bool is_live(Slot slot) const;
    bool contains(std::string_view id) const { return slot_of(id).has_value(); }
    std::optional<std::string> get_id(Slot slot) const;
    // The slot's dense vector read in place. The floats stay valid until the store is dropped or
    // replaced by compaction (and as long as the arena is held): arena rows never move or
    // change and maps are never unregistered.
    std::optional<std::span<const float>> get_vector(Slot slot) const;
    std::optional<SparseVector> get_sparse(Slot slot) const;
    std::optional<MultiVectors> get_multi(Slot slot) const;
    std::optional<std::pair<std::string, Json>> get_result_fields_by_slot(Slot slot) const;
    // Calls fn(i, record) for each i whose slots[i] holds a live record, in order: the result
    // assembly of a search. One pass under one read lock of each kind, with every record
    // prefetched first so that their cache misses overlap instead of queueing.
    template <typename Fn>
    void visit_live_records(std::span<const Slot> slots, Fn&& fn) const {
        std::shared_lock deleted_guard(deleted_lock_);
        std::shared_lock records_guard(records_lock_);
        for (Slot slot : slots) {
            if (slot >= records_.size()) continue;
            // Every cache line the record touches: the id and metadata sit past the first.
            const char* record = reinterpret_cast<const char*>(&records_[slot]);
            for (std::size_t offset = 0; offset < sizeof(records_[slot]); offset += 64) __builtin_prefetch(record + offset);
            __builtin_prefetch(record + sizeof(records_[slot]) - 1);
        }
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const auto* e = entry(slots[i]);
            if (e == nullptr || !e->has_value() || deleted_.contains(slots[i])) continue;
            fn(i, **e);
        }
    }
    // Calls fn(slot, floats) for each of the slots that holds a dense vector, in slot order,
    // under one read lock of the records and of the maps; the floats are read in place. An exact scan of a filter's
    // slots runs on this, so the common case touches no record: a slot whose vector is in memory has it at its own
    // arena row, and the row's written flag says so. Only the other slots (vectors read from a file map, slots without
    // a vector) look at their record.
    template <typename Fn>
    void for_each_vector_of(const Bitmap& slots, Fn&& fn) const {
        std::shared_lock records_guard(records_lock_);
        std::shared_lock maps(mmaps_lock_);
        const hnsw::VectorArena* arena = arena_.get();
        const std::size_t width = arena != nullptr ? arena->dimensions() : 0;
        roaring_uint32_iterator_t it;
        roaring_init_iterator(&slots.roaring, &it);
        Slot block[256];
        for (std::uint32_t count; (count = roaring_read_uint32_iterator(&it, block, 256)) != 0;) {
            // The flags of scattered slots lie on different cache lines: ask for them all
            // first, so that their misses overlap instead of queueing one by one.
            if (arena != nullptr) {
                for (std::uint32_t i = 0; i < count; ++i) arena->prefetch_written_flag(block[i]);
            }
            for (std::uint32_t i = 0; i < count; ++i) {
                const Slot slot = block[i];
                if (arena != nullptr && arena->is_written(slot)) {
                    fn(slot, std::span<const float>(arena->row(slot), width));
                    continue;
                }
                const auto* e = entry(slot);
                if (e == nullptr) return;  // slots ascend: every later one is out of range too
                if (e->has_value() && (*e)->vector) fn(slot, vector_slice_maps_locked(*(*e)->vector));
            }
        }
    }
    // Runs pred on the slot's metadata (an empty object when it has none); false for an absent
    // slot. Filtered searches call it for every node they consider, so a predicate that takes a
    // PackedJsonView reads the bytes in place; one that takes a Json gets them decoded.
    template <typename Pred>
    bool metadata_matches(Slot slot, Pred&& pred) const {
        std::shared_lock records_guard(records_lock_);
        const auto* e = entry(slot);
        if (e == nullptr || !e->has_value()) return false;
        if constexpr (std::is_invocable_r_v<bool, Pred&, PackedJsonView>) {
            return pred((*e)->metadata.view());
        } else {
            return pred((*e)->metadata.json());
        }
    }
    void update_metadata(Slot slot, StoredMetadata metadata);
    void update_sparse(Slot slot, std::optional<SparseVector> sparse);
    void update_multi(Slot slot, std::optional<MultiVectors> multi);

    std::span<const float> stored_vector_as_slice(const VectorData& data) const;
    std::uint32_t add_mmap(std::shared_ptr<const MemoryMap> map);
    // The arena the store keeps its in-memory vectors in, row = slot, created when absent; null
    // while no dimension is fixed (there is nothing to share, and a graph of dimension 0 is
    // refused by its own checks). A graph over this store shares it, so that every vector is
    // held once; rows of slots whose vectors come from a map are left to the graph to fill.
    std::shared_ptr<hnsw::VectorArena> vector_arena() const;
    // Bytes of the vectors the arena holds (the store's and those a graph put there).
    std::uint64_t arena_bytes() const;

    std::vector<std::pair<Slot, Record>> iter_live() const;
    std::vector<std::string> live_ids() const;
    std::vector<Slot> dense_slots() const;
    std::vector<std::pair<Slot, SparseVector>> iter_sparse() const;
    std::vector<std::pair<Slot, MultiVectors>> iter_multi() const;
    std::vector<std::pair<Slot, Json>> iter_metadata() const;
    Bitmap deleted_bitmap() const;
    // The tombstone tests of a search, which must not copy the whole set for every query: its
    // size follows the slot count, not the answer. is_deleted for a few slots; with_deleted
    // runs fn(tombstones) under one lock hold, for a walk that tests every node it meets.
    bool is_deleted(Slot slot) const;
    template <typename Fn>
    decltype(auto) with_deleted(Fn&& fn) const {
        std::shared_lock guard(deleted_lock_);
        return fn(static_cast<const Bitmap&>(deleted_));
    }
    // Removes the tombstoned slots from `slots` in place.
    void remove_deleted(Bitmap& slots) const;
    std::unordered_map<std::string, Slot> id_to_slot_ref() const;
    // Calls fn(slot, StoredRecord) for every present entry in slot order, under the read lock.
    void for_each_stored(const std::function<void(Slot, const StoredRecord&)>& fn) const;
    // The same for the slots of [first, last).
    void for_each_stored(Slot first, Slot last, const std::function<void(Slot, const StoredRecord&)>& fn) const;

    // Slots changed since the last checkpoint: taken by a checkpoint, given back if it fails.
    Bitmap take_dirty_slots();
    void restore_dirty_slots(const Bitmap& slots);

    // Number of slots (live, tombstoned and holes).
    std::size_t slot_count() const;
    std::uint32_t live_count() const { return live_count_.load(std::memory_order_acquire); }
    std::uint64_t deleted_count() const;
    std::uint32_t dimensions() const { return dimensions_.load(std::memory_order_acquire); }
    // Fixes the dimension if it is 0; returns the dimension in force afterwards.
    std::uint32_t fix_dimensions(std::uint32_t dims);

private:
    // The id index: per shard, an open-addressing table of slots. It keeps no copy of the ids:
    // a probe compares the id with the record at the candidate slot, after a match of the
    // 32 hash bits each entry carries. The table grows by rehashing those bits alone.
    static constexpr std::size_t kShards = 16;
    struct IdEntry {
        static constexpr Slot kEmpty = 0xFFFFFFFF;
        static constexpr Slot kErased = 0xFFFFFFFE;
        Slot slot = kEmpty;
        std::uint32_t tag = 0;  // the high 32 bits of the id's hash
    };
    struct Shard {
        mutable std::shared_mutex lock;
        std::vector<IdEntry> entries;  // a power of two in size, or empty
        std::size_t used = 0;          // entries that are not empty (slots and erased markers)
    };
    static std::uint64_t id_hash(std::string_view id) { return std::hash<std::string_view>{}(id); }
    Shard& shard_for(std::uint64_t hash) const { return id_to_slot_[hash & (kShards - 1)]; }
    // The entry holding `id`, or nullptr. The caller holds the shard's lock (either mode); the
    // records are read under their shared lock.
    IdEntry* find_id(const Shard& shard, std::string_view id, std::uint64_t hash) const;
    // The same where the caller holds records_lock_ (either mode).
    IdEntry* find_id_records_locked(const Shard& shard, std::string_view id, std::uint64_t hash) const;
    // Enters `slot` for an id the shard does not hold yet (growing the table when needed). The
    // caller holds the shard's lock exclusively.
    void insert_new_id(Shard& shard, std::uint64_t hash, Slot slot);
    // Points `id` at `slot`; returns the slot it named before, if any.
    std::optional<Slot> assign_id(std::string_view id, Slot slot);
    // Removes `id` if it names `slot`.
    void erase_id(std::string_view id, Slot slot);
    void check_dimension(std::size_t len);
    // Puts owned floats in the arena at `slot`; the caller holds records_lock_ exclusively.
    VectorData store_in_arena(Slot slot, std::span<const float> values);
    hnsw::VectorArena& arena_locked() const;
    Record materialise(const StoredRecord& stored) const;
    // Runs change(record) on the slot's record under the write lock and marks the slot dirty.
    template <typename Change>
    void change_record(Slot slot, Change change);
    const std::optional<StoredRecord>* entry(Slot slot) const;  // caller holds records_lock_
    // stored_vector_as_slice where the caller holds mmaps_lock_ (either mode).
    std::span<const float> vector_slice_maps_locked(const VectorData& data) const;

    mutable std::array<Shard, kShards> id_to_slot_;
    mutable std::shared_mutex records_lock_;
    std::deque<std::optional<StoredRecord>> records_;
    mutable std::shared_ptr<hnsw::VectorArena> arena_;  // guarded by records_lock_; set once, then kept
    mutable std::shared_mutex deleted_lock_;
    Bitmap deleted_;
    mutable std::shared_mutex mmaps_lock_;
    std::vector<std::shared_ptr<const MemoryMap>> mmaps_;
    mutable std::mutex dirty_lock_;
    Bitmap dirty_slots_;
    std::atomic<std::uint32_t> live_count_{0};
    std::atomic<std::uint32_t> dimensions_{0};
};

}  // namespace tavrin::vector::store
