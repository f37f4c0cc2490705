// Query evaluation over the posting lists, one document at a time: every matcher of the tree
// moves forward through ascending document numbers, a conjunction leapfrogs its members from
// the one with the fewest documents (each skipping ahead by galloping), a phrase checks
// positions only for documents that hold all of its terms, and the k best are kept in a small
// heap on (score descending, tie rank ascending). Everything mutable lives in the objects of one
// search, so searches run side by side on a shared index.
#include <algorithm>
#include <memory>

#include "text/bm25.hpp"
#include "text/inverted_index.hpp"

namespace tavrin::text {

namespace {

constexpr std::uint32_t kEnd = InvertedIndex::kNoDocument;

class Matcher {
public:
    virtual ~Matcher() = default;
    // The first matching document at or after `target` (kEnd when there is none). Targets never
    // decrease; a target at or before the current document returns it again.
    virtual std::uint32_t seek(std::uint32_t target) = 0;
    // The score of the current document.
    virtual double score() const = 0;
    // At most this many documents match: conjunctions start from their rarest member.
    virtual std::uint64_t cost() const = 0;
    std::uint32_t current() const { return current_; }

protected:
    // Whether the current document already answers a seek to `target`; starts the matcher.
    bool answered(std::uint32_t target) {
        if (started_ && current_ >= target) return true;
        started_ = true;
        return false;
    }
    std::uint32_t settle(std::uint32_t document) {
        current_ = document;
        return document;
    }

private:
    bool started_ = false;
    std::uint32_t current_ = 0;
};

}  // namespace

// Builds the matchers of a query over one index; a friend of the index.
class QueryEvaluator {
public:
    struct Statistics {
        const std::uint8_t* live;
        const std::uint32_t* lengths;
        double documents;
        double average_length;
    };

    class TermMatcher final : public Matcher {
    public:
        TermMatcher(const InvertedIndex::PostingList* list, const Statistics& statistics) : statistics_(statistics) {
            if (list != nullptr) {
                postings_ = list->postings.data();
                size_ = list->postings.size();
                positions_ = list->positions.data();
                positions_size_ = static_cast<std::uint32_t>(list->positions.size());
                live_ = list->live;
                idf_ = bm25::idf(statistics.documents, list->live);
            }
        }

        std::uint32_t seek(std::uint32_t target) override {
            if (answered(target)) return current();
            std::size_t i = index_;
            if (i < size_ && postings_[i].document < target) {
                // Gallop: double the stride until past the target, then search in the last one.
                std::size_t low = i;
                std::size_t step = 1;
                std::size_t high = i + 1;
                while (high < size_ && postings_[high].document < target) {
                    low = high;
                    step *= 2;
                    high = low + step;
                }
                high = std::min(high, size_);
                i = static_cast<std::size_t>(
                    std::lower_bound(postings_ + low + 1, postings_ + high, target,
                                     [](const InvertedIndex::Posting& p, std::uint32_t d) { return p.document < d; }) -
                    postings_);
            }
            while (i < size_ && !statistics_.live[postings_[i].document]) ++i;
            index_ = i;
            return settle(i < size_ ? postings_[i].document : kEnd);
        }

        double score() const override {
            return bm25::term_score(idf_, static_cast<double>(positions_end() - positions_begin()),
                                    statistics_.lengths[current()], statistics_.average_length);
        }
        std::uint64_t cost() const override { return live_; }

        const std::uint32_t* positions_begin() const { return positions_ + postings_[index_].positions; }
        const std::uint32_t* positions_end() const {
            return positions_ + (index_ + 1 < size_ ? postings_[index_ + 1].positions : positions_size_);
        }

    private:
        const Statistics& statistics_;
        const InvertedIndex::Posting* postings_ = nullptr;
        const std::uint32_t* positions_ = nullptr;
        std::size_t size_ = 0;
        std::size_t index_ = 0;
        std::uint32_t positions_size_ = 0;
        std::uint32_t live_ = 0;
        double idf_ = 0.0;
    };

    // The members, rarest first: a conjunction moves by its rarest member.
    static void order_by_cost(std::vector<Matcher*>& members) {
        std::stable_sort(members.begin(), members.end(),
                         [](const Matcher* a, const Matcher* b) { return a->cost() < b->cost(); });
    }

    // The first document at or after `target` that every member matches and `accept` takes.
    template <typename Accept>
    static std::uint32_t next_common(std::vector<Matcher*>& members, std::uint32_t target, Accept&& accept) {
        for (std::uint32_t document = target;; ++document) {
            document = leapfrog(members, document);
            if (document == kEnd || accept(document)) return document;
        }
    }

    // Every member matches the same document.
    static std::uint32_t leapfrog(std::vector<Matcher*>& members, std::uint32_t target) {
        std::uint32_t document = target;
        for (;;) {
            document = members[0]->seek(document);
            if (document == kEnd) return kEnd;
            bool agreed = true;
            for (std::size_t i = 1; i < members.size(); ++i) {
                const std::uint32_t at = members[i]->seek(document);
                if (at != document) {
                    document = at;
                    agreed = false;
                    break;
                }
            }
            if (agreed) return document;
            if (document == kEnd) return kEnd;
        }
    }

    // A word or phrase: a phrase over the first token at each position (the terms at
    // consecutive positions), and the tokens that share a position with one of them (camelCase
    // pieces) required anywhere in the document. Scores as the sum of all its terms.
    class TokensMatcher final : public Matcher {
    public:
        TokensMatcher(std::vector<std::unique_ptr<TermMatcher>> sequence,
                      std::vector<std::unique_ptr<TermMatcher>> pieces)
            : sequence_(std::move(sequence)), pieces_(std::move(pieces)) {
            for (auto& m : sequence_) members_.push_back(m.get());
            for (auto& m : pieces_) members_.push_back(m.get());
            order_by_cost(members_);
        }

        std::uint32_t seek(std::uint32_t target) override {
            if (answered(target)) return current();
            return settle(next_common(members_, target, [this](std::uint32_t) { return in_sequence(); }));
        }

        double score() const override {
            double sum = 0.0;
            for (const auto& m : sequence_) sum += m->score();
            for (const auto& m : pieces_) sum += m->score();
            return sum;
        }
        std::uint64_t cost() const override { return members_.front()->cost(); }

    private:
        // Whether the sequence's terms stand at consecutive positions somewhere in the document.
        bool in_sequence() const {
            if (sequence_.size() == 1) return true;
            for (const std::uint32_t* start = sequence_[0]->positions_begin(); start != sequence_[0]->positions_end();
                 ++start) {
                bool found = true;
                for (std::size_t i = 1; i < sequence_.size() && found; ++i) {
                    const std::uint64_t wanted = std::uint64_t{*start} + i;
                    found = std::binary_search(sequence_[i]->positions_begin(), sequence_[i]->positions_end(), wanted,
                                               [](std::uint64_t a, std::uint64_t b) { return a < b; });
                }
                if (found) return true;
            }
            return false;
        }

        std::vector<std::unique_ptr<TermMatcher>> sequence_;
        std::vector<std::unique_ptr<TermMatcher>> pieces_;
        std::vector<Matcher*> members_;
    };

    class AllMatcher final : public Matcher {
    public:
        AllMatcher(std::vector<std::unique_ptr<Matcher>> required, std::vector<std::unique_ptr<Matcher>> excluded)
            : required_(std::move(required)), excluded_(std::move(excluded)) {
            for (auto& m : required_) members_.push_back(m.get());
            order_by_cost(members_);
        }

        std::uint32_t seek(std::uint32_t target) override {
            if (answered(target)) return current();
            return settle(
                next_common(members_, target, [this](std::uint32_t document) { return !excluded(document); }));
        }

        double score() const override {
            double sum = 0.0;
            for (const auto& m : required_) sum += m->score();
            return sum;
        }
        std::uint64_t cost() const override { return members_.front()->cost(); }

    private:
        bool excluded(std::uint32_t document) const {
            return std::any_of(excluded_.begin(), excluded_.end(),
                               [&](const std::unique_ptr<Matcher>& m) { return m->seek(document) == document; });
        }

        std::vector<std::unique_ptr<Matcher>> required_;
        std::vector<std::unique_ptr<Matcher>> excluded_;
        std::vector<Matcher*> members_;
    };

    class AnyMatcher final : public Matcher {
    public:
        explicit AnyMatcher(std::vector<std::unique_ptr<Matcher>> children) : children_(std::move(children)) {}

        std::uint32_t seek(std::uint32_t target) override {
            if (answered(target)) return current();
            std::uint32_t first = kEnd;
            for (const auto& child : children_) first = std::min(first, child->seek(target));
            return settle(first);
        }

        // The sum over the alternatives that match.
        double score() const override {
            double sum = 0.0;
            for (const auto& child : children_) {
                if (child->current() == current()) sum += child->score();
            }
            return sum;
        }
        std::uint64_t cost() const override {
            std::uint64_t sum = 0;
            for (const auto& child : children_) sum += child->cost();
            return sum;
        }

    private:
        std::vector<std::unique_ptr<Matcher>> children_;
    };

    QueryEvaluator(const InvertedIndex& index, const Statistics& statistics) : index_(index), statistics_(statistics) {}

    std::unique_ptr<TermMatcher> term(std::string_view token) const {
        const std::uint32_t number = index_.terms_.find(token, hash_bytes(token));
        const InvertedIndex::PostingList* list = number == TermTable::kNone ? nullptr : &index_.lists_[number];
        return std::make_unique<TermMatcher>(list, statistics_);
    }

    // None when the node holds no token at all: it is then left out of its parent (and a
    // query of nothing matches nothing). A token the index does not hold matches nothing.
    std::unique_ptr<Matcher> compile(const QueryNode& node) const {
        switch (node.kind) {
            case QueryNode::Kind::Tokens: {
                if (node.tokens.empty()) return nullptr;
                std::vector<std::unique_ptr<TermMatcher>> sequence;
                std::vector<std::unique_ptr<TermMatcher>> pieces;
                for (std::size_t i = 0; i < node.tokens.size(); ++i) {
                    const TokenView token = node.tokens[i];
                    if (i == 0 || token.position != node.tokens[i - 1].position) {
                        sequence.push_back(term(token.text));
                    } else {
                        pieces.push_back(term(token.text));
                    }
                }
                if (sequence.size() == 1 && pieces.empty()) return std::move(sequence.front());
                return std::make_unique<TokensMatcher>(std::move(sequence), std::move(pieces));
            }
            case QueryNode::Kind::Any: {
                std::vector<std::unique_ptr<Matcher>> children = compile_all(node.children);
                if (children.empty()) return nullptr;
                if (children.size() == 1) return std::move(children.front());
                return std::make_unique<AnyMatcher>(std::move(children));
            }
            case QueryNode::Kind::All: break;
        }
        std::vector<std::unique_ptr<Matcher>> required = compile_all(node.children);
        if (required.empty()) return nullptr;
        std::vector<std::unique_ptr<Matcher>> excluded = compile_all(node.excluded);
        if (required.size() == 1 && excluded.empty()) return std::move(required.front());
        return std::make_unique<AllMatcher>(std::move(required), std::move(excluded));
    }

private:
    std::vector<std::unique_ptr<Matcher>> compile_all(const std::vector<QueryNode>& nodes) const {
        std::vector<std::unique_ptr<Matcher>> out;
        out.reserve(nodes.size());
        for (const QueryNode& node : nodes) {
            if (auto matcher = compile(node)) out.push_back(std::move(matcher));
        }
        return out;
    }

    const InvertedIndex& index_;
    const Statistics& statistics_;
};

std::vector<InvertedIndex::Hit> InvertedIndex::search(const QueryNode& query, std::size_t k) const {
    if (k == 0 || live_documents_ == 0) return {};
    const QueryEvaluator::Statistics statistics{
        live_.data(), lengths_.data(), static_cast<double>(live_documents_),
        static_cast<double>(total_length_) / static_cast<double>(live_documents_)};
    const QueryEvaluator evaluator(*this, statistics);
    const std::unique_ptr<Matcher> root = evaluator.compile(query);
    if (!root) return {};

    // A heap whose front is the worst hit kept: better = higher score, then lower tie rank.
    std::vector<Hit> heap;
    heap.reserve(std::min<std::uint64_t>(k, live_documents_));
    const auto better = [this](const Hit& a, const Hit& b) {
        return a.score > b.score || (a.score == b.score && ranks_[a.document] < ranks_[b.document]);
    };
    for (std::uint32_t document = root->seek(0); document != kEnd; document = root->seek(document + 1)) {
        const Hit hit{document, root->score()};
        if (heap.size() < k) {
            heap.push_back(hit);
            std::push_heap(heap.begin(), heap.end(), better);
        } else if (hit.score >= heap.front().score && better(hit, heap.front())) {
            std::pop_heap(heap.begin(), heap.end(), better);
            heap.back() = hit;
            std::push_heap(heap.begin(), heap.end(), better);
        }
    }
    std::sort_heap(heap.begin(), heap.end(), better);
    return heap;
}

}  // namespace tavrin::text
