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
        auto written = header.to_bytes();
        if (tavrin::kest::KestHeader::from_bytes(written).to_bytes() != written) __builtin_trap();
    } catch (const tavrin::Error& e) {
        if (std::strcmp(e.what(), "Invalid magic bytes") != 0) __builtin_trap();
    }
    return 0;
}
