/*
 * Lends Xapian database handles from a bounded pool. A lease reuses an idle handle, opens a new
 * one under the lock while fewer than max_readers exist, or otherwise blocks until one is given
 * back. invalidate bumps a generation counter that marks older handles as stale. A stale handle is
 * reopened after the lock is released, so a slow reopen does not stall other leases.
 */
#include "text/reader_pool.hpp"

namespace tavrin::text {

ReaderPool::ReaderPool(std::function<Xapian::Database()> open, std::size_t max_readers)
    : open_(std::move(open)), max_readers_(max_readers) {}

ReaderPool::Lease ReaderPool::lease() {
    std::unique_lock lock(mutex_);
    given_back_.wait(lock, [&] { return !idle_.empty() || opened_ < max_readers_; });
    Reader reader;
    if (!idle_.empty()) {
        reader = std::move(idle_.back());
        idle_.pop_back();
    } else {
        // Opened while holding the lock: it happens once per handle, and keeps the count exact
        // if opening fails.
        reader.database = open_();
        reader.generation = generation_;
        ++opened_;
    }
    // The generation is read under the lock, so the handle ends up at least as new as the last
    // invalidate before this lease.
    const std::uint64_t generation = generation_;
    lock.unlock();
    if (reader.generation != generation) {
        try {
            reader.database.reopen();
        } catch (...) {
            // If reopening fails, the reader still returns to the idle list with its old
            // generation, so opened_ stays exact and the next lease retries the reopen.
            give_back(std::move(reader));
            throw;
        }
        reader.generation = generation;
    }
    return Lease(*this, std::move(reader));
}

void ReaderPool::invalidate() {
    std::lock_guard lock(mutex_);
    ++generation_;
}

void ReaderPool::give_back(Reader reader) {
    {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(reader));
    }
    // Exactly one waiter is woken, since exactly one reader became idle.
    given_back_.notify_one();
}

}  // namespace tavrin::text
