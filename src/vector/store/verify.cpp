#include "vector/store/verify.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "core/error.hpp"
#include "core/json.hpp"
#include "distance/metric.hpp"
#include "kest/file_io.hpp"
#include "kest/header.hpp"
#include "kest/manifest.hpp"
#include "kest/paths.hpp"
#include "kest/records_snapshot.hpp"
#include "kest/vector_checksums.hpp"
#include "kest/wal.hpp"
#include "vector/hnsw/graph_file.hpp"
#include "vector/store/collections.hpp"

namespace tavrin::vector::store {

namespace {

using Severity = VerifyFinding::Severity;

// Graph nodes whose vector differs from the vector file are listed one by one up to this many;
// past it one more finding gives the total, so a wholly foreign graph file does not print a
// line per node.
constexpr std::size_t kMaxNodeFindings = 5;

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The findings of one store, with the file it is reading now.
class Checker {
public:
    explicit Checker(VerifyReport& report) : report_(report) {}

    void error(const std::string& file, std::optional<std::uint64_t> offset, std::string problem) {
        report_.findings.push_back({Severity::Error, file, offset, std::move(problem)});
    }
    void warning(const std::string& file, std::optional<std::uint64_t> offset, std::string problem) {
        report_.findings.push_back({Severity::Warning, file, offset, std::move(problem)});
    }
    void checked(const std::string& path, std::uint64_t size, const std::string& role) {
        report_.files.push_back({path, size, role});
    }
    VerifyReport& report() { return report_; }

private:
    VerifyReport& report_;
};

// A file opened read-only, or nothing when it does not exist. Any other failure to open it is a
// finding, and reads as absent.
struct OpenFile {
    kest::FileDescriptor fd;
    std::uint64_t size = 0;
};

std::optional<OpenFile> open_read_only(Checker& check, const std::string& path, const std::string& role) {
    try {
        std::optional<kest::FileDescriptor> fd = kest::open_existing_file(path);
        if (!fd) return std::nullopt;
        OpenFile file{std::move(*fd), 0};
        file.size = kest::file_length(file.fd.get(), path);
        check.checked(path, file.size, role);
        return file;
    } catch (const Error& e) {
        check.error(path, std::nullopt, format("cannot be read: {}", e.what()));
        return std::nullopt;
    }
}

// Reads [offset, offset + length) of the file; a failed read (the file shrank, an I/O error) is
// a finding and gives nothing.
std::optional<std::vector<std::uint8_t>> read_range(Checker& check, const OpenFile& file, const std::string& path,
                                                    std::uint64_t offset, std::uint64_t length) {
    if (offset > file.size || length > file.size - offset) {
        check.error(path, offset,
                    format("{} bytes at offset {} lie beyond the file's {} bytes", length, offset, file.size));
        return std::nullopt;
    }
    try {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
        kest::read_exact_at(file.fd.get(), bytes, offset, path);
        return bytes;
    } catch (const std::exception& e) {
        check.error(path, offset, format("cannot be read: {}", e.what()));
        return std::nullopt;
    }
}

std::optional<std::uint64_t> config_value(const kest::ConfigMap& config, const char* key) {
    auto it = config.find(key);
    if (it == config.end()) return std::nullopt;
    return it->second;
}

// What the main file says about the store, once it has been read.
struct MainState {
    kest::KestManifest manifest;
    std::uint32_t dimensions = 0;
    distance::Metric metric = distance::Metric::L2;
};

// The header, the footer, the manifest block and the placement of the body sections.
std::optional<MainState> check_main_file(Checker& check, const std::string& path, const OpenFile& file) {
    const std::uint64_t length = file.size;
    if (length < kest::kHeaderSize + kest::kFooterSize) {
        check.error(path, 0,
                    format("the file holds {} bytes, fewer than its {}-byte header and {}-byte footer", length,
                           kest::kHeaderSize, kest::kFooterSize));
        return std::nullopt;
    }
    std::optional<kest::KestHeader> header;
    if (auto bytes = read_range(check, file, path, 0, kest::kHeaderSize)) {
        try {
            header = kest::KestHeader::from_bytes(*bytes);
            // The reader is lenient (an unknown metric byte reads as l2) and skips the unused
            // bytes; writing the header back shows every byte it did not account for.
            const auto rewritten = header->to_bytes();
            const auto differs = std::mismatch(rewritten.begin(), rewritten.end(), bytes->begin());
            if (differs.first != rewritten.end()) {
                const auto at = static_cast<std::uint64_t>(differs.first - rewritten.begin());
                check.error(
                    path, at,
                    format("header byte {} holds {}, which no header is written with", at, unsigned{*differs.second}));
            }
            if (header->version != kest::kFormatVersion) {
                check.error(
                    path, 0,
                    format("the header names format version {}, not {}", header->version, kest::kFormatVersion));
            }
        } catch (const std::exception& e) {
            check.error(path, 0, format("the header is damaged: {}", e.what()));
        }
    }

    const std::uint64_t footer_at = length - kest::kFooterSize;
    auto footer_bytes = read_range(check, file, path, footer_at, kest::kFooterSize);
    if (!footer_bytes) return std::nullopt;
    const auto footer = kest::KestFooter::from_bytes(
        std::span<const std::uint8_t, kest::kFooterSize>(footer_bytes->data(), kest::kFooterSize));
    if (footer.magic != kest::kFooterMagic) {
        check.error(path, footer_at,
                    format("the footer's magic number is {}, so the file does not end in a footer", footer.magic));
        return std::nullopt;
    }
    if (!footer.verify()) {
        check.error(path, footer_at, "the footer does not match its checksum");
        return std::nullopt;
    }

    const std::uint64_t offset = footer.manifest_offset;
    if (offset < kest::kHeaderSize || offset > footer_at || footer_at - offset < kest::kManifestHeaderSize) {
        check.error(path, footer_at,
                    format("the footer places the manifest at offset {}, outside the file's body", offset));
        return std::nullopt;
    }
    auto block = read_range(check, file, path, offset, kest::kManifestHeaderSize);
    if (!block) return std::nullopt;
    const auto manifest_header = kest::ManifestHeader::from_bytes(
        std::span<const std::uint8_t, kest::kManifestHeaderSize>(block->data(), kest::kManifestHeaderSize));
    const std::uint64_t data_start = offset + kest::kManifestHeaderSize;
    if (manifest_header.length > footer_at - data_start) {
        check.error(
            path, offset,
            format("the manifest's length {} runs past the footer at offset {}", manifest_header.length, footer_at));
        return std::nullopt;
    }
    if (data_start + manifest_header.length != footer.manifest_end) {
        check.error(path, footer_at,
                    format("the footer says the manifest ends at offset {}, its header says {}", footer.manifest_end,
                           data_start + manifest_header.length));
    }
    auto manifest_bytes = read_range(check, file, path, data_start, manifest_header.length);
    if (!manifest_bytes) return std::nullopt;
    if (!kest::ManifestHeader::verify(manifest_header.length, manifest_header.crc, *manifest_bytes)) {
        check.error(path, data_start,
                    format("the manifest ({} bytes) does not match its checksum", manifest_header.length));
        return std::nullopt;
    }
    MainState state;
    try {
        state.manifest = kest::decode_manifest(*manifest_bytes);
    } catch (const std::exception& e) {
        check.error(path, data_start, format("the manifest does not decode: {}", e.what()));
        return std::nullopt;
    }

    const kest::KestManifest& manifest = state.manifest;
    // The file's regions: header, body sections, manifest block, footer. A checkpoint writes a
    // fresh file and skips the bytes between regions, so those read as zero; anything else
    // there is damage even though nothing reads it.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> regions = {
        {0, kest::kHeaderSize}, {offset, data_start + manifest_header.length}, {footer_at, length}};
    for (const auto& section : manifest.sections) {
        if (section.offset < kest::kHeaderSize || section.offset > offset || section.length > offset - section.offset) {
            check.error(path, section.offset,
                        format("a body section of kind {} ({} bytes at offset {}) lies outside the body, which ends "
                               "at the manifest at offset {}",
                               static_cast<unsigned>(section.kind), section.length, section.offset, offset));
        } else {
            regions.emplace_back(section.offset, section.offset + section.length);
        }
    }
    std::sort(regions.begin(), regions.end());
    std::uint64_t covered = 0;
    for (const auto& [start, end] : regions) {
        if (start > covered) {
            if (auto gap = read_range(check, file, path, covered, start - covered)) {
                auto nonzero = std::find_if(gap->begin(), gap->end(), [](std::uint8_t b) { return b != 0; });
                if (nonzero != gap->end()) {
                    const std::uint64_t at = covered + static_cast<std::uint64_t>(nonzero - gap->begin());
                    check.error(path, at,
                                format("byte {} lies between the file's regions, where only zeros are written, "
                                       "and holds {}",
                                       at, unsigned{*nonzero}));
                }
            }
        }
        covered = std::max(covered, end);
    }

    // The header and the configuration are written together from the same settings; they can
    // only disagree when one of them changed afterwards.
    const kest::ConfigMap& config = manifest.config;
    if (header) {
        auto compare = [&](const char* key, std::uint64_t in_header) {
            auto value = config_value(config, key);
            if (value && *value != in_header) {
                check.error(path, 0, format("the header holds {} = {}, the manifest {}", key, in_header, *value));
            }
        };
        compare(kest::config_key::kDimensions, header->dimensions);
        compare(kest::config_key::kHnswM, header->hnsw_m);
        compare(kest::config_key::kHnswEfConstruction, header->hnsw_ef_construction);
        compare(kest::config_key::kHnswEfSearch, header->hnsw_ef_search);
        compare(kest::config_key::kMetric, static_cast<std::uint64_t>(header->metric));
    }
    state.dimensions = header ? header->dimensions : 0;
    if (auto dims = config_value(config, kest::config_key::kDimensions); dims && *dims <= 0xFFFFFFFFu) {
        state.dimensions = static_cast<std::uint32_t>(*dims);
    }
    if (manifest.schema) state.dimensions = kest::runtime_dimensions_from_schema(*manifest.schema);
    if (manifest.schema) {
        state.metric = manifest.schema->metric;
    } else if (auto metric = config_value(config, kest::config_key::kMetric); metric && *metric <= 2) {
        state.metric = distance::metric_from_ordinal(static_cast<std::uint8_t>(*metric));
    } else if (header) {
        state.metric = header->metric;
    }
    return state;
}

// The slot numbering of stored records: every slot below the last one is a live record or a
// tombstone, a slot has one id, a dense slot is live, stored metadata is JSON. Returns one past
// the highest slot (0 when the records are not consistent enough to number anything).
std::uint64_t check_records(Checker& check, const std::string& source, const kest::StoredRecords& records) {
    std::uint64_t end = records.deleted.isEmpty() ? 0 : std::uint64_t{records.deleted.maximum()} + 1;
    for (const auto& [id, slot] : records.ids) end = std::max<std::uint64_t>(end, std::uint64_t{slot} + 1);
    for (const auto& [slot, text] : records.metadata) end = std::max<std::uint64_t>(end, std::uint64_t{slot} + 1);
    const std::uint64_t record_count = records.ids.size() + records.deleted.cardinality();
    if (end > record_count) {
        check.error(source, std::nullopt,
                    format("the stored records number slot {} but hold only {} records", end - 1, record_count));
        return 0;
    }
    std::vector<std::uint8_t> live(end, 0);
    for (const auto& [id, slot] : records.ids) {
        if (live[slot] != 0) {
            check.error(source, std::nullopt, format("slot {} belongs to two ids", slot));
        } else if (records.deleted.contains(slot)) {
            check.error(source, std::nullopt, format("slot {} (id '{}') is both live and deleted", slot, id));
        }
        live[slot] = 1;
    }
    for (kest::Slot slot : records.dense_slots) {
        if (slot >= end || live[slot] == 0) {
            check.error(source, std::nullopt, format("vector slot {} is not a live record", slot));
        }
    }
    std::size_t bad_metadata = 0;
    std::optional<kest::Slot> first_bad;
    for (const auto& [slot, text] : records.metadata) {
        if (Json::accept(text)) continue;
        if (!first_bad) first_bad = slot;
        ++bad_metadata;
    }
    if (first_bad) {
        check.error(source, std::nullopt,
                    format("the metadata of {} slot(s) is not JSON, the first at slot {}", bad_metadata, *first_bad));
    }
    return end;
}

// The log: every record's framing, checksum and decoding, in order, through the same scan open
// runs. Returns the number of intact records (each adds at most one slot).
std::uint64_t check_log(Checker& check, const kest::StorePaths& paths) {
    auto file = open_read_only(check, paths.wal, "log");
    if (!file) {
        if (!path_exists(paths.wal)) {
            check.warning(paths.wal, std::nullopt,
                          "missing: a store keeps its log beside the main file (the next open makes an empty one)");
        }
        return 0;
    }
    auto bytes = read_range(check, *file, paths.wal, 0, file->size);
    if (!bytes) return 0;
    const kest::WalScan scan = kest::scan_wal(*bytes);
    if (scan.damaged()) {
        check.error(paths.wal, scan.end,
                    format("log record {} (at offset {}) is damaged: its checksum, kind, length or sequence number "
                           "does not hold, and {} intact record(s) follow it. Open refuses the store; `tavrin "
                           "recover` keeps the {} record(s) before the damage",
                           scan.records + 1, scan.end, scan.records_after, scan.records));
        return scan.records;
    }
    const std::span<const std::uint8_t> rest = std::span<const std::uint8_t>(*bytes).subspan(scan.end);
    if (std::any_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b != 0; })) {
        check.warning(paths.wal, scan.end,
                      format("{} byte(s) after the last intact record (record {}) are not a whole record: a last "
                             "write that a crash cut short, or damage to the last record; open drops them",
                             rest.size(), scan.records));
    }
    return scan.records;
}

// The epoch file, the records snapshot, and whether the two agree with the manifest on which
// stored state an open starts from. Returns the records that state holds and where they are
// stored, or nothing when that cannot be told.
struct StoredState {
    kest::StoredRecords records;
    std::string source;
    std::optional<Bitmap> written_slots;  // from a snapshot
};

std::optional<StoredState> check_stored_state(Checker& check, const kest::StorePaths& paths,
                                              const std::optional<MainState>& main) {
    if (auto file = open_read_only(check, paths.wal_meta, "log epoch")) file.reset();
    const kest::LogEpochFile epoch_file = kest::read_log_epoch_file(paths.wal_meta);
    if (epoch_file.status == kest::LogEpochFile::Status::Damaged) {
        check.error(paths.wal_meta, std::nullopt, format("the log epoch file is damaged: {}", epoch_file.reason));
    }
    if (auto file = open_read_only(check, paths.records, "records snapshot")) file.reset();
    kest::RecordsSnapshotRead snapshot = kest::read_records_snapshot(paths.records);
    if (snapshot.status == kest::RecordsSnapshotRead::Status::Damaged) {
        check.error(paths.records, std::nullopt, format("the records snapshot is damaged: {}", snapshot.reason));
    }
    if (!main) return std::nullopt;

    auto cutoff = kest::manifest_wal_replay_cutoff(main->manifest.config);
    const bool snapshot_damaged = snapshot.status == kest::RecordsSnapshotRead::Status::Damaged;
    std::optional<kest::RecordsSnapshot> chosen;
    try {
        chosen =
            kest::choose_records_snapshot(paths, cutoff ? std::optional<std::uint64_t>(cutoff->epoch) : std::nullopt,
                                          epoch_file, std::move(snapshot));
    } catch (const Error& e) {
        // Already reported when it is the snapshot's or the epoch file's own damage.
        if (!snapshot_damaged && epoch_file.status != kest::LogEpochFile::Status::Damaged) {
            check.error(paths.main, std::nullopt, format("the files disagree on the stored state: {}", e.what()));
        }
        return std::nullopt;
    }
    if (chosen) return StoredState{std::move(chosen->records), paths.records, std::move(chosen->written_slots)};
    return StoredState{main->manifest.records, paths.main, std::nullopt};
}

// The vector file against its block checksums, and against the slots the stored records give it.
// Returns the file while it stays open for the graph check.
std::optional<OpenFile> check_vector_file(Checker& check, const kest::StorePaths& paths, const MainState& main,
                                          const std::optional<StoredState>& state) {
    const bool uses_file = config_value(main.manifest.config, kest::config_key::kVecFile) == 1u;
    auto file = open_read_only(check, paths.vecs, "vectors");
    const bool has_vectors = state && !state->records.dense_slots.empty();
    if (!uses_file) return file;
    if (!file) {
        if (has_vectors) {
            check.error(
                paths.vecs, std::nullopt,
                format("missing, while {} records keep their vectors there", state->records.dense_slots.size()));
        }
        return std::nullopt;
    }
    if (has_vectors && main.dimensions > 0) {
        const std::uint64_t row = std::uint64_t{main.dimensions} * 4;
        const std::uint64_t needed = (std::uint64_t{state->records.dense_slots.back()} + 1) * row;
        if (file->size < needed) {
            check.error(paths.vecs, file->size,
                        format("the file holds {} bytes, but slot {} needs {} ({} dimensions)", file->size,
                               state->records.dense_slots.back(), needed, main.dimensions));
        }
    }

    std::optional<kest::VectorChecksums> checksums;
    if (auto crc_file = open_read_only(check, paths.vecs_checksums, "vector checksums")) crc_file.reset();
    try {
        checksums = kest::read_vector_checksums(paths.vecs_checksums);
    } catch (const std::exception& e) {
        check.error(paths.vecs_checksums, std::nullopt, e.what());
        return file;
    }
    if (!checksums) {
        if (file->size > 0) {
            check.warning(paths.vecs, std::nullopt,
                          "has no block checksums (a store written before they were kept): its bytes are not "
                          "verified; the next checkpoint that writes vectors adds them");
        }
        return file;
    }
    if (file->size < checksums->covered) {
        check.error(
            paths.vecs, file->size,
            format("the file holds {} bytes, but {} covers {}", file->size, paths.vecs_checksums, checksums->covered));
        return file;
    }
    // The checksums of the covered bytes as they are now, computed by the same code a checkpoint
    // uses to write them, block by block against the stored ones.
    kest::VectorChecksums empty;
    empty.block_bytes = checksums->block_bytes;
    kest::VectorChecksums actual;
    try {
        actual = kest::extend_vector_checksums(empty, file->fd.get(), paths.vecs, checksums->covered);
    } catch (const Error& e) {
        check.error(paths.vecs, std::nullopt, format("cannot be read: {}", e.what()));
        return file;
    }
    for (std::size_t block = 0; block < actual.blocks.size() && block < checksums->blocks.size(); ++block) {
        if (actual.blocks[block] == checksums->blocks[block]) continue;
        const std::uint64_t start = std::uint64_t{block} * checksums->block_bytes;
        const std::uint64_t end = std::min<std::uint64_t>(start + checksums->block_bytes, checksums->covered);
        check.error(paths.vecs, start,
                    format("block {} (bytes {} to {}) does not match its checksum in {}", block, start, end,
                           paths.vecs_checksums));
    }
    if (file->size > checksums->covered) {
        check.warning(paths.vecs, checksums->covered,
                      format("bytes {} to {} are not covered by checksums yet (a checkpoint stopped before it "
                             "extended them): they are not verified",
                             checksums->covered, file->size));
    }
    return file;
}

// The graph file: it decodes whole into a consistent graph, of the store's dimension and metric,
// numbering no more nodes than the store has slots, and every live record's node holds the
// record's vector as the vector file stores it.
void check_graph_file(Checker& check, const kest::StorePaths& paths, const std::optional<MainState>& main,
                      const std::optional<StoredState>& state, const std::optional<OpenFile>& vectors,
                      std::uint64_t slot_bound, bool is_collection) {
    auto file = open_read_only(check, paths.segments, "graph");
    if (!file) return;
    auto bytes = read_range(check, *file, paths.segments, 0, file->size);
    if (!bytes) return;
    std::optional<hnsw::HNSWIndex> graph;
    // Any exception, not only the decoder's own errors: sizes read from damaged bytes can ask
    // for more memory than there is.
    try {
        graph.emplace(hnsw::decode_graph(*bytes));
    } catch (const std::exception& e) {
        check.error(paths.segments, std::nullopt,
                    format("the graph does not decode: {} (open rebuilds it from the vectors)", e.what()));
        return;
    }
    bytes.reset();
    if (!is_collection) check.report().graph_nodes = graph->len();
    if (!main) return;
    const std::uint32_t dims = main->dimensions;
    bool consistent = true;
    if (graph->len() > 0 && graph->dimensions() != dims) {
        check.error(paths.segments, std::nullopt,
                    format("the graph holds vectors of {} dimensions, the store {}", graph->dimensions(), dims));
        consistent = false;
    }
    if (graph->len() > 0 && graph->metric() != main->metric) {
        check.error(paths.segments, std::nullopt,
                    format("the graph uses the {} metric, the store {}", distance::metric_name(graph->metric()),
                           distance::metric_name(main->metric)));
        consistent = false;
    }
    // Nodes are slots: the log may add slots past the stored records, one per record at most.
    if (state && graph->len() > slot_bound) {
        check.error(paths.segments, std::nullopt,
                    format("the graph has {} nodes, but the store numbers at most {} slots", graph->len(), slot_bound));
        consistent = false;
    }
    if (!consistent) return;

    // The links: a node links to other nodes, each at most once per level, and the entry point
    // is on the top level. The decoder already checked that every id names a node. (A node may
    // hold links above its own level: a node linked while the entry point was lower than it
    // links the entry point on its own upper levels.)
    const hnsw::HNSWStorage& nodes = graph->storage();
    const hnsw::NeighborMatrix& links = nodes.neighbors();
    std::vector<hnsw::NodeId> listed(hnsw::kNeighborBufferSize);
    std::size_t faults = 0;
    std::uint8_t top = 0;
    auto link_fault = [&](const std::string& problem) {
        if (++faults <= kMaxNodeFindings) check.error(paths.segments, std::nullopt, problem);
    };
    for (hnsw::NodeId node = 0; node < graph->len(); ++node) {
        top = std::max(top, nodes.level(node));
        for (std::size_t level = 0; level <= links.max_levels(); ++level) {
            const std::size_t count = links.read(node, level, listed.data());
            std::sort(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(count));
            for (std::size_t i = 0; i < count; ++i) {
                if (listed[i] == node) {
                    link_fault(format("node {} links to itself on level {}", node, level));
                } else if (i > 0 && listed[i - 1] == listed[i]) {
                    link_fault(format("node {} links to node {} twice on level {}", node, listed[i], level));
                }
            }
        }
    }
    if (faults > kMaxNodeFindings) check.error(paths.segments, std::nullopt, format("{} bad links in all", faults));
    if (graph->len() > 0) {
        const auto entry = graph->entry_point();
        if (!entry || *entry >= graph->len()) {
            check.error(paths.segments, std::nullopt, "the graph has nodes but no entry point");
        } else if (nodes.level(*entry) != top) {
            check.error(paths.segments, std::nullopt,
                        format("the entry point, node {}, reaches level {}, below the top level {}", *entry,
                               unsigned{nodes.level(*entry)}, unsigned{top}));
        }
    }

    if (!state || !vectors || dims == 0) return;

    const std::uint64_t row = std::uint64_t{dims} * 4;
    std::vector<std::uint8_t> stored(static_cast<std::size_t>(row));
    std::size_t differing = 0;
    for (kest::Slot slot : state->records.dense_slots) {
        if (slot >= graph->len()) break;
        const std::uint64_t at = std::uint64_t{slot} * row;
        // A slot beyond the vector file was reported with the vector file.
        if (at > vectors->size || row > vectors->size - at) break;
        try {
            kest::read_exact_at(vectors->fd.get(), stored, at, paths.vecs);
        } catch (const Error& e) {
            check.error(paths.vecs, at, format("cannot be read: {}", e.what()));
            return;
        }
        if (std::memcmp(stored.data(), graph->storage().vector(slot), stored.size()) == 0) continue;
        if (++differing <= kMaxNodeFindings) {
            check.error(paths.segments, std::nullopt,
                        format("node {} holds a vector that differs from slot {} of {} (offset {})", slot, slot,
                               paths.vecs, at));
        }
    }
    if (differing > kMaxNodeFindings) {
        check.error(paths.segments, std::nullopt,
                    format("{} nodes in all hold a vector that differs from the vector file", differing));
    }
}

void verify_into(const std::string& path, VerifyReport& report, bool is_collection);

void check_collections(Checker& check, const std::string& path) {
    std::vector<std::string> names;
    try {
        names = list_collections(path);
    } catch (const Error& e) {
        check.error(collections_directory(path), std::nullopt, e.what());
        return;
    }
    for (const std::string& name : names) {
        const std::string base = collection_paths(path, name).base;
        check.report().collections.push_back(base);
        try {
            verify_into(base, check.report(), true);
        } catch (const Error& e) {
            check.error(base, std::nullopt, format("collection '{}' cannot be checked: {}", name, e.what()));
        }
    }
}

void verify_into(const std::string& path, VerifyReport& report, bool is_collection) {
    const kest::StorePaths paths = kest::StorePaths::from_base(path);
    Checker check(report);
    auto main_file = open_read_only(check, paths.main, "main");
    if (!main_file) {
        if (!path_exists(paths.main)) {
            throw Error(format("store does not exist at {} (no file {})", path, paths.main), ErrorKind::NotFound);
        }
        return;  // reported: it exists but cannot be read
    }
    // A shared lock: an open store holds the exclusive one, and its files change under a check
    // (a checkpoint renames new ones into place). Taking it writes nothing.
    if (::flock(main_file->fd.get(), LOCK_SH | LOCK_NB) != 0) throw Error(kest::kLockedMessage, ErrorKind::Io);

    if (path_exists(paths.checkpoint_marker)) {
        check.warning(paths.checkpoint_marker, std::nullopt,
                      "a full checkpoint was interrupted while it renamed its files into place; the next open "
                      "finishes it, and until then the files checked here are partly the old ones");
    }

    std::optional<MainState> main = check_main_file(check, paths.main, *main_file);
    std::optional<StoredState> state = check_stored_state(check, paths, main);
    std::uint64_t slot_end = 0;
    if (state) {
        slot_end = check_records(check, state->source, state->records);
        if (!is_collection) report.records = state->records.ids.size();
    }
    const std::uint64_t log_records = check_log(check, paths);
    if (!is_collection) report.log_records = log_records;
    std::optional<OpenFile> vectors;
    if (main) vectors = check_vector_file(check, paths, *main, state);
    check_graph_file(check, paths, main, state, vectors, slot_end + log_records, is_collection);
    check_collections(check, path);
}

}  // namespace

bool VerifyReport::ok() const {
    return std::none_of(findings.begin(), findings.end(),
                        [](const VerifyFinding& finding) { return finding.severity == Severity::Error; });
}

VerifyReport verify_store(const std::string& path) {
    kest::check_store_path(path);
    VerifyReport report;
    verify_into(path, report, false);
    return report;
}

}  // namespace tavrin::vector::store
