// Writes one valid input per fuzz target into <corpus dir>/<target>/seed so the fuzzers start
// from well-formed files instead of having to discover magics and CRCs.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "graph/edge_store.hpp"
#include "kest/file.hpp"
#include "kest/wal_records.hpp"
#include "text/changes.hpp"
#include "text/inverted_index.hpp"
#include "vector/hnsw/graph_file.hpp"
#include "vector/sparse/sparse_index.hpp"
#include "vector/store/multi_vec_storage.hpp"

using namespace tavrin;
using namespace tavrin::kest;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes bytes to corpus/target/name, creating the target directory and replacing any earlier
// file.
void put(const std::string& corpus, const std::string& target, const std::string& name, const Bytes& bytes) {
    std::filesystem::create_directories(corpus + "/" + target);
    std::ofstream out(corpus + "/" + target + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The leading byte is the kind that fuzz_wal_records picks with data[0] % 4: 0 upsert, 1 delete, 2
// insert edge, 3 delete edge.
Bytes with_kind(std::uint8_t kind, Bytes payload) {
    payload.insert(payload.begin(), kind);
    return payload;
}

}  // namespace

// Takes exactly one argument, the corpus directory, and returns 2 otherwise. The store is built in
// corpus/.store, which is removed at the end.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string corpus = argv[1];
    const std::string dir = corpus + "/.store";
    std::filesystem::create_directories(dir);
    const std::string base = dir + "/db";

    // Every optional section of the schema is set, so the schema and manifest seeds carry each
    // part.
    catalog::CollectionSchema schema;
    schema.name = "seed";
    schema.dense = catalog::DenseSchema{3};
    schema.sparse = catalog::SparseSchema{};
    schema.multi = catalog::MultiVectorSchema{};
    schema.multi->d_proj = 4;
    schema.text = catalog::TextSchema{};
    schema.graph = catalog::GraphSchema{};

    // Ids a and b sit in slots 0 and 2, slot 1 is marked deleted, slot 0 has metadata, and slots 0
    // and 2 hold dense vectors.
    StoredRecords records;
    records.ids = {{"a", 0}, {"b", 2}};
    records.deleted.add(1);
    records.metadata = {{0, R"({"k":"v"})"}};
    records.dense_slots = {0, 2};
    const StoredRecordsTable table(records);

    // Short byte strings stored in the checkpoint as its graph and metadata index.
    Bytes graph = {1, 2, 3, 4};
    Bytes blob = {9, 9};
    {
        KestFile file = KestFile::create(base, 3);
        CheckpointData data;
        data.schema = schema;
        data.graph = graph;
        data.metadata_index = blob;
        // One delete is logged before the manifest is written and four more records after it, then
        // the log is synced.
        file.log_delete("x");
        file.write_kest_manifest(table, data);

        float vector[] = {1, 2, 3};
        std::uint32_t indices[] = {1, 5};
        float values[] = {0.5f, 1.5f};
        TokenMatrix tokens(2, {1, 2, 3, 4});
        Json metadata = {{"n", 1}, {"s", "x"}};
        // An upsert with every part present: a 3-float vector, two sparse entries, two tokens of
        // dimension 2 and JSON metadata.
        UpsertView upsert{"a", vector, indices, values, &tokens, &metadata};
        file.log_upsert_record(upsert);
        file.log_delete("a");
        Bytes edge_metadata = {'{', '}'};
        file.log_insert_edge("a", "b", "t", 1.0f, edge_metadata);
        file.log_delete_edge("a", "b", "t");
        file.sync();
        file.write_records_snapshot(table);

        Bytes payload;
        encode_upsert(payload, upsert);
        put(corpus, "fuzz_wal_records", "upsert", with_kind(0, payload));
        encode_delete(payload, "a");
        put(corpus, "fuzz_wal_records", "delete", with_kind(1, payload));
        encode_insert_edge(payload, "a", "b", "t", 1.0f, edge_metadata);
        put(corpus, "fuzz_wal_records", "insert_edge", with_kind(2, payload));
        encode_delete_edge(payload, "a", "b", "t");
        put(corpus, "fuzz_wal_records", "delete_edge", with_kind(3, payload));
    }

    // The header seed is the first kHeaderSize bytes and the footer seed the last kFooterSize
    // bytes of the main file.
    Bytes main_file = read_all(base + ".kest");
    put(corpus, "fuzz_main_file", "seed", main_file);
    put(corpus, "fuzz_header", "seed", Bytes(main_file.begin(), main_file.begin() + kHeaderSize));
    put(corpus, "fuzz_footer", "seed", Bytes(main_file.end() - kFooterSize, main_file.end()));
    auto footer = KestFooter::from_bytes(
        std::span<const std::uint8_t, kFooterSize>(main_file.data() + main_file.size() - kFooterSize, kFooterSize));
    // The manifest seed runs from just past the block header at manifest_offset up to the footer,
    // which takes the manifest to be the last block before the footer.
    Bytes manifest(main_file.begin() + static_cast<std::ptrdiff_t>(footer.manifest_offset + kManifestHeaderSize),
                   main_file.end() - kFooterSize);
    put(corpus, "fuzz_manifest", "seed", manifest);
    // Encoded on its own, since fuzz_schema reads a bare schema.
    Bytes schema_bytes;
    CompactWriter out(schema_bytes);
    encode_schema(out, schema);
    put(corpus, "fuzz_schema", "seed", schema_bytes);
    put(corpus, "fuzz_records_snapshot", "seed", read_all(base + ".records"));
    put(corpus, "fuzz_wal_log", "seed", read_all(base + ".wal"));

    // A small graph with links on more than one level.
    vector::hnsw::HNSWIndex index(3, vector::hnsw::HNSWIndex::default_params(4, 20), distance::Metric::L2);
    for (int i = 0; i < 40; ++i) {
        // The third coordinate is i, so all 40 points differ.
        const float point[] = {static_cast<float>(i % 7), static_cast<float>(i % 5), static_cast<float>(i)};
        index.insert(point);
    }
    put(corpus, "fuzz_graph", "seed", vector::hnsw::encode_graph(index));

    // A sparse index of a few records sharing dimensions.
    vector::sparse::SparseIndex sparse;
    for (std::uint32_t slot = 0; slot < 6; ++slot) {
        // Slot s holds indices s, s+3 and 40: every slot shares dimension 40, and slot 0's index 3
        // meets slot 3's. Slot 0's middle value is 0.
        sparse.insert(slot, SparseVector{{slot, slot + 3, 40}, {1.0f, 0.5f * static_cast<float>(slot), -2.0f}});
    }
    put(corpus, "fuzz_sparse_index", "seed", sparse.to_bytes());

    // An edge store with a cycle, a self-loop, two types and metadata.
    graph::EdgeStore edges;
    // a to b to c to a forms the cycle, c to c the self-loop, with types x and y.
    edges.add_edge(graph::Edge{"a", "b", "x", 1.0f, Json{{"k", 1}}});
    edges.add_edge(graph::Edge{"b", "c", "x", 0.5f, std::nullopt});
    edges.add_edge(graph::Edge{"c", "a", "y", 2.0f, Json::array({1, "s"})});
    edges.add_edge(graph::Edge{"c", "c", "x", 1.0f, std::nullopt});
    put(corpus, "fuzz_edge_store", "seed", edges.to_bytes());

    // A query using every operator, and words the code chain cuts.
    const std::string query = R"(getUserName "big cats" (dogs OR Größe) -XMLParser NOT "a \"b\"" AND c)";
    put(corpus, "fuzz_text_query", "seed", Bytes(query.begin(), query.end()));

    // A text index's content: two documents, one replaced, positions of a repeated term. The
    // changes of a log frame go to the same target: its decoder reads both.
    {
        text::InvertedIndex index;
        text::TokenList tokens;
        index.begin_batch();
        for (const auto& [id, body] : {std::pair{"a", "big cats big dogs"}, {"b", "getUserName"}, {"a", "cats"}}) {
            text::tokenize(catalog::TokenizerPreset::Code, body, tokens);
            index.add_document(id, tokens);
        }
        index.end_batch();
        std::string content;
        index.encode(content);
        put(corpus, "fuzz_text_snapshot", "seed", Bytes(content.begin(), content.end()));
        std::string changes;
        // An add with text and a delete with empty text.
        text::append_change(changes, text::ChangeKind::Add, "a", "big cats");
        text::append_change(changes, text::ChangeKind::Delete, "b", {});
        put(corpus, "fuzz_text_snapshot", "changes", Bytes(changes.begin(), changes.end()));
    }

    // Stored tokens: dimension 3, two slot entries (the second empty), then the floats.
    TokenMatrix document(3, {1.0f, 2.0f, 3.0f, -1.0f, 0.5f, 0.25f});
    auto storage = vector::store::MultiVecStorage::from_slot_tokens(3, {{0, &document}}, 2);
    // The fuzzer reads dimension 3 % 8 = 3 and a split of min(size - 2, 2 * 6) = 12, so the next
    // 12 bytes are taken as the offsets and the rest as the floats.
    std::vector<std::uint8_t> tokens_seed = {3, 2};
    const auto offsets = storage.offset_bytes();
    tokens_seed.insert(tokens_seed.end(), offsets.begin(), offsets.end());
    tokens_seed.insert(tokens_seed.end(), storage.vector_bytes().begin(), storage.vector_bytes().end());
    put(corpus, "fuzz_token_storage", "seed", tokens_seed);
    // Leaves only the per-target seed directories in the corpus.
    std::filesystem::remove_all(dir);
    return 0;
}
