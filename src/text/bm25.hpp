// BM25, computed exactly:
//
//   score = sum over the query's terms in the document of
//           idf × tf × (k1 + 1) / (tf + k1 × (1 − b + b × dl / avgdl))
//   idf   = ln(1 + (N − n + 0.5) / (n + 0.5)),   k1 = 1.2,  b = 0.75
//
// with N the committed live documents, n those of them holding the term, tf the term's count in
// the document, dl the document's length in tokens and avgdl the mean length of the live
// documents. Every figure is kept exactly by the index (inverted_index.hpp), so nothing here is
// an estimate. A phrase scores as the sum of its terms, and a term written twice in a query
// counts twice.
#pragma once

#include <cmath>
#include <cstdint>

namespace tavrin::text::bm25 {

inline constexpr double kK1 = 1.2;
inline constexpr double kB = 0.75;

inline double idf(double documents, double with_term) {
    return std::log(1.0 + (documents - with_term + 0.5) / (with_term + 0.5));
}

// One term's share of a document's score. An empty collection (or one of empty documents)
// matches no term, so nothing is scored.
inline double term_score(double idf, double tf, double length, double average_length) {
    if (tf == 0.0 || average_length <= 0.0) return 0.0;
    return idf * tf * (kK1 + 1.0) / (tf + kK1 * (1.0 - kB + kB * length / average_length));
}

}  // namespace tavrin::text::bm25
