// Main file header: any 4096 bytes either decode or fail with "Invalid magic bytes".
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/error.hpp"
#include "kest/header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    try {
        auto header = tavrin::kest::KestHeader::from_bytes(bytes);
        // Fields written back read back the same.
        auto again = tavrin::kest::KestHeader::from_bytes(header.to_bytes());
        if (again.dimensions != header.dimensions || again.count != header.count || again.metric != header.metric ||
            again.reserved != header.reserved) {
            __builtin_trap();
        }
    } catch (const tavrin::Error&) {
    }
    return 0;
}
