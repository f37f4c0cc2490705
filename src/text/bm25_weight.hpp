// BM25 as a Xapian weighting scheme, computed exactly:
//
//   score = sum over the query's terms in the document of
//           idf × tf × (k1 + 1) / (tf + k1 × (1 − b + b × dl / avgdl))
//   idf   = ln(1 + (N − n + 0.5) / (n + 0.5)),   k1 = 1.2,  b = 0.75
//
// with N the committed documents, n those holding the term, tf the term's count in the
// document, dl the document's length in tokens and avgdl the mean length. Xapian keeps all of
// them exactly: a document's length is the sum of its terms' counts, and the id is a boolean
// term that counts nothing. A phrase scores as the sum of its terms (Xapian weighs OP_PHRASE by
// its subqueries), and a term written twice in a query counts twice.
#pragma once

#include <string>

#include <xapian.h>

namespace tavrin::text {

class Bm25Weight final : public Xapian::Weight {
public:
    static constexpr double kK1 = 1.2;
    static constexpr double kB = 0.75;

    Bm25Weight();

    Bm25Weight* clone() const override { return new Bm25Weight; }
    void init(double factor) override;
    std::string name() const override { return "tavrin::Bm25Weight"; }
    // No parameters: k1 and b are fixed.
    std::string serialise() const override { return {}; }
    Bm25Weight* unserialise(const std::string&) const override { return new Bm25Weight; }

    double get_sumpart(Xapian::termcount wdf, Xapian::termcount doclen, Xapian::termcount) const override;
    // The score of the most frequent occurrence Xapian can promise (its wdf upper bound) in the
    // shortest document: tf only raises the score and dl only lowers it, so no document beats
    // it and Xapian's pruning skips only documents that could not enter the top k.
    double get_maxpart() const override;
    double get_sumextra(Xapian::termcount, Xapian::termcount) const override { return 0.0; }
    double get_maxextra() const override { return 0.0; }

private:
    double score(double tf, double doclen) const;

    double idf_ = 0.0;  // including Xapian's scale factor (1 unless a query scales a subquery)
    double average_length_ = 0.0;
};

}  // namespace tavrin::text
