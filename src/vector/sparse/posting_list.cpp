#include "vector/sparse/posting_list.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/error.hpp"

namespace tavrin::vector::sparse {

namespace {

// Room for `extra` more elements, growing geometrically, so that the changes that follow cannot
// fail half done.
template <typename V>
void room_for(V& v, std::size_t extra) {
    if (v.capacity() - v.size() < extra) v.reserve(std::max(v.size() + extra, v.capacity() * 2));
}

constexpr std::uint16_t low_of(Slot slot) { return static_cast<std::uint16_t>(slot & (PostingList::kChunkSlots - 1)); }

// The smallest power of 2^(1/8) at or above the weight (weight > 0, finite), as a float that
// is at least the weight.
float scale_above(float weight) {
    const double steps = std::ceil(std::log2(static_cast<double>(weight)) * 8.0);
    float scale = static_cast<float>(std::exp2(steps / 8.0));
    while (scale < weight) scale = std::nextafter(scale, std::numeric_limits<float>::infinity());
    return scale;
}

}  // namespace

std::uint8_t PostingList::code_of(float weight) const {
    // Rounded up, so that code / 255 * scale >= weight: floor(x) + 1 > x, and the factor is
    // widened by far more than the error of its division and of the product, so x is at least
    // the real weight * 255 / scale. A weight equal to the scale takes the top code, which
    // bounds it exactly.
    if (!(weight > 0.0f)) return 1;
    const double steps = std::floor(static_cast<double>(weight) * code_factor_) + 1.0;
    return static_cast<std::uint8_t>(std::min(255.0, steps));
}

void PostingList::count_in(float weight, int sign) {
    if (weight < 0.0f) negatives_ = static_cast<std::uint32_t>(static_cast<int>(negatives_) + sign);
}

void PostingList::rescale(float weight) {
    if (!(weight > scale_)) return;
    // Grows by at least 2^(1/8) each time, so a list is recoded a bounded number of times
    // however its weights arrive.
    scale_ = scale_above(weight);
    code_factor_ = 255.0 / static_cast<double>(scale_) * (1.0 + 0x1p-40);
    for (std::size_t i = 0; i < weights_.size(); ++i) {
        if (codes_[i] != kDeadCode) codes_[i] = code_of(weights_[i]);
    }
}

std::optional<std::size_t> PostingList::locate(Slot slot) const {
    const std::uint32_t id = slot >> kChunkBits;
    auto it = std::lower_bound(chunks_.begin(), chunks_.end(), id,
                               [](const Chunk& c, std::uint32_t value) { return c.id < value; });
    if (it == chunks_.end() || it->id != id) return std::nullopt;
    const Chunk& chunk = *it;
    const std::uint16_t low = low_of(slot);
    if (chunk.bitmap) {
        const std::uint64_t word = words_[chunk.aux + low / 64];
        const std::uint64_t bit = std::uint64_t{1} << (low % 64);
        if ((word & bit) == 0) return std::nullopt;
        return chunk.first + rank(chunk, low / 64) + static_cast<std::size_t>(std::popcount(word & (bit - 1)));
    }
    const std::size_t count = chunk_end(static_cast<std::size_t>(it - chunks_.begin())) - chunk.first;
    const std::uint16_t* begin = lows_.data() + chunk.aux;
    const std::uint16_t* at = std::lower_bound(begin, begin + count, low);
    if (at == begin + count || *at != low) return std::nullopt;
    return chunk.first + static_cast<std::size_t>(at - begin);
}

std::optional<std::size_t> PostingList::find(Slot slot) const {
    std::optional<std::size_t> entry = locate(slot);
    if (entry && codes_[*entry] == kDeadCode) return std::nullopt;
    return entry;
}

void PostingList::add(Slot slot, float weight) {
    if ((entries() == 0 || slot > last_slot_) && append_fast(slot, weight)) {
        count_in(weight, +1);
        return;
    }
    if (entries() > 0 && slot <= last_slot_) {
        if (std::optional<std::size_t> entry = locate(slot)) {
            if (codes_[*entry] != kDeadCode) throw Panic(format("slot {} is already in the posting list", slot));
            rescale(weight);
            weights_[*entry] = weight;
            codes_[*entry] = code_of(weight);
            --dead_;
            count_in(weight, +1);
            return;
        }
        insert_inside(slot, weight);
    } else {
        append(slot, weight);
    }
    sync_tail();
    count_in(weight, +1);
}

// The common append: into the last chunk, below the scale, with room in every array and no
// change of layout. False, with nothing changed, when the general path must take it.
bool PostingList::append_fast(Slot slot, float weight) {
    if ((slot >> kChunkBits) != tail_id_ || !(weight <= scale_)) return false;
    if (codes_.size() == codes_.capacity() || weights_.size() == weights_.capacity()) return false;
    const std::uint16_t low = low_of(slot);
    if (tail_bitmap_) {
        const std::uint32_t from = low_of(last_slot_) / 64u + 1, to = low / 64u;
        for (std::uint32_t w = from; w <= to; ++w) ranks_[tail_aux_ + w] = static_cast<std::uint16_t>(tail_count_);
        words_[tail_aux_ + low / 64] |= std::uint64_t{1} << (low % 64);
    } else {
        if (tail_count_ + 1 >= kBitmapEntries || lows_.size() == lows_.capacity()) return false;
        lows_.push_back(low);
    }
    codes_.push_back(code_of(weight));
    weights_.push_back(weight);
    last_slot_ = slot;
    ++tail_count_;
    return true;
}

void PostingList::sync_tail() {
    if (chunks_.empty()) {
        tail_id_ = kNoChunk;
        return;
    }
    const Chunk& tail = chunks_.back();
    tail_id_ = tail.id;
    tail_bitmap_ = tail.bitmap;
    tail_aux_ = tail.aux;
    tail_count_ = static_cast<std::uint32_t>(weights_.size() - tail.first);
}

void PostingList::append(Slot slot, float weight) {
    const std::uint32_t id = slot >> kChunkBits;
    const bool new_chunk = chunks_.empty() || chunks_.back().id != id;
    room_for(chunks_, 1);
    room_for(lows_, 1);
    room_for(codes_, 1);
    room_for(weights_, 1);
    if (new_chunk && !chunks_.empty() && chunks_.back().bitmap) finish_ranks(chunks_.size() - 1);
    rescale(weight);
    if (new_chunk) {
        chunks_.push_back(
            {id, static_cast<std::uint32_t>(weights_.size()), static_cast<std::uint32_t>(lows_.size()), 0});
    }
    Chunk& chunk = chunks_.back();
    const std::uint16_t low = low_of(slot);
    const std::uint32_t count = static_cast<std::uint32_t>(weights_.size() - chunk.first);
    if (chunk.bitmap) {
        // Words between the last entry's and this one hold nothing: their ranks are the count.
        for (std::uint32_t w = low_of(last_slot_) / 64 + 1; w <= low / 64u; ++w)
            ranks_[chunk.aux + w] = static_cast<std::uint16_t>(count);
        words_[chunk.aux + low / 64] |= std::uint64_t{1} << (low % 64);
    } else {
        lows_.push_back(low);
    }
    codes_.push_back(code_of(weight));
    weights_.push_back(weight);
    last_slot_ = slot;
    if (!chunk.bitmap && count + 1 >= kBitmapEntries) turn_into_bitmap(chunks_.size() - 1);
}

void PostingList::insert_inside(Slot slot, float weight) {
    const std::uint32_t id = slot >> kChunkBits;
    const std::uint16_t low = low_of(slot);
    room_for(chunks_, 1);
    room_for(lows_, 1);
    room_for(codes_, 1);
    room_for(weights_, 1);
    rescale(weight);
    auto it = std::lower_bound(chunks_.begin(), chunks_.end(), id,
                               [](const Chunk& c, std::uint32_t value) { return c.id < value; });
    std::size_t c = static_cast<std::size_t>(it - chunks_.begin());
    if (it == chunks_.end() || it->id != id) {
        // A chunk of its own, between its neighbours; its lows go before those of the chunks above.
        std::uint32_t aux = static_cast<std::uint32_t>(lows_.size());
        for (std::size_t later = c; later < chunks_.size(); ++later) {
            if (!chunks_[later].bitmap) {
                aux = chunks_[later].aux;
                break;
            }
        }
        chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(c), Chunk{id, chunks_[c].first, aux, 0});
    }
    Chunk& chunk = chunks_[c];
    std::size_t entry;
    bool new_low = false;
    if (chunk.bitmap) {
        const std::uint32_t word = low / 64u;
        const std::uint64_t bit = std::uint64_t{1} << (low % 64);
        entry = chunk.first + rank(chunk, word) +
                static_cast<std::size_t>(std::popcount(words_[chunk.aux + word] & (bit - 1)));
        words_[chunk.aux + word] |= bit;
        // Ranks are exact up to the word of the list's last slot in the last chunk, everywhere
        // in the others.
        const std::uint32_t top = c + 1 == chunks_.size() ? low_of(last_slot_) / 64u : kChunkWords - 1;
        for (std::uint32_t w = word + 1; w <= top; ++w) ++ranks_[chunk.aux + w];
    } else {
        const std::size_t count = chunk_end(c) - chunk.first;
        const std::uint16_t* begin = lows_.data() + chunk.aux;
        const std::size_t at = static_cast<std::size_t>(std::lower_bound(begin, begin + count, low) - begin);
        entry = chunk.first + at;
        lows_.insert(lows_.begin() + static_cast<std::ptrdiff_t>(chunk.aux + at), low);
        new_low = true;
    }
    codes_.insert(codes_.begin() + static_cast<std::ptrdiff_t>(entry), code_of(weight));
    weights_.insert(weights_.begin() + static_cast<std::ptrdiff_t>(entry), weight);
    for (std::size_t later = c + 1; later < chunks_.size(); ++later) {
        ++chunks_[later].first;
        if (new_low && !chunks_[later].bitmap) ++chunks_[later].aux;
    }
    if (!chunk.bitmap && chunk_end(c) - chunk.first >= kBitmapEntries) turn_into_bitmap(c);
}

void PostingList::turn_into_bitmap(std::size_t c) {
    Chunk& chunk = chunks_[c];
    const std::size_t count = chunk_end(c) - chunk.first;
    const std::size_t aux = words_.size();
    words_.resize(aux + kChunkWords, 0);
    ranks_.resize(aux + kChunkWords, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t low = lows_[chunk.aux + i];
        words_[aux + low / 64] |= std::uint64_t{1} << (low % 64);
    }
    lows_.erase(lows_.begin() + chunk.aux, lows_.begin() + static_cast<std::ptrdiff_t>(chunk.aux + count));
    for (std::size_t later = c + 1; later < chunks_.size(); ++later) {
        if (!chunks_[later].bitmap) chunks_[later].aux -= static_cast<std::uint32_t>(count);
    }
    chunk.aux = static_cast<std::uint32_t>(aux);
    chunk.bitmap = 1;
    finish_ranks(c);
}

void PostingList::finish_ranks(std::size_t c) {
    const Chunk& chunk = chunks_[c];
    std::uint32_t count = 0;
    for (std::uint32_t w = 0; w < kChunkWords; ++w) {
        ranks_[chunk.aux + w] = static_cast<std::uint16_t>(count);
        count += static_cast<std::uint32_t>(std::popcount(words_[chunk.aux + w]));
    }
}

bool PostingList::remove(Slot slot) {
    const std::optional<std::size_t> entry = find(slot);
    if (!entry) return false;
    count_in(weights_[*entry], -1);
    codes_[*entry] = kDeadCode;
    weights_[*entry] = std::numeric_limits<float>::quiet_NaN();
    ++dead_;
    // Rewritten once tombstones outnumber live entries: the cost is paid by those removals,
    // and a list never holds more than twice its live entries.
    if (dead_ > size()) compact();
    return true;
}

void PostingList::compact() {
    const std::vector<Posting> live = postings();
    PostingList rebuilt;
    float largest = 0.0f;
    for (const Posting& p : live) largest = std::max(largest, p.weight);
    rebuilt.rescale(largest);
    rebuilt.codes_.reserve(live.size());
    rebuilt.weights_.reserve(live.size());
    for (const Posting& p : live) rebuilt.add(p.slot, p.weight);
    *this = std::move(rebuilt);
}

std::vector<Posting> PostingList::postings() const {
    std::vector<Posting> out;
    out.reserve(size());
    for_each([&](Slot slot, float weight) { out.push_back({slot, weight}); });
    return out;
}

std::uint64_t PostingList::memory_bytes() const {
    return chunks_.capacity() * sizeof(Chunk) + lows_.capacity() * sizeof(std::uint16_t) +
           words_.capacity() * sizeof(std::uint64_t) + ranks_.capacity() * sizeof(std::uint16_t) + codes_.capacity() +
           weights_.capacity() * sizeof(float);
}

}  // namespace tavrin::vector::sparse
