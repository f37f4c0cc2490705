#include "text/text_index.hpp"

#include <system_error>

#include "core/error.hpp"
#include "text/changes.hpp"
#include "text/index_files.hpp"
#include "text/inverted_index.hpp"
#include "text/query.hpp"
#include "text/tokenizer.hpp"

namespace tavrin::text {

namespace {

using catalog::TokenizerPreset;

// What an uncommitted change costs: its bytes once, in the pending frame, with a kind byte and
// varint lengths around the id and the text (measured on the Python documentation's passages:
// 8.27 MB of ids and texts made a frame of 8.46 MB, 3.5 bytes more per change). The buffer
// grows by doubling, so it may hold up to twice what it has in use. Applying the changes at
// commit builds the index itself, which the budget does not bound. The upper ends keep the
// estimate on the safe side.
constexpr std::uint64_t kEstimatedBytesPerChange = 16;
constexpr std::uint64_t kEstimatedBytesPerTextByte = 2;

void check_writer_buffer_mb(std::uint64_t mb) {
    if (mb < TextIndex::kMinWriterBufferMb || mb > TextIndex::kMaxWriterBufferMb) {
        throw Error(format("text index writer_buffer_mb must be between {} and {} MiB, got {}",
                           TextIndex::kMinWriterBufferMb, TextIndex::kMaxWriterBufferMb, mb),
                    ErrorKind::InvalidArgument);
    }
}

std::span<const std::uint8_t> payload_of(const std::string& frame) {
    return std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size())
        .subspan(IndexFiles::kFrameHeaderBytes);
}

// Applies the changes of one frame's payload to `index`, inside its current batch.
void apply_changes(std::span<const std::uint8_t> payload, TokenizerPreset preset, InvertedIndex& index) {
    TokenList tokens;
    for_each_change(payload, [&](ChangeKind kind, std::string_view id, std::string_view text) {
        if (kind == ChangeKind::Delete) {
            index.delete_document(id);
            return;
        }
        tokenize(preset, text, tokens);
        index.add_document(id, tokens);
    });
}

}  // namespace

TextIndex TextIndex::open_with_config(const std::filesystem::path& dir, std::uint64_t writer_buffer_mb,
                                      TokenizerPreset preset) {
    check_writer_buffer_mb(writer_buffer_mb);
    const std::string location = dir.string();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        throw Error(format("Failed to create the text index directory {}: {}", location, ec.message()), ErrorKind::Io);
    }
    auto index = std::make_unique<InvertedIndex>();
    std::vector<std::string> frames;
    auto files = std::make_unique<IndexFiles>(IndexFiles::open(dir, preset, *index, frames));
    // The commits since the snapshot, each as it was made.
    for (std::string& frame : frames) {
        index->begin_batch();
        try {
            apply_changes({reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()}, preset, *index);
        } catch (const SnapshotDecodeError& e) {
            throw Error(format("Text index at {}: the log is damaged ({}); remove the directory and write the records' "
                               "texts again to rebuild it",
                               location, e.what()),
                        ErrorKind::Storage);
        }
        index->end_batch();
        std::string().swap(frame);
    }
    return TextIndex(std::move(index), std::move(files), writer_buffer_mb, preset);
}

bool TextIndex::holds_older_format(const std::filesystem::path& dir) { return IndexFiles::holds_older_format(dir); }

TextIndex TextIndex::in_memory(std::uint64_t writer_buffer_mb, TokenizerPreset preset) {
    check_writer_buffer_mb(writer_buffer_mb);
    return TextIndex(std::make_unique<InvertedIndex>(), nullptr, writer_buffer_mb, preset);
}

TextIndex::TextIndex(std::unique_ptr<InvertedIndex> index, std::unique_ptr<IndexFiles> files,
                     std::uint64_t writer_buffer_mb, TokenizerPreset preset)
    : index_(std::move(index)), files_(std::move(files)), writer_buffer_mb_(writer_buffer_mb), preset_(preset) {
    clear_pending();
}

TextIndex::TextIndex(TextIndex&&) noexcept = default;
TextIndex& TextIndex::operator=(TextIndex&&) noexcept = default;
TextIndex::~TextIndex() = default;

void TextIndex::clear_pending() {
    // A large batch leaves a large buffer behind: give it back.
    if (pending_.capacity() > (std::size_t{1} << 20)) std::string().swap(pending_);
    pending_.assign(IndexFiles::kFrameHeaderBytes, '\0');
    pending_changes_ = 0;
    pending_bytes_ = 0;
}

void TextIndex::index_document(std::string_view id, std::string_view text) {
    append_change(pending_, ChangeKind::Add, id, text);
    ++pending_changes_;
    pending_bytes_ += kEstimatedBytesPerChange + kEstimatedBytesPerTextByte * (id.size() + text.size());
    if (pending_bytes_ > writer_buffer_mb_ * 1024 * 1024) commit();
}

void TextIndex::delete_document(std::string_view id) {
    // Never commits, so that it cannot fail: a deletion is small, and the next commit (of a
    // caller or of an index_document over the budget) takes it along.
    append_change(pending_, ChangeKind::Delete, id, {});
    ++pending_changes_;
    pending_bytes_ += kEstimatedBytesPerChange + kEstimatedBytesPerTextByte * id.size();
}

void TextIndex::commit() {
    if (pending_changes_ == 0) return;
    // Applied to the searched index first (it is what a snapshot is written from), and undone
    // if the disk refuses the commit: no search runs meanwhile, the owner holding us exclusively.
    index_->begin_batch(pending_changes_);
    try {
        apply_changes(payload_of(pending_), preset_, *index_);
        if (files_) files_->commit(pending_, *index_);
    } catch (const SnapshotDecodeError& e) {
        index_->rollback_batch();
        throw Panic(format("text index: malformed pending changes: {}", e.what()));
    } catch (...) {
        index_->rollback_batch();
        throw;
    }
    index_->end_batch();
    clear_pending();
}

std::vector<TextSearchResult> TextIndex::search(std::string_view query, std::size_t k) const {
    if (k == 0) return {};
    const std::optional<QueryNode> tree = parse_text_query(query, preset_);
    if (!tree) return {};
    const std::vector<InvertedIndex::Hit> hits = index_->search(*tree, k);
    std::vector<TextSearchResult> results;
    results.reserve(hits.size());
    for (const InvertedIndex::Hit& hit : hits) {
        results.push_back({std::string(index_->id(hit.document)), static_cast<float>(hit.score)});
    }
    return results;
}

std::uint64_t TextIndex::document_count() const { return index_->document_count(); }

}  // namespace tavrin::text
