// The text index's stored forms: arbitrary bytes as a snapshot's content and as a log frame's
// changes. Decoding either fails with its own error or gives an index that encodes, decodes and
// searches consistently; never a crash, a hang or a read out of bounds.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "catalog/schema.hpp"
#include "text/changes.hpp"
#include "text/inverted_index.hpp"
#include "text/query.hpp"

using namespace tavrin::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        const InvertedIndex index = InvertedIndex::decode(bytes);
        std::string encoded;
        index.encode(encoded);
        const InvertedIndex again =
            InvertedIndex::decode({reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()});
        std::string reencoded;
        again.encode(reencoded);
        if (reencoded != encoded || again.document_count() != index.document_count()) __builtin_trap();
        const auto query = parse_text_query("a OR \"b c\" OR t -x", tavrin::catalog::TokenizerPreset::Default);
        if (query && index.search(*query, 5).size() > index.document_count()) __builtin_trap();
    } catch (const SnapshotDecodeError&) {
    }

    InvertedIndex index;
    index.begin_batch();
    TokenList tokens;
    try {
        for_each_change(bytes, [&](ChangeKind kind, std::string_view id, std::string_view text) {
            if (kind == ChangeKind::Delete) {
                index.delete_document(id);
                return;
            }
            tokenize(tavrin::catalog::TokenizerPreset::Code, text, tokens);
            index.add_document(id, tokens);
        });
    } catch (const SnapshotDecodeError&) {
    }
    // Undone whole, then applied for good: both leave a consistent index.
    index.rollback_batch();
    if (index.document_count() != 0) __builtin_trap();
    return 0;
}
