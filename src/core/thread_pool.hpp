// The process-wide work-stealing pool. oneTBB keeps one scheduler per process; every parallel
// section of the engine (batch search, parallel graph build, exhaustive scans) runs inside this
// arena so the degree of parallelism is decided in one place.
#pragma once

#include <cstddef>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace tavrin {

oneapi::tbb::task_arena& thread_pool();

namespace detail {
inline thread_local int parallel_for_depth = 0;
}  // namespace detail

// How many parallel_for_each calls the calling thread is inside. A thread waiting in one runs
// other tasks of the pool meanwhile, possibly other callers' tasks, which their callers wait on.
inline int parallel_for_depth() { return detail::parallel_for_depth; }

// Runs body(i) for i in [begin, end) on the pool; returns when all are done.
template <typename Body>
void parallel_for_each(std::size_t begin, std::size_t end, const Body& body) {
    struct Depth {
        Depth() { ++detail::parallel_for_depth; }
        ~Depth() { --detail::parallel_for_depth; }
        Depth(const Depth&) = delete;
        Depth& operator=(const Depth&) = delete;
    } depth;
    thread_pool().execute([&] {
        oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(begin, end),
                                  [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                      for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                                  });
    });
}

}  // namespace tavrin
