#include "text/text_index.hpp"

#include <algorithm>
#include <system_error>

#include "core/error.hpp"
#include "text/bm25_weight.hpp"
#include "text/index_terms.hpp"
#include "text/query.hpp"
#include "text/tokenizer.hpp"

namespace tavrin::text {

namespace {

using catalog::TokenizerPreset;

constexpr const char* kTokenizerMetadataKey = "tavrin_tokenizer";
constexpr const char* kInMemoryLocation = "(in memory)";

// Concurrent searches on a persistent index, each with its own database handle; more wait.
constexpr std::size_t kMaxPersistentReaders = 16;

// What an uncommitted document may cost, measured on the glass backend: Xapian holds one that
// it has not yet written in about 250 bytes plus 10 to 22 bytes per byte of its text (it writes
// out every 10,000 documents even inside a transaction), besides the text kept here until the
// commit. The upper end keeps the estimate on the safe side.
constexpr std::uint64_t kEstimatedBytesPerChange = 256;
constexpr std::uint64_t kEstimatedBytesPerTextByte = 22;

[[noreturn]] void throw_xapian(std::string_view action, const std::string& location, const Xapian::Error& e) {
    throw Error(format("Text index at {}: failed to {}: {}", location, action, e.get_description()),
                ErrorKind::Storage);
}

void check_writer_buffer_mb(std::uint64_t mb) {
    if (mb < TextIndex::kMinWriterBufferMb || mb > TextIndex::kMaxWriterBufferMb) {
        throw Error(format("text index writer_buffer_mb must be between {} and {} MiB, got {}",
                           TextIndex::kMinWriterBufferMb, TextIndex::kMaxWriterBufferMb, mb),
                    ErrorKind::InvalidArgument);
    }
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
    const std::string name = catalog::tokenizer_preset_name(preset);
    try {
        Xapian::WritableDatabase writer(location, Xapian::DB_CREATE_OR_OPEN | Xapian::DB_BACKEND_GLASS);
        const std::string stored = writer.get_metadata(kTokenizerMetadataKey);
        if (stored.empty()) {
            writer.set_metadata(kTokenizerMetadataKey, name);
            writer.commit();
        } else if (stored != name) {
            throw Error(format("text index schema mismatch: the index at {} was built with tokenizer '{}', not '{}'",
                               location, stored, name),
                        ErrorKind::Storage);
        }
        auto readers =
            std::make_unique<ReaderPool>([location] { return Xapian::Database(location); }, kMaxPersistentReaders);
        return TextIndex(std::move(writer), std::move(readers), location, false, writer_buffer_mb, preset);
    } catch (const Xapian::Error& e) {
        throw_xapian("open", location, e);
    }
}

TextIndex TextIndex::in_memory(std::uint64_t writer_buffer_mb, TokenizerPreset preset) {
    check_writer_buffer_mb(writer_buffer_mb);
    try {
        Xapian::WritableDatabase writer(std::string(), Xapian::DB_BACKEND_INMEMORY);
        writer.set_metadata(kTokenizerMetadataKey, catalog::tokenizer_preset_name(preset));
        // The in-memory backend offers no second handle: every handle shares the writer's
        // state, so searches take turns on one.
        auto readers = std::make_unique<ReaderPool>([writer] { return Xapian::Database(writer); }, 1);
        return TextIndex(std::move(writer), std::move(readers), kInMemoryLocation, true, writer_buffer_mb, preset);
    } catch (const Xapian::Error& e) {
        throw_xapian("open", kInMemoryLocation, e);
    }
}

TextIndex::TextIndex(Xapian::WritableDatabase writer, std::unique_ptr<ReaderPool> readers, std::string location,
                     bool in_memory, std::uint64_t writer_buffer_mb, TokenizerPreset preset)
    : writer_(std::move(writer)),
      readers_(std::move(readers)),
      location_(std::move(location)),
      in_memory_(in_memory),
      writer_buffer_mb_(writer_buffer_mb),
      preset_(preset) {}

TextIndex::TextIndex(TextIndex&&) noexcept = default;
TextIndex& TextIndex::operator=(TextIndex&&) noexcept = default;
TextIndex::~TextIndex() = default;

void TextIndex::index_document(std::string_view id, std::string_view text) {
    pending_.push_back({std::string(id), std::string(text)});
    pending_bytes_ += kEstimatedBytesPerChange + kEstimatedBytesPerTextByte * (id.size() + text.size());
    if (pending_bytes_ > writer_buffer_mb_ * 1024 * 1024) commit();
}

void TextIndex::delete_document(std::string_view id) {
    // Never commits, so that it cannot fail: a deletion is small, and the next commit (of a
    // caller or of an index_document over the budget) takes it along.
    pending_.push_back({std::string(id), std::nullopt});
    pending_bytes_ += kEstimatedBytesPerChange + kEstimatedBytesPerTextByte * id.size();
}

void TextIndex::apply_pending() {
    TokenList tokens;
    for (const PendingChange& change : pending_) {
        const std::string id = id_term(change.id);
        if (!change.text) {
            writer_.delete_document(id);
            continue;
        }
        Xapian::Document document;
        document.set_data(change.id);
        document.add_boolean_term(id);
        tokenize(preset_, *change.text, tokens);
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            document.add_posting(text_term(tokens[i].text), tokens[i].position);
        }
        // Keeps the document number of the document it replaces, and so its place among ties.
        writer_.replace_document(id, document);
    }
}

void TextIndex::commit() {
    if (pending_.empty()) return;
    try {
        if (in_memory_) {
            // No transactions in memory; nothing there can fail halfway but allocation.
            apply_pending();
        } else {
            // One transaction: no partial batch is ever committed (Xapian would otherwise flush
            // every 10,000 documents on its own), and a failure discards what was applied.
            writer_.begin_transaction();
            try {
                apply_pending();
                writer_.commit_transaction();
            } catch (...) {
                try {
                    writer_.cancel_transaction();
                } catch (const Xapian::Error&) {
                    // The transaction may already be over (a failed commit_transaction ends it).
                }
                throw;
            }
        }
    } catch (const Xapian::Error& e) {
        throw_xapian("commit", location_, e);
    }
    pending_.clear();
    pending_bytes_ = 0;
    readers_->invalidate();
}

std::vector<TextSearchResult> TextIndex::search(std::string_view query, std::size_t k) const {
    if (k == 0) return {};
    const std::optional<QueryNode> tree = parse_text_query(query, preset_);
    if (!tree) return {};
    const std::optional<Xapian::Query> xapian_query = to_xapian_query(*tree);
    if (!xapian_query) return {};
    std::vector<TextSearchResult> results;
    try {
        ReaderPool::Lease reader = readers_->lease();
        Xapian::Database& database = reader.database();
        const Xapian::doccount documents = database.get_doccount();
        if (documents == 0) return {};
        Xapian::Enquire enquire(database);
        enquire.set_query(*xapian_query);
        enquire.set_weighting_scheme(Bm25Weight());
        const Xapian::MSet hits =
            enquire.get_mset(0, static_cast<Xapian::doccount>(std::min<std::size_t>(k, documents)));
        results.reserve(hits.size());
        for (auto hit = hits.begin(); hit != hits.end(); ++hit) {
            results.push_back({hit.get_document().get_data(), static_cast<float>(hit.get_weight())});
        }
    } catch (const Xapian::Error& e) {
        throw_xapian("search", location_, e);
    }
    return results;
}

std::uint64_t TextIndex::document_count() const {
    try {
        ReaderPool::Lease reader = readers_->lease();
        return reader.database().get_doccount();
    } catch (const Xapian::Error& e) {
        throw_xapian("count documents", location_, e);
    }
}

}  // namespace tavrin::text
