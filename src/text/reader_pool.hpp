// Xapian database handles for searching. A handle serves one search at a time (Xapian objects
// are not thread-safe), so concurrent searches each lease their own, opened on first need and
// kept for the next search. A commit only bumps a generation: a handle is reopened onto the
// newest committed revision when it is next leased.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <xapian.h>

namespace tavrin::text {

class ReaderPool {
    struct Reader {
        Xapian::Database database;
        std::uint64_t generation = 0;
    };

public:
    // `open` makes a new handle; at most `max_readers` exist, and a search that finds them all
    // leased waits for one.
    ReaderPool(std::function<Xapian::Database()> open, std::size_t max_readers);
    ReaderPool(const ReaderPool&) = delete;
    ReaderPool& operator=(const ReaderPool&) = delete;

    class Lease {
    public:
        Lease(ReaderPool& pool, Reader reader) : pool_(pool), reader_(std::move(reader)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.give_back(std::move(reader_)); }
        Xapian::Database& database() { return reader_.database; }

    private:
        ReaderPool& pool_;
        Reader reader_;
    };

    // A handle on the revision of the last invalidate() (or newer). Throws Xapian::Error.
    Lease lease();
    // Called after each commit.
    void invalidate();

private:
    void give_back(Reader reader);

    std::function<Xapian::Database()> open_;
    const std::size_t max_readers_;
    std::mutex mutex_;
    std::condition_variable given_back_;
    std::vector<Reader> idle_;
    std::size_t opened_ = 0;
    std::uint64_t generation_ = 0;
};

}  // namespace tavrin::text
