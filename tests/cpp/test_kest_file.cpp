/*
 * Tests the kest store: how file paths are named, the byte layout of the header and footer, and
 * how KestFile creates, opens and validates a store. They also cover the process lock,
 * configuration values, checkpoint rewrites and the write-ahead log. main_file builds raw main
 * files with chosen faults, so open can be driven into each of its error paths. A main file is a
 * 4096-byte header, an 8-byte manifest header (length and CRC), the manifest and a 64-byte footer.
 * The footer records the manifest offset and where the footer itself starts.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/crc32.hpp"
#include "kest/file.hpp"
#include "kest/header.hpp"
#include "test_kest_util.hpp"

namespace tavrin::kest {
namespace {

using testing::Bytes;
using testing::error_of;
using testing::le;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The message for any footer that is missing, too short or fails its check.
constexpr const char* kBadFooter = "Invalid or missing KestFooter. Legacy V1 files are no longer supported.";

// A main file of a header, `manifest` bytes at 4096 behind a ManifestHeader, and a footer.
// `declared_length` overrides the manifest length in the block header.
Bytes main_file(const Bytes& manifest, std::optional<std::uint32_t> declared_length = {},
                std::optional<std::uint64_t> manifest_offset = {}) {
    // A default header; its values are the fallbacks that the runtime tests expect.
    KestHeader header;
    auto head = header.to_bytes();
    Bytes out(head.begin(), head.end());
    // The manifest header carries the manifest's length and CRC.
    ManifestHeader block = ManifestHeader::make(manifest);
    // Overriding the length leaves the CRC computed over the real manifest, so the header's length
    // and CRC no longer agree.
    if (declared_length) block.length = *declared_length;
    auto block_bytes = block.to_bytes();
    out.insert(out.end(), block_bytes.begin(), block_bytes.end());
    out.insert(out.end(), manifest.begin(), manifest.end());
    // The footer records the manifest offset, defaulting to the header size, and its own starting
    // position, which is the current file length.
    auto footer = KestFooter::make(manifest_offset.value_or(kHeaderSize), out.size()).to_bytes();
    out.insert(out.end(), footer.begin(), footer.end());
    return out;
}

// A ".kest" suffix is added unless the final path component already ends in it. Side files are
// named from the base exactly as given.
TEST(KestPaths, MainFileAndSideFileNames) {
    EXPECT_EQ(compute_kest_path("db"), "db.kest");
    EXPECT_EQ(compute_kest_path("db.kest"), "db.kest");
    EXPECT_EQ(compute_kest_path("/a/b.c/db"), "/a/b.c/db.kest");
    // The suffix check looks only at the final component, so ".kest" on a directory does not
    // count.
    EXPECT_EQ(compute_kest_path("/a/x.kest/db"), "/a/x.kest/db.kest");
    EXPECT_EQ(compute_kest_path("db.kestrel"), "db.kestrel.kest");
    // A bare ".kest" name still gets the suffix, so a name with nothing before the suffix does not
    // count as already suffixed.
    EXPECT_EQ(compute_kest_path(".kest"), ".kest.kest");

    // Both base forms lead to the same main file.
    auto plain = StorePaths::from_base("db");
    auto suffixed = StorePaths::from_base("db.kest");
    EXPECT_EQ(plain.main, suffixed.main);
    EXPECT_EQ(plain.wal, "db.wal");
    EXPECT_EQ(plain.wal_meta, "db.wal.meta");
    EXPECT_EQ(plain.vecs, "db.vecs");
    EXPECT_EQ(plain.records, "db.records");
    // Unlike the main file, side files keep the ".kest" in the base, so the two bases give
    // different side file names.
    EXPECT_EQ(suffixed.wal, "db.kest.wal");
    EXPECT_EQ(suffixed.vecs, "db.kest.vecs");
}

// Checks the little-endian field offsets: magic at 0, version 1 at 4, dimensions at 8, count at
// 12, quantization at 20 and metric at 21 (Dot is 2). Then come m 16, ef_construction 100 and
// ef_search 100 at 24, 28 and 32, and reserved at 40. Every byte from 48 on is zero.
TEST(KestHeader, LayoutAndLenientFields) {
    KestHeader header;
    header.dimensions = 384;
    header.count = 0x0102030405ull;
    header.quantization = true;
    header.metric = distance::Metric::Dot;
    header.reserved = 77;
    auto bytes = header.to_bytes();
    Bytes raw(bytes.begin(), bytes.end());
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 4), (Bytes{'K', 'E', 'S', 'T'}));
    EXPECT_EQ(le(raw, 4, 4), 1u);
    EXPECT_EQ(le(raw, 8, 4), 384u);
    EXPECT_EQ(le(raw, 12, 8), 0x0102030405ull);
    EXPECT_EQ(raw[20], 1);
    EXPECT_EQ(raw[21], 2);
    EXPECT_EQ(le(raw, 24, 4), 16u);
    EXPECT_EQ(le(raw, 28, 4), 100u);
    EXPECT_EQ(le(raw, 32, 4), 100u);
    EXPECT_EQ(le(raw, 40, 8), 77u);
    for (std::size_t i = 48; i < raw.size(); ++i) ASSERT_EQ(raw[i], 0) << i;

    // from_bytes accepts these values without error; only the magic is strictly checked.
    raw[20] = 2;  // only 1 means quantization on
    raw[21] = 7;  // out-of-range metric reads as l2
    KestHeader back = KestHeader::from_bytes(raw);
    EXPECT_FALSE(back.quantization);
    EXPECT_EQ(back.metric, distance::Metric::L2);
    EXPECT_EQ(back.reserved, 77u);

    raw[0] = 'X';
    EXPECT_EQ(error_of([&] { KestHeader::from_bytes(raw); }), "Invalid magic bytes");
}

// The footer starts with a fixed magic. Its CRC at byte 60 covers bytes 0..59, so damage to any
// covered byte, or to the CRC itself, fails verification.
TEST(KestFooter, CrcCoversTheFirstSixtyBytes) {
    auto bytes = KestFooter::make(4096, 4200).to_bytes();
    EXPECT_EQ(le(Bytes(bytes.begin(), bytes.end()), 0, 4), 0x0DEDB002u);
    EXPECT_EQ(le(Bytes(bytes.begin(), bytes.end()), 60, 4), tavrin::crc32(std::span(bytes.data(), 60)));
    EXPECT_TRUE(KestFooter::from_bytes(bytes).verify());
    // Byte 61 lies inside the stored CRC, so changing it breaks the comparison from the other
    // side.
    for (std::size_t i : {0u, 5u, 9u, 30u, 59u, 61u}) {
        auto damaged = bytes;
        damaged[i] ^= 0x01;
        EXPECT_FALSE(KestFooter::from_bytes(damaged).verify()) << "byte " << i;
    }
}

// A new store writes a main file with an empty manifest and creates the log and log-meta files.
// Reopening takes its dimensions from the header.
TEST(KestFile, NewStoreLayout) {
    TempDir dir;
    auto base = dir.file("db");
    {
        // The store is created inside a scope, so it is closed before the raw read and the reopen.
        KestFile file = KestFile::create(base, 3);
        EXPECT_EQ(file.dimensions(), 3u);
        EXPECT_EQ(file.config(), (ConfigMap{{"dimensions", 3}}));
        EXPECT_EQ(file.wal_len(), 0u);
        EXPECT_FALSE(file.has_vec_file());
    }
    // For example, with an empty manifest of k bytes the file is 4096 + 8 + k + 64 bytes.
    Bytes bytes = read_file(base + ".kest");
    KestManifest empty;
    Bytes manifest = encode_manifest(empty);
    ASSERT_EQ(bytes.size(), 4096 + 8 + manifest.size() + 64);
    EXPECT_EQ(KestHeader::from_bytes(bytes).dimensions, 3u);
    // The manifest header at 4096 holds the length, then at 4100 the CRC of the manifest, which
    // follows at 4104.
    EXPECT_EQ(le(bytes, 4096, 4), manifest.size());
    EXPECT_EQ(le(bytes, 4100, 4), tavrin::crc32(manifest));
    EXPECT_EQ(Bytes(bytes.begin() + 4104, bytes.end() - 64), manifest);
    Bytes footer(bytes.end() - 64, bytes.end());
    // Footer bytes 8..15 hold the manifest offset; bytes 16..23 hold where the footer starts.
    EXPECT_EQ(le(footer, 8, 8), 4096u);
    EXPECT_EQ(le(footer, 16, 8), bytes.size() - 64);
    EXPECT_TRUE(std::filesystem::exists(base + ".wal"));
    EXPECT_TRUE(std::filesystem::exists(base + ".wal.meta"));

    // Reopening works once the creating KestFile is gone; a live one would hold the lock.
    KestFile reopened = KestFile::open(base);
    EXPECT_EQ(reopened.dimensions(), 3u);  // from the header: the manifest has no entry
    EXPECT_EQ(reopened.metric(), distance::Metric::L2);
    EXPECT_EQ(reopened.hnsw_m(), 16u);
    EXPECT_EQ(reopened.count(), 0u);
    EXPECT_EQ(reopened.manifest_wal_replay_cutoff(), std::nullopt);
    ASSERT_NE(reopened.main_map(), nullptr);
    EXPECT_EQ(reopened.main_map()->size(), bytes.size());
}

// Each damaged file goes into its own directory and must fail with its own message. The undamaged
// file must then open.
TEST(KestFile, OpenRefusesDamagedFiles) {
    Bytes manifest = encode_manifest(KestManifest{});
    Bytes good = main_file(manifest);
    Bytes bad_footer = good;
    // Lands 34 bytes into the footer, inside the range its CRC covers.
    bad_footer[bad_footer.size() - 30] ^= 1;
    Bytes bad_magic = good;
    // Damages the header magic while leaving the footer intact.
    bad_magic[1] = 'X';
    Bytes bad_crc = good;
    // Byte 4104 is the first manifest byte, so the stored CRC no longer matches.
    bad_crc[4104] ^= 0x01;
    // A well-formed frame around a one-byte manifest that the manifest decoder cannot read to the
    // end.
    Bytes undecodable = main_file({0x05});

    struct Case {
        const char* name;
        Bytes bytes;
        std::string message;
    };
    // 4159 bytes is one short of header plus footer. UINT64_MAX - 3 overflows when the 8-byte
    // manifest header is added. good.size() - 4 leaves no room for that header. A length one too
    // long reads a footer byte into the manifest, so it passes the bounds check but fails the CRC.
    const std::vector<Case> cases = {
        {"4159 bytes", Bytes(4159, 0), kBadFooter},
        {"footer CRC", bad_footer, kBadFooter},
        {"header magic", bad_magic, "Invalid magic bytes"},
        {"manifest offset overflow", main_file(manifest, {}, UINT64_MAX - 3), "Manifest offset overflow"},
        {"manifest header past the end", main_file(manifest, {}, good.size() - 4), "Manifest header out of bounds"},
        {"declared length one too long", main_file(manifest, manifest.size() + 1),
         "Manifest CRC mismatch - data may be corrupted"},
        {"declared length past the end", main_file(manifest, 100000), "Manifest data out of bounds"},
        {"manifest CRC", bad_crc, "Manifest CRC mismatch - data may be corrupted"},
        {"undecodable manifest", undecodable, "Failed to decode manifest: Hit the end of buffer, expected more data"},
    };
    // Each case writes only db.kest and opens through the base "db".
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir.file("db.kest"), c.bytes);
        EXPECT_EQ(error_of([&] { KestFile::open(dir.file("db")); }), c.message) << c.name;
    }
    TempDir dir;
    write_file(dir.file("db.kest"), good);
    EXPECT_NO_THROW(KestFile::open(dir.file("db")));
}

// While one KestFile holds the store, other opens and creates fail, whichever base form names it.
// Once the KestFile is closed, the store opens again.
TEST(KestFile, AdvisoryLockKeepsASecondOpenOut) {
    TempDir dir;
    auto base = dir.file("db");
    {
        KestFile first = KestFile::create(base, 4);
        // Opening through "db.kest" reaches the same main file, so it is refused as well.
        EXPECT_EQ(error_of([&] { KestFile::open(base); }), "Database is locked by another process");
        // The same main file reached through the other base path is locked too.
        EXPECT_EQ(error_of([&] { KestFile::open(base + ".kest"); }), "Database is locked by another process");
        // Creating over a locked store fails and leaves it whole.
        auto before = read_file(base + ".kest");
        // The refused create must not truncate or rewrite the existing file.
        EXPECT_EQ(error_of([&] { KestFile::create(base, 9); }), "Database is locked by another process");
        EXPECT_EQ(read_file(base + ".kest"), before);

        // The fork makes a second process that tries its own open.
        pid_t child = ::fork();
        // The child uses _exit, so the parent's gtest state and destructors are not run a second
        // time.
        if (child == 0) {
            // The child inherits nothing of the lock's ownership for a fresh open.
            bool locked = error_of([&] { KestFile::open(base); }) == "Database is locked by another process";
            ::_exit(locked ? 0 : 1);
        }
        // The child's exit status reports whether it was refused: 0 means the lock kept it out.
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The lock goes away when `first` is destroyed at the end of its scope.
    EXPECT_NO_THROW(KestFile::open(base));
}

// Configuration values feed the runtime accessors. Quantization is on only for the value 1. A
// dimensions value over u32 is stored in the map but rejected at runtime.
TEST(KestFile, ConfigurationEntries) {
    TempDir dir;
    KestFile file = KestFile::create(dir.file("db"), 4);
    file.put_config("quantization", 1);
    EXPECT_TRUE(file.quantization());
    // Any value other than 1, here 2, turns quantization off.
    file.put_config("quantization", 2);
    EXPECT_FALSE(file.quantization());
    // Sets the stored quantization value back to 1.
    file.put_quantization_mode();
    EXPECT_TRUE(file.quantization());
    EXPECT_EQ(file.config().at("quantization"), 1u);

    file.put_config("dimensions", 8);
    EXPECT_EQ(file.dimensions(), 8u);
    // 2^32 is one past the u32 range.
    EXPECT_EQ(error_of([&] { file.put_config("dimensions", 1ull << 32); }), "dimensions overflow u32");
    EXPECT_EQ(file.dimensions(), 8u);
    // The map keeps the rejected value even though the runtime dimensions stay at 8.
    EXPECT_EQ(file.config().at("dimensions"), 1ull << 32);
}

// Multi-vector dimensions are the per-token width times 8 repetitions times 2^4 partitions, so
// token_dim 128 gives 16384. When d_proj is set it replaces token_dim. A dense schema takes
// precedence over both.
TEST(KestFile, RuntimeDimensionsFromSchema) {
    catalog::CollectionSchema schema;
    // A schema with neither dense nor multi vectors gives 0.
    EXPECT_EQ(runtime_dimensions_from_schema(schema), 0u);
    catalog::MultiVectorSchema multi;
    multi.token_dim = 128;
    schema.multi = multi;
    EXPECT_EQ(runtime_dimensions_from_schema(schema), 128u * 8 * 16);
    schema.multi->d_proj = 16;
    EXPECT_EQ(runtime_dimensions_from_schema(schema), 16u * 8 * 16);
    schema.multi->d_proj.reset();
    // 4e9 times 8 times 2^200 cannot fit in a u32, so the result saturates at 4294967295.
    schema.multi->token_dim = 4000000000u;
    schema.multi->partition_bits = 200;
    EXPECT_EQ(runtime_dimensions_from_schema(schema), 4294967295u);
    // Dense dimensions win even though the multi settings are still present.
    schema.dense = catalog::DenseSchema{12};
    EXPECT_EQ(runtime_dimensions_from_schema(schema), 12u);
}

// Two ids (a at slot 1, b at slot 2), slot 0 deleted, and metadata for slots 0 and 2.
StoredRecords sample_records() {
    StoredRecords records;
    records.ids = {{"a", 1}, {"b", 2}};
    records.deleted.add(0);
    records.metadata = {{0, R"({"old":true})"}, {2, R"({"n":2})"}};
    records.dense_slots = {1, 2};
    return records;
}

// A checkpoint rewrite empties the log, advances its epoch and swaps the main map. Sections are
// written at aligned offsets. After a reopen, records, schema, sections and configuration all come
// back from the new file.
TEST(KestFile, RewriteRoundTripsThroughOpen) {
    TempDir dir;
    auto base = dir.file("db");
    // A 10000-byte graph is large enough to push the next section past several alignment steps.
    Bytes graph(10000, 0x47);
    Bytes tokens = {1, 2, 3, 4};
    Bytes metadata_index = {5, 6};
    {
        KestFile file = KestFile::create(base, 4);
        file.set_metric(distance::Metric::Cosine);
        file.set_hnsw_params(32, 200, 50);
        file.put_config("text_tokenizer", 1);
        file.put_config("unrelated", 5);
        // Kept so the test can show that the rewrite installs a new map.
        auto old_map = file.main_map();

        float vector[] = {1, 2, 3, 4};
        UpsertView record;
        record.id = "a";
        record.vector = vector;
        file.log_upsert_record(record);
        file.log_delete("zz");
        // Two entries are logged and synced, so the epoch read next is the one this checkpoint
        // replaces.
        file.sync();
        std::uint64_t epoch = file.wal().epoch();

        catalog::CollectionSchema schema;
        schema.name = "col";
        schema.metric = distance::Metric::Cosine;
        schema.dense = catalog::DenseSchema{4};
        CheckpointData data;
        data.schema = schema;
        data.graph = graph;
        data.token_vectors = tokens;
        data.metadata_index = metadata_index;
        catalog::MultiVectorSchema multi;
        multi.seed = 7;
        multi.token_dim = 16;
        multi.d_proj = 8;
        data.multi_vector = multi;
        // The records and the checkpoint data become the new manifest and its sections.
        file.write_kest_manifest(StoredRecordsTable(sample_records()), data);

        // The log is emptied because its entries are now part of the checkpoint.
        EXPECT_EQ(file.wal_len(), 0u);
        EXPECT_EQ(file.wal().epoch(), epoch + 1);
        EXPECT_EQ(file.count(), 2u);
        // The rewrite went to a new file, so the map object changed.
        EXPECT_NE(file.main_map(), old_map);
        // Only graph and token vectors get sections; the metadata index is stored inside the
        // manifest.
        EXPECT_EQ(file.manifest().sections.size(), 2u);
        EXPECT_EQ(file.config().count("unrelated"), 1u);  // the runtime map is left as it was

        // A second process still cannot get in after the rename.
        pid_t child = ::fork();
        // The lock must still hold after the new file replaced the old one.
        if (child == 0) {
            bool locked = error_of([&] { KestFile::open(base); }) == "Database is locked by another process";
            ::_exit(locked ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // Sections and the manifest start at multiples of 8192. For example, 8192 + 10000 = 18192
    // rounds up to 24576, and the 4 token bytes end at 24580, which rounds up to 32768.
    Bytes bytes = read_file(base + ".kest");
    Bytes footer(bytes.end() - 64, bytes.end());
    std::uint64_t manifest_offset = le(footer, 8, 8);
    // Graph at 8192 (10000 bytes), tokens at the next boundary 24576, manifest at 32768.
    EXPECT_EQ(manifest_offset, 32768u);
    // The temporary file used for the rewrite must be gone once it has replaced the main file.
    EXPECT_FALSE(std::filesystem::exists(base + ".kest.tmp"));

    KestFile file = KestFile::open(base);
    const KestManifest& m = file.manifest();
    ASSERT_EQ(m.sections.size(), 2u);
    // Sections are listed in file order as offset, length and kind.
    EXPECT_EQ(m.sections[0], (NodeLocation{8192, 10000, SectionKind::Graph}));
    EXPECT_EQ(m.sections[1], (NodeLocation{24576, 4, SectionKind::TokenVectors}));
    EXPECT_EQ(Bytes(bytes.begin() + 8192, bytes.begin() + 8192 + 10000), graph);
    EXPECT_EQ(Bytes(bytes.begin() + 24576, bytes.begin() + 24580), tokens);
    ASSERT_TRUE(file.graph_section().has_value());
    EXPECT_EQ(file.graph_section()->offset, 8192u);
    // The highest slot among the ids: b at slot 2.
    EXPECT_EQ(m.max_slot, 2u);
    EXPECT_EQ(m.records.ids, sample_records().ids);
    EXPECT_EQ(m.records.metadata, sample_records().metadata);
    EXPECT_TRUE(m.records.deleted.contains(0));
    // The reverse map from slot to id is rebuilt from the ids.
    EXPECT_EQ(m.slot_to_id, (std::vector<std::pair<Slot, std::string>>{{1, "a"}, {2, "b"}}));
    EXPECT_EQ(m.metadata_index, metadata_index);
    EXPECT_EQ(m.schema->name, "col");
    EXPECT_EQ(file.metric(), distance::Metric::Cosine);
    EXPECT_EQ(file.hnsw_m(), 32u);
    EXPECT_EQ(file.hnsw_ef_construction(), 200u);
    EXPECT_EQ(file.count(), 2u);
    // The stored configuration replaces the runtime map. "unrelated" is dropped and text_tokenizer
    // kept. The muvera entries come from the multi schema, with defaults of 8 and 4 where none
    // were set. The log cutoff is the epoch (0) and max timestamp of the log the checkpoint
    // absorbed.
    EXPECT_EQ(file.config(), (ConfigMap{{"count", 2},
                                        {"dimensions", 4},
                                        {"quantization", 0},
                                        {"hnsw_m", 32},
                                        {"hnsw_ef_construction", 200},
                                        {"hnsw_ef_search", 50},
                                        {"metric", 1},
                                        {"manifest_wal_epoch", 0},
                                        {"manifest_wal_max_ts", 1},
                                        {"muvera_repetitions", 8},
                                        {"muvera_partition_bits", 4},
                                        {"muvera_seed", 7},
                                        {"muvera_token_dim", 16},
                                        {"muvera_d_proj", 8},
                                        {"text_tokenizer", 1}}));
    // Recovery skips log entries at or before this cutoff.
    EXPECT_EQ(file.manifest_wal_replay_cutoff(), (WalCutoff{0, 1}));
    // The epoch advanced by the rewrite persists across the reopen.
    EXPECT_EQ(file.wal().epoch(), 1u);
}

// After one logged delete and a 50000-byte graph, a second rewrite with an empty log and no data
// stores no max timestamp. That rewrite puts the manifest straight after the header and truncates
// away the old graph bytes.
TEST(KestFile, RewriteWithEmptyLogDropsMaxTsAndEndsAtFooter) {
    TempDir dir;
    auto base = dir.file("db");
    KestFile file = KestFile::create(base, 2);
    // One entry, so the first rewrite absorbs a non-empty log.
    file.log_delete("x");
    Bytes big(50000, 1);
    CheckpointData with_graph;
    with_graph.graph = big;
    // The first rewrite moves the epoch from 0 to 1.
    file.write_kest_manifest(StoredRecordsTable(sample_records()), with_graph);
    // The runtime map is not rebuilt by the rewrite, so this only shows the key is absent in
    // memory.
    EXPECT_EQ(file.config().count("manifest_wal_max_ts"), 0u);  // runtime map unchanged until reopen

    // Second rewrite: the log is empty, and the file shrinks to its new footer.
    file.write_kest_manifest(StoredRecordsTable(StoredRecords{}), CheckpointData{});
    // The second rewrite found an empty log, so no max timestamp is stored.
    Bytes bytes = read_file(base + ".kest");
    Bytes footer(bytes.end() - 64, bytes.end());
    // The file ending right after the new footer shows the 50000-byte graph did not survive.
    EXPECT_EQ(le(footer, 8, 8), 4096u);  // no sections: the manifest follows the header, as in a new file
    EXPECT_EQ(le(footer, 16, 8), bytes.size() - 64);

    // The manifest starts after the header and the 8-byte manifest header.
    KestManifest stored = decode_manifest(std::span(bytes).subspan(4096 + 8));
    EXPECT_EQ(stored.config.count("manifest_wal_max_ts"), 0u);
    // The stored epoch is the one in force at this rewrite, 1, after the first rewrite advanced
    // it.
    EXPECT_EQ(stored.config.at("manifest_wal_epoch"), 1u);
    EXPECT_EQ(stored.config.at("count"), 0u);
}

// With vec_file set, open tolerates the side file being missing, opens an empty one without
// mapping it, and maps one that has content.
TEST(KestFile, VectorSideFileFollowsTheConfiguration) {
    TempDir dir;
    auto base = dir.file("db");
    KestManifest manifest;
    // The dimensions come from the configuration here, not from the default header.
    manifest.config = {{"vec_file", 1}, {"dimensions", 2}};
    write_file(base + ".kest", main_file(encode_manifest(manifest)));
    {
        // Missing file: no descriptor (-1) and no map.
        KestFile file = KestFile::open(base);  // side file missing: opens without it
        EXPECT_FALSE(file.has_vec_file());
        EXPECT_EQ(file.vecs_fd(), -1);
        EXPECT_EQ(file.dimensions(), 2u);
    }
    write_file(base + ".vecs", {});
    {
        // Empty file: a valid descriptor, but nothing mapped.
        KestFile file = KestFile::open(base);  // empty side file: open, not mapped
        EXPECT_FALSE(file.has_vec_file());
        EXPECT_GE(file.vecs_fd(), 0);
    }
    // 16 bytes are two 2-dimensional float vectors; the map covers exactly the file.
    write_file(base + ".vecs", Bytes(16, 0));
    KestFile file = KestFile::open(base);
    EXPECT_TRUE(file.has_vec_file());
    EXPECT_EQ(file.vecs_map()->size(), 16u);
}

// Runtime values come from the configuration when it has a valid value, otherwise from the header.
// The metric prefers the schema over both, dimensions come from a dense schema, and count falls
// back to the size of the id map.
TEST(KestFile, RuntimeValuesPreferConfigurationOverHeader) {
    TempDir dir;
    auto base = dir.file("db");
    KestManifest manifest;
    // hnsw_m 2^33 is out of range, while the other three entries are valid.
    manifest.config = {{"metric", 2}, {"hnsw_m", 1ull << 33}, {"hnsw_ef_search", 7}, {"count", 12}};
    manifest.records.ids = {{"a", 0}};
    write_file(base + ".kest", main_file(encode_manifest(manifest)));
    {
        // Metric 2 reads as Dot.
        KestFile file = KestFile::open(base);
        EXPECT_EQ(file.metric(), distance::Metric::Dot);
        EXPECT_EQ(file.hnsw_m(), 16u);  // out of range: the header's value
        EXPECT_EQ(file.hnsw_ef_search(), 7u);
        EXPECT_EQ(file.count(), 12u);
    }
    // 9 is not a known metric value, and no count entry is given.
    manifest.config = {{"metric", 9}};
    catalog::CollectionSchema schema;
    schema.metric = distance::Metric::Cosine;
    schema.dense = catalog::DenseSchema{5};
    write_file(base + ".kest", main_file(encode_manifest(manifest)));
    {
        KestFile file = KestFile::open(base);
        EXPECT_EQ(file.metric(), distance::Metric::L2);  // unknown ordinal
        // With no count in the configuration, the single id gives 1.
        EXPECT_EQ(file.count(), 1u);                      // the id map's size
    }
    // The schema's metric and dense dimensions now take effect.
    manifest.schema = schema;
    write_file(base + ".kest", main_file(encode_manifest(manifest)));
    KestFile file = KestFile::open(base);
    EXPECT_EQ(file.metric(), distance::Metric::Cosine);
    EXPECT_EQ(file.dimensions(), 5u);
}

// Four logged operations, one of each kind, must survive a close and reopen in order and decode
// back to their contents.
TEST(KestFile, LoggedRecordsSurviveReopen) {
    TempDir dir;
    auto base = dir.file("db");
    {
        KestFile file = KestFile::create(base, 2);
        float vector[] = {0.5f, -1.0f};
        Json metadata = {{"tag", "x"}};
        UpsertView record;
        record.id = "a";
        record.vector = vector;
        record.metadata = &metadata;
        file.log_upsert_record(record);
        // Logs an edge insert with weight 2.0 and empty extra data, as the decoded weight later
        // confirms.
        file.log_insert_edge("a", "b", "links", 2.0f, {});
        file.log_delete_edge("a", "b", "links");
        file.log_delete("a");
        file.sync();
        // sync makes the four entries durable before the file closes.
        EXPECT_EQ(file.wal_len(), 4u);
    }
    // Reopening counts the same four entries from the log files.
    KestFile file = KestFile::open(base);
    EXPECT_EQ(file.wal_len(), 4u);
    // Recovery returns entries in the order they were logged.
    auto entries = file.wal().read_for_recovery();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].kind, WalKind::Upsert);
    // The upsert payload keeps both the vector and the metadata object.
    LoggedUpsert upsert = decode_upsert(entries[0].payload);
    EXPECT_EQ(upsert.vector, (std::vector<float>{0.5f, -1.0f}));
    EXPECT_EQ(upsert.metadata->at("tag"), "x");
    EXPECT_EQ(entries[1].kind, WalKind::InsertEdge);
    EXPECT_EQ(decode_insert_edge(entries[1].payload).weight, 2.0f);
    EXPECT_EQ(entries[2].kind, WalKind::DeleteEdge);
    EXPECT_EQ(entries[3].kind, WalKind::Delete);
    EXPECT_EQ(decode_delete(entries[3].payload), "a");
}

}  // namespace
}  // namespace tavrin::kest
