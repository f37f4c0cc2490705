// Log record payload decoders. The first byte picks the record kind; the rest is the payload.
// Every decoded upsert re-encodes to a payload that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kest/wal_records.hpp"

using namespace tavrin::kest;

namespace {

UpsertView view_of(const LoggedUpsert& record) {
    UpsertView view;
    view.id = record.id;
    if (record.vector) view.vector = *record.vector;
    if (record.sparse) {
        view.sparse_indices = record.sparse->indices;
        view.sparse_values = record.sparse->values;
    }
    if (record.tokens) view.tokens = *record.tokens;
    if (record.metadata) view.metadata = &*record.metadata;
    return view;
}

// Compared as bytes: floats may be NaN, which never compare equal as values.
void check_upsert_round_trip(const LoggedUpsert& record) {
    std::vector<std::uint8_t> bytes;
    try {
        encode_upsert(bytes, view_of(record));
    } catch (const tavrin::Error&) {
        return;  // e.g. metadata whose compact form exceeds the limit after re-dumping
    }
    std::vector<std::uint8_t> again;
    encode_upsert(again, view_of(decode_upsert(bytes)));
    if (again != bytes) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::span<const std::uint8_t> payload(data + 1, size - 1);
    try {
        switch (data[0] % 4) {
            case 0: check_upsert_round_trip(decode_upsert(payload)); break;
            case 1: (void)decode_delete(payload); break;
            case 2: (void)decode_insert_edge(payload); break;
            default: (void)decode_delete_edge(payload); break;
        }
    } catch (const WalDecodeError&) {
    }
    return 0;
}
