/*
 * Counts or lists the live records that have metadata matching a filter, testing each slot against
 * a copy of the deleted bitmap taken once.
 */
#include "vector/store/filter_scan.hpp"

namespace tavrin::vector::store {

std::uint64_t count_by_filter(const RecordStore& records, const metadata::MetadataIndex& index,
                              const MetadataFilter& filter) {
    Bitmap deleted = records.deleted_bitmap();
    // When the index answers, its matching slots minus the tombstones give the count without
    // touching the records: 10 matching slots with 2 deleted count 8.
    if (std::optional<Bitmap> slots = index.evaluate(filter)) return slots->andnot_cardinality(deleted);
    std::uint64_t count = 0;
    records.for_each_stored([&](Slot slot, const StoredRecord& record) {
        if (record.metadata && !deleted.contains(slot) && filter.matches(record.metadata.view())) ++count;
    });
    return count;
}

std::vector<std::string> ids_matching_filter(const RecordStore& records, const MetadataFilter& filter) {
    Bitmap deleted = records.deleted_bitmap();
    std::vector<std::string> ids;
    records.for_each_stored([&](Slot slot, const StoredRecord& record) {
        if (record.metadata && !deleted.contains(slot) && filter.matches(record.metadata.view()))
            ids.push_back(record.id);
    });
    return ids;
}

}  // namespace tavrin::vector::store
