// The process-wide work-stealing pool. oneTBB keeps one scheduler per process; every parallel
// section of the engine (batch search, parallel graph build, exhaustive scans) runs inside this
// arena so the degree of parallelism is decided in one place.
#pragma once

#include <cstddef>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace tavrin {

oneapi::tbb::task_arena& thread_pool();

// Runs body(i) for i in [begin, end) on the pool; returns when all are done.
template <typename Body>
void parallel_for_each(std::size_t begin, std::size_t end, const Body& body) {
    thread_pool().execute([&] {
        oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(begin, end),
                                  [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                      for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                                  });
    });
}

}  // namespace tavrin
