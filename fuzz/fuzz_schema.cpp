// Collection schema decoder: decode or fail cleanly; a decoded schema round-trips.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kest/manifest.hpp"

using namespace tavrin;

// Only a CompactDecodeError is an accepted failure. A decoded schema is encoded, decoded and
// encoded again; the two encodings must match, and decoding the first must use every byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    catalog::CollectionSchema schema;
    try {
        CompactReader in(std::span(data, size));
        schema = kest::decode_schema(in);
    } catch (const CompactDecodeError&) {
        return 0;
    }
    std::vector<std::uint8_t> bytes;
    CompactWriter out(bytes);
    kest::encode_schema(out, schema);
    CompactReader in(bytes);
    auto decoded = kest::decode_schema(in);
    std::vector<std::uint8_t> again;
    CompactWriter out_again(again);
    kest::encode_schema(out_again, decoded);
    // A non-zero remainder means the decoder stopped before the end of bytes that encode_schema
    // wrote.
    if (again != bytes || in.remaining() != 0) __builtin_trap();
    return 0;
}
