// The searched form of the text index, in memory: a term dictionary, one posting list per term
// (documents in ascending document number, each with its count and its positions) and, per
// document, its id, length, tie rank, liveness and distinct terms.
//
// A document number is given once, in order, so every posting list is sorted by appending to
// it. Deleting a document only marks it dead and takes it out of the statistics (its forward
// list of distinct terms says exactly which document frequencies drop); its postings stay until
// dead documents outnumber live ones, when everything is renumbered without them. Replacing a
// document deletes it and adds the new text under a new number that keeps the old tie rank, so
// equal scores keep the order in which documents were first added.
//
// Changes come in batches (one per commit): every change since begin_batch() can be undone by
// rollback_batch(), so a commit that fails to reach the disk leaves the index as it was.
//
// Thread safety: the const members may run concurrently with each other; anything else needs
// exclusive access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "text/query.hpp"
#include "text/tokenizer.hpp"

namespace tavrin::text {

// A fast 64-bit hash of a byte string, for the term dictionary and the id map. Inline, and with
// loads of fixed sizes only: it runs once per token indexed.
inline std::uint64_t hash_bytes(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const auto load64 = [](const unsigned char* at) {
        std::uint64_t v;
        std::memcpy(&v, at, 8);
        return v;
    };
    const auto load32 = [](const unsigned char* at) {
        std::uint32_t v;
        std::memcpy(&v, at, 4);
        return std::uint64_t{v};
    };
    const auto mix = [](std::uint64_t a, std::uint64_t b) {
        const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
        return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
    };
    constexpr std::uint64_t kSeed0 = 0xa0761d6478bd642fULL;
    constexpr std::uint64_t kSeed1 = 0xe7037ed1a0b428dbULL;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t h = kSeed0 ^ n;
    if (n <= 8) {
        if (n >= 4) {
            a = load32(p);
            b = load32(p + n - 4);
        } else if (n > 0) {
            a = std::uint64_t{p[0]} << 16 | std::uint64_t{p[n / 2]} << 8 | p[n - 1];
        }
    } else {
        std::size_t i = 0;
        for (; i + 8 < n; i += 8) h = mix(load64(p + i) ^ kSeed1, h);
        a = load64(p + n - 8);
    }
    return mix(mix(a ^ kSeed1, b ^ h), kSeed1 ^ n);
}

// Strings to dense numbers 0, 1, 2, ... in order of first insertion, by open addressing over
// one byte arena. Nothing is ever removed.
class TermTable {
public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    std::uint32_t find(std::string_view term, std::uint64_t hash) const;
    // The number of `term`, added when new.
    std::uint32_t insert(std::string_view term, std::uint64_t hash);
    std::string_view term(std::uint32_t number) const {
        const std::uint64_t begin = number == 0 ? 0 : ends_[number - 1];
        return std::string_view(bytes_).substr(begin, ends_[number] - begin);
    }
    std::uint32_t size() const { return static_cast<std::uint32_t>(ends_.size()); }
    std::size_t memory_bytes() const;

private:
    void grow();

    // (upper 32 bits of the hash) << 32 | (number + 1); 0 is an empty slot.
    std::vector<std::uint64_t> slots_;
    std::string bytes_;
    std::vector<std::uint64_t> ends_;  // term n is bytes_[ends_[n - 1], ends_[n])
};

class InvertedIndex {
public:
    static constexpr std::uint32_t kNoDocument = 0xFFFFFFFFu;

    struct Hit {
        std::uint32_t document;
        double score;
    };

    InvertedIndex() = default;

    // Starts a batch of about `changes` changes (space for them is reserved up front).
    void begin_batch(std::size_t changes = 0);
    // Adds the document, replacing any live document with this id.
    void add_document(std::string_view id, const TokenList& tokens);
    // Removes the live document with this id, if any.
    void delete_document(std::string_view id);
    // Undoes every change since begin_batch(). Allocates nothing.
    void rollback_batch() noexcept;
    // Keeps the batch's changes; renumbers the documents when the dead ones outnumber the live.
    void end_batch() noexcept;

    std::uint64_t document_count() const { return live_documents_; }
    std::string_view id(std::uint32_t document) const {
        const std::uint64_t begin = id_ends_[document];
        return std::string_view(id_bytes_).substr(begin, id_ends_[document + 1] - begin);
    }
    // The k best live documents for `query` by BM25, best first, equal scores by tie rank.
    std::vector<Hit> search(const QueryNode& query, std::size_t k) const;

    // The stored form: the live documents (renumbered densely) and their postings.
    void encode(std::string& out) const;
    // Throws SnapshotDecodeError on bytes that encode() could not have written.
    static InvertedIndex decode(std::span<const std::uint8_t> bytes);

    std::size_t memory_bytes() const;

private:
    // A document's positions of the term are the list's positions from its own start to the
    // next posting's (or the end): their number is the term's count in the document.
    struct Posting {
        std::uint32_t document;
        std::uint32_t positions;
    };
    struct PostingList {
        std::vector<Posting> postings;
        std::vector<std::uint32_t> positions;
        std::uint32_t live = 0;   // live documents holding the term
        std::uint32_t batch = 0;  // the last batch that changed the list

        std::uint32_t end_of(std::size_t i) const {
            return i + 1 < postings.size() ? postings[i + 1].positions : static_cast<std::uint32_t>(positions.size());
        }
    };
    struct TouchedList {
        std::uint32_t term;
        std::uint32_t live;
        std::size_t postings;
        std::size_t positions;
    };
    struct Journal {
        std::size_t documents = 0;
        std::size_t id_bytes = 0;
        std::size_t forward = 0;
        std::uint64_t live_documents = 0;
        std::uint64_t total_length = 0;
        std::uint64_t next_rank = 0;
        std::vector<TouchedList> lists;  // each list's state before its first change in the batch
        std::vector<std::uint32_t> deleted;
    };
    friend class QueryEvaluator;

    void touch(std::uint32_t term);
    void remove(std::uint32_t document);
    void compact();
    void append_forward(std::span<std::uint32_t> terms);
    template <class Visit>
    void for_each_forward(std::uint32_t document, Visit&& visit) const;

    // The id table: the slot of `id` (or of the empty slot where it would go) and whether it
    // is there; slots hold (hash >> 32) << 32 | (document + 1), 0 when empty, and a slot's home
    // is its hash's upper bits, so slots move without hashing ids again.
    std::pair<std::size_t, bool> find_id(std::string_view id, std::uint64_t hash) const;
    void grow_ids(std::size_t entries);
    void erase_id_slot(std::size_t slot) noexcept;
    TermTable terms_;
    std::vector<PostingList> lists_;
    // Per document number: its id is id_bytes_[id_ends_[d], id_ends_[d + 1]).
    std::string id_bytes_;
    std::vector<std::uint64_t> id_ends_{0};
    std::vector<std::uint64_t> ranks_;
    std::vector<std::uint32_t> lengths_;
    std::vector<std::uint8_t> live_;
    // Document d's distinct term numbers, ascending, as varint deltas in
    // forward_[forward_ends_[d], forward_ends_[d + 1]).
    std::vector<std::uint64_t> forward_ends_{0};
    std::vector<std::uint8_t> forward_;
    std::vector<std::uint32_t> scratch_terms_;
    // Id to the newest document with that id (live or not: a deleted document keeps its id
    // until the documents are renumbered, so undoing a batch never has to allocate).
    std::vector<std::uint64_t> id_slots_;
    std::size_t id_entries_ = 0;
    std::uint64_t live_documents_ = 0;
    std::uint64_t total_length_ = 0;
    std::uint64_t next_rank_ = 0;
    std::uint32_t batch_ = 0;
    Journal journal_;
};

// What decode() throws: the reason the bytes are not a snapshot's content.
class SnapshotDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tavrin::text
