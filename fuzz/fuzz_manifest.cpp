// Manifest decoder: arbitrary bytes decode or fail with a CompactDecodeError; whatever decodes
// re-encodes to bytes that decode to the same encoding.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kest/manifest.hpp"

using namespace tavrin::kest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    KestManifest manifest;
    try {
        manifest = decode_manifest(std::span(data, size));
    } catch (const tavrin::CompactDecodeError&) {
        return 0;
    }
    auto bytes = encode_manifest(manifest);
    auto again = encode_manifest(decode_manifest(bytes));
    if (again != bytes) __builtin_trap();
    return 0;
}
