/*
 * Implements the in-memory index's changes, snapshot form and size estimate. Two open-addressing
 * tables map term strings to dense term numbers and ids to the newest document number. Each term's
 * posting list is appended in document order, and each document's distinct term numbers are packed
 * as varints. A change runs inside a batch: begin_batch() records sizes and counters in the
 * journal, touch() records each posting list's sizes once before its first change,
 * rollback_batch() cuts everything back to those sizes, and end_batch() drops the journal and may
 * compact. encode() writes only live documents, renumbered densely, and decode() rebuilds the same
 * structures, deriving lengths and forward lists from the postings.
 */
#include "text/inverted_index.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/error.hpp"

namespace tavrin::text {

namespace {

// LEB128 with seven bits per byte, least significant group first, and the high bit set on every
// byte but the last: 300 is written as 0xAC then 0x02.
void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Bounds-checked reading of the stored form: every failure is a SnapshotDecodeError.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    // Reads at most ten bytes, since ten groups of seven bits reach 70 bits. The tenth byte, read
    // at shift 63, may only supply bit 63, so a value above 1 there would lose bits and is
    // rejected, as is a tenth byte whose high bit is still set.
    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_ == end_) throw SnapshotDecodeError("truncated number");
            const std::uint8_t byte = *at_++;
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) {
                if (shift == 63 && byte > 1) break;
                return value;
            }
        }
        throw SnapshotDecodeError("malformed number");
    }
    // A count of items that take at least `min_bytes` each, so a damaged count cannot make the
    // reader allocate more than the input could hold.
    std::uint64_t count(std::size_t min_bytes, const char* what) {
        const std::uint64_t n = varint();
        // Dividing rather than multiplying cannot overflow: with 10 bytes left and min_bytes 2, a
        // count up to 5 passes and 6 throws.
        if (n > remaining() / min_bytes) throw SnapshotDecodeError(format("{} count {} exceeds the data", what, n));
        return n;
    }
    std::string_view bytes(std::uint64_t n) {
        if (n > remaining()) throw SnapshotDecodeError("truncated string");
        // The view points into the input span, so it is only valid while those bytes live;
        // decode() copies ids and terms into the index before reading on.
        const std::string_view out(reinterpret_cast<const char*>(at_), n);
        at_ += n;
        return out;
    }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }

private:
    const std::uint8_t* at_;
    const std::uint8_t* end_;
};

}  // namespace

// --- TermTable ---------------------------------------------------------------------------------

std::uint32_t TermTable::find(std::string_view term, std::uint64_t hash) const {
    // A table that never grew has no slots, and the mask below would underflow on an empty vector.
    if (slots_.empty()) return kNone;
    // slots_ only ever has a power-of-two size (64, then doubling), so masking is the modulus; the
    // home slot uses the hash's low bits and the stored tag its upper 32 bits.
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t tag = hash >> 32;
    // Probing ends because insert() keeps at most half the slots full, so an empty slot is always
    // reached. A tag match is only a candidate: the stored bytes are compared to rule out two
    // terms whose hashes share their upper 32 bits.
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint64_t slot = slots_[i];
        if (slot == 0) return kNone;
        if ((slot >> 32) == tag) {
            const auto number = static_cast<std::uint32_t>(slot) - 1;
            if (this->term(number) == term) return number;
        }
    }
}

std::uint32_t TermTable::insert(std::string_view term, std::uint64_t hash) {
    // Grows before probing, so that after this insertion at most half the slots are used; the
    // first call, on an empty table, grows to 64.
    if ((ends_.size() + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t tag = hash >> 32;
    std::size_t i = hash & mask;
    for (;; i = (i + 1) & mask) {
        const std::uint64_t slot = slots_[i];
        if (slot == 0) break;
        if ((slot >> 32) == tag) {
            const auto number = static_cast<std::uint32_t>(slot) - 1;
            if (this->term(number) == term) return number;
        }
    }
    // Checked only once the term is known to be new, so an existing term is still found. number
    // stays at most kNone - 2, which keeps number + 1 within 32 bits and no number equal to kNone.
    if (ends_.size() >= kNone - 1) throw std::length_error("too many distinct terms in one text index");
    const auto number = static_cast<std::uint32_t>(ends_.size());
    bytes_.append(term);
    ends_.push_back(bytes_.size());
    slots_[i] = tag << 32 | (std::uint64_t{number} + 1);
    return number;
}

// Rehashes every stored term from its bytes into a table twice as large (at least 64). It runs
// before the new term is appended, so only existing terms move and their numbers do not change.
void TermTable::grow() {
    std::vector<std::uint64_t> slots(std::max<std::size_t>(64, slots_.size() * 2), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t number = 0; number < size(); ++number) {
        const std::uint64_t hash = hash_bytes(term(number));
        std::size_t i = hash & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = (hash >> 32) << 32 | (std::uint64_t{number} + 1);
    }
    slots_.swap(slots);
}

// Counts reserved capacity rather than used size, as an estimate of the heap the table holds.
std::size_t TermTable::memory_bytes() const {
    return slots_.capacity() * sizeof(std::uint64_t) + bytes_.capacity() + ends_.capacity() * sizeof(std::uint64_t);
}

// --- ids ---------------------------------------------------------------------------------------

std::pair<std::size_t, bool> InvertedIndex::find_id(std::string_view id, std::uint64_t hash) const {
    // Unlike TermTable, the home slot comes from the upper 32 bits, the same bits kept in the
    // slot, so grow_ids() and erase_id_slot() find a slot's home from the slot alone. The table
    // must be non-empty: add_document() and decode() call grow_ids() first, and delete_document()
    // returns early on an empty map.
    const std::size_t mask = id_slots_.size() - 1;
    const std::uint64_t tag = hash >> 32;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
        const std::uint64_t slot = id_slots_[i];
        if (slot == 0) return {i, false};
        if ((slot >> 32) == tag && this->id(static_cast<std::uint32_t>(slot) - 1) == id) return {i, true};
    }
}

void InvertedIndex::grow_ids(std::size_t entries) {
    // Keeps entries at no more than half the slots, so every probe ends at an empty slot; 100
    // entries turn a 64-slot table into 256, since 200 > 128.
    if (entries * 2 <= id_slots_.size()) return;
    std::size_t size = std::max<std::size_t>(64, id_slots_.size());
    while (entries * 2 > size) size *= 2;
    std::vector<std::uint64_t> slots(size, 0);
    const std::size_t mask = size - 1;
    // Slots are moved as stored: the tag in each gives its new home without hashing the id again.
    for (const std::uint64_t slot : id_slots_) {
        if (slot == 0) continue;
        std::size_t i = (slot >> 32) & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = slot;
    }
    id_slots_.swap(slots);
}

void InvertedIndex::erase_id_slot(std::size_t slot) noexcept {
    // Linear probing without tombstones: the slots after the hole that could live in it move up.
    const std::size_t mask = id_slots_.size() - 1;
    std::size_t hole = slot;
    for (std::size_t i = (hole + 1) & mask; id_slots_[i] != 0; i = (i + 1) & mask) {
        const std::size_t home = (id_slots_[i] >> 32) & mask;
        // Movable when its home is not cyclically within (hole, i].
        const bool home_after_hole = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
        if (!home_after_hole) {
            id_slots_[hole] = id_slots_[i];
            hole = i;
        }
    }
    // The scan stops at the first empty slot, since no entry beyond it can have probed across it;
    // the last hole is then emptied.
    id_slots_[hole] = 0;
    --id_entries_;
}

// --- forward lists -----------------------------------------------------------------------------

void InvertedIndex::append_forward(std::span<std::uint32_t> terms) {
    // Sorts in place, so the caller's span is reordered. Each caller passes distinct terms, so
    // every delta after the first is at least 1, and the first delta is the term number itself.
    std::sort(terms.begin(), terms.end());
    std::uint32_t previous = 0;
    for (const std::uint32_t term : terms) {
        std::uint32_t delta = term - previous;
        previous = term;
        while (delta >= 0x80) {
            forward_.push_back(static_cast<std::uint8_t>(delta | 0x80));
            delta >>= 7;
        }
        forward_.push_back(static_cast<std::uint8_t>(delta));
    }
    // Closes this document's range; exactly one call per document, in document-number order, keeps
    // forward_ends_[d + 1] aligned with d.
    forward_ends_.push_back(forward_.size());
}

template <class Visit>
void InvertedIndex::for_each_forward(std::uint32_t document, Visit&& visit) const {
    std::uint32_t term = 0;
    // Reads back the varints append_forward() wrote and adds each delta back, so terms are visited
    // in ascending order, once each.
    for (std::uint64_t at = forward_ends_[document]; at < forward_ends_[document + 1];) {
        std::uint32_t delta = 0;
        for (int shift = 0;; shift += 7) {
            const std::uint8_t byte = forward_[at++];
            delta |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) break;
        }
        term += delta;
        visit(term);
    }
}

// --- changes -----------------------------------------------------------------------------------

void InvertedIndex::begin_batch(std::size_t changes) {
    // After wrap-around, a stale mark could equal the new batch number and make touch() skip
    // recording a list, so every mark is reset to 0 and counting restarts at 1.
    ++batch_;
    if (batch_ == 0) {
        // After 2^32 batches the marks could repeat: clear them once.
        for (PostingList& list : lists_) list.batch = 0;
        batch_ = 1;
    }
    // The sizes and counters captured here are what rollback_batch() truncates and restores to;
    // anything appended after them belongs to the batch.
    journal_.documents = ranks_.size();
    journal_.id_bytes = id_bytes_.size();
    journal_.forward = forward_.size();
    journal_.live_documents = live_documents_;
    journal_.total_length = total_length_;
    journal_.next_rank = next_rank_;
    journal_.lists.clear();
    journal_.deleted.clear();
    // Reserving for the expected additions lets add_document() append to these vectors without
    // reallocating, for up to `changes` documents.
    id_ends_.reserve(id_ends_.size() + changes);
    ranks_.reserve(ranks_.size() + changes);
    lengths_.reserve(lengths_.size() + changes);
    live_.reserve(live_.size() + changes);
    forward_ends_.reserve(forward_ends_.size() + changes);
    grow_ids(id_entries_ + changes);
}

void InvertedIndex::touch(std::uint32_t term) {
    PostingList& list = lists_[term];
    // Records a list's state only on its first change in the batch, which is the state
    // rollback_batch() restores. A list created in this batch records zero postings and positions,
    // so a rollback empties it; its term stays in the dictionary with live 0.
    if (list.batch == batch_) return;
    journal_.lists.push_back({term, list.live, list.postings.size(), list.positions.size()});
    list.batch = batch_;
}

void InvertedIndex::remove(std::uint32_t document) {
    // Logged first, so that rollback_batch() can mark the document live again and restore its id
    // slot; both callers reserve room so this push does not reallocate.
    journal_.deleted.push_back(document);
    live_[document] = 0;
    --live_documents_;
    total_length_ -= lengths_[document];
    // The forward list names each distinct term once, so each list's live count drops by exactly
    // one; the postings themselves stay until compact().
    for_each_forward(document, [&](std::uint32_t term) {
        touch(term);
        --lists_[term].live;
    });
}

void InvertedIndex::add_document(std::string_view id, const TokenList& tokens) {
    // Document numbers stay below kNoDocument - 1, so that number + 1, stored in id slots, fits in
    // 32 bits and no number equals kNoDocument.
    if (ranks_.size() >= kNoDocument - 1) throw std::length_error("too many documents in one text index");
    if (tokens.size() >= kNoDocument) throw std::length_error("a text of more than 2^32 tokens");
    const auto document = static_cast<std::uint32_t>(ranks_.size());
    // Everything that can fail for want of memory comes before the first change, but the
    // postings' growth, which rollback_batch() undoes.
    grow_ids(id_entries_ + 1);
    journal_.deleted.reserve(journal_.deleted.size() + 1);
    const std::uint64_t hash = hash_bytes(id);
    const auto [slot, found] = find_id(id, hash);
    id_bytes_.append(id);
    id_ends_.push_back(id_bytes_.size());
    ranks_.push_back(0);
    lengths_.push_back(static_cast<std::uint32_t>(tokens.size()));
    live_.push_back(1);
    // The slot names the newest document with this id, which may be dead; only a live one is
    // replaced.
    const auto old = found ? static_cast<std::uint32_t>(id_slots_[slot]) - 1 : kNoDocument;
    if (old != kNoDocument && live_[old]) {
        // If "a" was added with rank 0 and "b" with rank 1, a new text for "a" still ranks before
        // "b" on equal scores. An id that was deleted and then added again gets a fresh rank
        // instead.
        ranks_.back() = ranks_[old];
        remove(old);
    } else {
        ranks_.back() = next_rank_++;
    }
    if (!found) ++id_entries_;
    // The slot is overwritten whether or not it held an older document, so it always names the
    // newest one.
    id_slots_[slot] = (hash >> 32) << 32 | (std::uint64_t{document} + 1);

    scratch_terms_.clear();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const TokenView token = tokens[i];
        // Term numbers are dense and in insertion order, so a new term's number equals
        // lists_.size(), and its list is appended at that index, keeping lists_ parallel to the
        // dictionary.
        const std::uint32_t term = terms_.insert(token.text, hash_bytes(token.text));
        if (term == lists_.size()) lists_.emplace_back();
        PostingList& list = lists_[term];
        // Touched before the first change, so the journal holds the list's sizes from before this
        // document.
        if (list.batch != batch_) touch(term);
        // This document has the highest number so far, so its posting, if there is one, is the
        // list's last, and a repeated token only adds a position. For tokens x y x, x gets one
        // posting with two positions, y one with one, and scratch_terms_ holds x and y once each.
        if (list.postings.empty() || list.postings.back().document != document) {
            // A posting's offset into positions is 32-bit, so the positions vector must stay below
            // 2^32 - 1 entries whenever a posting starts.
            if (list.positions.size() >= kNoDocument) throw std::length_error("a term of more than 2^32 occurrences");
            list.postings.push_back({document, static_cast<std::uint32_t>(list.positions.size())});
            ++list.live;
            scratch_terms_.push_back(term);
        }
        list.positions.push_back(token.position);
    }
    append_forward(scratch_terms_);
    ++live_documents_;
    total_length_ += tokens.size();
}

void InvertedIndex::delete_document(std::string_view id) {
    // An empty map has no slots, and find_id() needs at least one.
    if (id_entries_ == 0) return;
    const auto [slot, found] = find_id(id, hash_bytes(id));
    if (!found) return;
    const auto document = static_cast<std::uint32_t>(id_slots_[slot]) - 1;
    // The slot may name a dead document, whose id stays until compaction; deleting it again
    // changes nothing.
    if (!live_[document]) return;
    // Reserved so that the push at the start of remove() does not reallocate.
    journal_.deleted.reserve(journal_.deleted.size() + 1);
    remove(document);
}

void InvertedIndex::rollback_batch() noexcept {
    // Ids first, while the batch's documents still have theirs: an id whose newest document
    // came in the batch leaves the table (it pointed at an older, dead document or nowhere:
    // absent either way), and a document the batch deleted gets its slot back. The table never
    // holds more entries than before the batch, so that re-insertion needs no room.
    for (std::size_t d = id_ends_.size() - 1; d-- > journal_.documents;) {
        const std::string_view id = this->id(static_cast<std::uint32_t>(d));
        const auto [slot, found] = find_id(id, hash_bytes(id));
        // Only a slot naming this very document is erased. When the batch added an id twice, the
        // pass for the newer document already erased its slot, so the older one finds nothing.
        if (found && static_cast<std::uint32_t>(id_slots_[slot]) - 1 == d) erase_id_slot(slot);
    }
    for (const std::uint32_t document : journal_.deleted) {
        // Documents both added and deleted in this batch are about to be truncated, so only older
        // ones are revived.
        if (document >= journal_.documents) continue;
        live_[document] = 1;
        const std::string_view id = this->id(document);
        const std::uint64_t hash = hash_bytes(id);
        const auto [slot, found] = find_id(id, hash);
        if (!found) ++id_entries_;
        id_slots_[slot] = (hash >> 32) << 32 | (std::uint64_t{document} + 1);
    }
    // Each touched list is cut back to its recorded sizes; shrinking with resize never allocates,
    // which keeps this noexcept.
    for (const TouchedList& touched : journal_.lists) {
        PostingList& list = lists_[touched.term];
        list.live = touched.live;
        list.postings.resize(touched.postings);
        list.positions.resize(touched.positions);
    }
    // Truncation drops every document, id byte and forward byte the batch appended; capacity is
    // kept.
    id_bytes_.resize(journal_.id_bytes);
    id_ends_.resize(journal_.documents + 1);
    ranks_.resize(journal_.documents);
    lengths_.resize(journal_.documents);
    live_.resize(journal_.documents);
    forward_ends_.resize(journal_.documents + 1);
    forward_.resize(journal_.forward);
    live_documents_ = journal_.live_documents;
    total_length_ = journal_.total_length;
    next_rank_ = journal_.next_rank;
    journal_.lists.clear();
    journal_.deleted.clear();
}

void InvertedIndex::end_batch() noexcept {
    const std::uint64_t dead = ranks_.size() - live_documents_;
    try {
        // Compaction needs dead documents to exceed both 1024 and the live count: with 3000
        // documents of which 1000 are live, 2000 dead qualifies, while 500 dead renumbers nothing.
        if (dead > 1024 && dead > live_documents_) {
            compact();
        } else if ((ranks_.size() - journal_.documents) * 2 >= ranks_.size() && ranks_.size() > 1024) {
            // A batch that made at least half of the index (a bulk load) leaves its lists with
            // the slack of their doubling, a quarter of their size on average: given back.
            for (const TouchedList& touched : journal_.lists) {
                // Only lists the batch touched are shrunk. For example, 1200 new documents among
                // 2000 give (2000 - 800) * 2 = 2400 ≥ 2000.
                lists_[touched.term].postings.shrink_to_fit();
                lists_[touched.term].positions.shrink_to_fit();
            }
            forward_.shrink_to_fit();
            id_bytes_.shrink_to_fit();
        }
    } catch (...) {
        // Only memory can run out here, and either step changes nothing until it has all it
        // needs: the dead postings or the slack stay until a later batch.
    }
    // The journal's lists and deletions are dropped so the next batch starts empty; begin_batch()
    // overwrites its other fields.
    journal_.lists.clear();
    journal_.deleted.clear();
}

void InvertedIndex::compact() {
    // Builds the renumbered index in a separate object and moves it in only at the end, so a throw
    // leaves this index unchanged, which end_batch() relies on.
    InvertedIndex fresh;
    std::vector<std::uint32_t> renumbered(ranks_.size(), kNoDocument);
    // Live documents keep their relative order, so posting lists copied in order stay sorted by
    // document number.
    std::uint32_t next = 0;
    for (std::size_t d = 0; d < ranks_.size(); ++d) {
        if (live_[d]) renumbered[d] = next++;
    }
    // Terms no live document holds leave the dictionary too.
    std::vector<std::uint32_t> term_number(lists_.size(), TermTable::kNone);
    // Live terms get new numbers in their old order, so the mapping preserves ascending order.
    for (std::uint32_t t = 0; t < lists_.size(); ++t) {
        const PostingList& old = lists_[t];
        if (old.live == 0) continue;
        const std::string_view term = terms_.term(t);
        term_number[t] = fresh.terms_.insert(term, hash_bytes(term));
        PostingList& list = fresh.lists_.emplace_back();
        list.live = old.live;
        list.postings.reserve(old.live);
        // Dead documents' postings and positions are dropped. Each kept posting's positions are
        // its slice up to the next posting's start, copied to the end of the new list under a new
        // offset.
        for (std::size_t i = 0; i < old.postings.size(); ++i) {
            const Posting& posting = old.postings[i];
            if (!live_[posting.document]) continue;
            list.postings.push_back({renumbered[posting.document], static_cast<std::uint32_t>(list.positions.size())});
            list.positions.insert(list.positions.end(), old.positions.begin() + posting.positions,
                                  old.positions.begin() + old.end_of(i));
        }
    }
    fresh.id_ends_.reserve(next + 1);
    fresh.ranks_.reserve(next);
    fresh.lengths_.reserve(next);
    fresh.forward_ends_.reserve(next + 1);
    // At most one live document holds each id, since adding replaces the live holder, so each
    // find_id() below lands on an empty slot.
    fresh.grow_ids(next);
    for (std::uint32_t d = 0; d < ranks_.size(); ++d) {
        if (!live_[d]) continue;
        const std::string_view id = this->id(d);
        const std::uint64_t hash = hash_bytes(id);
        fresh.id_bytes_.append(id);
        fresh.id_ends_.push_back(fresh.id_bytes_.size());
        fresh.id_slots_[fresh.find_id(id, hash).first] = (hash >> 32) << 32 | (std::uint64_t{renumbered[d]} + 1);
        ++fresh.id_entries_;
        fresh.ranks_.push_back(ranks_[d]);
        fresh.lengths_.push_back(lengths_[d]);
        fresh.scratch_terms_.clear();
        // Forward lists are translated through term_number; every term of a live document has a
        // live count above zero, so none maps to kNone.
        for_each_forward(d, [&](std::uint32_t term) { fresh.scratch_terms_.push_back(term_number[term]); });
        fresh.append_forward(fresh.scratch_terms_);
    }
    fresh.live_.assign(next, 1);
    fresh.live_documents_ = live_documents_;
    fresh.total_length_ = total_length_;
    fresh.next_rank_ = next_rank_;
    // batch_ carries over, so the next begin_batch() keeps counting from the same number; the new
    // lists start with mark 0.
    fresh.batch_ = batch_;
    *this = std::move(fresh);
}

// --- stored form -------------------------------------------------------------------------------
//
//   live documents D, next rank
//   D × (id length, id bytes, rank)                 in document number order
//   terms T                                          those with a live document
//   T × (term length, term bytes, postings P,
//        P × (document number delta, count C, C × position delta))
//
// All numbers are LEB128 varints; document numbers are the live documents' dense numbers, the
// first delta of a list and of a posting's positions is the value itself. Lengths are not
// stored: a document's length is the sum of its postings' counts.

void InvertedIndex::encode(std::string& out) const {
    // The same dense renumbering compact() uses, so a decoded snapshot numbers documents as a
    // compacted index would.
    std::vector<std::uint32_t> renumbered(ranks_.size(), kNoDocument);
    std::uint32_t next = 0;
    for (std::size_t d = 0; d < ranks_.size(); ++d) {
        if (live_[d]) renumbered[d] = next++;
    }
    // live_documents_ equals the number of live flags, so D matches the records written next.
    put_varint(out, live_documents_);
    put_varint(out, next_rank_);
    for (std::uint32_t d = 0; d < ranks_.size(); ++d) {
        if (!live_[d]) continue;
        const std::string_view id = this->id(d);
        put_varint(out, id.size());
        out.append(id);
        put_varint(out, ranks_[d]);
    }
    std::uint64_t terms = 0;
    // Only terms with a live document are written; terms left with live 0 by rollbacks or
    // deletions are skipped.
    for (const PostingList& list : lists_) terms += list.live > 0;
    put_varint(out, terms);
    for (std::uint32_t t = 0; t < lists_.size(); ++t) {
        const PostingList& list = lists_[t];
        if (list.live == 0) continue;
        const std::string_view term = terms_.term(t);
        put_varint(out, term.size());
        out.append(term);
        // list.live counts exactly the postings of live documents, which the loop below writes, so
        // P matches.
        put_varint(out, list.live);
        std::uint32_t previous = 0;
        for (std::size_t p = 0; p < list.postings.size(); ++p) {
            const Posting& posting = list.postings[p];
            if (!live_[posting.document]) continue;
            const std::uint32_t document = renumbered[posting.document];
            // previous starts at 0, so the first delta is the document number itself.
            put_varint(out, document - previous);
            previous = document;
            const std::uint32_t end = list.end_of(p);
            // The count C is the length of this posting's slice of positions.
            put_varint(out, end - posting.positions);
            std::uint32_t last = 0;
            for (std::uint32_t i = posting.positions; i < end; ++i) {
                put_varint(out, list.positions[i] - last);
                last = list.positions[i];
            }
        }
    }
}

InvertedIndex InvertedIndex::decode(std::span<const std::uint8_t> bytes) {
    Reader in(bytes);
    InvertedIndex index;
    // Each document record takes at least two bytes (the id length and the rank), which bounds the
    // reservations below.
    const std::uint64_t documents = in.count(2, "document");
    index.next_rank_ = in.varint();
    index.id_ends_.reserve(documents + 1);
    index.ranks_.reserve(documents);
    index.grow_ids(documents);
    for (std::uint64_t d = 0; d < documents; ++d) {
        const std::string_view id = in.bytes(in.varint());
        const std::uint64_t rank = in.varint();
        // add_document() only hands out ranks below next_rank_, so a larger one cannot come from
        // encode().
        if (rank >= index.next_rank_) throw SnapshotDecodeError("a document rank beyond the next rank");
        const std::uint64_t hash = hash_bytes(id);
        const auto [slot, found] = index.find_id(id, hash);
        // Ids are unique among live documents, so a repeat cannot come from encode().
        if (found) throw SnapshotDecodeError("a document id stored twice");
        index.id_bytes_.append(id);
        index.id_ends_.push_back(index.id_bytes_.size());
        // d + 1, because a slot of 0 means empty.
        index.id_slots_[slot] = (hash >> 32) << 32 | (d + 1);
        ++index.id_entries_;
        index.ranks_.push_back(rank);
    }
    // Lengths start at 0 and are summed from each posting's count below.
    index.lengths_.assign(documents, 0);
    index.live_.assign(documents, 1);
    index.live_documents_ = documents;
    const std::uint64_t terms = in.count(3, "term");
    index.lists_.resize(terms);
    for (std::uint64_t t = 0; t < terms; ++t) {
        const std::string_view term = in.bytes(in.varint());
        // Terms are inserted in stored order, so term t gets number t unless it repeats an earlier
        // term, in which case insert() returns the earlier number.
        if (index.terms_.insert(term, hash_bytes(term)) != t) throw SnapshotDecodeError("a term stored twice");
        PostingList& list = index.lists_[t];
        const std::uint64_t postings = in.count(2, "posting");
        // Every written list has at least one live posting and at most one per document.
        if (postings == 0 || postings > documents) throw SnapshotDecodeError("a posting list of a wrong length");
        list.postings.reserve(postings);
        list.live = static_cast<std::uint32_t>(postings);
        std::uint64_t document = 0;
        for (std::uint64_t p = 0; p < postings; ++p) {
            const std::uint64_t delta = in.varint();
            // Document numbers must strictly increase, so only the first delta may be 0.
            if (p > 0 && delta == 0) throw SnapshotDecodeError("document numbers out of order");
            document += delta;
            if (document >= documents) throw SnapshotDecodeError("a document number beyond the documents");
            const std::uint64_t count = in.count(1, "position");
            if (count == 0) throw SnapshotDecodeError("a posting without positions");
            index.lengths_[document] += count;
            if (index.lengths_[document] >= kNoDocument) throw SnapshotDecodeError("a document of too many tokens");
            if (list.positions.size() + count >= kNoDocument)
                throw SnapshotDecodeError("a term of too many occurrences");
            list.postings.push_back(
                {static_cast<std::uint32_t>(document), static_cast<std::uint32_t>(list.positions.size())});
            std::uint64_t position = 0;
            for (std::uint64_t i = 0; i < count; ++i) {
                position += in.varint();
                if (position >= kNoDocument) throw SnapshotDecodeError("a position out of range");
                list.positions.push_back(static_cast<std::uint32_t>(position));
            }
        }
    }
    if (in.remaining() != 0) throw SnapshotDecodeError("bytes after the last term");
    for (std::uint64_t d = 0; d < documents; ++d) index.total_length_ += index.lengths_[d];
    // The forward lists, from the postings: each document's terms, gathered by term number.
    std::vector<std::uint64_t> starts(documents + 1, 0);
    // A counting sort of postings by document: starts[d + 1] first counts document d's postings,
    // then the prefix sum makes starts[d] its first slot. Scanning terms in ascending order leaves
    // each document's terms already ascending. If document 0 holds terms 0 and 2 and document 1
    // holds term 1, starts is 0, 2, 3 and gathered is 0, 2, 1.
    for (const PostingList& list : index.lists_) {
        for (const Posting& posting : list.postings) ++starts[posting.document + 1];
    }
    for (std::uint64_t d = 0; d < documents; ++d) starts[d + 1] += starts[d];
    std::vector<std::uint32_t> gathered(starts[documents]);
    std::vector<std::uint64_t> fill(starts.begin(), starts.end() - 1);
    for (std::uint32_t t = 0; t < index.lists_.size(); ++t) {
        for (const Posting& posting : index.lists_[t].postings) gathered[fill[posting.document]++] = t;
    }
    index.forward_ends_.reserve(documents + 1);
    for (std::uint64_t d = 0; d < documents; ++d) {
        index.append_forward(std::span(gathered).subspan(starts[d], starts[d + 1] - starts[d]));
    }
    return index;
}

std::size_t InvertedIndex::memory_bytes() const {
    // A capacity-based estimate; the journal and scratch_terms_ are not counted.
    std::size_t bytes = terms_.memory_bytes() + lists_.capacity() * sizeof(PostingList);
    for (const PostingList& list : lists_) {
        bytes += list.postings.capacity() * sizeof(Posting) + list.positions.capacity() * sizeof(std::uint32_t);
    }
    bytes += id_bytes_.capacity() + id_ends_.capacity() * 8 + id_slots_.capacity() * 8 + ranks_.capacity() * 8 +
             lengths_.capacity() * 4 + live_.capacity() + forward_ends_.capacity() * 8 + forward_.capacity();
    return bytes;
}

}  // namespace tavrin::text
