/*
 * Implements the slot-indexed view of stored records and the chunked encoding of the four manifest
 * record lists. StoredRecordsTable indexes decoded records by slot so visit can walk a slot range
 * in ascending order. RecordListCache::encode walks a RecordTable in chunks of 4096 slots, either
 * viewing a chunk's bytes in the adopted memory map or encoding it afresh, and returns
 * EncodedRecordLists, whose append_to writes each list's count and pieces and notes where each
 * chunk landed. The cycle runs encode, append_to, take_layout, then adopt once that manifest is
 * installed, with mark_changed between cycles invalidating chunks; DecodedRecordLayout rebuilds
 * the same layout while a manifest is decoded.
 */
#include "kest/record_table.hpp"

#include <algorithm>

#include "core/byte_codec.hpp"

namespace tavrin::kest {

// The table keeps a reference to `records` and pointers to its strings, so the records must
// outlive it and their lists must stay unchanged while it is used.
StoredRecordsTable::StoredRecordsTable(const StoredRecords& records) : records_(records) {
    // slot_count is one past the highest slot named anywhere, tombstones included: deleted {7}
    // plus an id at slot 3 give 8 slots.
    Slot end = records.deleted.isEmpty() ? 0 : records.deleted.maximum() + 1;
    for (const auto& [id, slot] : records.ids) end = std::max(end, slot + 1);
    for (const auto& [slot, text] : records.metadata) end = std::max(end, slot + 1);
    for (Slot slot : records.dense_slots) end = std::max(end, slot + 1);
    slots_.resize(end);
    // A slot named twice in one list keeps the later entry's string.
    for (const auto& [id, slot] : records.ids) slots_[slot].id = &id;
    for (const auto& [slot, text] : records.metadata) slots_[slot].metadata = &text;
    for (Slot slot : records.dense_slots) slots_[slot].dense = true;
}

void StoredRecordsTable::visit(Slot first, Slot last, const std::function<void(const SlotRecord&)>& fn) const {
    // Clamping to slot_count cuts a range past the table short instead of indexing beyond slots_.
    last = std::min<Slot>(last, slot_count());
    for (Slot slot = first; slot < last; ++slot) {
        const Entry& e = slots_[slot];
        // Empty slots, such as those known only from the tombstone bitmap, are skipped.
        if (e.id == nullptr && e.metadata == nullptr && !e.dense) continue;
        SlotRecord record{slot, std::nullopt, std::nullopt, e.dense};
        if (e.id) record.id = *e.id;
        if (e.metadata) record.metadata = *e.metadata;
        fn(record);
    }
}

// Resets the ascending check, since each list starts again from low slots.
void DecodedRecordLayout::begin_list(std::size_t list) {
    list_ = list;
    last_.reset();
}

void DecodedRecordLayout::entry(Slot slot, std::size_t start, std::size_t end) {
    if (!in_slot_order_) return;
    // One out-of-order entry in any list, a repeated slot included, drops the whole layout for
    // good.
    if (last_ && slot <= *last_) {
        in_slot_order_ = false;
        chunks_.clear();
        return;
    }
    last_ = slot;
    // Strict ascent keeps one chunk's entries contiguous: slots 5 and 9 at bytes [100,106) and
    // [106,113) give chunk 0 offset 100, length 13, count 2.
    RecordChunk& chunk = chunks_[slot / kRecordChunkSlots];
    if (chunk.count[list_] == 0) chunk.offset[list_] = start;
    chunk.length[list_] = end - chunk.offset[list_];
    ++chunk.count[list_];
    // Only the id map names live slots, so only it sets max_live_slot; ascending order leaves the
    // largest.
    if (list_ == kIdToSlot) chunk.max_live_slot = slot;
}

std::vector<RecordChunk> DecodedRecordLayout::for_table(Slot slot_count) const {
    // With slot_count 10000 there are 3 chunks, ending at 4096, 8192 and 10000; chunks with no
    // entries keep zero offsets and counts.
    const std::size_t chunk_count = (std::size_t{slot_count} + kRecordChunkSlots - 1) / kRecordChunkSlots;
    // Entries beyond the table mean the layout does not describe it.
    if (!in_slot_order_ || (!chunks_.empty() && chunks_.rbegin()->first >= chunk_count)) return {};
    std::vector<RecordChunk> out(chunk_count);
    for (const auto& [c, chunk] : chunks_) out[c] = chunk;
    for (std::size_t c = 0; c < chunk_count; ++c) {
        out[c].end = static_cast<Slot>(std::min<std::uint64_t>((c + 1) * std::uint64_t{kRecordChunkSlots}, slot_count));
    }
    return out;
}

void EncodedRecordLists::append_to(std::vector<std::uint8_t>& out, std::size_t manifest_start) {
    CompactWriter writer(out);
    for (std::size_t list = 0; list < kRecordListCount; ++list) {
        writer.size(totals_[list]);
        for (std::size_t c = 0; c < pieces_.size(); ++c) {
            const auto bytes = pieces_[c].bytes[list];
            // Offsets are noted per list relative to manifest_start; lengths and counts stay as
            // encode set them.
            chunks_[c].offset[list] = out.size() - manifest_start;
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
    }
    // Pieces view fresh_ and the source map, so all three are released together once copied,
    // leaving the layout, totals and max_slot.
    pieces_.clear();
    fresh_.clear();
    source_.reset();
}

EncodedRecordLists RecordListCache::encode(const RecordTable& table) const {
    const Slot slot_count = table.slot_count();
    const std::size_t chunk_count = (std::size_t{slot_count} + kRecordChunkSlots - 1) / kRecordChunkSlots;

    // A chunk's cached bytes serve when it covered the same slots and none of them changed.
    std::vector<bool> reusable(chunk_count, false);
    // Without an adopted map every chunk is encoded afresh.
    if (map_) {
        for (std::size_t c = 0; c < std::min(chunk_count, chunks_.size()); ++c) {
            const Slot end = static_cast<Slot>(std::min<std::uint64_t>((c + 1) * std::uint64_t{kRecordChunkSlots}, slot_count));
            const RecordChunk& chunk = chunks_[c];
            // A chunk is reusable only when it covered the same slots: if the table grew from 5000
            // to 6000 slots, chunk 1 ended at 5000 and is encoded again.
            bool inside = chunk.end == end;
            for (std::size_t list = 0; inside && list < kRecordListCount; ++list) {
                const std::uint64_t at = data_offset_ + chunk.offset[list];
                // Each list's stored range must lie inside the map; the at >= data_offset_ test
                // catches an addition that wrapped around.
                inside = at >= data_offset_ && at <= map_->size() && chunk.length[list] <= map_->size() - at;
            }
            reusable[c] = inside;
        }
        // A changed slot invalidates its chunk; the loop stops at the first slot past the table,
        // relying on the bitmap iterating in ascending order.
        for (Slot slot : changed_) {
            const std::size_t c = slot / kRecordChunkSlots;
            if (c >= chunk_count) break;
            reusable[c] = false;
        }
    }

    EncodedRecordLists lists;
    // Holding the map keeps the viewed bytes valid until append_to copies them.
    lists.source_ = map_;
    lists.chunks_.resize(chunk_count);
    lists.pieces_.resize(chunk_count);
    lists.fresh_.reserve(chunk_count);
    std::optional<Slot> max_live;
    for (std::size_t c = 0; c < chunk_count; ++c) {
        const Slot first = static_cast<Slot>(c * kRecordChunkSlots);
        const Slot end = static_cast<Slot>(std::min<std::uint64_t>(std::uint64_t{first} + kRecordChunkSlots, slot_count));
        RecordChunk& chunk = lists.chunks_[c];
        auto& piece = lists.pieces_[c];
        if (reusable[c]) {
            // A reused chunk carries its stored counts and max_live_slot, so totals and max_slot
            // need no decoding.
            chunk = chunks_[c];
            for (std::size_t list = 0; list < kRecordListCount; ++list) {
                piece.bytes[list] = {map_->data() + data_offset_ + chunk.offset[list], chunk.length[list]};
            }
        } else {
            auto& fresh = lists.fresh_.emplace_back();
            CompactWriter ids(fresh[kIdToSlot]);
            CompactWriter reverse(fresh[kSlotToId]);
            CompactWriter metadata(fresh[kMetadata]);
            CompactWriter dense(fresh[kDenseSlots]);
            chunk.end = end;
            // Each id goes into both the id map and the reverse list; ascending visits keep every
            // list sorted, as DecodedRecordLayout requires.
            table.visit(first, end, [&](const SlotRecord& record) {
                if (record.id) {
                    ids.string(*record.id);
                    ids.u32(record.slot);
                    reverse.u32(record.slot);
                    reverse.string(*record.id);
                    ++chunk.count[kIdToSlot];
                    ++chunk.count[kSlotToId];
                    chunk.max_live_slot = record.slot;
                }
                if (record.metadata) {
                    metadata.u32(record.slot);
                    metadata.bytes({reinterpret_cast<const std::uint8_t*>(record.metadata->data()), record.metadata->size()});
                    ++chunk.count[kMetadata];
                }
                if (record.dense) {
                    dense.u32(record.slot);
                    ++chunk.count[kDenseSlots];
                }
            });
            for (std::size_t list = 0; list < kRecordListCount; ++list) {
                chunk.length[list] = fresh[list].size();
                piece.bytes[list] = fresh[list];
            }
        }
        for (std::size_t list = 0; list < kRecordListCount; ++list) lists.totals_[list] += chunk.count[list];
        // Chunks ascend, so the last chunk with a live slot gives the overall largest; with none,
        // max_slot is 0.
        if (chunk.max_live_slot) max_live = chunk.max_live_slot;
    }
    lists.max_slot_ = max_live.value_or(0);
    return lists;
}

void RecordListCache::adopt(std::shared_ptr<const MemoryMap> map, std::uint64_t data_offset,
                            std::vector<RecordChunk> chunks) {
    // The new manifest already holds every earlier change, so the changed set restarts empty.
    map_ = std::move(map);
    data_offset_ = data_offset;
    chunks_ = std::move(chunks);
    changed_ = Bitmap();
}

void RecordListCache::clear() {
    map_.reset();
    chunks_.clear();
    changed_ = Bitmap();
}

}  // namespace tavrin::kest
