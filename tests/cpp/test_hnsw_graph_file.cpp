/*
 * Round-trips an HNSW index through its byte encoding and checks the exact layout, the refusal of
 * damaged input, and the borrowing reader that takes vectors from a mapped vector file.
 * sample_index builds a seeded graph with placeholder gaps. expect_same_graph compares two indexes
 * field by field and cell by cell. The error_of helpers turn a decode into its error text, with an
 * empty string for success. Each section is self-contained: graphs are rebuilt per test, and the
 * two file-backed tests write to a per-process temporary path and remove it afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <vector>

#include "vector/hnsw/graph_file.hpp"

using namespace tavrin::vector::hnsw;
using tavrin::distance::Metric;

namespace {

// Builds a reproducible graph: the same seed gives the same vectors and, through the index's own
// stored rng state, the same levels. Every slot with slot % 9 == 4 is skipped, so for n = 600
// slots 4, 13, ..., 598 stay empty (67 of them), while slot 599 is inserted and the graph still
// spans 600 slots.
HNSWIndex sample_index(std::size_t n, std::size_t dim, Metric metric, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    HNSWIndex index(dim, HNSWIndex::default_params(6, 40), metric);
    std::vector<float> v(dim);
    for (NodeId slot = 0; slot < n; ++slot) {
        if (slot % 9 == 4) continue;  // leaves placeholders behind
        for (float& x : v) x = normal(rng);
        index.insert(slot, v);
    }
    return index;
}

// Two indexes count as equal only if every header value, the rng state, each node's level, the raw
// vector bits and the full neighbour region match. Equal rng states mean later inserts draw the
// same levels in both.
void expect_same_graph(const HNSWIndex& a, const HNSWIndex& b) {
    ASSERT_EQ(a.len(), b.len());
    ASSERT_EQ(a.dimensions(), b.dimensions());
    EXPECT_EQ(a.entry_point(), b.entry_point());
    EXPECT_EQ(a.rng_state(), b.rng_state());
    EXPECT_EQ(a.metric(), b.metric());
    EXPECT_EQ(a.params().m, b.params().m);
    EXPECT_EQ(a.params().ef_construction, b.params().ef_construction);
    EXPECT_EQ(a.params().ml, b.params().ml);
    EXPECT_EQ(a.params().seed, b.params().seed);
    EXPECT_EQ(a.params().max_level, b.params().max_level);
    // The stride is the number of uint32 cells in one node's neighbour region, so one buffer of
    // that size holds a whole exported region.
    const std::size_t stride = a.storage().neighbors().stride();
    std::vector<std::uint32_t> ra(stride), rb(stride);
    for (NodeId node = 0; node < a.len(); ++node) {
        ASSERT_EQ(a.storage().level(node), b.storage().level(node));
        // Compares the float bits rather than their values, so -0.0 against 0.0 or differing NaN
        // payloads would still count as a mismatch.
        ASSERT_EQ(std::memcmp(a.storage().vector(node), b.storage().vector(node), a.dimensions() * 4), 0);
        a.storage().neighbors().export_region(node, ra.data());
        b.storage().neighbors().export_region(node, rb.data());
        ASSERT_EQ(ra, rb) << "node " << node;
    }
}

// The decoded index is thrown away. Only an HNSWError is caught, so any other exception escapes
// and fails the calling test.
std::string error_of(std::span<const std::uint8_t> bytes) {
    try {
        decode_graph(bytes);
    } catch (const HNSWError& e) {
        return e.what();
    }
    // An empty string means the bytes were accepted, and the tests rely on that to count refusals.
    return "";
}

// Same as above, but decodes in ranges of nodes_per_range nodes so the tests can compare the range
// path with the whole-graph path.
std::string error_of(std::span<const std::uint8_t> bytes, std::uint64_t nodes_per_range) {
    try {
        decode_graph(bytes, nodes_per_range);
    } catch (const HNSWError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// Spells out the full encoding of a one-node, two-dimensional L2 graph byte by byte. It then
// checks that an empty graph writes a zero entry-point flag with no node id after it.
TEST(HnswGraphFile, ByteLayoutOfASmallGraph) {
    HNSWIndex index(2, HNSWIndex::default_params(4, 100), Metric::L2);
    const float v[2] = {1.0f, -2.0f};
    index.insert(v);
    const auto bytes = encode_graph(index);
    // Each section starts with a 4-byte length: entry point is flag 1 plus node 0; the metric
    // section has length 1 and metric byte 0; the params section has length 9 = m (1) +
    // ef_construction (1) + ml (4) + seed (1) + max_level (1) + reserved (1).
    std::vector<std::uint8_t> expected = {'H', 'N', 'S', 'W', 'I', 'D', 'X', 0, 5, 0, 0, 0,  // magic, version
                                          1, 0, 0, 0, 0,                                   // entry point 0
                                          1, 0, 0, 0, 0,                                   // metric L2
                                          9, 0, 0, 0, 4, 100};                            // params: m, ef_construction
    // ml is copied as raw float bits rather than as a number, so the comparison is exact.
    const float ml = 0.36067376f;
    const auto* ml_bytes = reinterpret_cast<const std::uint8_t*>(&ml);
    expected.insert(expected.end(), ml_bytes, ml_bytes + 4);
    expected.insert(expected.end(), {42, 8, 0});  // seed, max_level, reserved
    // The rng state depends on the level draw during insert, so it is read back from the index
    // instead of being written out as a constant.
    const std::uint64_t state = index.rng_state();
    const auto* state_bytes = reinterpret_cast<const std::uint8_t*>(&state);
    expected.insert(expected.end(), state_bytes, state_bytes + 8);
    // Storage: 2 floats, dimension 2, 49 cells (stride 9 + 8 * 5), stride/m/m0/max_levels, 1 level.
    const std::uint64_t storage_length = 1 + 8 + 1 + 1 + 49 + 4 + 1 + 1;
    // The storage length counts 66 bytes: the count byte, 8 float bytes, dimension and cell-count
    // bytes, 49 cell bytes, 4 layout bytes, the node-count byte and one level byte.
    const auto* length_bytes = reinterpret_cast<const std::uint8_t*>(&storage_length);
    expected.insert(expected.end(), length_bytes, length_bytes + 8);
    // The count of stored floats: one node times two dimensions.
    expected.push_back(2);
    const auto* floats = reinterpret_cast<const std::uint8_t*>(v);
    expected.insert(expected.end(), floats, floats + 8);
    // Dimension 2, then 49 cells. The stride is 9 + 8 * 5 with m = 4, i.e. a count plus 2m links
    // for layer 0 and a count plus m links for each of 8 upper levels.
    expected.insert(expected.end(), {2, 49});
    // The lone node has no neighbours, so every cell is zero and takes one byte.
    expected.insert(expected.end(), 49, 0);
    // The layout fields are stride 49, m 4, m0 8 and max_levels 8. Then come the node count 1 and
    // the level drawn for node 0.
    expected.insert(expected.end(), {49, 4, 8, 8, 1, index.storage().level(0)});
    EXPECT_EQ(bytes, expected);

    // Without an entry point the metric section length follows the flag directly.
    const HNSWIndex empty(3, HNSWIndex::default_params(16, 100), Metric::Dot);
    // Bytes 12..17 are the entry flag 0 followed directly by the metric section: length 1 and then
    // metric 2 for Dot.
    const auto empty_bytes = encode_graph(empty);
    EXPECT_EQ(std::vector<std::uint8_t>(empty_bytes.begin() + 12, empty_bytes.begin() + 18),
              (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 2}));
    // Decoding the empty graph must also work and give back no entry point.
    const HNSWIndex back = decode_graph(empty_bytes);
    EXPECT_FALSE(back.entry_point());
    EXPECT_EQ(back.metric(), Metric::Dot);
}

// Runs for all three metrics, since the metric is part of the file and changes search results.
TEST(HnswGraphFile, RoundTripThroughAFileKeepsEveryCellAndSearch) {
    for (Metric metric : {Metric::L2, Metric::Cosine, Metric::Dot}) {
        const HNSWIndex index = sample_index(600, 12, metric, 3);
        // The process id keeps concurrent test processes from sharing one temporary file.
        const auto path = std::filesystem::temp_directory_path() / ("tavrin_graph_" + std::to_string(::getpid()));
        write_graph_file(path.string(), index);
        const HNSWIndex back = read_graph_file(path.string());
        // The file is removed before the assertions, so a failed comparison does not leave it
        // behind.
        std::filesystem::remove(path);
        expect_same_graph(index, back);
        const std::vector<float> q(12, 0.5f);
        // Equal search results show the decoded graph routes the same way, not just that it holds
        // the same bytes.
        EXPECT_EQ(index.search(q, 10, 50), back.search(q, 10, 50));
        // Re-encoding the decoded graph must give identical bytes, so encode and decode are exact
        // inverses here.
        EXPECT_EQ(encode_graph(back), encode_graph(index));
    }
    // A path whose directory does not exist surfaces as an HNSWError rather than some other
    // exception type.
    EXPECT_THROW(read_graph_file("/nonexistent/dir/graph.segments"), HNSWError);
}

TEST(HnswGraphFile, RejectsBadMagicAndVersion) {
    auto bytes = encode_graph(sample_index(20, 4, Metric::L2, 1));
    auto wrong_magic = bytes;
    // The error lists the magic bytes as decimals, so 'X' appears as 88 in the first position.
    wrong_magic[0] = 'X';
    EXPECT_EQ(error_of(wrong_magic), "Storage error: Invalid magic: expected HNSWIDX\\0, got [88, 78, 83, 87, 73, 68, 88, 0]");
    auto version4 = bytes;
    // Byte 8 is the low byte of the little-endian version field, so this turns version 5 into 4.
    version4[8] = 4;
    EXPECT_EQ(error_of(version4), "Storage error: Unsupported version: expected 5, got 4");
}

// First, every proper prefix of a valid encoding must be refused. Then random damage must either
// be refused or give a graph whose search stays within its own slots. Finally, lengths that
// promise too much must be refused.
TEST(HnswGraphFile, TruncatedOrDamagedInputIsRejectedOrHarmless) {
    const HNSWIndex index = sample_index(60, 5, Metric::Cosine, 2);
    const auto bytes = encode_graph(index);
    // Length runs from 0 up to size - 1, so the full encoding is never included; each shorter
    // prefix must yield an error.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        const std::string error = error_of({bytes.data(), length});
        ASSERT_FALSE(error.empty()) << "a prefix of " << length << " bytes decoded";
    }
    // Twenty bytes end inside the metric section (bytes 17..21), so the read of that section comes
    // up short.
    EXPECT_EQ(error_of({bytes.data(), 20}), "IO error: failed to fill whole buffer");

    // Random byte damage: the reader either refuses the bytes or yields a graph that searches
    // without touching anything outside itself.
    std::mt19937 rng(9);
    // The query has 5 dimensions to match the graph's dim of 5.
    const std::vector<float> q = {1, 0, 0, 0, 0};
    int refused = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        auto damaged = bytes;
        // Cycles through 1 to 4 overwritten bytes per trial. A random position can be hit twice,
        // and a byte can get its old value back.
        const int flips = 1 + trial % 4;
        for (int f = 0; f < flips; ++f) damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng());
        try {
            const HNSWIndex back = decode_graph(damaged);
            // An all-true filter still runs the filtered search path over every node, which must
            // stay inside the decoded graph.
            const auto results = back.search_with_filter(q, 5, 20, [](NodeId) { return true; });
            // Slots at or past len() would mean the search read outside the decoded nodes.
            for (const auto& [slot, d] : results) ASSERT_LT(slot, back.len());
        } catch (const HNSWError&) {
            ++refused;
        }
    }
    // Guards against a decoder that accepts everything; with 3000 trials, some damage must be
    // refused.
    EXPECT_GT(refused, 0);

    // Lengths that promise more than the file holds are refused before anything is allocated.
    const std::size_t storage_length_at = 12 + 5 + 5 + 4 + bytes[22] + 8;
    auto long_section = bytes;
    // An all-0xFF storage length is far larger than the remaining bytes.
    std::memset(long_section.data() + storage_length_at, 0xFF, 8);
    EXPECT_EQ(error_of(long_section), "IO error: failed to fill whole buffer");
    auto many_floats = bytes;
    // Eight bytes that read as one enormous float count.
    const std::uint8_t huge_count[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
    // Inserted at the start of the storage section, where the one-byte float count sat.
    many_floats.insert(many_floats.begin() + storage_length_at + 8, huge_count, huge_count + 8);
    // After the insert, the old count byte has moved 8 places on, to storage_length_at + 16, so
    // removing it keeps the rest of the section unchanged.
    many_floats.erase(many_floats.begin() + storage_length_at + 16);  // drops the old count byte
    EXPECT_EQ(error_of(many_floats), "Serialization error: Hit the end of buffer, expected more data");
}

// Decoding in fixed-size node ranges must give the same graph as decoding node after node. On
// damaged input it must give exactly the same error text, whatever the range size.
TEST(HnswGraphFile, DecodingInRangesGivesTheGraphAndErrorsOfOneWholeRange) {
    const HNSWIndex index = sample_index(600, 6, Metric::L2, 5);
    const auto bytes = encode_graph(index);
    // With 600 slots this is a single range covering every node.
    const std::uint64_t whole = index.len();  // one range: node after node
    expect_same_graph(index, decode_graph(bytes, whole));
    for (std::uint64_t range : {1, 7, 64, 599})
        expect_same_graph(decode_graph(bytes, whole), decode_graph(bytes, range));

    // The cells end before the four layout fields, the node count (two bytes) and a level byte
    // per node; damage there falls in the last range of every range size.
    const std::size_t cells_end = bytes.size() - 600 - 2 - 4;
    // Confirms the arithmetic landed on the stride field before any damage is aimed relative to
    // it.
    ASSERT_EQ(bytes[cells_end], index.storage().neighbors().stride());
    std::mt19937 rng(11);
    int refused = 0;
    for (int trial = 0; trial < 600; ++trial) {
        auto damaged = bytes;
        // Even trials damage the 200 bytes just before cells_end, which lie in the cells of the
        // last nodes; odd trials damage anywhere.
        const bool in_last_nodes = trial % 2 == 0;
        for (int f = 0; f <= trial % 3; ++f) {
            // For example, rng() % 200 == 0 writes the final cell byte at cells_end - 1.
            const std::size_t at = in_last_nodes ? cells_end - 1 - rng() % 200 : rng() % bytes.size();
            damaged[at] = static_cast<std::uint8_t>(rng());
        }
        // The whole-graph decode sets the reference outcome, which is either an error text or an
        // empty string.
        const std::string expected = error_of(damaged, whole);
        if (!expected.empty()) ++refused;
        // Range sizes 1, 7 and 64 split 600 nodes differently, yet each must report the same first
        // failure.
        for (std::uint64_t range : {1, 7, 64}) {
            ASSERT_EQ(error_of(damaged, range), expected) << "trial " << trial << ", ranges of " << range;
        }
        // When the damage is accepted, range decoding must still build the same graph as whole
        // decoding.
        if (expected.empty()) expect_same_graph(decode_graph(damaged, whole), decode_graph(damaged, 7));
    }
    // More than a quarter of the 600 damaged inputs must be refused.
    EXPECT_GT(refused, 150);
}

namespace {

// The bytes of a vector file for `index`: node i at byte i * dim * 4, zeros for the nodes in
// `zeroed` (a checkpoint zero-fills deleted slots).
std::vector<std::uint8_t> vector_file_of(const HNSWIndex& index, const std::set<NodeId>& zeroed) {
    // One row is dim floats of 4 bytes each. Zeroed nodes keep their row, so every node i stays at
    // byte i * row.
    const std::size_t row = index.dimensions() * 4;
    std::vector<std::uint8_t> bytes(index.len() * row, 0);
    for (NodeId node = 0; node < index.len(); ++node) {
        if (!zeroed.count(node)) std::memcpy(bytes.data() + node * row, index.storage().vector(node), row);
    }
    return bytes;
}

// Writes index to a temporary graph file on construction and deletes it on destruction. Every
// instance in one process uses the same path, so only one may exist at a time.
struct GraphFile {
    // The member initializer runs before the constructor body, so path is set by the time
    // write_graph_file uses it.
    std::string path = (std::filesystem::temp_directory_path() / ("tavrin_borrow_" + std::to_string(::getpid()))).string();
    explicit GraphFile(const HNSWIndex& index) { write_graph_file(path, index); }
    ~GraphFile() { std::filesystem::remove(path); }
};

}  // namespace

// Checks that a borrowing read points vectors of borrowed nodes straight into the map. Every other
// node gets its own copy. The result must match the written graph, even after further inserts.
TEST(HnswGraphFile, BorrowingReadServesVectorsFromTheMapAndCopiesTheRest) {
    for (Metric metric : {Metric::L2, Metric::Cosine, Metric::Dot}) {
        HNSWIndex index = sample_index(600, 12, metric, 3);
        // Every fifth node stands for a deleted record: zeros in the vector file, not borrowed.
        std::set<NodeId> deleted;
        // The borrow set says which nodes take their vector from the map. Nodes left out are
        // filled from the graph file.
        tavrin::Bitmap borrow;
        for (NodeId node = 0; node < index.len(); ++node) {
            if (node % 5 == 0) {
                deleted.insert(node);
            } else {
                borrow.add(node);
            }
        }
        // Node 700 is past both the 600-node graph and the 600-row map; the read must skip it
        // rather than fail.
        borrow.add(700);  // past the graph: ignored, though outside the map
        // The map is exactly len rows of 12 floats, 28800 bytes, so node 599 is its last row.
        const auto map = tavrin::MemoryMap::from_bytes(vector_file_of(index, deleted).data(), index.len() * 12 * 4);
        const GraphFile file(index);
        HNSWIndex back = read_graph_file_borrowing(file.path, map, borrow);

        // Borrowed vectors are checked by pointer identity against this base.
        const auto* map_floats = reinterpret_cast<const float*>(map->data());
        for (NodeId node = 0; node < back.len(); ++node) {
            const float* v = back.storage().vector(node);
            if (borrow.contains(node)) {
                // Node n's vector must sit at float offset n * 12 in the map.
                ASSERT_EQ(v, map_floats + node * 12) << "node " << node << " is not read in place";
            } else {
                // A node that is not borrowed must not point anywhere into the map, which holds
                // zeros for deleted nodes.
                ASSERT_FALSE(v >= map_floats && v < map_floats + back.len() * 12) << "node " << node;
            }
        }
        // Same floats, links, levels and search results as the graph that was written; the
        // deleted nodes route with their own vectors, not the zeros of the vector file.
        expect_same_graph(index, back);
        const std::vector<float> q(12, 0.5f);
        EXPECT_EQ(index.search(q, 10, 50), back.search(q, 10, 50));
        EXPECT_EQ(encode_graph(back), encode_graph(index));

        // Nodes inserted afterwards own their vectors and link exactly as in the original.
        std::mt19937 rng(7);
        std::normal_distribution<float> normal;
        std::vector<float> v(12);
        // Slots 600..699 are beyond the map. Because the rng state was restored from the file, the
        // two indexes draw the same levels for them.
        for (NodeId slot = 600; slot < 700; ++slot) {
            for (float& x : v) x = normal(rng);
            index.insert(slot, v);
            back.insert(slot, v);
        }
        // Matching bytes after the inserts show the new links were chosen with the same vectors in
        // both indexes.
        EXPECT_EQ(encode_graph(back), encode_graph(index));
        EXPECT_EQ(index.search(q, 10, 50), back.search(q, 10, 50));
    }
}

// With a 6-dimensional graph each row is 24 bytes. The borrowing read must compare the vector file
// with the graph's own vectors and refuse a mismatch, naming the node.
TEST(HnswGraphFile, BorrowingReadRejectsAVectorFileOfAnotherGraph) {
    const HNSWIndex index = sample_index(400, 6, Metric::L2, 5);
    const GraphFile file(index);
    tavrin::Bitmap all;
    all.addRange(0, index.len());
    // Every node is borrowed, so any row of the vector file can be checked.
    auto error_with = [&](const std::vector<std::uint8_t>& bytes) -> std::string {
        try {
            read_graph_file_borrowing(file.path, tavrin::MemoryMap::from_bytes(bytes.data(), bytes.size()), all);
        } catch (const HNSWError& e) {
            return e.what();
        }
        return "";
    };
    // An exact copy of the graph's vectors must be accepted.
    const auto good = vector_file_of(index, {});
    EXPECT_EQ(error_with(good), "");

    // Renumbered slots: from node 100 on, every node holds the next node's vector.
    auto shifted = good;
    // Removing row 100 moves every later row up one place.
    shifted.erase(shifted.begin() + 100 * 24, shifted.begin() + 101 * 24);
    // Pads the end with a zero row, so the file length stays 400 rows and node 399 reads zeros.
    shifted.insert(shifted.end(), 24, 0);
    // Rows 100..399 all differ, yet node 399 is reported, so the last node is checked before
    // earlier ones.
    EXPECT_EQ(error_with(shifted), "Storage error: the vector file differs from the graph at node 399");

    // Differences that spare the last nodes are found by the nodes spread over the range.
    auto other = good;
    // Nodes 390..399 keep their true vectors, so a check of only the final nodes would pass.
    for (std::size_t i = 0; i < 390 * 24; ++i) other[i] ^= 0x5A;
    // Node 0 is reported, so the checks include nodes spread across the range and not just the
    // last ones.
    EXPECT_EQ(error_with(other), "Storage error: the vector file differs from the graph at node 0");

    // A vector file too short for the borrowed nodes is refused before any of them is read.
    const std::vector<std::uint8_t> cut(good.begin(), good.end() - 24);
    // 399 rows leave node 399 without a row, and the length check fires before any vector
    // comparison.
    EXPECT_EQ(error_with(cut), "Storage error: node 399 lies outside the vector file");
}
