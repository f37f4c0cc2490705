// The record table a checkpoint stores (live ids, metadata text, dense slots, tombstones), read
// one slot range at a time, and the encoding of its four manifest lists in fixed chunks of slots.
//
// A manifest lists every live id twice, every slot's metadata and every dense slot, so encoding
// it costs time in proportion to the whole store. The lists are therefore written in slot order,
// chunk by chunk, and the byte ranges of each chunk inside the main file are remembered: the next
// manifest copies the bytes of every chunk where no slot changed and encodes only the others.
// The stored format is the same either way (map entries in any order, dense slots ascending).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/bitmap.hpp"
#include "core/mmap.hpp"
#include "kest/stored_records.hpp"

namespace tavrin::kest {

// One slot as the stored table sees it. Views are valid only during the visit call.
struct SlotRecord {
    Slot slot = 0;
    std::optional<std::string_view> id;        // present for a live slot
    std::optional<std::string_view> metadata;  // compact JSON text, when the slot has metadata
    bool dense = false;                        // live and owning a dense vector
};

class RecordTable {
public:
    virtual ~RecordTable() = default;
    // One past the highest slot that may hold a record.
    virtual Slot slot_count() const = 0;
    virtual const Bitmap& deleted() const = 0;
    // Calls fn for the slots of [first, last) that hold a record, ascending.
    virtual void visit(Slot first, Slot last, const std::function<void(const SlotRecord&)>& fn) const = 0;
};

// A table over decoded stored records (a manifest or snapshot read back, or a test's records).
class StoredRecordsTable final : public RecordTable {
public:
    explicit StoredRecordsTable(const StoredRecords& records);

    Slot slot_count() const override { return static_cast<Slot>(slots_.size()); }
    const Bitmap& deleted() const override { return records_.deleted; }
    void visit(Slot first, Slot last, const std::function<void(const SlotRecord&)>& fn) const override;

private:
    struct Entry {
        const std::string* id = nullptr;
        const std::string* metadata = nullptr;
        bool dense = false;
    };
    const StoredRecords& records_;
    std::vector<Entry> slots_;
};

inline constexpr Slot kRecordChunkSlots = 4096;

// The four record lists of a manifest, in encoding order.
enum RecordList : std::size_t { kIdToSlot = 0, kSlotToId = 1, kMetadata = 2, kDenseSlots = 3 };
inline constexpr std::size_t kRecordListCount = 4;

// Where one chunk's entries of each list sit in a manifest's bytes.
struct RecordChunk {
    Slot end = 0;  // one past the chunk's last slot when it was encoded
    std::array<std::uint64_t, kRecordListCount> offset{};
    std::array<std::uint64_t, kRecordListCount> length{};
    std::array<std::uint64_t, kRecordListCount> count{};
    std::optional<Slot> max_live_slot;
};

// The chunk layout of record lists read back from a manifest. Every entry is noted with its
// slot and byte range; the layout is usable only when each list ascends by slot, as this system
// writes them (older files list ids in hash order). Its memory grows with the chunks that hold
// entries, never with slot numbers read from the file.
class DecodedRecordLayout {
public:
    void begin_list(std::size_t list);
    void entry(Slot slot, std::size_t start, std::size_t end);
    // The layout of a table of `slot_count` slots, or empty when there is none.
    std::vector<RecordChunk> for_table(Slot slot_count) const;

private:
    std::map<std::size_t, RecordChunk> chunks_;
    std::size_t list_ = 0;
    std::optional<Slot> last_;
    bool in_slot_order_ = true;
};

// The record lists of the next manifest, chunk by chunk: copied from the current main file or
// freshly encoded.
class EncodedRecordLists {
public:
    // The largest live slot (0 when none), the manifest's max_slot.
    Slot max_slot() const { return max_slot_; }
    // Entries of the id map: the live record count.
    std::uint64_t id_count() const { return totals_[kIdToSlot]; }
    // Appends the four lists (each a count, then its entries) to `out` and notes where each
    // chunk landed relative to `manifest_start`, the offset in `out` of the manifest's first byte.
    void append_to(std::vector<std::uint8_t>& out, std::size_t manifest_start);
    // The chunk positions noted by append_to.
    std::vector<RecordChunk> take_layout() { return std::move(chunks_); }

private:
    friend class RecordListCache;
    struct Piece {
        std::array<std::span<const std::uint8_t>, kRecordListCount> bytes;
    };
    Slot max_slot_ = 0;
    std::array<std::uint64_t, kRecordListCount> totals_{};
    std::vector<RecordChunk> chunks_;
    std::vector<Piece> pieces_;
    std::vector<std::array<std::vector<std::uint8_t>, kRecordListCount>> fresh_;
    std::shared_ptr<const MemoryMap> source_;  // keeps copied bytes alive until appended
};

// The chunk layout of the manifest in the current main file, and the slots changed since.
class RecordListCache {
public:
    // Encodes the lists of `table`, copying every chunk whose bytes are known and none of whose
    // slots changed.
    EncodedRecordLists encode(const RecordTable& table) const;
    // Adopts the layout of a manifest just installed: its bytes start at `data_offset` in `map`.
    void adopt(std::shared_ptr<const MemoryMap> map, std::uint64_t data_offset, std::vector<RecordChunk> chunks);
    void mark_changed(const Bitmap& slots) { changed_ |= slots; }
    // Forgets the layout: the next encode writes every chunk.
    void clear();

private:
    std::shared_ptr<const MemoryMap> map_;
    std::uint64_t data_offset_ = 0;
    std::vector<RecordChunk> chunks_;
    Bitmap changed_;
};

}  // namespace tavrin::kest
