// The read-only check of a store's files: every byte of every file changed in turn, and files
// cut short, must be reported (where the file's format can tell) and must never make the check
// throw, crash or write.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kest/header.hpp"
#include "kest/paths.hpp"
#include "kest/wal.hpp"
#include "test_kest_util.hpp"
#include "vector/store/vector_store.hpp"
#include "vector/store/verify.hpp"

using namespace tavrin;
using namespace tavrin::vector::store;
using tavrin::kest::testing::Bytes;
using tavrin::kest::testing::read_file;
using tavrin::kest::testing::TempDir;
using tavrin::kest::testing::write_file;

namespace {

constexpr std::uint32_t kDim = 3;

// A store with a checkpoint (main file, vector file and its checksums, graph file) and three
// logged writes after it, left without a flush.
std::string make_store(const TempDir& dir) {
    const std::string base = dir.file("db");
    catalog::CollectionSchema schema;
    schema.dense = catalog::DenseSchema{kDim};
    auto store = VectorStore::create(base, schema);
    for (int i = 0; i < 40; ++i) {
        const float f = static_cast<float>(i);
        store->set("r" + std::to_string(i), std::vector<float>{f, f / 2, -f}, Json{{"i", i}});
    }
    store->flush();
    store->set("late", std::vector<float>{1, 2, 3}, Json{{"late", true}});
    store->set("r3", std::vector<float>{9, 9, 9}, Json::object());
    store->delete_batch({"r5"});
    return base;
}

bool mentions(const VerifyReport& report, const std::string& file) {
    return std::any_of(report.findings.begin(), report.findings.end(),
                       [&](const VerifyFinding& f) { return f.file == file; });
}

std::string describe(const VerifyReport& report) {
    std::string out;
    for (const auto& f : report.findings) out += f.file + ": " + f.problem + "\n";
    return out;
}

// Byte offsets of the log's records: (start of each record's sequence number field).
std::vector<std::uint64_t> log_record_starts(const Bytes& log) {
    std::vector<std::uint64_t> starts;
    for (std::uint64_t at = 0; at + kest::kWalHeaderSize <= log.size() && log[at] != 0;) {
        starts.push_back(at);
        at += kest::kWalHeaderSize + tavrin::kest::testing::le(log, at + 12, 4);
    }
    return starts;
}

class VerifyStore : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = make_store(dir_);
        paths_ = kest::StorePaths::from_base(base_);
        for (const std::string& file : files()) pristine_[file] = read_file(file);
    }

    std::vector<std::string> files() const {
        return {paths_.main, paths_.wal, paths_.wal_meta, paths_.vecs, paths_.vecs_checksums, paths_.segments};
    }

    // Verifies and checks that no file changed: `file` holds `expected`, the others their
    // pristine bytes.
    VerifyReport verify_expecting(const std::string& file, const Bytes& expected) {
        VerifyReport report;
        EXPECT_NO_THROW(report = verify_store(base_)) << file;
        for (const std::string& other : files()) {
            EXPECT_EQ(read_file(other), other == file ? expected : pristine_[other]) << other << " was written";
        }
        return report;
    }

    // Verifies with one byte of `file` inverted, changed in place (rewriting the whole file each
    // time would wait for the file system to write the replaced blocks back), then restored.
    VerifyReport verify_with_flipped(const std::string& file, std::uint64_t at) {
        Bytes changed = pristine_[file];
        changed[at] ^= 0xFF;
        poke(file, at, changed[at]);
        VerifyReport report = verify_expecting(file, changed);
        poke(file, at, pristine_[file][at]);
        return report;
    }

    VerifyReport verify_cut(const std::string& file, std::size_t length) {
        const Bytes& original = pristine_[file];
        std::filesystem::resize_file(file, length);
        VerifyReport report = verify_expecting(file, Bytes(original.begin(), original.begin() + length));
        write_file(file, original);
        return report;
    }

    static void poke(const std::string& file, std::uint64_t at, std::uint8_t value) {
        std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(at));
        out.put(static_cast<char>(value));
    }

    TempDir dir_;
    std::string base_;
    kest::StorePaths paths_;
    std::map<std::string, Bytes> pristine_;
};

}  // namespace

TEST_F(VerifyStore, ASoundStoreHasNoFindings) {
    const VerifyReport report = verify_store(base_);
    EXPECT_TRUE(report.ok());
    EXPECT_TRUE(report.findings.empty()) << describe(report);
    EXPECT_EQ(report.records, 40u);
    EXPECT_EQ(report.log_records, 3u);
    EXPECT_EQ(report.graph_nodes, 40u);
    EXPECT_EQ(report.files.size(), 6u);
}

TEST_F(VerifyStore, EveryChangedByteIsReportedWhereTheFormatCanTellAndNeverThrows) {
    const Bytes log = pristine_[paths_.wal];
    const std::vector<std::uint64_t> records = log_record_starts(log);
    ASSERT_EQ(records.size(), 3u);
    // Bytes no reader can tell from another value: the header's record count (a hint, not
    // checked against anything) and its reserved word, and the sequence number of the last log
    // record (any larger value still follows the one before it).
    std::set<std::pair<std::string, std::uint64_t>> blind;
    for (std::uint64_t at = 12; at < 20; ++at) blind.insert({paths_.main, at});
    for (std::uint64_t at = 40; at < 48; ++at) blind.insert({paths_.main, at});
    for (std::uint64_t at = records.back() + 4; at < records.back() + 12; ++at) blind.insert({paths_.wal, at});

    for (const std::string& file : files()) {
        if (file == paths_.segments) continue;  // links have no checksum: see the next test
        const Bytes& original = pristine_[file];
        // Byte by byte, except the main file header's unused zero bytes, which are sampled.
        auto next = [&](std::uint64_t at) {
            return file == paths_.main && at >= 48 && at + 7 < kest::kHeaderSize ? at + 7 : at + 1;
        };
        for (std::uint64_t at = 0; at < original.size(); at = next(at)) {
            const VerifyReport report = verify_with_flipped(file, at);
            if (blind.count({file, at}) != 0) continue;
            EXPECT_TRUE(mentions(report, file)) << file << " byte " << at << " changed unnoticed";
            if (file != paths_.wal || at < records.back()) {
                EXPECT_FALSE(report.ok()) << file << " byte " << at << "\n" << describe(report);
            }
        }
    }
}

TEST_F(VerifyStore, AChangedGraphVectorIsReportedAndStructureDamageDoesNotThrow) {
    const Bytes& graph = pristine_[paths_.segments];
    std::size_t reported = 0;
    for (std::uint64_t at = 0; at < graph.size(); ++at) {
        const VerifyReport report = verify_with_flipped(paths_.segments, at);
        if (!report.ok()) ++reported;
    }
    // The graph file's vectors (40 x 3 floats) and every length and count field are checked;
    // only a changed neighbour id that still names a node goes unnoticed.
    EXPECT_GT(reported, 40u * kDim * 4);
}

TEST_F(VerifyStore, FilesCutShortAreReportedAndNeverThrow) {
    for (const std::string& file : files()) {
        const Bytes& original = pristine_[file];
        for (std::size_t length : {std::size_t{0}, std::size_t{1}, original.size() / 2, original.size() - 1}) {
            const VerifyReport report = verify_cut(file, length);
            // A log cut at a record boundary is a shorter, sound log.
            if (file == paths_.wal) continue;
            EXPECT_FALSE(report.ok()) << file << " cut to " << length;
        }
    }
}

TEST_F(VerifyStore, MissingFilesAndALockedStore) {
    std::filesystem::remove(paths_.vecs);
    VerifyReport report = verify_store(base_);
    EXPECT_FALSE(report.ok());
    EXPECT_TRUE(mentions(report, paths_.vecs)) << describe(report);
    write_file(paths_.vecs, pristine_[paths_.vecs]);

    std::filesystem::remove(paths_.vecs_checksums);
    report = verify_store(base_);
    EXPECT_TRUE(report.ok());
    ASSERT_EQ(report.findings.size(), 1u);
    EXPECT_EQ(report.findings[0].severity, VerifyFinding::Severity::Warning);
    write_file(paths_.vecs_checksums, pristine_[paths_.vecs_checksums]);

    {
        auto open = VectorStore::open(base_);
        EXPECT_EQ(tavrin::kest::testing::error_of([&] { verify_store(base_); }),
                  "Database is locked by another process");
    }
    std::filesystem::remove(paths_.main);
    try {
        verify_store(base_);
        FAIL() << "no error for a missing store";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    }
}
