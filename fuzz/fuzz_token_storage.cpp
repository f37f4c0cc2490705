// Stored token embeddings of a multi-vector store: arbitrary vector and offset bytes decode into
// per-slot tokens inside the stored floats, or fail with a storage error, never a crash or an
// allocation sized by an unchecked entry. What decodes encodes back to the same entries.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "vector/store/multi_vec_storage.hpp"

using tavrin::TokenMatrix;
using tavrin::vector::store::MultiVecStorage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // First byte: the token dimension; second: where the offsets start.
    const std::uint32_t dim = data[0] % 8;
    const std::size_t split = std::min<std::size_t>(size - 2, data[1] * 6u);
    std::span<const std::uint8_t> rest(data + 2, size - 2);
    std::optional<MultiVecStorage> storage;
    try {
        storage.emplace(MultiVecStorage::from_bytes(rest.subspan(split), rest.first(split), dim));
    } catch (const tavrin::Error&) {
        return 0;
    }
    std::vector<TokenMatrix> tokens;
    std::vector<std::pair<std::uint32_t, const TokenMatrix*>> documents;
    tokens.reserve(storage->slot_count());
    for (std::uint32_t slot = 0; slot < storage->slot_count(); ++slot) {
        auto matrix = storage->get_tokens(slot);
        if (!matrix) continue;
        if (matrix->dim() != dim || matrix->count() == 0) __builtin_trap();
        tokens.push_back(std::move(*matrix));
        documents.emplace_back(slot, &tokens.back());
    }
    const MultiVecStorage again = MultiVecStorage::from_slot_tokens(dim, documents, storage->slot_count());
    // Compared as bytes: the floats may be NaN.
    auto bytes_of = [](const std::optional<TokenMatrix>& m) {
        if (!m) return std::vector<std::uint8_t>{};
        const auto* p = reinterpret_cast<const std::uint8_t*>(m->data());
        return std::vector<std::uint8_t>(p, p + m->values().size() * 4);
    };
    for (std::uint32_t slot = 0; slot < storage->slot_count(); ++slot) {
        if (bytes_of(again.get_tokens(slot)) != bytes_of(storage->get_tokens(slot))) __builtin_trap();
    }
    return 0;
}
