#include "kest/stored_records.hpp"

#include "vector/metadata/stored_bytes.hpp"

namespace tavrin::kest {

std::vector<std::uint8_t> bitmap_to_portable(const Bitmap& bitmap) {
    std::vector<std::uint8_t> out(bitmap.getSizeInBytes(true));
    bitmap.write(reinterpret_cast<char*>(out.data()), true);
    return out;
}

Bitmap bitmap_from_portable(std::span<const std::uint8_t> bytes, std::string_view what) {
    // The bundled CRoaring trusts container contents it reads; this reader checks them first.
    return vector::metadata::read_portable_bitmap(bytes, what);
}

}  // namespace tavrin::kest
