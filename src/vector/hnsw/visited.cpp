/*
 * A thread_local scratch with a borrowed flag, which ScratchLease sets on construction and clears
 * on destruction, so one thread holds at most one lease at a time.
 */
#include "vector/hnsw/visited.hpp"

#include "core/error.hpp"

namespace tavrin::vector::hnsw {

namespace {
struct ThreadScratch {
    SearchScratch scratch;
    bool borrowed = false;
};
thread_local ThreadScratch t_scratch;
}  // namespace

ScratchLease::ScratchLease() : scratch_(&t_scratch.scratch) {
    if (t_scratch.borrowed) throw Panic("graph search scratch borrowed twice on one thread");
    t_scratch.borrowed = true;
}

ScratchLease::~ScratchLease() { t_scratch.borrowed = false; }

}  // namespace tavrin::vector::hnsw
