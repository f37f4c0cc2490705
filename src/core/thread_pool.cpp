/*
 * Hands every caller one lazily built, default-configured task arena.
 */
#include "core/thread_pool.hpp"

namespace tavrin {

oneapi::tbb::task_arena& thread_pool() {
    static oneapi::tbb::task_arena arena;
    return arena;
}

}  // namespace tavrin
