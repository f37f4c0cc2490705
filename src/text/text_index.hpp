// The full-text index of one collection: documents (an id and one text) in a Xapian database,
// searched with exact BM25 (bm25_weight.hpp) through our own query language (query.hpp).
//
// Layout: each document holds the id as a boolean term (it counts nothing in the length) and as
// its data, and the text's tokens from the collection's tokenizer chain as positional terms, so
// a document's length is its number of tokens (index_terms.hpp). The chain's name is kept in the
// database's metadata under "tavrin_tokenizer"; an index is only ever opened with its own chain.
//
// Changes wait in this object until commit(), which applies them all in one Xapian transaction
// and then shows them to searches: uncommitted changes are never searched, and a commit is
// atomic on disk. Their memory is bounded by the writer budget: when the estimated size of the
// uncommitted changes passes it, the index_document that passed it commits them all.
// Changes still uncommitted when the index is destroyed are lost.
//
// Thread safety: writes (index_document, delete_document, commit) need exclusive access; the
// const operations (search, document_count, has_uncommitted_changes) may run at the same time as
// each other, from any threads. A reader-writer lock held by the owner gives exactly that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <xapian.h>

#include "catalog/schema.hpp"
#include "text/reader_pool.hpp"

namespace tavrin::text {

struct TextSearchResult {
    std::string id;
    float score = 0.0f;  // BM25
};

class TextIndex {
public:
    // Bounds of the writer budget, in MiB.
    static constexpr std::uint64_t kMinWriterBufferMb = 1;
    static constexpr std::uint64_t kMaxWriterBufferMb = 4095;

    // Opens the index in directory `dir`, creating the directory (and its parents) and the
    // index when missing. An index built with another tokenizer fails with "text index schema
    // mismatch: ..." and is left as it is. Also fails (tavrin::Error) on a budget outside the
    // bounds, a directory that cannot be created, or a database Xapian cannot open, such as
    // one whose writer lock another handle holds.
    static TextIndex open_with_config(const std::filesystem::path& dir, std::uint64_t writer_buffer_mb,
                                      catalog::TokenizerPreset preset);
    // An index that lives in memory and disappears with this object.
    static TextIndex in_memory(std::uint64_t writer_buffer_mb, catalog::TokenizerPreset preset);

    TextIndex(TextIndex&&) noexcept;
    TextIndex& operator=(TextIndex&&) noexcept;
    ~TextIndex();

    // Adds the document, replacing any document with this id, at the next commit; commits at
    // once when the uncommitted changes pass the writer budget (and fails as commit() does).
    void index_document(std::string_view id, std::string_view text);
    // Removes the document with this id, if any, at the next commit. Never fails.
    void delete_document(std::string_view id);
    // Applies the uncommitted changes and makes them searchable. A commit that fails keeps
    // them all uncommitted, and the next commit applies them again.
    void commit();

    // The k best documents for `query` by BM25 score, best first; equal scores in the order the
    // documents were first added. Empty for k = 0 and for a query without any token. A
    // malformed query fails with "Invalid text query: ..." (ErrorKind::InvalidArgument).
    std::vector<TextSearchResult> search(std::string_view query, std::size_t k) const;

    // Committed documents.
    std::uint64_t document_count() const;
    bool has_uncommitted_changes() const { return !pending_.empty(); }
    catalog::TokenizerPreset tokenizer() const { return preset_; }
    std::uint64_t writer_buffer_mb() const { return writer_buffer_mb_; }

private:
    // A change waiting for commit: the document's new text, or none for a deletion.
    struct PendingChange {
        std::string id;
        std::optional<std::string> text;
    };

    TextIndex(Xapian::WritableDatabase writer, std::unique_ptr<ReaderPool> readers, std::string location,
              bool in_memory, std::uint64_t writer_buffer_mb, catalog::TokenizerPreset preset);
    void apply_pending();

    Xapian::WritableDatabase writer_;
    std::unique_ptr<ReaderPool> readers_;
    std::string location_;  // the directory, for messages
    bool in_memory_;
    std::uint64_t writer_buffer_mb_;
    catalog::TokenizerPreset preset_;
    std::vector<PendingChange> pending_;
    std::uint64_t pending_bytes_ = 0;  // estimated
};

}  // namespace tavrin::text
