// The full-text index of one collection: documents (an id and one text) in an inverted index of
// our own (inverted_index.hpp), searched with exact BM25 (bm25.hpp) through our own query
// language (query.hpp). A document's terms are the tokens of its text from the collection's
// tokenizer chain, with their positions, and its length is its number of tokens; the chain's
// name is stored with the index, which is only ever opened with its own chain.
//
// Changes wait in this object until commit(), which applies them all and then shows them to
// searches: uncommitted changes are never searched. On disk (index_files.hpp) a commit is
// atomic and durable when it returns. Their memory is bounded by the writer budget: when the
// estimated size of the uncommitted changes passes it, the index_document that passed it
// commits them all. Changes still uncommitted when the index is destroyed are lost.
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

#include "catalog/schema.hpp"

namespace tavrin::text {

class InvertedIndex;
class IndexFiles;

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
    // bounds, a directory that cannot be created, an index another handle has open, and a
    // damaged index or one of an older format (ErrorKind::Storage, "Text index at {dir}: ...").
    static TextIndex open_with_config(const std::filesystem::path& dir, std::uint64_t writer_buffer_mb,
                                      catalog::TokenizerPreset preset);
    // Whether `dir` holds a text index of an earlier version (a Xapian database), which
    // open_with_config refuses; its owner can rebuild it from the documents it still has.
    static bool holds_older_format(const std::filesystem::path& dir);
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
    bool has_uncommitted_changes() const { return pending_changes_ > 0; }
    catalog::TokenizerPreset tokenizer() const { return preset_; }
    std::uint64_t writer_buffer_mb() const { return writer_buffer_mb_; }

private:
    TextIndex(std::unique_ptr<InvertedIndex> index, std::unique_ptr<IndexFiles> files, std::uint64_t writer_buffer_mb,
              catalog::TokenizerPreset preset);
    void clear_pending();

    std::unique_ptr<InvertedIndex> index_;
    std::unique_ptr<IndexFiles> files_;  // none in memory
    std::uint64_t writer_buffer_mb_;
    catalog::TokenizerPreset preset_;
    // The uncommitted changes, already in the form of their log frame (changes.hpp).
    std::string pending_;
    std::uint64_t pending_changes_ = 0;
    std::uint64_t pending_bytes_ = 0;  // estimated
};

}  // namespace tavrin::text
