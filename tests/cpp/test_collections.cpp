/*
 * Tests for the rule for collection names, including its Unicode letter and digit classes and
 * UTF-8 decoding. Also tests the list of files StorePaths gives for a store, and deleting and
 * recreating collections, nested ones included. Most tests build collection "a", which holds a
 * nested "inner". Every kind of store file is present: vectors, graph, records snapshot and a log
 * with unflushed writes. The tests then check which files remain, which names list_collections
 * reports and which errors are raised. A main file renamed to the deletion marker stands for a
 * deletion cut short. A lock held on that marker, or on a store being open, makes deletion or
 * creation fail without touching any file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "core/unicode.hpp"
#include "kest/checkpoint.hpp"
#include "kest/file_io.hpp"
#include "test_kest_util.hpp"
#include "vector/store/collections.hpp"
#include "vector/store/vector_store.hpp"

using namespace tavrin;
using namespace tavrin::vector::store;
namespace fs = std::filesystem;
using kest::testing::error_of;
using kest::testing::TempDir;

namespace {

// Every rejected non-empty name gets this one message, including ill-formed UTF-8 and non-decimal
// numerals, even though letters of any script are accepted.
constexpr const char* kAlnum = "Collection name must contain only alphanumeric characters and underscores";

// Every entry under `dir`, recursively, relative to it.
std::set<std::string> tree(const fs::path& dir) {
    // Comparing two results of this function catches any file or directory added or removed
    // anywhere below `dir`.
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        out.insert(fs::relative(entry.path(), dir).string());
    return out;
}

// The output is the same for a given seed. Ids are prefix plus index, metadata is {"i": index},
// and each element is uniform in [-1, 1).
std::vector<BatchItem> batch(std::size_t n, std::uint32_t dim, const std::string& prefix, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<BatchItem> items;
    for (std::size_t i = 0; i < n; ++i) {
        BatchItem item{format("{}{}", prefix, i), std::vector<float>(dim), Json{{"i", i}}};
        for (float& x : item.vector) x = uniform(rng);
        items.push_back(std::move(item));
    }
    return items;
}

// A collection store with every kind of file a store writes: vectors, graph and records
// written by a flush, and single writes in the log after it. Dropped without a flush.
void fill_collection(const std::string& parent, const std::string& name) {
    auto store = open_or_create_collection(parent, name, ParentShape{4, false});
    store->set_batch(batch(300, 4, "b", 1));
    store->flush();
    store->set_batch(batch(30, 4, "c", 2));
    store->checkpoint_wal();  // vectors only: the records snapshot
    // These three writes go to the log only. The store is destroyed without a flush when the
    // function returns.
    for (int i = 0; i < 3; ++i) store->set(format("s{}", i), std::vector<float>{1, 2, 3, float(i)}, Json::object());
}

// Collection "a" of `parent`, filled, with a filled nested collection "inner"; its paths.
kest::StorePaths fill_collection_with_nested(const std::string& parent) {
    fill_collection(parent, "a");
    // The nested collection's parent is the base path of collection "a", not the top-level store.
    fill_collection(collection_paths(parent, "a").base, "inner");
    return collection_paths(parent, "a");
}

}  // namespace

TEST(Unicode, LettersAndDecimalDigitsOfEveryScript) {
    // The cases include a titlecase letter, a modifier letter and a character outside the Basic
    // Multilingual Plane, all counted as letters.
    for (char32_t c : {U'a', U'Z', U'é', U'Ø', U'ß', U'Ω', U'ж', U'Я', U'日', U'語', U'ك', U'ʰ', U'ǅ', U'𠀀'}) {
        EXPECT_TRUE(is_unicode_letter(c)) << std::hex << std::uint32_t(c);
        EXPECT_FALSE(is_unicode_decimal_digit(c)) << std::hex << std::uint32_t(c);
    }
    // Decimal digits from several scripts, fullwidth and mathematical forms included, count as
    // digits and not as letters.
    for (char32_t c : {U'0', U'9', U'٣', U'۴', U'४', U'๙', U'０', U'𝟎'}) {
        EXPECT_TRUE(is_unicode_decimal_digit(c)) << std::hex << std::uint32_t(c);
        EXPECT_FALSE(is_unicode_letter(c)) << std::hex << std::uint32_t(c);
    }
    // Numbers that are not decimal digits, marks, punctuation, separators, unassigned.
    for (char32_t c : {U'²', U'Ⅻ', U'½', U'\u0301', U'_', U'-', U'.', U'/', U' ', U'\0', U'\u00A0', char32_t(0x0378),
                       char32_t(0x10FFFF)}) {
        EXPECT_FALSE(is_unicode_letter(c) || is_unicode_decimal_digit(c)) << std::hex << std::uint32_t(c);
    }
}

TEST(Unicode, DecodeUtf8RefusesEveryIllFormedSequence) {
    EXPECT_EQ(decode_utf8("aé日𠀀"), std::u32string(U"aé日𠀀"));
    // An empty input decodes to an empty string, not to a failure.
    EXPECT_EQ(decode_utf8(""), std::u32string());
    // The bad inputs are overlong forms, surrogates, values above the Unicode range, bytes never
    // valid in UTF-8, truncated sequences, and a stray continuation byte after a complete
    // character.
    for (std::string bad : std::vector<std::string>{"\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xF0\x80\x80\xAF",
                                                    "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF",
                                                    "\xC3", "\xE6\x97", "a\xC3(", "\xE6\x97\xA5\x80"}) {
        EXPECT_FALSE(decode_utf8(bad)) << bad;
    }
}

TEST(Collections, NameRule) {
    // Names made only of "_" or only of digits pass. Non-ASCII letters and digits pass too.
    for (const char* good : {"docs", "_", "x_1", "émile", "日本語", "Ωmega", "Жук", "٣٤", "a٣"}) {
        EXPECT_NO_THROW(check_collection_name(good)) << good;
    }
    EXPECT_EQ(error_of([] { check_collection_name(""); }), "Collection name cannot be empty");
    // The embedded NUL is kept by passing a length of 3. "x²" fails because a superscript is not a
    // decimal digit.
    for (std::string bad : std::vector<std::string>{"a-b", "a b", "a.b", "..", "../x", "a/b", std::string("a\0b", 3),
                                                    "x²", "\xC3", "a\xED\xA0\x80"}) {
        EXPECT_EQ(error_of([&] { check_collection_name(bad); }), kAlnum) << bad;
    }
}

TEST(StorePaths, FilesListsEveryFileAStoreWrites) {
    // The list is what deletion removes: a file a store writes and the list misses would
    // outlive its store. The store goes through each kind of write and checkpoint.
    TempDir dir;
    const auto paths = kest::StorePaths::from_base(dir.file("db"));
    EXPECT_EQ(paths.checkpoint_marker, kest::checkpoint_marker_path(paths));
    EXPECT_EQ(paths.directory, paths.base);
    // A base ending in ".kest" gets an empty directory. Plain "db" uses its base as the directory.
    EXPECT_EQ(kest::StorePaths::from_base(dir.file("db.kest")).directory, "");
    const auto listed = paths.files();
    EXPECT_EQ(listed.front(), paths.main);
    // The list has no duplicates, since the set keeps its size.
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size());

    std::set<std::string> seen;
    // Records the top-level entries after each phase. Files that come and go between phases are
    // still caught.
    auto look = [&] {
        for (const auto& entry : fs::directory_iterator(dir.file(""))) seen.insert(entry.path().string());
    };
    {
        catalog::CollectionSchema schema;
        schema.dense = catalog::DenseSchema{4};
        auto store = VectorStore::create(paths.base, schema);
        store->set_batch(batch(300, 4, "b", 1));
        store->flush();
        look();
        store->set("x", std::vector<float>{1, 2, 3, 4}, Json::object());
        store->checkpoint_wal();
        look();
        store->delete_batch({"b1", "b2"});
        store->compact();
        store->flush();
        look();
    }
    // Every file seen at any phase must be in the list. The next check requires that these four
    // kinds were written at all, so the test is not passing vacuously.
    for (const auto& file : seen) EXPECT_NE(std::find(listed.begin(), listed.end(), file), listed.end()) << file;
    for (const auto& file : {paths.vecs, paths.segments, paths.records, paths.wal})
        EXPECT_TRUE(seen.count(file)) << file;
}

TEST(Collections, DeleteRemovesEveryFileAndNestedCollections) {
    TempDir dir;
    const std::string parent = dir.file("db");
    const auto a = fill_collection_with_nested(parent);
    fill_collection(parent, "b");
    for (const auto& file : {a.vecs, a.segments, a.records, a.wal_meta}) ASSERT_TRUE(fs::exists(file)) << file;
    // The snapshot is taken before deletion. Only entries named "a", or starting with "a." or
    // "a/", may disappear, so "b" and its files must be untouched.
    const auto b_files = tree(collections_directory(parent));

    delete_collection(parent, "a");
    std::set<std::string> b_only;
    for (const auto& entry : b_files) {
        if (!entry.starts_with("a.") && !entry.starts_with("a/") && entry != "a") b_only.insert(entry);
    }
    EXPECT_EQ(tree(collections_directory(parent)), b_only);
    EXPECT_EQ(list_collections(parent), std::vector<std::string>{"b"});
    // A second deletion finds no collection, not a partial one.
    EXPECT_EQ(error_of([&] { delete_collection(parent, "a"); }), "Collection 'a' not found");
}

TEST(Collections, DeleteIsRefusedWhileTheStoreOrANestedOneIsOpen) {
    TempDir dir;
    const std::string parent = dir.file("db");
    const auto a = fill_collection_with_nested(parent);
    const auto before = tree(dir.file(""));
    for (const std::string& held : {a.base, collection_paths(a.base, "inner").base}) {
        // Holding either "a" or its nested "inner" open makes deletion fail with the lock message.
        // The tree comparison shows no file was removed before that failure.
        auto open = VectorStore::open(held);
        EXPECT_EQ(error_of([&] { delete_collection(parent, "a"); }), kest::kLockedMessage) << held;
        EXPECT_EQ(tree(dir.file("")), before) << held;
    }
    // Once the open store leaves scope its lock is released and deletion goes through.
    delete_collection(parent, "a");
    EXPECT_EQ(list_collections(parent), std::vector<std::string>{});
}

TEST(Collections, RecreatedCollectionReadsNothingOfTheDeletedOne) {
    // Side files of an earlier store under the name (what an older deletion or a crash leaves):
    // a log with records, a records snapshot, vectors, a graph and a nested collection. A store
    // created over them would replay the log at its next open.
    TempDir dir;
    const std::string parent = dir.file("db");
    const auto a = fill_collection_with_nested(parent);
    // Removing only the main file is enough for the collection to stop being listed. Its log,
    // snapshot, vectors and nested directory stay behind.
    fs::remove(a.main);
    EXPECT_EQ(list_collections(parent), std::vector<std::string>{});
    {
        auto fresh = open_or_create_collection(parent, "a", ParentShape{4, false});
        // The new store starts empty even though the old log still holds records.
        EXPECT_EQ(fresh->records().live_count(), 0u);
        fresh->set("new", std::vector<float>{4, 3, 2, 1}, Json::object());
    }
    auto reopened = open_or_create_collection(parent, "a", ParentShape{4, false});
    // After a reopen only the new record exists, so the leftover log was not replayed. The nested
    // "inner" is gone from a's listing.
    EXPECT_EQ(reopened->ids(), std::vector<std::string>{"new"});
    EXPECT_EQ(list_collections(a.base), std::vector<std::string>{});
}

TEST(Collections, InterruptedDeletionIsFinishedByTheNextCreation) {
    TempDir dir;
    const std::string parent = dir.file("db");
    const auto a = fill_collection_with_nested(parent);
    // The state right after deletion's rename.
    fs::rename(a.main, a.deletion_marker);
    EXPECT_EQ(list_collections(parent), std::vector<std::string>{});
    // With the main file renamed away, the collection is neither listed nor deletable.
    EXPECT_EQ(error_of([&] { delete_collection(parent, "a"); }), "Collection 'a' not found");
    {
        // A deletion still running elsewhere holds the marker locked: creation waits for it.
        kest::FileDescriptor deleting = kest::open_file(a.deletion_marker, O_RDWR);
        kest::lock_exclusive(deleting.get());
        // While another descriptor holds the marker's exclusive lock, creation fails with the lock
        // message and does not go ahead.
        EXPECT_EQ(error_of([&] {
                      open_or_create_collection(parent, "a", ParentShape{4, false});
                  }),
                  kest::kLockedMessage);
    }
    // The descriptor closed at the end of the block above, so creation can proceed. It clears
    // every leftover, the marker and the nested directory included, leaving only a fresh store's
    // three files.
    auto fresh = open_or_create_collection(parent, "a", ParentShape{4, false});
    EXPECT_EQ(fresh->records().live_count(), 0u);
    EXPECT_EQ(tree(collections_directory(parent)), (std::set<std::string>{"a.kest", "a.wal", "a.wal.meta"}));
}
