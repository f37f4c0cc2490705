/*
 * Keeps records in an append-only list of slots, so a write never overwrites a slot: upsert
 * appends a new slot and tombstones the id's previous slot in the deleted bitmap. An id index,
 * split into shards by hash, maps each id to its slot with open addressing and linear probing;
 * each shard has its own lock, and probes read the stored record's id under the records lock.
 * Dense vectors live either in an arena row keyed by slot or as a float range inside a shared
 * memory map, which the store keeps alive by index. The first non-empty vector fixes the
 * dimension. Changed slots are gathered in a dirty set that callers take and can hand back.
 * Writers take the deleted lock before the records lock, and the map lock nests inside the records
 * lock.
 */
#include "vector/store/record_store.hpp"

#include <algorithm>
#include <limits>

#include "core/error.hpp"
#include "core/thread_pool.hpp"

namespace tavrin::vector::store {

// The span is pointed at owned_ only after assign, because assign may reallocate the buffer.
VectorRef VectorRef::copy_of(std::span<const float> values) {
    VectorRef ref;
    ref.owned_.assign(values.begin(), values.end());
    ref.span_ = ref.owned_;
    return ref;
}

// Holding the shared_ptr keeps the mapping alive for as long as this reference points into its
// bytes.
VectorRef VectorRef::in_map(std::shared_ptr<const MemoryMap> map, std::span<const float> values) {
    VectorRef ref;
    ref.map_ = std::move(map);
    ref.span_ = values;
    return ref;
}

// Turns a byte range of the map into floats after bounds and alignment checks. Example: offset 16
// and count 3 give bytes 16 to 28, so the map must be at least 28 bytes long. count * 4 cannot
// overflow 64 bits because count is 32-bit.
std::span<const float> mmap_f32_slice(const MemoryMap& map, std::uint64_t byte_offset, std::uint32_t count) {
    std::uint64_t byte_len = static_cast<std::uint64_t>(count) * 4;
    std::uint64_t end = byte_offset + byte_len;
    // An unsigned sum that wraps comes out smaller than byte_offset, which catches offsets near
    // the top of the range.
    if (end < byte_offset) throw Panic("vector byte length overflow");
    if (end > map.size()) throw Panic("vector slice overflow");
    const std::uint8_t* base = map.data() + byte_offset;
    // Alignment is checked on the real address, so a misaligned map base fails even when the
    // offset is a multiple of 4.
    if (reinterpret_cast<std::uintptr_t>(base) % alignof(float) != 0) throw Panic("vector slice misaligned");
    return {reinterpret_cast<const float*>(base), count};
}

namespace {

// Shared empty optionals let sparse() and multi() return a reference even when a record has no
// payload block.
const std::optional<SparseVector> kNoSparse;
const std::optional<MultiVectors> kNoMulti;

}  // namespace

StoredRecord::StoredRecord(std::optional<VectorData> vector, std::string id, std::optional<SparseVector> sparse,
                           std::optional<MultiVectors> multi, StoredMetadata metadata)
    : vector(vector), id(std::move(id)), metadata(std::move(metadata)) {
    // The payload block is allocated only when sparse or multi data is present, so most records
    // carry just a null pointer.
    if (sparse || multi) payloads = std::make_unique<RecordPayloads>(RecordPayloads{std::move(sparse), std::move(multi)});
}

// Deep-copies the payload block, because a unique_ptr cannot be copied and two records must not
// share it.
StoredRecord::StoredRecord(const StoredRecord& other)
    : vector(other.vector),
      id(other.id),
      metadata(other.metadata),
      payloads(other.payloads ? std::make_unique<RecordPayloads>(*other.payloads) : nullptr) {}

StoredRecord& StoredRecord::operator=(const StoredRecord& other) {
    if (this != &other) *this = StoredRecord(other);
    return *this;
}

const std::optional<SparseVector>& StoredRecord::sparse() const { return payloads ? payloads->sparse : kNoSparse; }

const std::optional<MultiVectors>& StoredRecord::multi() const { return payloads ? payloads->multi : kNoMulti; }

// Clearing multi on a record without payloads returns before allocating. Afterwards the block is
// freed once both fields are empty, which keeps payloads non-null only while one of them is set.
void StoredRecord::set_multi(std::optional<MultiVectors> multi) {
    if (!payloads) {
        if (!multi) return;
        payloads = std::make_unique<RecordPayloads>();
    }
    payloads->multi = std::move(multi);
    if (!payloads->sparse && !payloads->multi) payloads.reset();
}

// Works like set_multi, with the same rule that an all-empty payload block is freed.
void StoredRecord::set_sparse(std::optional<SparseVector> sparse) {
    if (!payloads) {
        if (!sparse) return;
        payloads = std::make_unique<RecordPayloads>();
    }
    payloads->sparse = std::move(sparse);
    if (!payloads->sparse && !payloads->multi) payloads.reset();
}

RecordStore::RecordStore(std::uint32_t dimensions) : dimensions_(dimensions) {}

// Callers hold the shard lock, and this adds the records lock in shared mode because a match
// compares the stored record's id.
RecordStore::IdEntry* RecordStore::find_id(const Shard& shard, std::string_view id, std::uint64_t hash) const {
    std::shared_lock records_guard(records_lock_);
    return find_id_records_locked(shard, id, hash);
}

// Table sizes are powers of two, so the mask wraps the probe. Erased entries are stepped over
// without ending the search; only an empty entry does. The entry must still point at a filled slot
// whose id equals the query, so a tag collision is never taken for a hit.
RecordStore::IdEntry* RecordStore::find_id_records_locked(const Shard& shard, std::string_view id,
                                                          std::uint64_t hash) const {
    if (shard.entries.empty()) return nullptr;
    // The tag is the high 32 bits of the hash. Example: a hash whose high word is 5 starts its
    // probe at index 5 in a 64-entry table.
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    const std::size_t mask = shard.entries.size() - 1;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
        const IdEntry& e = shard.entries[i];
        if (e.slot == IdEntry::kEmpty) return nullptr;
        if (e.slot != IdEntry::kErased && e.tag == tag && e.slot < records_.size() && records_[e.slot] &&
            records_[e.slot]->id == id) {
            // Returns a mutable entry so that assign_id and erase_id can rewrite its slot while
            // they hold the shard lock exclusively.
            return const_cast<IdEntry*>(&e);
        }
    }
}

// Returns the slot the id pointed to before, if any. Otherwise it inserts a new entry and returns
// nullopt.
std::optional<Slot> RecordStore::assign_id(std::string_view id, Slot slot) {
    const std::uint64_t hash = id_hash(id);
    Shard& shard = shard_for(hash);
    std::unique_lock lock(shard.lock);
    if (IdEntry* e = find_id(shard, id, hash)) return std::exchange(e->slot, slot);
    insert_new_id(shard, hash, slot);
    return std::nullopt;
}

// Expects the id to be absent, since it inserts without comparing ids. An empty table (size 0)
// always passes the growth check and becomes 64 entries. Growth sizes the new table by live
// entries only and drops erased ones: the smallest power of two from 64 with (live + 1) * 2 <=
// size. Example: 40 live gives 82 > 64, so 128.
void RecordStore::insert_new_id(Shard& shard, std::uint64_t hash, Slot slot) {
    // Keep at least a quarter of the table empty so probes stay short and always end.
    if ((shard.used + 1) * 4 > shard.entries.size() * 3) {
        std::vector<IdEntry> old = std::move(shard.entries);
        std::size_t live = 0;
        // Entries whose slot is at or above kErased are sentinels (erased or empty), so this
        // counts only live entries.
        for (const IdEntry& e : old) live += e.slot < IdEntry::kErased;
        std::size_t size = 64;
        while ((live + 1) * 2 > size) size *= 2;
        shard.entries.assign(size, IdEntry{});
        shard.used = 0;
        // Ids in the old table are distinct, so reinsertion places each entry at the first empty
        // index with no id comparison.
        for (const IdEntry& e : old) {
            if (e.slot >= IdEntry::kErased) continue;
            std::size_t i = e.tag & (size - 1);
            while (shard.entries[i].slot != IdEntry::kEmpty) i = (i + 1) & (size - 1);
            shard.entries[i] = e;
            ++shard.used;
        }
    }
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    const std::size_t mask = shard.entries.size() - 1;
    std::size_t i = tag & mask;
    while (shard.entries[i].slot < IdEntry::kErased) i = (i + 1) & mask;
    if (shard.entries[i].slot == IdEntry::kEmpty) ++shard.used;
    shard.entries[i] = IdEntry{slot, tag};
}

// Erases only while the entry still points at the given slot, so a newer upsert that moved the id
// to another slot is not undone.
void RecordStore::erase_id(std::string_view id, Slot slot) {
    const std::uint64_t hash = id_hash(id);
    Shard& shard = shard_for(hash);
    std::unique_lock lock(shard.lock);
    IdEntry* e = find_id(shard, id, hash);
    if (e != nullptr && e->slot == slot) e->slot = IdEntry::kErased;
}

// The result can name a slot that is already in the deleted bitmap, for example between an
// upsert's tombstone and its reassignment. That is why set checks is_live.
std::optional<Slot> RecordStore::slot_of(std::string_view id) const {
    const std::uint64_t hash = id_hash(id);
    const Shard& shard = shard_for(hash);
    std::shared_lock lock(shard.lock);
    const IdEntry* e = find_id(shard, id, hash);
    if (e == nullptr) return std::nullopt;
    return e->slot;
}

// The compare-exchange from 0 lets the first caller fix the dimension. Every later call gets the
// fixed value back. Passing 0 while the dimension is unfixed leaves it at 0.
std::uint32_t RecordStore::fix_dimensions(std::uint32_t dims) {
    std::uint32_t expected = 0;
    if (dimensions_.compare_exchange_strong(expected, dims, std::memory_order_acq_rel)) return dims;
    return expected;
}

// len is compared untruncated, so a length beyond 32 bits never matches. Example: with the store
// fixed at 128 and a 64-float vector, this throws "expected 128, got 64".
void RecordStore::check_dimension(std::size_t len) {
    auto n = static_cast<std::uint32_t>(len);
    std::uint32_t dims = fix_dimensions(n);
    if (dims != len) {
        throw Error(format("Vector dimension mismatch: expected {}, got {}", dims, len),
                    ErrorKind::InvalidVector);
    }
}

// Always appends a fresh slot and never reuses the id's old one. The vector is checked before any
// lock is taken, so a bad mapped range throws before any record is touched.
Slot RecordStore::upsert(NewRecord record) {
    std::optional<VectorData> vector;
    std::shared_ptr<const MemoryMap> new_map;
    if (record.vector) {
        check_dimension(record.vector->size());
    } else if (record.mapped_vector) {
        check_dimension(record.mapped_vector->second.count);
        // Validate the range now so that later reads cannot fail.
        mmap_f32_slice(*record.mapped_vector->first, record.mapped_vector->second.byte_offset,
                       record.mapped_vector->second.count);
        new_map = record.mapped_vector->first;
    }

    // Holding the deleted lock for the whole upsert makes lookup, tombstone, append and
    // reassignment one step with respect to other upserts, removes and restores.
    std::unique_lock deleted_guard(deleted_lock_);
    // The old slot stays in records_ but is tombstoned, marked dirty and taken off the live count.
    // Its id entry is repointed by assign_id below.
    if (auto old = slot_of(record.id); old && !deleted_.contains(*old)) {
        deleted_.add(*old);
        {
            std::lock_guard dirty(dirty_lock_);
            dirty_slots_.add(*old);
        }
        live_count_.fetch_sub(1, std::memory_order_acq_rel);
    }

    Slot slot;
    {
        std::unique_lock records_guard(records_lock_);
        // The new slot is the current size, read under the exclusive records lock, and it also
        // serves as the arena row key.
        slot = static_cast<Slot>(records_.size());
        if (record.vector) {
            vector = store_in_arena(slot, *record.vector);
        } else if (new_map) {
            MappedVector location = record.mapped_vector->second;
            // add_mmap deduplicates maps by pointer, so the location holds an index into mmaps_
            // instead of the pointer.
            location.map_index = add_mmap(std::move(new_map));
            vector = VectorData::mapped(location);
        }
        records_.push_back(StoredRecord{vector, record.id, std::move(record.sparse),
                                        std::move(record.multi), std::move(record.metadata)});
    }
    // The record is pushed before the id is assigned, because probes match on records_[slot]->id.
    assign_id(record.id, slot);
    live_count_.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard dirty(dirty_lock_);
        dirty_slots_.add(slot);
    }
    return slot;
}

// Only the vector and metadata are replaced. Sparse and multi data are carried over from the live
// previous record.
Slot RecordStore::set(const std::string& id, std::vector<float> vector, StoredMetadata metadata) {
    NewRecord record{id, std::move(vector), std::nullopt, std::nullopt, std::nullopt, std::move(metadata)};
    if (auto old = slot_of(id); old && is_live(*old)) {
        record.sparse = get_sparse(*old);
        record.multi = get_multi(*old);
    }
    return upsert(std::move(record));
}

// Only the metadata is replaced. The previous vector is kept: a mapped vector keeps its map and
// range, and an arena vector is copied out. Sparse and multi data are carried over as well.
Slot RecordStore::set_without_vector(const std::string& id, StoredMetadata metadata) {
    NewRecord record{id, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::move(metadata)};
    if (auto old = slot_of(id); old && is_live(*old)) {
        std::shared_lock records_guard(records_lock_);
        if (const auto* e = entry(*old); e && e->has_value()) {
            const StoredRecord& prev = **e;
            if (prev.vector) {
                if (prev.vector->is_mapped()) {
                    std::shared_lock maps(mmaps_lock_);
                    const MappedVector loc = prev.vector->mapped_location();
                    record.mapped_vector.emplace(mmaps_.at(loc.map_index), loc);
                } else {
                    const std::span<const float> floats = stored_vector_as_slice(*prev.vector);
                    record.vector.emplace(floats.begin(), floats.end());
                }
            }
            record.sparse = prev.sparse();
            record.multi = prev.multi();
        }
    }
    // The carried vector passed the dimension check when first stored, so an Error here is
    // escalated to a Panic.
    try {
        return upsert(std::move(record));
    } catch (const Error& e) {
        throw Panic(format("set_without_vector failed its dimension check: {}", e.what()));
    }
}

// Returns nullopt when the id is unknown or its slot is already tombstoned. The record data stays
// in records_. Only the bitmap, dirty set, live count and id index change.
std::optional<Slot> RecordStore::remove(std::string_view id) {
    auto slot = slot_of(id);
    if (!slot) return std::nullopt;
    std::unique_lock deleted_guard(deleted_lock_);
    if (deleted_.contains(*slot)) return std::nullopt;
    deleted_.add(*slot);
    {
        std::lock_guard dirty(dirty_lock_);
        dirty_slots_.add(*slot);
    }
    live_count_.fetch_sub(1, std::memory_order_acq_rel);
    erase_id(id, *slot);
    return slot;
}

// Builds a new store with the live records renumbered densely in slot order. Example: with slots 0
// to 4 and slots 1 and 3 deleted, old slots 0, 2 and 4 become 0, 1 and 2. Mapped vectors keep
// pointing at the same maps, and arena vectors are copied. The deleted snapshot is taken before
// the records lock, following the deleted-then-records lock order.
std::unique_ptr<RecordStore> RecordStore::compacted() const {
    auto out = std::make_unique<RecordStore>(dimensions());
    Bitmap deleted = deleted_bitmap();
    std::shared_lock records_guard(records_lock_);
    std::shared_lock maps(mmaps_lock_);
    Slot next = 0;
    for (std::size_t s = 0; s < records_.size(); ++s) {
        if (!records_[s].has_value() || deleted.contains(static_cast<Slot>(s))) continue;
        const StoredRecord& r = *records_[s];
        NewRecord record{r.id, std::nullopt, std::nullopt, r.sparse(), r.multi(), r.metadata};
        if (r.vector && r.vector->is_mapped()) {
            const MappedVector loc = r.vector->mapped_location();
            record.mapped_vector.emplace(mmaps_.at(loc.map_index), loc);
        } else if (r.vector) {
            const std::span<const float> floats = stored_vector_as_slice(*r.vector);
            record.vector.emplace(floats.begin(), floats.end());
        }
        const Slot slot = next++;
        out->restore(slot, std::move(record), false);
    }
    return out;
}

// Places a record at an exact slot and does not mark it dirty. Slots must arrive in ascending
// order, and gaps become empty entries. An empty vector does not fix the dimension. A record
// restored as deleted is stored and tombstoned, but it is not indexed or counted as live.
void RecordStore::restore(Slot slot, NewRecord record, bool deleted) {
    std::optional<VectorData> vector;
    if (record.vector) {
        if (!record.vector->empty()) fix_dimensions(static_cast<std::uint32_t>(record.vector->size()));
    } else if (record.mapped_vector) {
        mmap_f32_slice(*record.mapped_vector->first, record.mapped_vector->second.byte_offset,
                       record.mapped_vector->second.count);
        MappedVector location = record.mapped_vector->second;
        location.map_index = add_mmap(record.mapped_vector->first);
        vector = VectorData::mapped(location);
        if (location.count > 0) fix_dimensions(location.count);
    }

    std::unique_lock deleted_guard(deleted_lock_);
    {
        std::unique_lock records_guard(records_lock_);
        if (slot < records_.size()) throw Panic(format("restored slot {} is already taken", slot));
        // The arena is written under the records lock because arena_locked creates arena_ lazily
        // under that lock.
        if (record.vector) vector = store_in_arena(slot, *record.vector);
        // Example: with size 3 and slot 5, slots 3 and 4 become empty entries and the record lands
        // at 5.
        records_.resize(slot);
        records_.push_back(StoredRecord{vector, record.id, std::move(record.sparse),
                                        std::move(record.multi), std::move(record.metadata)});
    }
    if (deleted) {
        deleted_.add(slot);
        return;
    }
    // When an earlier slot is replaced, one live slot takes the place of another, so the live
    // count stays unchanged.
    if (auto previous = assign_id(record.id, slot)) {
        // Two live slots under one id: the later one wins, as a replacement would.
        deleted_.add(*previous);
        return;
    }
    live_count_.fetch_add(1, std::memory_order_acq_rel);
}

// A bulk form of restore for an empty store. make is called once for every slot, including deleted
// ones, and runs on the pool's threads. The id index is then built shard by shard in parallel.
void RecordStore::restore_all(Slot slot_count, const Bitmap& deleted, const std::function<StoredRecord(Slot)>& make) {
    std::unique_lock deleted_guard(deleted_lock_);
    std::unique_lock records_guard(records_lock_);
    if (!records_.empty()) throw Panic("records restored into a store that holds records");
    records_.resize(slot_count);
    // Every slot is its own element, and nothing else reads the store yet: the records are made
    // on the pool's threads, and their ids hashed there too.
    std::vector<std::uint64_t> hashes(slot_count);
    std::vector<std::uint8_t> shard_of(slot_count);  // kTombstone for the slots in `deleted`
    constexpr std::uint8_t kTombstone = 0xFF;
    // Shard numbers must fit in a byte below the marker so that a real shard can never read as a
    // tombstone.
    static_assert(kShards < kTombstone);
    parallel_for_each(0, slot_count, [&](std::size_t slot) {
        records_[slot].emplace(make(static_cast<Slot>(slot)));
        hashes[slot] = id_hash(records_[slot]->id);
        // The shard comes from the low bits of the hash, while probes use the high 32 bits as
        // their tag.
        shard_of[slot] = static_cast<std::uint8_t>(hashes[slot] & (kShards - 1));
    });
    // Deleted slots at or beyond slot_count are not marked here, but they are still copied into
    // deleted_ below.
    for (Slot slot : deleted) {
        if (slot < slot_count) shard_of[slot] = kTombstone;
    }
    deleted_ = deleted;

    // The id index, shard by shard in parallel. Within a shard the slots are taken in ascending
    // order, as restore() one by one would: of two live slots under one id the later one wins
    // and the earlier one is tombstoned. The records lock is held by this thread throughout, so
    // the shards compare ids without it.
    std::array<std::vector<Slot>, kShards> replaced;
    parallel_for_each(0, kShards, [&](std::size_t s) {
        Shard& shard = id_to_slot_[s];
        std::unique_lock lock(shard.lock);
        for (Slot slot = 0; slot < slot_count; ++slot) {
            if (shard_of[slot] != s) continue;
            const std::uint64_t hash = hashes[slot];
            if (IdEntry* e = find_id_records_locked(shard, records_[slot]->id, hash)) {
                // Replaced slots are collected per shard so that threads never share a list. They
                // are tombstoned after the parallel pass.
                replaced[s].push_back(std::exchange(e->slot, slot));
            } else {
                insert_new_id(shard, hash, slot);
            }
        }
    });
    std::uint64_t tombstoned = 0;
    for (const auto& slots : replaced) {
        for (Slot slot : slots) deleted_.add(slot);
        tombstoned += slots.size();
    }
    const auto tombstones_given = static_cast<std::uint64_t>(std::count(shard_of.begin(), shard_of.end(), kTombstone));
    // Slots given as deleted are never indexed, so they cannot also be counted as replaced.
    // Example: 10 slots, 2 given deleted and 1 replaced duplicate leave 7 live.
    const std::uint64_t live = slot_count - tombstones_given - tombstoned;
    live_count_.store(static_cast<std::uint32_t>(live), std::memory_order_release);
}

// The caller must hold the records lock. The pointer is into records_ and is valid only while that
// lock is held, because a push_back may reallocate.
const std::optional<StoredRecord>* RecordStore::entry(Slot slot) const {
    if (slot >= records_.size()) return nullptr;
    return &records_[slot];
}

// Takes the deleted and records locks one after the other, never both at once.
bool RecordStore::is_live(Slot slot) const {
    {
        std::shared_lock guard(deleted_lock_);
        if (deleted_.contains(slot)) return false;
    }
    std::shared_lock records_guard(records_lock_);
    const auto* e = entry(slot);
    return e != nullptr && e->has_value();
}

// Arena rows are read without the map lock. Only mapped data takes it, in shared mode.
std::span<const float> RecordStore::stored_vector_as_slice(const VectorData& data) const {
    if (!data.is_mapped()) return vector_slice_maps_locked(data);  // no map read: no lock needed
    std::shared_lock maps(mmaps_lock_);
    return vector_slice_maps_locked(data);
}

// The caller must hold the map lock when the data is mapped. A zero-length arena vector returns an
// empty span without touching arena_, which may not exist.
std::span<const float> RecordStore::vector_slice_maps_locked(const VectorData& data) const {
    if (!data.is_mapped()) {
        if (data.len() == 0) return {};
        return {arena_->row(data.arena_row()), data.len()};
    }
    const MappedVector loc = data.mapped_location();
    if (loc.map_index >= mmaps_.size()) throw Panic("vector map index out of range");
    return mmap_f32_slice(*mmaps_[loc.map_index], loc.byte_offset, loc.count);
}

// Creates the arena on first use with the fixed dimension, and panics if the dimension is still 0.
// The caller must hold the records lock exclusively.
hnsw::VectorArena& RecordStore::arena_locked() const {
    if (!arena_) {
        const std::uint32_t dims = dimensions();
        if (dims == 0) throw Panic("the vector arena needs the dimension fixed");
        arena_ = std::make_shared<hnsw::VectorArena>(dims);
    }
    return *arena_;
}

// The row is keyed by slot. An empty vector gets no row. Example: in a 3-dimension arena, a
// 4-float vector panics.
VectorData RecordStore::store_in_arena(Slot slot, std::span<const float> values) {
    if (values.empty()) return VectorData::in_arena(slot, 0);
    hnsw::VectorArena& arena = arena_locked();
    if (values.size() != arena.dimensions()) {
        throw Panic(format("a vector of {} floats in a store of dimension {}", values.size(), arena.dimensions()));
    }
    arena.put(slot, values.data());
    return VectorData::in_arena(slot, static_cast<std::uint32_t>(values.size()));
}

// Returns nullptr only when no arena exists and the dimension is unfixed. Otherwise it creates the
// arena, which is why the records lock is taken exclusively.
std::shared_ptr<hnsw::VectorArena> RecordStore::vector_arena() const {
    std::unique_lock records_guard(records_lock_);
    if (!arena_ && dimensions() == 0) return nullptr;
    arena_locked();
    return arena_;
}

std::uint64_t RecordStore::arena_bytes() const {
    std::shared_lock records_guard(records_lock_);
    return arena_ ? arena_->written_bytes() : 0;
}

// Maps are compared by pointer, and none are removed here, so a returned index stays valid.
std::uint32_t RecordStore::add_mmap(std::shared_ptr<const MemoryMap> map) {
    std::unique_lock maps(mmaps_lock_);
    for (std::size_t i = 0; i < mmaps_.size(); ++i) {
        if (mmaps_[i] == map) return static_cast<std::uint32_t>(i);
    }
    mmaps_.push_back(std::move(map));
    return static_cast<std::uint32_t>(mmaps_.size() - 1);
}

// A mapped vector is shared through its map without copying floats. An arena vector is copied into
// the Record.
Record RecordStore::materialise(const StoredRecord& stored) const {
    Record record{stored.id, std::nullopt, stored.sparse(), stored.multi(), stored.metadata.to_optional()};
    if (stored.vector) {
        if (stored.vector->is_mapped()) {
            const MappedVector loc = stored.vector->mapped_location();
            std::shared_lock maps(mmaps_lock_);
            if (loc.map_index >= mmaps_.size()) throw Panic("vector map index out of range");
            const auto& map = mmaps_[loc.map_index];
            record.vector = VectorRef::in_map(map, mmap_f32_slice(*map, loc.byte_offset, loc.count));
        } else {
            record.vector = VectorRef::copy_of(stored_vector_as_slice(*stored.vector));
        }
    }
    return record;
}

std::optional<Record> RecordStore::get(std::string_view id) const {
    auto slot = slot_of(id);
    if (!slot) return std::nullopt;
    return get_by_slot(*slot);
}

// Returns nullopt for tombstoned, empty or out-of-range slots.
std::optional<Record> RecordStore::get_by_slot(Slot slot) const {
    {
        std::shared_lock guard(deleted_lock_);
        if (deleted_.contains(slot)) return std::nullopt;
    }
    std::shared_lock records_guard(records_lock_);
    const auto* e = entry(slot);
    if (e == nullptr || !e->has_value()) return std::nullopt;
    return materialise(**e);
}

// Does not consult the deleted bitmap, so a tombstoned slot still yields its id. The same holds
// for the getters below.
std::optional<std::string> RecordStore::get_id(Slot slot) const {
    std::shared_lock records_guard(records_lock_);
    const auto* e = entry(slot);
    if (e == nullptr || !e->has_value()) return std::nullopt;
    return (*e)->id;
}

// The span points into the arena or a map rather than into a copy.
std::optional<std::span<const float>> RecordStore::get_vector(Slot slot) const {
    std::shared_lock records_guard(records_lock_);
    const auto* e = entry(slot);
    if (e == nullptr || !e->has_value() || !(*e)->vector) return std::nullopt;
    return stored_vector_as_slice(*(*e)->vector);
}

std::optional<SparseVector> RecordStore::get_sparse(Slot slot) const {
    std::shared_lock records_guard(records_lock_);
    const auto* e = entry(slot);
    if (e == nullptr || !e->has_value()) return std::nullopt;
    return (*e)->sparse();
}

std::optional<MultiVectors> RecordStore::get_multi(Slot slot) const {
    std::shared_lock records_guard(records_lock_);
    const auto* e = entry(slot);
    if (e == nullptr || !e->has_value()) return std::nullopt;
    return (*e)->multi();
}

std::optional<std::pair<std::string, Json>> RecordStore::get_result_fields_by_slot(Slot slot) const {
    std::shared_lock records_guard(records_lock_);
    const auto* e = entry(slot);
    if (e == nullptr || !e->has_value()) return std::nullopt;
    const StoredRecord& r = **e;
    return std::make_pair(r.id, r.metadata.json());
}

// Throws NotFound for a missing or empty slot. The deleted bitmap is not checked. The slot is
// marked dirty only after the records lock is released.
template <typename Change>
void RecordStore::change_record(Slot slot, Change change) {
    {
        std::unique_lock records_guard(records_lock_);
        if (slot >= records_.size() || !records_[slot].has_value()) {
            throw Error(format("Slot {} not found", slot), ErrorKind::NotFound);
        }
        change(*records_[slot]);
    }
    std::lock_guard dirty(dirty_lock_);
    dirty_slots_.add(slot);
}

void RecordStore::update_metadata(Slot slot, StoredMetadata metadata) {
    change_record(slot, [&](StoredRecord& record) { record.metadata = std::move(metadata); });
}

void RecordStore::update_multi(Slot slot, std::optional<MultiVectors> multi) {
    change_record(slot, [&](StoredRecord& record) { record.set_multi(std::move(multi)); });
}

void RecordStore::update_sparse(Slot slot, std::optional<SparseVector> sparse) {
    change_record(slot, [&](StoredRecord& record) { record.set_sparse(std::move(sparse)); });
}

std::vector<std::pair<Slot, Record>> RecordStore::iter_live() const {
    // Copy under the locks, then materialise outside them so a long iteration does not hold
    // writers back.
    std::vector<std::pair<Slot, StoredRecord>> copies;
    // The deleted snapshot and the record copies are taken under separate locks, one after the
    // other.
    Bitmap deleted = deleted_bitmap();
    {
        std::shared_lock records_guard(records_lock_);
        copies.reserve(records_.size());
        for (std::size_t s = 0; s < records_.size(); ++s) {
            if (records_[s].has_value() && !deleted.contains(static_cast<Slot>(s))) {
                copies.emplace_back(static_cast<Slot>(s), *records_[s]);
            }
        }
    }
    std::vector<std::pair<Slot, Record>> out;
    out.reserve(copies.size());
    for (auto& [slot, stored] : copies) out.emplace_back(slot, materialise(stored));
    return out;
}

void RecordStore::for_each_stored(const std::function<void(Slot, const StoredRecord&)>& fn) const {
    for_each_stored(0, std::numeric_limits<Slot>::max(), fn);
}

// Visits filled slots in [first, last), with last clamped to the slot count. fn runs while the
// shared records lock is held, so it must not call methods that take that lock exclusively.
void RecordStore::for_each_stored(Slot first, Slot last,
                                  const std::function<void(Slot, const StoredRecord&)>& fn) const {
    std::shared_lock records_guard(records_lock_);
    const std::size_t end = std::min<std::size_t>(last, records_.size());
    for (std::size_t s = first; s < end; ++s) {
        if (records_[s].has_value()) fn(static_cast<Slot>(s), *records_[s]);
    }
}

std::vector<std::string> RecordStore::live_ids() const {
    Bitmap deleted = deleted_bitmap();
    std::vector<std::string> ids;
    // live_count only sizes the reservation. The loop filters by the deleted snapshot.
    ids.reserve(live_count());
    for_each_stored([&](Slot s, const StoredRecord& r) {
        if (!deleted.contains(s)) ids.push_back(r.id);
    });
    return ids;
}

std::vector<Slot> RecordStore::dense_slots() const {
    Bitmap deleted = deleted_bitmap();
    std::vector<Slot> slots;
    slots.reserve(live_count());
    for_each_stored([&](Slot s, const StoredRecord& r) {
        // Any record with a vector counts, zero-length vectors included.
        if (r.vector && !deleted.contains(s)) slots.push_back(s);
    });
    return slots;
}

std::vector<std::pair<Slot, SparseVector>> RecordStore::iter_sparse() const {
    Bitmap deleted = deleted_bitmap();
    std::vector<std::pair<Slot, SparseVector>> out;
    for_each_stored([&](Slot s, const StoredRecord& r) {
        if (r.sparse() && !deleted.contains(s)) out.emplace_back(s, *r.sparse());
    });
    return out;
}

std::vector<std::pair<Slot, MultiVectors>> RecordStore::iter_multi() const {
    Bitmap deleted = deleted_bitmap();
    std::vector<std::pair<Slot, MultiVectors>> out;
    for_each_stored([&](Slot s, const StoredRecord& r) {
        if (r.multi() && !deleted.contains(s)) out.emplace_back(s, *r.multi());
    });
    return out;
}

// Has no deleted filter, so tombstoned records with metadata appear too.
std::vector<std::pair<Slot, Json>> RecordStore::iter_metadata() const {
    std::vector<std::pair<Slot, Json>> out;
    for_each_stored([&](Slot s, const StoredRecord& r) {
        if (r.metadata) out.emplace_back(s, r.metadata.json());
    });
    return out;
}

Bitmap RecordStore::deleted_bitmap() const {
    std::shared_lock guard(deleted_lock_);
    return deleted_;
}

bool RecordStore::is_deleted(Slot slot) const {
    std::shared_lock guard(deleted_lock_);
    return deleted_.contains(slot);
}

// Subtracts the deleted set from the caller's bitmap in place.
void RecordStore::remove_deleted(Bitmap& slots) const {
    std::shared_lock guard(deleted_lock_);
    slots -= deleted_;
}

std::uint64_t RecordStore::deleted_count() const {
    std::shared_lock guard(deleted_lock_);
    return deleted_.cardinality();
}

// Each shard is read under its own lock, so the result is not a single snapshot across shards.
std::unordered_map<std::string, Slot> RecordStore::id_to_slot_ref() const {
    std::unordered_map<std::string, Slot> out;
    for (auto& shard : id_to_slot_) {
        std::shared_lock lock(shard.lock);
        std::shared_lock records_guard(records_lock_);
        for (const IdEntry& e : shard.entries) {
            if (e.slot < IdEntry::kErased) out.emplace(records_[e.slot]->id, e.slot);
        }
    }
    return out;
}

// Hands over the dirty set and leaves an empty one behind. restore_dirty_slots merges slots back
// into it.
Bitmap RecordStore::take_dirty_slots() {
    std::lock_guard dirty(dirty_lock_);
    Bitmap out = std::move(dirty_slots_);
    dirty_slots_ = Bitmap();
    return out;
}

void RecordStore::restore_dirty_slots(const Bitmap& slots) {
    std::lock_guard dirty(dirty_lock_);
    dirty_slots_ |= slots;
}

// Counts every slot, including deleted ones and empty gaps.
std::size_t RecordStore::slot_count() const {
    std::shared_lock records_guard(records_lock_);
    return records_.size();
}

}  // namespace tavrin::vector::store
