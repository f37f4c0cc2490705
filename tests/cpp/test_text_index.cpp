/*
 * Exercises TextIndex through an in-memory instance and a directory-backed one, built side by side
 * by Indexes, so most behaviours are checked on both. The tests cover the query language, the
 * order of tied scores, tokenizer presets, when changes become visible, reopening and locking, and
 * the writer budget. They also check exact BM25 scores against ReferenceCorpus, concurrent reads,
 * and recovery from torn, damaged or forged files. Persistent tests write under a TempDir, reopen
 * the same path and compare results before and after. The damage and file_size helpers edit and
 * measure the files under that path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "catalog/schema.hpp"
#include "core/crc32.hpp"
#include "core/error.hpp"
#include "test_kest_util.hpp"
#include "text/text_index.hpp"

using namespace tavrin;
using catalog::TokenizerPreset;
using kest::testing::TempDir;
using text::TextIndex;

namespace {

// Keeps the ranked order of hits, so tests about ties compare these vectors rather than sets.
std::vector<std::string> ids_of(const std::vector<text::TextSearchResult>& hits) {
    std::vector<std::string> ids;
    for (const auto& hit : hits) ids.push_back(hit.id);
    return ids;
}

// Turns the top 100 hits into a set, for tests where membership matters and rank does not; a query
// matching more than 100 documents would be cut short, which none of these queries do.
std::set<std::string> matching(const TextIndex& index, const std::string& query) {
    const auto ids = ids_of(index.search(query, 100));
    return {ids.begin(), ids.end()};
}

// Only Error is caught, so other exception types reach the test; when nothing throws, a failure is
// recorded and the empty string is returned, which no expected message equals.
std::string expect_error(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.what();
    }
    ADD_FAILURE() << "no error";
    return {};
}

// Both backends, each in its own scratch directory.
struct Indexes {
    // Declared before all, so it is destroyed after the indexes and the persistent index is closed
    // before its directory is removed.
    TempDir dir;
    std::vector<TextIndex> all;
    // Both get a 16 MiB writer budget; the in-memory index is first in all.
    explicit Indexes(TokenizerPreset preset) {
        all.push_back(TextIndex::in_memory(16, preset));
        all.push_back(TextIndex::open_with_config(dir.file("text_index"), 16, preset));
    }
};

TEST(TextIndex, QueriesMatchByConjunctionPhraseOrAndExclusion) {
    Indexes indexes(TokenizerPreset::Default);
    for (TextIndex& index : indexes.all) {
        index.index_document("d1", "The quick brown fox jumps over the lazy dog");
        index.index_document("d2", "A quick brown dog");
        index.index_document("d3", "Lazy cats sleep all day");
        index.index_document("d4", "The fox and the cat");
        index.commit();
        // Worked case: "(lazy OR cat) the" gives d1 (lazy, the) and d4 (cat, the); d3 has "Lazy"
        // but neither "the" nor "cat", since "cats" is a different term. "\"fox brown\"" finds
        // nothing because a phrase needs its words adjacent and in order.
        const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
            {"quick dog", {"d1", "d2"}},
            {"QUICK Dog", {"d1", "d2"}},
            {"quick zebra", {}},
            {"\"brown fox\"", {"d1"}},
            {"\"fox brown\"", {}},
            {"\"the lazy dog\" over", {"d1"}},
            {"fox OR cats", {"d1", "d3", "d4"}},
            {"fox -lazy", {"d4"}},
            {"quick -(fox OR cat)", {"d2"}},
            {"(lazy OR cat) the", {"d1", "d4"}},
            {"!!!", {}},
            {"   ", {}},
        };
        // The query is streamed with each failure so a wrong case names itself.
        for (const auto& [query, ids] : cases) EXPECT_EQ(matching(index, query), ids) << query;
        // A limit of 0 returns nothing even though documents match; a limit of 1 cuts the OR query
        // below down to one hit.
        EXPECT_TRUE(index.search("quick", 0).empty());
        EXPECT_EQ(index.search("quick OR lazy", 1).size(), 1u);
        EXPECT_EQ(index.document_count(), 4u);
        // The offset counts from zero: 'q' is byte 0, the space byte 5 and '(' byte 6.
        EXPECT_EQ(expect_error([&] { index.search("quick (", 5); }),
                  "Invalid text query: '(' without a matching ')' (at byte 6)");
    }
}

TEST(TextIndex, EqualScoresKeepTheOrderDocumentsWereAdded) {
    Indexes indexes(TokenizerPreset::Default);
    for (TextIndex& index : indexes.all) {
        // All four share one text, so every score ties and only the order of addition can decide.
        for (const std::string id : {"m", "c", "x", "a"}) index.index_document(id, "same words here");
        index.commit();
        index.index_document("c", "same words here");  // a replacement keeps its place
        index.commit();
        EXPECT_EQ(ids_of(index.search("words", 10)), (std::vector<std::string>{"m", "c", "x", "a"}));
        // A document deleted and added again is a new one: it goes last.
        index.delete_document("m");
        index.commit();
        index.index_document("m", "same words here");
        // Re-indexing x in the same commit that re-adds m leaves x in its place; only m, deleted
        // in one commit and added in the next, moves to the end.
        index.index_document("x", "same words here");
        index.commit();
        EXPECT_EQ(ids_of(index.search("words", 10)), (std::vector<std::string>{"c", "x", "a", "m"}));
    }
    // The order survives a reopen, from the log and from a snapshot alike.
    const std::string path = indexes.dir.file("ties");
    {
        // Only small commits here, so the first reopen in the loop below rebuilds this state by
        // replaying the log.
        TextIndex index = TextIndex::open_with_config(path, 16, TokenizerPreset::Default);
        for (const std::string id : {"m", "c", "x", "a"}) index.index_document(id, "same words here");
        index.commit();
        index.index_document("c", "same words here");
        index.commit();
    }
    // Each round reopens and checks the order, then adds a large commit; round 0 reads the log,
    // round 1 the snapshot that round 0 wrote.
    for (int round = 0; round < 2; ++round) {
        TextIndex index = TextIndex::open_with_config(path, 16, TokenizerPreset::Default);
        EXPECT_EQ(ids_of(index.search("words", 10)), (std::vector<std::string>{"m", "c", "x", "a"})) << round;
        // Over a MiB in one commit: written as a snapshot, which the second round reads.
        for (int i = 0; i < 2000; ++i) index.index_document("big" + std::to_string(i), std::string(600, 'z'));
        index.commit();
    }
}

TEST(TextIndex, CodeAndRawChainsShapeWhatMatches) {
    Indexes code(TokenizerPreset::Code);
    Indexes natural(TokenizerPreset::Default);
    // The same text goes into both backends of each preset.
    for (auto* set : {&code, &natural}) {
        for (TextIndex& index : set->all) {
            index.index_document("f", "def getUserName(self): return self.XMLParser");
            index.commit();
        }
    }
    // Under Code, camel-case words and capital runs split: "getUserName" is found by user and
    // name, "XMLParser" by xml and parser, and the phrase shows positions stay adjacent across the
    // punctuation.
    const std::vector<std::string> code_matches = {"user",     "name",       "getUserName",
                                                   "UserName", "xml parser", "\"return self\""};
    for (TextIndex& index : code.all) {
        for (const auto& query : code_matches) EXPECT_EQ(matching(index, query), std::set<std::string>{"f"}) << query;
        // Code keeps no joined lowercase form, so the whole word in lower case finds nothing;
        // Default does the reverse, keeping getusername whole so that "user" finds nothing.
        EXPECT_TRUE(matching(index, "getusername").empty());
    }
    for (TextIndex& index : natural.all) {
        EXPECT_EQ(matching(index, "getusername"), std::set<std::string>{"f"});
        EXPECT_TRUE(matching(index, "user").empty());
    }

    // Raw makes each whole text one case-sensitive term, so only an exact quoted match hits.
    Indexes raw(TokenizerPreset::Raw);
    // A long raw text is one term like any other, matched on all of its bytes.
    const std::string long_text = std::string(300, 'x') + " tail";
    for (TextIndex& index : raw.all) {
        index.index_document("hello", "Hello World");
        index.index_document("long", long_text);
        // long2 shares the 300-byte run and differs only after it, so matching on a prefix would
        // wrongly add it.
        index.index_document("long2", std::string(300, 'x') + " other");
        index.commit();
        EXPECT_EQ(matching(index, "\"Hello World\""), std::set<std::string>{"hello"});
        EXPECT_TRUE(matching(index, "\"hello world\"").empty());
        EXPECT_TRUE(matching(index, "Hello").empty());
        EXPECT_EQ(matching(index, "\"" + long_text + "\""), std::set<std::string>{"long"});
    }
}

TEST(TextIndex, ChangesAreSearchableOnlyAfterCommit) {
    Indexes indexes(TokenizerPreset::Default);
    // A 1000-byte id checks that long ids survive indexing, replacement and deletion.
    const std::string long_id(1000, 'i');
    for (TextIndex& index : indexes.all) {
        index.index_document("a", "apple");
        index.index_document(long_id, "apple pie");
        EXPECT_TRUE(index.has_uncommitted_changes());
        // Nothing is visible before the first commit, though has_uncommitted_changes is already
        // true.
        EXPECT_TRUE(matching(index, "apple").empty());
        index.commit();
        EXPECT_FALSE(index.has_uncommitted_changes());
        EXPECT_EQ(matching(index, "apple"), (std::set<std::string>{"a", long_id}));

        // Re-indexing replaces, by id, at the next commit.
        index.index_document("a", "banana");
        index.index_document(long_id, "banana split");
        // Pending replacements leave the old text searchable until the commit.
        EXPECT_EQ(matching(index, "apple"), (std::set<std::string>{"a", long_id}));
        index.commit();
        EXPECT_TRUE(matching(index, "apple").empty());
        EXPECT_EQ(ids_of(index.search("banana", 10)).size(), 2u);
        EXPECT_EQ(index.document_count(), 2u);

        index.delete_document("a");
        // Deleting an id that was never indexed is accepted without error.
        index.delete_document("never indexed");
        EXPECT_EQ(matching(index, "banana"), (std::set<std::string>{"a", long_id}));
        index.commit();
        EXPECT_EQ(matching(index, "banana"), std::set<std::string>{long_id});
        EXPECT_EQ(index.document_count(), 1u);

        // The last change to an id wins, whatever came before it in the same commit.
        index.index_document("b", "cherry");
        index.delete_document("b");
        index.delete_document(long_id);
        // Worked case: b is indexed then deleted, so it never appears; long_id is deleted then
        // indexed, so it stays, with its new text.
        index.index_document(long_id, "cherry");
        index.commit();
        EXPECT_EQ(matching(index, "cherry"), std::set<std::string>{long_id});
    }
}

TEST(TextIndex, ReopensWithItsTokenizerAndRefusesAnother) {
    TempDir dir;
    // The nested directories do not exist yet; the open creates them.
    const std::string path = dir.file("store/nested/text_index");
    {
        TextIndex index = TextIndex::open_with_config(path, 50, TokenizerPreset::Code);
        index.index_document("f", "getUserName");
        index.commit();
        // Still pending when the handle goes, so the reopen sees only one document.
        index.index_document("g", "never committed");
    }
    {
        TextIndex index = TextIndex::open_with_config(path, 50, TokenizerPreset::Code);
        EXPECT_EQ(index.tokenizer(), TokenizerPreset::Code);
        EXPECT_EQ(index.document_count(), 1u);
        EXPECT_EQ(matching(index, "user"), std::set<std::string>{"f"});
    }
    // The tokenizer given is checked against the one the index was built with, not adopted.
    EXPECT_EQ(expect_error([&] { TextIndex::open_with_config(path, 50, TokenizerPreset::Raw); }),
              "text index schema mismatch: the index at " + path + " was built with tokenizer 'code', not 'raw'");
    // The refused open changed nothing.
    TextIndex index = TextIndex::open_with_config(path, 50, TokenizerPreset::Code);
    EXPECT_EQ(matching(index, "name"), std::set<std::string>{"f"});

    // One writer at a time.
    const std::string locked = expect_error([&] { TextIndex::open_with_config(path, 50, TokenizerPreset::Code); });
    EXPECT_EQ(locked, "Text index at " + path + ": failed to open: another handle has it open");

    // A path under a file cannot become a directory.
    const std::string message = expect_error([&] {
        // Inside the existing index, snapshot is a file, so no directory can be made beneath it;
        // only the start of the message is compared.
        TextIndex::open_with_config(dir.file("store/nested/text_index/snapshot/sub"), 50, TokenizerPreset::Code);
    });
    EXPECT_EQ(message.rfind("Failed to create the text index directory ", 0), 0u) << message;

    // A new index keeps its tokenizer from the open on, before anything is committed.
    const std::string fresh = dir.file("fresh");
    { TextIndex::open_with_config(fresh, 50, TokenizerPreset::Raw); }
    EXPECT_EQ(expect_error([&] { TextIndex::open_with_config(fresh, 50, TokenizerPreset::Default); }),
              "text index schema mismatch: the index at " + fresh + " was built with tokenizer 'raw', not 'default'");
}

TEST(TextIndex, WriterBudgetBoundsAndEarlyCommit) {
    // 0 and 4096 lie just outside the accepted range of 1 to 4095.
    for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{4096}}) {
        EXPECT_EQ(expect_error([&] { TextIndex::in_memory(bad, TokenizerPreset::Default); }),
                  "text index writer_buffer_mb must be between 1 and 4095 MiB, got " + std::to_string(bad));
    }
    TempDir dir;
    EXPECT_THROW(TextIndex::open_with_config(dir.file("t"), 0, TokenizerPreset::Default), Error);
    // A refused budget fails before anything is created on disk.
    EXPECT_FALSE(std::filesystem::exists(dir.file("t")));
    // 4095, the top of the range, is accepted and reported back as given.
    EXPECT_EQ(TextIndex::in_memory(4095, TokenizerPreset::Default).writer_buffer_mb(), 4095u);

    // Documents of about 1.3 KB under a 1 MiB budget: the writes commit on their own long
    // before 2,000 documents are pending.
    TextIndex index = TextIndex::open_with_config(dir.file("t"), 1, TokenizerPreset::Default);
    std::string text;
    // The text is 1,490 bytes: ten 6-byte words (word0 to word9), ninety 7-byte words and a
    // hundred 8-byte words; 2,000 copies hold about 2.8 MiB of text.
    for (int w = 0; w < 200; ++w) text += "word" + std::to_string(w) + " ";
    for (int i = 0; i < 2000; ++i) index.index_document("d" + std::to_string(i), text);
    // document_count reflects only committed documents, so a value strictly between 0 and 2000
    // shows that commits happened on their own during the loop.
    const std::uint64_t committed = index.document_count();
    EXPECT_GT(committed, 0u);
    EXPECT_LT(committed, 2000u);
    EXPECT_TRUE(index.has_uncommitted_changes());
    index.commit();
    EXPECT_EQ(index.document_count(), 2000u);
}

// BM25 written out directly from its definition over token lists.
struct ReferenceCorpus {
    // Maps each id to its tokens as split on whitespace, which must equal what the tokenizer
    // produces for the lowercase, punctuation-free texts the tests use.
    std::map<std::string, std::vector<std::string>> documents;

    // BM25 with k1 = 1.2 and b = 0.75 (2.2 is k1 + 1), recomputing document frequency and average
    // length on each call. Example: "memory" occurs in 3 of the 5 documents of ScoresAreExactBm25,
    // so idf = ln(1 + 2.5 / 3.5), about 0.539. A term absent from the document adds nothing, a
    // term listed twice counts twice, and an unknown id throws from at().
    double score(const std::string& id, const std::vector<std::string>& terms) const {
        const double n_docs = static_cast<double>(documents.size());
        double total_length = 0;
        for (const auto& [_, tokens] : documents) total_length += static_cast<double>(tokens.size());
        const double avgdl = total_length / n_docs;
        const auto& doc = documents.at(id);
        double sum = 0;
        for (const auto& term : terms) {
            double with_term = 0;
            // Counts the documents holding the term at least once, not its occurrences.
            for (const auto& [_, tokens] : documents) with_term += std::count(tokens.begin(), tokens.end(), term) > 0;
            const double tf = static_cast<double>(std::count(doc.begin(), doc.end(), term));
            if (tf == 0) continue;
            const double idf = std::log(1.0 + (n_docs - with_term + 0.5) / (with_term + 0.5));
            sum += idf * tf * 2.2 / (tf + 1.2 * (1.0 - 0.75 + 0.75 * static_cast<double>(doc.size()) / avgdl));
        }
        return sum;
    }
};

// Splits on whitespace, so runs of spaces and a trailing space yield no empty words.
std::vector<std::string> split(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The tolerance is 1e-5 relative to the expected score, with a floor of 1e-5 absolute for scores
// below 1, since a float score is compared with a double.
void expect_score(float actual, double expected, const std::string& what) {
    EXPECT_NEAR(actual, expected, 1e-5 * std::max(1.0, std::abs(expected))) << what;
}

TEST(TextIndex, ScoresAreExactBm25) {
    const std::map<std::string, std::string> texts = {
        {"a", "rust memory safety without garbage collection"},
        {"b", "memory memory memory leaks"},
        {"c", "garbage collection pauses in java and go garbage collectors"},
        {"d", "safety first"},
        {"e", "a long document about many things none of which is memory related at all really"},
    };
    ReferenceCorpus reference;
    // Reference and index must agree on document lengths: "a" in document e is a token for the
    // reference, so for the scores to match the Default tokenizer must keep it too.
    for (const auto& [id, text] : texts) reference.documents[id] = split(text);
    Indexes indexes(TokenizerPreset::Default);
    for (TextIndex& index : indexes.all) {
        for (const auto& [id, text] : texts) index.index_document(id, text);
        index.commit();
        // query, the terms whose contributions count, the ids expected
        const std::vector<std::tuple<std::string, std::vector<std::string>, std::set<std::string>>> queries = {
            {"memory", {"memory"}, {"a", "b", "e"}},
            {"garbage collection", {"garbage", "collection"}, {"a", "c"}},
            {"\"garbage collection\" rust", {"garbage", "collection", "rust"}, {"a"}},
            {"memory OR safety", {"memory", "safety"}, {"a", "b", "d", "e"}},
            {"memory -leaks", {"memory"}, {"a", "e"}},
        };
        for (const auto& [query, terms, ids] : queries) {
            const auto hits = index.search(query, 10);
            // matching reruns the query with a limit of 100; the scores checked come from the
            // limit-10 hits, which cover every match in this corpus.
            EXPECT_EQ(matching(index, query), ids) << query;
            for (std::size_t i = 0; i < hits.size(); ++i) {
                expect_score(hits[i].score, reference.score(hits[i].id, terms), query + " / " + hits[i].id);
                if (i > 0) {
                    // Hits must come in non-increasing order of score.
                    EXPECT_GE(hits[i - 1].score, hits[i].score) << query;
                }
            }
        }
    }
}

TEST(TextIndex, TopTenMatchesBruteForceAfterUpdates) {
    // A fixed seed, so every run draws the same corpus and queries.
    std::mt19937 rng(7);
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 60; ++i) vocabulary.push_back("w" + std::to_string(i));
    // Skewed word choice, so common and rare terms both occur.
    std::vector<double> weights;
    // A weight of 1/(i+1) makes w0 60 times as likely as w59.
    for (int i = 0; i < 60; ++i) weights.push_back(1.0 / (i + 1));
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    // Each text has 1 to 60 words, so no document is empty.
    std::uniform_int_distribution<int> length(1, 60);
    const auto random_text = [&] {
        std::string text;
        for (int n = length(rng); n > 0; --n) text += vocabulary[pick(rng)] + " ";
        return text;
    };

    Indexes indexes(TokenizerPreset::Default);
    ReferenceCorpus reference;
    for (int i = 0; i < 400; ++i) {
        const std::string id = "doc" + std::to_string(i);
        const std::string text = random_text();
        reference.documents[id] = split(text);
        // The same id and text go to the reference and to both backends.
        for (TextIndex& index : indexes.all) index.index_document(id, text);
    }
    for (TextIndex& index : indexes.all) index.commit();
    // Replacements and deletions change every statistic BM25 uses.
    for (int i = 0; i < 400; i += 7) {
        const std::string id = "doc" + std::to_string(i);
        if (i % 2 == 0) {
            reference.documents.erase(id);
            for (TextIndex& index : indexes.all) index.delete_document(id);
        } else {
            const std::string text = random_text();
            reference.documents[id] = split(text);
            for (TextIndex& index : indexes.all) index.index_document(id, text);
        }
    }
    for (TextIndex& index : indexes.all) index.commit();

    for (int q = 0; q < 30; ++q) {
        // When both picks are the same word, one is dropped, so no term is scored twice.
        std::vector<std::string> terms = {vocabulary[pick(rng)], vocabulary[pick(rng)]};
        if (terms[0] == terms[1]) terms.pop_back();
        // Even q makes an OR query, odd q a conjunction of both terms.
        const bool any = q % 2 == 0;
        const std::string query = terms.size() == 1 ? terms[0] : terms[0] + (any ? " OR " : " ") + terms[1];
        std::vector<double> expected;
        for (const auto& [id, tokens] : reference.documents) {
            std::size_t found = 0;
            for (const auto& term : terms) found += std::count(tokens.begin(), tokens.end(), term) > 0;
            // A document qualifies when it holds every term, or any term for an OR query.
            if (found == terms.size() || (any && found > 0)) expected.push_back(reference.score(id, terms));
        }
        // Sorting through reverse iterators orders the scores from highest down, then only the ten
        // best are kept.
        std::sort(expected.rbegin(), expected.rend());
        expected.resize(std::min<std::size_t>(expected.size(), 10));
        for (const TextIndex& index : indexes.all) {
            const auto hits = index.search(query, 10);
            // ASSERT stops at a wrong count, so the loop below only indexes expected within its
            // size.
            ASSERT_EQ(hits.size(), expected.size()) << query;
            for (std::size_t i = 0; i < hits.size(); ++i) {
                // The i-th best score, held by a document that really scores it: a top 10 up
                // to the order of ties.
                expect_score(hits[i].score, expected[i], query + " rank " + std::to_string(i));
                expect_score(hits[i].score, reference.score(hits[i].id, terms), query + " / " + hits[i].id);
            }
        }
    }
}

TEST(TextIndex, ConcurrentSearchesSeeTheSameResults) {
    Indexes indexes(TokenizerPreset::Default);
    std::mt19937 rng(3);
    for (TextIndex& index : indexes.all) {
        // i % 5 puts 0 to 4 extra spaces before " gamma", and i % 13 picks one of 13 gamma terms.
        for (int i = 0; i < 300; ++i) {
            index.index_document("d" + std::to_string(i),
                                 "alpha beta" + std::string(i % 5, ' ') + " gamma" + std::to_string(i % 13) + " delta");
        }
        index.commit();
        const std::vector<std::string> queries = {"alpha", "gamma3 OR gamma4", "\"beta gamma7\"", "delta -gamma1"};
        std::vector<std::vector<std::string>> expected;
        // The expected results are taken single-threaded from the same index; the threads only
        // have to reproduce them.
        for (const auto& query : queries) expected.push_back(ids_of(index.search(query, 20)));
        std::vector<std::thread> threads;
        std::atomic<int> mismatches{0};
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 40; ++round) {
                    // Six threads run 40 rounds each, and thread t starts at query t mod 4, so the
                    // threads spread over all four queries.
                    const std::size_t q = (t + round) % queries.size();
                    // An atomic counter, so increments from different threads are not lost.
                    if (ids_of(index.search(queries[q], 20)) != expected[q]) ++mismatches;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(mismatches.load(), 0);
    }
}

std::uintmax_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

// Every committed state of a persistent index reads back the same after a reopen, whether it
// came from the log or from a snapshot, and with every statistic exact after replacements and
// deletions (checked against BM25 over the reference corpus).
TEST(TextIndex, ReopenGivesTheSameResultsFromTheLogAndFromASnapshot) {
    std::mt19937 rng(11);
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 40; ++i) vocabulary.push_back("w" + std::to_string(i));
    std::vector<double> weights;
    for (int i = 0; i < 40; ++i) weights.push_back(1.0 / (i + 1));
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    // Lengths start at 0, so some documents are empty; they still count toward document_count and
    // the average length.
    std::uniform_int_distribution<int> length(0, 30);
    const auto random_text = [&] {
        std::string text;
        for (int n = length(rng); n > 0; --n) text += vocabulary[pick(rng)] + " ";
        return text;
    };
    std::vector<std::string> queries;
    for (int q = 0; q < 12; ++q) {
        const std::string a = vocabulary[pick(rng)];
        const std::string b = vocabulary[pick(rng)];
        // q % 3 picks the shape: one word, an OR of two words, or a phrase of both ORed with a and
        // minus b; for example, a = w1 and b = w2 give "\"w1 w2\" OR w1 -w2".
        queries.push_back(q % 3 == 0 ? a : q % 3 == 1 ? a + " OR " + b : "\"" + a + " " + b + "\" OR " + a + " -" + b);
    }

    TempDir dir;
    const std::string path = dir.file("text_index");
    ReferenceCorpus reference;
    // Compares the document count and, for a frequent, a middling and a rare word, every hit's
    // score against the reference; this checks the stored statistics after replacements and
    // deletions.
    const auto check = [&](const TextIndex& index, const std::string& when) {
        EXPECT_EQ(index.document_count(), reference.documents.size()) << when;
        for (const std::string& word : {vocabulary[0], vocabulary[5], vocabulary[30]}) {
            for (const auto& hit : index.search(word, 30)) {
                expect_score(hit.score, reference.score(hit.id, {word}), when + " / " + word + " / " + hit.id);
            }
        }
    };
    const auto results_of = [&](const TextIndex& index) {
        std::vector<std::vector<text::TextSearchResult>> all;
        for (const auto& query : queries) all.push_back(index.search(query, 15));
        return all;
    };
    // Scores are compared for exact equality: a reopen must rebuild identical statistics, not
    // merely close ones.
    const auto expect_same = [&](const std::vector<std::vector<text::TextSearchResult>>& a,
                                 const std::vector<std::vector<text::TextSearchResult>>& b, const std::string& when) {
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t q = 0; q < a.size(); ++q) {
            ASSERT_EQ(a[q].size(), b[q].size()) << when << " / " << queries[q];
            for (std::size_t i = 0; i < a[q].size(); ++i) {
                EXPECT_EQ(a[q][i].id, b[q][i].id) << when << " / " << queries[q];
                EXPECT_EQ(a[q][i].score, b[q][i].score) << when << " / " << queries[q];
            }
        }
    };

    std::vector<std::vector<text::TextSearchResult>> before;
    // Ids keep growing across rounds and reopens, so a new document never reuses an earlier id.
    int next_id = 0;
    // Round 0: small commits (the log); round 1: one commit of over a MiB (a snapshot) and small
    // ones after it; round 2: enough replacements that the dead documents outnumber the live.
    for (int round = 0; round < 3; ++round) {
        {
            TextIndex index = TextIndex::open_with_config(path, 64, TokenizerPreset::Default);
            // Round 0 has nothing to compare; each later round first checks that the reopen
            // reproduces the results saved at the end of the round before.
            if (round > 0) {
                expect_same(results_of(index), before, "reopen " + std::to_string(round));
                check(index, "reopen " + std::to_string(round));
            }
            // Round 1 puts 12,000 documents in one commit; the other rounds make five commits of
            // 60.
            const int documents = round == 1 ? 12000 : 60;
            for (int commit = 0; commit < (round == 1 ? 1 : 5); ++commit) {
                for (int i = 0; i < documents; ++i) {
                    const std::string id = "doc" + std::to_string(next_id++);
                    const std::string words = random_text();
                    reference.documents[id] = split(words);
                    // Bulk for the round that needs a large commit: a word too long to be a token.
                    index.index_document(id, round == 1 ? words + " " + std::string(80, 'q') : words);
                }
                for (int i = 0; i < 10; ++i) {
                    // Picks any id issued so far, possibly one already deleted: erasing or
                    // deleting it again does nothing, and indexing it adds it back to both the
                    // reference and the index.
                    const std::string id = "doc" + std::to_string(rng() % next_id);
                    if (i % 2 == 0) {
                        reference.documents.erase(id);
                        index.delete_document(id);
                    } else {
                        const std::string text = random_text();
                        reference.documents[id] = split(text);
                        index.index_document(id, text);
                    }
                }
                index.commit();
            }
            if (round == 2) {
                for (int pass = 0; pass < 3; ++pass) {
                    for (const auto& [id, tokens] : reference.documents) {
                        std::string text;
                        // Each text is rebuilt from the document's own tokens, so the reference
                        // stays right while each pass replaces every live document and leaves a
                        // dead copy of each.
                        for (const auto& token : tokens) text += token + " ";
                        index.index_document(id, text);
                    }
                    index.commit();
                }
            }
            check(index, "round " + std::to_string(round));
            before = results_of(index);
        }
        // The log is measured after the handle closed at the end of the block above.
        const std::uintmax_t log = file_size(path + "/log");
        if (round == 1) {
            EXPECT_EQ(log, 24u) << "the large commit went into a snapshot: the log holds only its header";
        } else {
            EXPECT_GT(log, 1000u) << "round " << round << " replays a log";
        }
    }
    TextIndex index = TextIndex::open_with_config(path, 64, TokenizerPreset::Default);
    expect_same(results_of(index), before, "last reopen");
    check(index, "last reopen");
}

// Writes `bytes` over the file at `offset`; "" cuts the file there and "~" inverts the byte there.
void damage(const std::string& path, std::uintmax_t offset, const std::string& bytes) {
    // Truncates the file to offset bytes.
    if (bytes.empty()) {
        std::filesystem::resize_file(path, offset);
        return;
    }
    // Opened for reading and writing without truncation, so only the bytes written change.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string written = bytes;
    if (bytes == "~") {
        file.seekg(static_cast<std::streamoff>(offset));
        // The single character of "~" is replaced with the complement of the byte read at offset,
        // so exactly one byte flips.
        written[0] = static_cast<char>(~file.get());
    }
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(written.data(), static_cast<std::streamsize>(written.size()));
}

TEST(TextIndex, ATornLastCommitIsDroppedWhole) {
    // Cut into the last frame, or a flipped byte in its payload.
    for (const bool cut : {true, false}) {
        TempDir dir;
        const std::string path = dir.file("text_index");
        std::uintmax_t first_commit_end = 0;
        {
            TextIndex index = TextIndex::open_with_config(path, 16, TokenizerPreset::Default);
            index.index_document("a", "apple");
            index.index_document("b", "banana");
            index.commit();
            // The log's size right after the first commit, where the second commit's frame begins.
            first_commit_end = file_size(path + "/log");
            index.index_document("c", "cherry");
            index.index_document("a", "apricot");
            index.delete_document("b");
            index.commit();
        }
        const std::uintmax_t end = file_size(path + "/log");
        damage(path + "/log", cut ? end - 3 : end - 2, cut ? "" : "~");
        {
            TextIndex index = TextIndex::open_with_config(path, 16, TokenizerPreset::Default);
            // The whole second commit is lost: a is back to apple, b is restored and c never came.
            EXPECT_EQ(index.document_count(), 2u);
            EXPECT_EQ(matching(index, "apple OR banana OR cherry OR apricot"), (std::set<std::string>{"a", "b"}));
            EXPECT_EQ(file_size(path + "/log"), first_commit_end) << "the torn frame is cut off";
            // The next commit follows the last whole one.
            index.index_document("d", "date");
            index.commit();
        }
        // After the repair, the reopen sees a and b from the first commit and d from the commit
        // written after the cut.
        TextIndex index = TextIndex::open_with_config(path, 16, TokenizerPreset::Default);
        EXPECT_EQ(matching(index, "apple OR banana OR date"), (std::set<std::string>{"a", "b", "d"}));
    }
}

TEST(TextIndex, ADamagedOrForeignIndexIsRefusedCleanly) {
    TempDir dir;
    const std::string path = dir.file("text_index");
    {
        TextIndex index = TextIndex::open_with_config(path, 16, TokenizerPreset::Default);
        // 3,000 texts of about 410 bytes exceed a MiB in one commit.
        for (int i = 0; i < 3000; ++i)
            index.index_document("d" + std::to_string(i), "some text " + std::string(400, 'x'));
        index.commit();  // over a MiB: a snapshot
    }
    const std::string snapshot = path + "/snapshot";
    // A copy of the good snapshot, written back before each case so each case's damage is applied
    // to intact bytes.
    const std::string intact = [&] {
        std::ifstream in(snapshot, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    ASSERT_EQ(file_size(path + "/log"), 24u);  // everything is in the snapshot
    const std::string damaged = "Text index at " + path + ": the snapshot is damaged (";
    // offset, bytes written there ("" cuts the file there), the message's start
    const std::vector<std::tuple<std::uintmax_t, std::string, std::string>> cases = {
        {intact.size() / 2, "~", damaged + "checksum mismatch)"},
        {intact.size() - 1, "~", damaged + "checksum mismatch)"},
        {intact.size() - 100, "", damaged + "checksum mismatch)"},
        {10, "", damaged + "not a text index snapshot)"},
        {0, "", damaged + "not a text index snapshot)"},
        {0, "TVRNTEXT", damaged + "not a text index snapshot)"},
        {8, "\x02", "Text index at " + path + ": its format version 2 is not one this version of tavrin reads"},
    };
    // Each case restores the snapshot, damages it and expects a Storage error with the listed
    // start. Following the header layout in ForgedSnapshotContentIsRefused, offset 8 is the first
    // byte of the 4-byte version after the 8-byte magic.
    for (const auto& [offset, bytes, message] : cases) {
        {
            std::ofstream out(snapshot, std::ios::binary | std::ios::trunc);
            out << intact;
        }
        damage(snapshot, offset, bytes);
        try {
            TextIndex::open_with_config(path, 16, TokenizerPreset::Default);
            ADD_FAILURE() << "opened a damaged snapshot at " << offset;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Storage);
            // rfind(message, 0) == 0 holds only when message is a prefix of what().
            EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
        }
    }
    // A log without its snapshot.
    std::filesystem::remove(snapshot);
    EXPECT_EQ(expect_error([&] {
                  TextIndex::open_with_config(path, 16, TokenizerPreset::Default);
              }).rfind(damaged + "missing)", 0),
              0u);

    // A directory of the Xapian database earlier versions kept.
    const std::string older = dir.file("older");
    std::filesystem::create_directories(older);
    // A directory holding a file named iamglass is recognised as the older layout and refused with
    // its own message.
    std::ofstream(older + "/iamglass") << "x";
    const std::string message = expect_error([&] { TextIndex::open_with_config(older, 16, TokenizerPreset::Default); });
    EXPECT_EQ(message.rfind("Text index at " + older + ": it was written by an older version of tavrin", 0), 0u)
        << message;
}

// The content of a snapshot passes its checksum but says something impossible: refused, never
// read out of bounds (the checksum is recomputed over the forged bytes).
TEST(TextIndex, ForgedSnapshotContentIsRefused) {
    TempDir dir;
    const std::string path = dir.file("text_index");
    { TextIndex::open_with_config(path, 16, TokenizerPreset::Default); }
    const std::string snapshot = path + "/snapshot";
    const std::string header = [&] {
        std::ifstream in(snapshot, std::ios::binary);
        std::string bytes(std::istreambuf_iterator<char>(in), {});
        return bytes.substr(0, 8 + 4 + 8 + 4 + 7);  // magic, version, generation, "default"
    }();
    // Frames the content as a real snapshot: the kept header, the content length as 8
    // little-endian bytes, the content, then a CRC32 over everything before it as 4 little-endian
    // bytes, so only the content checks can refuse it.
    const auto write = [&](const std::string& content) {
        std::string bytes = header;
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(content.size() >> (8 * i)));
        bytes += content;
        const std::uint32_t crc = crc32({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(crc >> (8 * i)));
        std::ofstream(snapshot, std::ios::binary | std::ios::trunc) << bytes;
    };
    // documents, next rank, (id length, id, rank)*, terms, (term length, term, postings,
    // (document delta, count, position delta*)*)*
    const auto bytes = [](std::initializer_list<int> values) {
        // Each value becomes one byte, so the forged numbers stay below 256.
        std::string out;
        for (const int v : values) out.push_back(static_cast<char>(v));
        return out;
    };
    const int a = 'a';
    const int b = 'b';
    const int t = 't';
    // Worked valid case, read with the layout above: 1 document and next rank 1, id "a" of length
    // 1 with rank 0, 1 term "t" of length 1 with 1 posting, whose document delta is 0 and whose 1
    // position has delta 0. Each other case bends this so that the message names the listed
    // reason.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {bytes({1, 1, 1, a, 0, 1, 1, t, 1, 0, 1, 0}), ""},  // valid: "a" holds "t" once
        {bytes({5, 1, 1, a, 0, 0}), "document count"},
        {bytes({1, 1, 1, a, 5, 0}), "rank beyond"},
        {bytes({2, 2, 1, a, 0, 1, a, 1, 0}), "stored twice"},
        {bytes({1, 1, 1, a, 0, 1, 1, t, 1, 1, 1, 0}), "beyond the documents"},
        {bytes({1, 1, 1, a, 0, 1, 1, t, 1, 0, 0}), "without positions"},
        {bytes({1, 1, 1, a, 0, 1, 1, t, 1, 0, 9, 0}), "position count"},
        {bytes({1, 1, 1, a, 0, 1, 1, t, 1, 0, 1, 0, 0}), "after the last term"},
        {bytes({1, 1, 1, a, 0, 1, 1, t, 1, 0, 1, 0xff, 0xff, 0xff, 0xff, 0xff}), "number"},
        {bytes({2, 2, 1, a, 0, 1, b, 1, 1, 1, t, 2, 1, 1, 0, 0, 1, 0}), "out of order"},
    };
    for (const auto& [content, reason] : cases) {
        write(content);
        // The valid forgery must open and answer a search.
        if (reason.empty()) {
            TextIndex index = TextIndex::open_with_config(path, 16, TokenizerPreset::Default);
            EXPECT_EQ(ids_of(index.search("t", 5)), std::vector<std::string>{"a"});
            continue;
        }
        const std::string message =
            expect_error([&] { TextIndex::open_with_config(path, 16, TokenizerPreset::Default); });
        EXPECT_EQ(message.rfind("Text index at " + path + ": the snapshot is damaged (", 0), 0u) << message;
        // Each message is checked for its fixed start and for the reason appearing anywhere in it.
        EXPECT_NE(message.find(reason), std::string::npos) << message;
    }
}

// A commit the disk refuses changes nothing visible and keeps its changes for the next one.
TEST(TextIndex, AFailedCommitKeepsEveryChangeUncommitted) {
    TempDir dir;
    const std::string path = dir.file("text_index");
    const std::string moved = dir.file("moved");
    TextIndex index = TextIndex::open_with_config(path, 64, TokenizerPreset::Default);
    index.index_document("a", "apple tree");
    index.index_document("b", "apple pie");
    index.commit();
    // Saved so the failed commit can be shown to leave hits and scores untouched.
    const auto before = index.search("apple", 10);

    index.delete_document("a");
    index.index_document("b", "banana");
    // 3,000 texts of 406 bytes, over a MiB in all, send this commit down the snapshot path.
    for (int i = 0; i < 3000; ++i) index.index_document("n" + std::to_string(i), "apple " + std::string(400, 'y'));
    // The directory is gone, so the snapshot this commit needs cannot be written.
    std::filesystem::rename(path, moved);
    EXPECT_THROW(index.commit(), Error);
    EXPECT_TRUE(index.has_uncommitted_changes());
    // Still the 2 committed documents; the delete of a and the new text of b stay pending.
    EXPECT_EQ(index.document_count(), 2u);
    const auto after = index.search("apple", 10);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].id, before[i].id);
        EXPECT_EQ(after[i].score, before[i].score);
    }
    EXPECT_TRUE(matching(index, "banana").empty());

    std::filesystem::rename(moved, path);
    // The same pending changes now commit: b plus 3,000 new documents, with a deleted, make 3001.
    index.commit();
    EXPECT_FALSE(index.has_uncommitted_changes());
    EXPECT_EQ(index.document_count(), 3001u);
    EXPECT_EQ(matching(index, "banana"), std::set<std::string>{"b"});
    EXPECT_EQ(index.search("apple", 1).size(), 1u);
    const auto committed = index.search("apple OR banana", 5);
    index = TextIndex::in_memory(1, TokenizerPreset::Default);  // lets go of the directory
    // The reopen succeeds only because the assignment above released the directory; its order must
    // match the committed one.
    TextIndex reopened = TextIndex::open_with_config(path, 64, TokenizerPreset::Default);
    EXPECT_EQ(reopened.document_count(), 3001u);
    EXPECT_EQ(ids_of(reopened.search("apple OR banana", 5)), ids_of(committed));
}

}  // namespace
