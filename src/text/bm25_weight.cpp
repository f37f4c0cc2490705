#include "text/bm25_weight.hpp"

#include <cmath>

namespace tavrin::text {

Bm25Weight::Bm25Weight() {
    need_stat(COLLECTION_SIZE);
    need_stat(TERMFREQ);
    need_stat(WDF);
    need_stat(DOC_LENGTH);
    need_stat(AVERAGE_LENGTH);
    need_stat(WDF_MAX);
    need_stat(DOC_LENGTH_MIN);
}

void Bm25Weight::init(double factor) {
    // Xapian also builds one object for the term-independent part, with factor 0: it scores 0.
    if (factor == 0.0) return;
    const double documents = get_collection_size();
    const double with_term = get_termfreq();
    idf_ = factor * std::log(1.0 + (documents - with_term + 0.5) / (with_term + 0.5));
    average_length_ = get_average_length();
}

double Bm25Weight::score(double tf, double doclen) const {
    // An empty collection (or one of empty documents) matches no term, so nothing is scored.
    if (tf == 0.0 || average_length_ <= 0.0) return 0.0;
    return idf_ * tf * (kK1 + 1.0) / (tf + kK1 * (1.0 - kB + kB * doclen / average_length_));
}

double Bm25Weight::get_sumpart(Xapian::termcount wdf, Xapian::termcount doclen, Xapian::termcount) const {
    return score(wdf, doclen);
}

double Bm25Weight::get_maxpart() const { return score(get_wdf_upper_bound(), get_doclength_lower_bound()); }

}  // namespace tavrin::text
