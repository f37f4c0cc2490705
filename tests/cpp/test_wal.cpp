/*
 * Tests the write-ahead log and its payload codecs by building the expected bytes by hand and
 * comparing them with what Wal writes, cuts or refuses. record_bytes frames a record the way the
 * log does, concat joins frames, and delete_payload with recovered_ids lets most tests append
 * delete records and read them back by id. The Wal tests cover framing, cutting torn or
 * zero-filled tails, mark and cut-back, sequence exhaustion, sync errors, damage detection through
 * scan_wal, recovery markers and the epoch file kept beside the log. The WalRecords tests cover
 * payload layouts, decode limits and refusals at encode time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/crc32.hpp"
#include "kest/wal.hpp"
#include "kest/wal_records.hpp"
#include "test_kest_util.hpp"

namespace tavrin::kest {
namespace {

using testing::Bytes;
using testing::error_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Builds one record as the tests expect it on disk: a 20-byte header (kind at byte 0, bytes 1-3
// zero, seq little-endian at 4-11, payload length at 12-15, CRC at 16-19) followed by the payload.
// Passing crc forges the checksum; without it an empty payload gets CRC 0 and any other payload
// gets crc32 of its bytes.
Bytes record_bytes(std::uint8_t kind, std::uint64_t seq, const Bytes& payload, std::optional<std::uint32_t> crc = {}) {
    Bytes out(20, 0);
    out[0] = kind;
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
    auto len = static_cast<std::uint32_t>(payload.size());
    std::uint32_t sum = crc.value_or(payload.empty() ? 0 : tavrin::crc32(payload));
    for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<std::uint8_t>(len >> (8 * i));
    for (int i = 0; i < 4; ++i) out[16 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes delete_payload(const std::string& id) {
    Bytes out;
    encode_delete(out, id);
    return out;
}

// Decodes every recovered entry as a delete payload, so it suits only logs holding delete records;
// the ids come back in recovery order.
std::vector<std::string> recovered_ids(const Wal& wal) {
    std::vector<std::string> ids;
    for (const auto& entry : wal.read_for_recovery()) ids.push_back(decode_delete(entry.payload));
    return ids;
}

TEST(Wal, AppendWritesFramedRecords) {
    TempDir dir;
    auto path = dir.file("db.wal");
    {
        Wal wal = Wal::open(path);
        Bytes payload = {0xAA, 0xBB};
        wal.append(WalKind::Delete, payload);
        wal.append(WalKind::Upsert, {});
        EXPECT_EQ(wal.len(), 2u);
        EXPECT_EQ(wal.next_seq(), 2u);
    }
    // WalKind::Delete is framed as kind 2 and Upsert as kind 1, a new log numbers from seq 0, and
    // the empty Upsert payload carries CRC 0.
    Bytes crc_ab = record_bytes(2, 0, {0xAA, 0xBB});
    EXPECT_EQ(read_file(path), concat({crc_ab, record_bytes(1, 1, {}, 0)}));
    // Header: kind 2, three zero bytes, seq 0, len 2, CRC of the payload.
    EXPECT_EQ(Bytes(crc_ab.begin(), crc_ab.begin() + 16),
              (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}));
}

TEST(Wal, OpenCutsATornLastRecord) {
    struct Case {
        const char* name;
        Bytes tail;
    };
    // The whole records carry seq 4 and 5, so next_seq after the cut is 6: numbering continues
    // from the last kept record, not from 0.
    Bytes whole = concat({record_bytes(2, 4, delete_payload("a")), record_bytes(2, 5, delete_payload("b"))});
    Bytes next = record_bytes(2, 6, delete_payload("c"));
    // Each tail is a prefix of a seq-6 record: 10 bytes stop inside the header, 20 bytes give a
    // header with no payload, and one byte short leaves the payload incomplete.
    const std::vector<Case> cases = {
        {"partial header", Bytes(next.begin(), next.begin() + 10)},
        {"partial payload", Bytes(next.begin(), next.end() - 1)},
        {"header only", Bytes(next.begin(), next.begin() + 20)},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto path = dir.file("db.wal");
        write_file(path, concat({whole, c.tail}));
        Wal wal = Wal::open(path);
        EXPECT_EQ(wal.len(), 2u) << c.name;
        EXPECT_EQ(wal.next_seq(), 6u) << c.name;
        // The torn bytes are removed from the file itself on open, not only skipped in memory.
        EXPECT_EQ(read_file(path), whole) << c.name;
        // A record appended after the cut is read back behind the whole ones.
        Bytes payload = delete_payload("d");
        wal.append(WalKind::Delete, payload);
        EXPECT_EQ(recovered_ids(wal), (std::vector<std::string>{"a", "b", "d"})) << c.name;
    }
}

TEST(Wal, ReservedZeroSpaceEndsTheLog) {
    TempDir dir;
    auto path = dir.file("db.wal");
    Bytes records = concat({record_bytes(2, 0, delete_payload("a")), record_bytes(2, 1, delete_payload("b"))});
    Bytes on_disk;
    {
        Wal wal = Wal::open(path);
        Bytes a = delete_payload("a");
        Bytes b = delete_payload("b");
        wal.append(WalKind::Delete, a);
        wal.append(WalKind::Delete, b);
        // What a process killed now leaves behind: the records, then the reserved zeros.
        on_disk = read_file(path);
    }
    // While the log is open the file is longer than its records and the extra space is all zero; a
    // log ending in zeros must read as ending there, not as damage.
    ASSERT_GT(on_disk.size(), records.size());
    EXPECT_EQ(Bytes(on_disk.begin(), on_disk.begin() + records.size()), records);
    EXPECT_TRUE(std::all_of(on_disk.begin() + records.size(), on_disk.end(), [](auto b) { return b == 0; }));
    EXPECT_EQ(read_file(path), records);  // a closed log gives the space back

    // Reopening the log as a killed process left it: the zeros are cut, appends follow the records.
    write_file(path, on_disk);
    Wal wal = Wal::open(path);
    EXPECT_EQ(wal.len(), 2u);
    EXPECT_EQ(wal.next_seq(), 2u);
    EXPECT_EQ(read_file(path), records);
    Bytes c = delete_payload("c");
    wal.append(WalKind::Delete, c);
    EXPECT_EQ(recovered_ids(wal), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Wal, CutBackDropsTheRecordsOfAFailedGroup) {
    TempDir dir;
    auto path = dir.file("db.wal");
    Wal wal = Wal::open(path);
    Bytes a = delete_payload("a"), b = delete_payload("b"), c = delete_payload("c"), d = delete_payload("d");
    wal.append(WalKind::Delete, a);
    const Wal::Mark before = wal.mark();
    wal.append(WalKind::Delete, b);
    wal.append(WalKind::Delete, c);
    // Records b and c, written after the mark, are removed from the file as well, as the reopen
    // below shows.
    wal.cut_back_to(before);
    EXPECT_EQ(wal.len(), 1u);
    wal.append(WalKind::Delete, d);
    EXPECT_EQ(recovered_ids(wal), (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(wal.next_seq(), 4u);  // sequence numbers are not reused
    Wal reopened = Wal::open(path);
    EXPECT_EQ(recovered_ids(reopened), (std::vector<std::string>{"a", "d"}));
}

TEST(Wal, TheLastSequenceNumberStopsAppendsUntilTruncation) {
    TempDir dir;
    auto path = dir.file("db.wal");
    // A single record with the largest uint64 sequence number leaves no number for the next
    // append.
    write_file(path, record_bytes(2, std::numeric_limits<std::uint64_t>::max(), delete_payload("a")));
    Bytes b = delete_payload("b");
    {
        Wal wal = Wal::open(path);
        EXPECT_EQ(wal.len(), 1u);
        EXPECT_EQ(error_of([&] { wal.append(WalKind::Delete, b); }),
                  "Write-ahead log " + path + " has used every sequence number; flush() starts it again");
        wal.truncate();
        wal.append(WalKind::Delete, b);
        // Once every number has been used, truncation restarts numbering at 0; in
        // EpochAndSequenceRules, where numbers remain, truncation keeps counting instead.
        EXPECT_EQ(wal.read_for_recovery().at(0).seq, 0u);
    }
    EXPECT_EQ(recovered_ids(Wal::open(path)), (std::vector<std::string>{"b"}));
}

TEST(Wal, EarlyWritebackLeavesFailuresToTheSync) {
    // A FIFO opens like a file but can be neither written back nor synced.
    TempDir dir;
    auto path = dir.file("db.wal");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    Wal wal = Wal::open(path);
    // start_writeback does not throw even though a FIFO cannot be written back; the failure
    // surfaces only from sync, with the errno text.
    wal.start_writeback();
    EXPECT_EQ(error_of([&] { wal.sync(); }), "Failed to sync " + path + ": Invalid argument");
}

TEST(Wal, DamageFollowedByIntactRecordsFailsTheOpenAndATornTailIsCut) {
    // Record a is 25 bytes, a 20-byte header plus a 5-byte delete payload (a 4-byte length and
    // "a"), which is why every damaged record below starts at offset 25.
    const Bytes a = record_bytes(2, 0, delete_payload("a"));
    const Bytes after = record_bytes(2, 7, delete_payload("after"));
    auto changed = [](Bytes bytes, std::size_t at, std::uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    // Byte 24 of b is the character "b" right after its 4-byte length, so flipping it breaks the
    // CRC.
    const Bytes b = record_bytes(2, 1, delete_payload("b"));
    Bytes huge = record_bytes(2, 1, {});
    huge[15] = 0x10;  // len 0x10000000 > 100 MiB
    struct Case {
        const char* name;
        Bytes damaged;
    };
    // Each case spoils the second record in one way: a wrong checksum, a changed payload byte, an
    // unknown kind, a delete payload relabelled as kind 1, a nonzero padding byte 2, a CRC on an
    // empty payload, a checksummed payload that does not decode as a delete, or a length over the
    // limit.
    const std::vector<Case> cases = {
        {"CRC mismatch", record_bytes(2, 1, delete_payload("b"), 12345)},
        {"flipped payload byte", changed(b, 24, b[24] ^ 0x01)},
        {"unknown kind", changed(b, 0, 9)},
        {"other known kind", changed(b, 0, 1)},
        {"padding not zero", changed(b, 2, 1)},
        {"empty payload with a CRC", record_bytes(2, 1, {}, 5)},
        {"payload not of its kind", record_bytes(2, 1, {1, 2, 3})},
        {"length beyond the limit", huge},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto path = dir.file("db.wal");
        // The trailing record has seq 7, not 2, so a forward gap in sequence numbers still counts
        // as intact.
        const Bytes damaged_log = concat({a, c.damaged, after});
        write_file(path, damaged_log);
        std::string error = error_of([&] { Wal::open(path); });
        EXPECT_NE(error.find("Write-ahead log " + path + " is damaged at offset 25, and 1 intact record follows"),
                  std::string::npos)
            << c.name << ": " << error;
        // The message names the store path, which is the log path without its .wal suffix.
        EXPECT_NE(error.find("tavrin.recover(path) on the store at " + dir.file("db")), std::string::npos) << c.name;
        EXPECT_EQ(read_file(path), damaged_log) << c.name;  // nothing is cut from a damaged log
        // scan_wal gives the same verdict on raw bytes: the intact prefix ends at 25 with one
        // record, and one intact record follows the damage.
        WalScan scan = scan_wal(damaged_log);
        EXPECT_EQ(scan.end, a.size()) << c.name;
        EXPECT_EQ(scan.records, 1u) << c.name;
        EXPECT_EQ(scan.records_after, 1u) << c.name;

        // The same bytes with nothing intact behind them are a torn last record.
        write_file(path, concat({a, c.damaged}));
        Wal wal = Wal::open(path);
        EXPECT_EQ(wal.len(), 1u) << c.name;
        EXPECT_EQ(read_file(path), a) << c.name;
    }

    // A sequence number that goes back shows that this header or the one before it is damaged,
    // and which cannot be told: the intact log ends before both.
    const Bytes back = concat({a, record_bytes(2, 0, delete_payload("b"))});
    // Both records carry seq 0, so an equal sequence number counts as going back too, and the
    // intact log ends at 0 with no records.
    WalScan scan = scan_wal(back);
    EXPECT_EQ(scan.end, 0u);
    EXPECT_EQ(scan.records, 0u);
    EXPECT_EQ(scan.records_after, 1u);
}

TEST(Wal, RecoveryReadsRecordsAfterTheLastMarker) {
    TempDir dir;
    auto path = dir.file("db.wal");
    // Kind 100 records with empty payloads act as markers; recovery returns only the records after
    // the last kept marker, so "a" and "b" are skipped.
    write_file(path, concat({record_bytes(2, 0, delete_payload("a")), record_bytes(100, 1, {}),
                             record_bytes(2, 2, delete_payload("b")), record_bytes(100, 3, {}),
                             record_bytes(2, 4, delete_payload("c")), record_bytes(100, 5, {1}, 7)}));
    Wal wal = Wal::open(path);
    // The last marker kept is at seq 3; the one with a bad CRC at the end is a torn record.
    EXPECT_EQ(wal.len(), 5u);
    // Markers count as records: five kept records with seq 0 through 4 give len 5 and next_seq 5.
    EXPECT_EQ(wal.next_seq(), 5u);
    EXPECT_EQ(recovered_ids(wal), (std::vector<std::string>{"c"}));
}

TEST(Wal, EpochAndSequenceRules) {
    TempDir dir;
    auto path = dir.file("db.wal");
    // The epoch lives in a separate file named after the log with ".meta" appended.
    auto meta = path + ".meta";
    Bytes epoch7(32, 0);
    // A 32-byte epoch file with the epoch little-endian at bytes 24-31 and zeros in the checksum
    // bytes, the older unchecked form.
    epoch7[24] = 7;
    write_file(meta, epoch7);
    {
        Wal wal = Wal::open(path);
        // The epoch survives an empty log.
        EXPECT_EQ(wal.epoch(), 7u);
        EXPECT_EQ(wal.next_seq(), 0u);
        Bytes payload = delete_payload("a");
        wal.append(WalKind::Delete, payload);
        wal.append(WalKind::Delete, payload);
        wal.truncate();
        EXPECT_EQ(wal.len(), 0u);
        // Each truncation empties the log file and raises the epoch by one, here from 7 to 8.
        EXPECT_EQ(wal.epoch(), 8u);
        EXPECT_TRUE(read_file(path).empty());
        wal.append(WalKind::Delete, payload);
        EXPECT_EQ(wal.read_for_recovery().at(0).seq, 2u);  // truncation keeps counting
    }
    Bytes stored = read_file(meta);
    ASSERT_EQ(stored.size(), 32u);
    EXPECT_EQ(testing::le(stored, 24, 8), 8u);
    // The CRC-32 of the epoch's bytes, then zeros.
    EXPECT_EQ(testing::le(stored, 0, 4), tavrin::crc32(std::span(stored).subspan(24, 8)));
    EXPECT_EQ(testing::le(stored, 4, 8), 0u);
    EXPECT_EQ(parse_log_epoch_file(stored).epoch, 8u);
    // A changed epoch no longer matches its checksum; an epoch file from before the checksum
    // (zeros before the epoch, as epoch7 above) is read unchecked.
    Bytes moved = stored;
    moved[24] ^= 0x01;
    EXPECT_EQ(parse_log_epoch_file(moved).status, LogEpochFile::Status::Damaged);
    EXPECT_EQ(parse_log_epoch_file(moved).reason, "the epoch does not match its checksum");
    EXPECT_EQ(parse_log_epoch_file(epoch7).status, LogEpochFile::Status::Valid);
    // A file shorter than 32 bytes is damaged, while an empty one counts as absent.
    EXPECT_EQ(parse_log_epoch_file(Bytes(31, 0)).status, LogEpochFile::Status::Damaged);
    EXPECT_EQ(parse_log_epoch_file(Bytes()).status, LogEpochFile::Status::Absent);
    {
        Wal wal = Wal::open(path);
        EXPECT_EQ(wal.epoch(), 8u);
        // next_seq comes from the one record left in the file, seq 2, so it is 3 after reopening.
        EXPECT_EQ(wal.next_seq(), 3u);
        EXPECT_EQ(wal.len(), 1u);
    }
    // A damaged epoch file reads as epoch 0 to the log itself (opening a store refuses it where
    // the epoch matters), and truncation rewrites it whole.
    write_file(meta, Bytes(40, 1));
    Wal wal = Wal::open(path);
    EXPECT_EQ(wal.epoch(), 0u);
    wal.truncate();
    EXPECT_EQ(read_file(meta).size(), 32u);
    // Truncating from the damaged epoch 0 writes epoch 1 back in the 32-byte form.
    EXPECT_EQ(Wal::open(path).epoch(), 1u);
}

TEST(WalRecords, UpsertPayloadLayout) {
    Json metadata = {{"k", 1}};
    Bytes bare;
    UpsertView bare_record;
    bare_record.id = "abc";
    bare_record.metadata = &metadata;
    encode_upsert(bare, bare_record);
    // id, flags, three empty counts, metadata: 4 + 3 + 1 + 4 + 4 + 4 + 4 + 7.
    EXPECT_EQ(bare.size(), 4u + 3 + 1 + 4 + 4 + 4 + 4 + 7);
    // Little-endian id length 3 and "abc", a zero flags byte, three zero counts, then metadata
    // length 7 and the JSON text.
    Bytes expected = {3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0};
    for (char ch : std::string(R"({"k":1})")) expected.push_back(static_cast<std::uint8_t>(ch));
    EXPECT_EQ(bare, expected);

    float vector[] = {1.0f, 2.0f};
    std::uint32_t indices[] = {3, 9};
    float values[] = {0.5f, 0.25f};
    TokenMatrix tokens(3, {1, 2, 3, 4, 5, 6});
    Bytes full;
    // The full view passes null metadata, which decodes as no metadata at all rather than an empty
    // object.
    encode_upsert(full, UpsertView{"id", vector, indices, values, &tokens, nullptr});
    LoggedUpsert decoded = decode_upsert(full);
    EXPECT_EQ(decoded.id, "id");
    EXPECT_EQ(decoded.flags, 0);
    EXPECT_EQ(decoded.vector, (std::vector<float>{1.0f, 2.0f}));
    ASSERT_TRUE(decoded.sparse.has_value());
    EXPECT_EQ(decoded.sparse->indices, (std::vector<std::uint32_t>{3, 9}));
    EXPECT_EQ(decoded.sparse->values, (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(decoded.tokens, tokens);
    EXPECT_FALSE(decoded.metadata.has_value());

    LoggedUpsert bare_decoded = decode_upsert(bare);
    // With all three counts zero, the decoder reports no vector, no sparse part and no tokens.
    EXPECT_FALSE(bare_decoded.vector || bare_decoded.sparse || bare_decoded.tokens);
    EXPECT_TRUE(json_same(*bare_decoded.metadata, metadata));
}

TEST(WalRecords, EdgeAndDeletePayloadsRoundTrip) {
    Bytes insert;
    Bytes edge_metadata = {'{', '}'};
    encode_insert_edge(insert, "s", "t", "knows", 0.5f, edge_metadata);
    LoggedEdge edge = decode_insert_edge(insert);
    EXPECT_EQ(edge.source, "s");
    EXPECT_EQ(edge.target, "t");
    EXPECT_EQ(edge.edge_type, "knows");
    EXPECT_EQ(edge.weight, 0.5f);
    EXPECT_EQ(edge.metadata, edge_metadata);

    // Empty edge metadata decodes as absent, not as an empty byte string.
    encode_insert_edge(insert, "s", "t", "knows", 1.0f, {});
    EXPECT_FALSE(decode_insert_edge(insert).metadata.has_value());

    Bytes removal;
    encode_delete_edge(removal, "s", "t", "knows");
    // Each of the three strings is framed as a 4-byte length and its bytes: 5 + 5 + 9 = 19.
    EXPECT_EQ(removal.size(), 4u + 1 + 4 + 1 + 4 + 5);
    EXPECT_EQ(decode_delete_edge(removal).edge_type, "knows");

    EXPECT_EQ(decode_delete(delete_payload("gone")), "gone");
}

TEST(WalRecords, DecodingLimitsAndFaults) {
    // Encodes a value as four little-endian bytes, matching the width of every length and count in
    // the payloads.
    auto u32 = [](std::uint32_t v) { return Bytes{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; };
    // Shared upsert prefix, id "x" and a zero flags byte; each case appends counts and fields
    // after it.
    Bytes id = concat({u32(1), {'x'}, {0}});  // id "x", flags
    struct Case {
        const char* name;
        Bytes payload;
        std::string message;
    };
    // Each limit is passed by exactly one: 65536 for ids, 1048576 for dimensions, 16777216 bytes
    // for metadata. In "tokens past end" the declared counts need far more bytes than the payload
    // holds, and that is reported as a record ending inside a field.
    const std::vector<Case> cases = {
        {"long string", u32(65537), "String ID length 65537 exceeds maximum 65536"},
        {"dense too long", concat({id, u32(1048577)}), "Vector dimension 1048577 exceeds maximum 1048576"},
        {"sparse too long", concat({id, u32(0), u32(1048577)}), "Sparse length exceeds maximum"},
        {"sparse mismatch", concat({id, u32(0), u32(1), u32(5), u32(2)}), "Sparse indices/values mismatch"},
        {"token dim too long", concat({id, u32(0), u32(0), u32(1), u32(1048577)}), "Token dimension exceeds maximum"},
        {"metadata too long", concat({id, u32(0), u32(0), u32(0), u32(16777217)}), "Metadata length exceeds maximum"},
        {"dense past end", concat({id, u32(3), u32(0)}), "WAL record ends inside a field"},
        {"tokens past end", concat({id, u32(0), u32(0), u32(4000000), u32(1000)}), "WAL record ends inside a field"},
        {"bad utf-8 id", concat({u32(1), {0xFF}, {0}}), "WAL string is not valid UTF-8"},
        {"missing metadata", concat({id, u32(0), u32(0), u32(0)}), "WAL record ends inside a field"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { decode_upsert(c.payload); }), c.message) << c.name;
    }
    // Strings "s", "t" and "e", a zero weight as four bytes, then a metadata length one past its
    // limit.
    Bytes edge = concat({u32(1), {'s'}, u32(1), {'t'}, u32(1), {'e'}, u32(0), u32(16777217)});
    EXPECT_EQ(error_of([&] { decode_insert_edge(edge); }), "Edge metadata length 16777217 exceeds maximum 16777216");

    // Metadata that is not JSON leaves the record without metadata.
    Bytes not_json = concat({id, u32(0), u32(0), u32(0), u32(3), {'{', 'x', ':'}});
    // Metadata that does not parse as JSON raises no error; only the metadata is dropped while the
    // id survives.
    LoggedUpsert record = decode_upsert(not_json);
    EXPECT_EQ(record.id, "x");
    EXPECT_FALSE(record.metadata.has_value());
}

// The encoders apply the same limits and consistency checks as the decoders, so a record that
// recovery would reject is refused when it is written.
TEST(WalRecords, EncodingRefusesWhatRecoveryWouldDrop) {
    Bytes out;
    std::string long_id(65537, 'a');
    EXPECT_EQ(error_of([&] { encode_delete(out, long_id); }), "String ID length 65537 exceeds maximum 65536");
    UpsertView record;
    record.id = "a";
    std::uint32_t indices[] = {1, 2};
    float values[] = {1.0f};
    record.sparse_indices = indices;
    record.sparse_values = values;
    EXPECT_EQ(error_of([&] { encode_upsert(out, record); }),
              "Sparse indices/values mismatch");
}

}  // namespace
}  // namespace tavrin::kest
