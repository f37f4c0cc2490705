/*
 * Creates, opens and rewrites a store's main file: a header at offset 0, optional sections aligned
 * to kSectionAlignment, a manifest block with a length and CRC header, and a footer at the very
 * end that points at that block. open reads the footer, checks the manifest's bounds and CRC,
 * decodes it, and takes each setting from the manifest's config or schema, falling back to the
 * header. A checkpoint calls prepare_main_file to write and lock a temporary main file, then
 * install_main_file to rename it into place, remap it and truncate the log. The log_ methods
 * encode into log_buffer_ and append to the Wal, and append_durably syncs the log or cuts it back.
 * Each main file descriptor held is exclusively locked.
 */
#include "kest/file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

#include "core/byte_codec.hpp"
#include "core/error.hpp"
#include "kest/checkpoint.hpp"

namespace tavrin::kest {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr const char* kBadFooter = "Invalid or missing KestFooter. Legacy V1 files are no longer supported.";

[[noreturn]] void storage_error(const std::string& message) { throw Error(message, ErrorKind::Storage); }

std::uint64_t round_up_to_section(std::uint64_t offset) {
    // Rounds up to the next multiple: with an alignment of 4096, 5000 becomes 8192 and 8192 stays.
    return (offset + kSectionAlignment - 1) / kSectionAlignment * kSectionAlignment;
}

std::optional<std::uint64_t> config_value(const ConfigMap& config, const char* key) {
    auto it = config.find(key);
    if (it == config.end()) return std::nullopt;
    return it->second;
}

// A u32 setting from the configuration when present and in range, else the header's value.
std::uint32_t config_u32_or(const ConfigMap& config, const char* key, std::uint32_t fallback) {
    auto value = config_value(config, key);
    // A value above u32::MAX counts as absent and gives the fallback.
    return value && *value <= kU32Max ? static_cast<std::uint32_t>(*value) : fallback;
}

// Writes the manifest block at `offset`, then the footer, sets the file length to end at the
// footer and syncs. Returns the file length. The manifest's bytes start at offset + 8.
std::uint64_t write_manifest_and_footer(int fd, const std::string& path, std::uint64_t offset,
                                        std::span<const std::uint8_t> manifest_bytes) {
    // Checked before anything is written, so an oversized manifest leaves the file untouched.
    if (manifest_bytes.size() > kU32Max) storage_error("Manifest exceeds the 4 GiB a main file can address");
    auto header = ManifestHeader::make(manifest_bytes).to_bytes();
    write_all_at(fd, header, offset, path);
    write_all_at(fd, manifest_bytes, offset + header.size(), path);
    const std::uint64_t manifest_end = offset + header.size() + manifest_bytes.size();
    auto footer = KestFooter::make(offset, manifest_end).to_bytes();
    write_all_at(fd, footer, manifest_end, path);
    const std::uint64_t length = manifest_end + footer.size();
    // The file ends exactly at the footer, because open reads the footer from length -
    // kFooterSize.
    set_file_length(fd, length, path);
    sync_file(fd, path);
    return length;
}

// Drops this process's mapping of the whole pages inside [offset, offset + length) of a
// read-only file map; a later read maps them again from the file.
void release_pages(const MemoryMap& map, std::uint64_t offset, std::uint64_t length) {
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t first = (offset + page - 1) / page * page;
    // first rounds up and last rounds down, so partial pages at either edge stay mapped: with
    // 4096-byte pages, offset 100 and length 10000 release only [4096, 8192).
    const std::uint64_t last = (offset + length) / page * page;
    if (last > first) ::madvise(const_cast<std::uint8_t*>(map.data()) + first, last - first, MADV_DONTNEED);
}

std::uint64_t checked_section_length(std::span<const std::uint8_t> bytes) {
    // Sections record their length as u32, so larger data cannot be placed.
    if (bytes.size() > kU32Max) storage_error("Segment data exceeds u32::MAX bytes");
    return bytes.size();
}

}  // namespace

std::uint32_t runtime_dimensions_from_schema(const catalog::CollectionSchema& schema) {
    if (schema.dense) return schema.dense->dim;
    if (schema.multi) {
        const auto& multi = *schema.multi;
        // With token_dim 128, no d_proj, 20 repetitions and 3 partition bits, this gives 2560,
        // then 20480 after three doublings.
        std::uint64_t per_repetition = multi.d_proj ? *multi.d_proj : multi.token_dim;
        // At most 2^32 * 255 * 2^255 in theory: cap step by step so nothing overflows.
        std::uint64_t dim = per_repetition * multi.repetitions;
        // Doubling stops once dim exceeds u32::MAX, so it stays below 2^33; the min then caps it.
        for (unsigned bit = 0; bit < multi.partition_bits && dim <= kU32Max; ++bit) dim *= 2;
        return static_cast<std::uint32_t>(std::min(dim, kU32Max));
    }
    // A schema with neither a dense nor a multi-vector part has no runtime dimensions.
    return 0;
}

KestFile KestFile::create(const std::string& base, std::uint32_t dimensions) {
    StorePaths paths = StorePaths::from_base(base);
    // A store held by another process must not be replaced: take its lock first, if it exists.
    FileDescriptor existing;
    if (::access(paths.main.c_str(), F_OK) == 0) {
        existing = open_file(paths.main, O_RDWR);
        // Locking the current main file makes create wait for, or fail against, a process that
        // holds the store.
        lock_exclusive(existing.get());
    }
    // The new file is written and synced under a temporary name and renamed into place, so a
    // crash leaves either no store or a whole one, never a main file without its footer.
    const std::string tmp_path = paths.main + ".tmp";
    FileDescriptor fd = open_file(tmp_path, O_RDWR | O_CREAT | O_TRUNC);
    TemporaryFileGuard tmp_guard(tmp_path);
    // The new file is locked before its rename, so the store is locked from the moment it appears.
    lock_exclusive(fd.get());
    KestHeader header;
    header.dimensions = dimensions;
    write_all_at(fd.get(), header.to_bytes(), 0, tmp_path);
    KestManifest manifest;
    // An empty manifest sits directly after the header, with no sections between.
    write_manifest_and_footer(fd.get(), tmp_path, kHeaderSize, encode_manifest(manifest));
    // The log is created first: a store whose main file exists always has its log beside it.
    Wal wal = Wal::open(paths.wal);
    if (std::rename(tmp_path.c_str(), paths.main.c_str()) != 0) throw_io_error("rename to", paths.main);
    tmp_guard.keep();
    sync_parent_directory(paths.main);

    KestFile file(std::move(paths), std::move(wal));
    // The locked new descriptor is kept; the old file's descriptor closes when create returns.
    file.main_fd_ = std::move(fd);
    file.manifest_ = std::move(manifest);
    file.config_[config_key::kDimensions] = dimensions;
    file.dimensions_ = dimensions;
    return file;
}

KestFile KestFile::open(const std::string& base) {
    StorePaths paths = StorePaths::from_base(base);
    FileDescriptor fd = open_file(paths.main, O_RDWR);
    lock_exclusive(fd.get());

    const std::uint64_t length = file_length(fd.get(), paths.main);
    // A file shorter than a header plus a footer cannot hold a valid footer.
    if (length < kHeaderSize + kFooterSize) storage_error(kBadFooter);
    std::array<std::uint8_t, kFooterSize> footer_bytes{};
    read_exact_at(fd.get(), footer_bytes, length - kFooterSize, paths.main);
    KestFooter footer = KestFooter::from_bytes(footer_bytes);
    if (!footer.verify()) storage_error(kBadFooter);

    std::vector<std::uint8_t> header_bytes(kHeaderSize);
    read_exact_at(fd.get(), header_bytes, 0, paths.main);
    KestHeader header = KestHeader::from_bytes(header_bytes);

    auto main_map = MemoryMap::open_read_only(paths.main);
    // The mapped size must match the length the footer was read at, else the file changed
    // underneath.
    if (main_map->size() != length) storage_error(format("{} changed while it was opened", paths.main));
    Wal wal = Wal::open(paths.wal);

    const std::uint64_t offset = footer.manifest_offset;
    // Each sum is checked for wrap-around before it is used in a bounds check.
    if (offset > std::numeric_limits<std::uint64_t>::max() - kManifestHeaderSize) storage_error("Manifest offset overflow");
    if (offset + kManifestHeaderSize > length) storage_error("Manifest header out of bounds");
    const std::uint8_t* block = main_map->data() + offset;
    auto manifest_header = ManifestHeader::from_bytes(std::span<const std::uint8_t, kManifestHeaderSize>(block, kManifestHeaderSize));
    const std::uint64_t data_start = offset + kManifestHeaderSize;
    if (data_start > std::numeric_limits<std::uint64_t>::max() - manifest_header.length) {
        storage_error("Manifest length overflow");
    }
    if (data_start + manifest_header.length > length) storage_error("Manifest data out of bounds");
    std::span<const std::uint8_t> manifest_bytes(main_map->data() + data_start, manifest_header.length);
    // The CRC is checked over exactly manifest_header.length bytes before decoding.
    if (!ManifestHeader::verify(manifest_header.length, manifest_header.crc, manifest_bytes)) {
        storage_error("Manifest CRC mismatch - data may be corrupted");
    }
    KestManifest manifest;
    try {
        manifest = decode_manifest(manifest_bytes);
    } catch (const CompactDecodeError& e) {
        storage_error(format("Failed to decode manifest: {}", e.what()));
    }

    // The decoded manifest holds everything open needs: let go of the pages it was read from,
    // so they stay in the page cache but no longer count as this process's memory.
    release_pages(*main_map, data_start, manifest_header.length);

    KestFile file(std::move(paths), std::move(wal));
    file.main_fd_ = std::move(fd);
    file.main_map_ = std::move(main_map);
    file.manifest_data_offset_ = data_start;
    file.config_ = manifest.config;
    const ConfigMap& config = file.config_;

    // Without a stored count, the number of ids in the manifest's records serves.
    file.count_ = config_value(config, config_key::kCount).value_or(manifest.records.ids.size());
    if (manifest.schema) {
        // A schema takes precedence over both the config and the header for dimensions and metric.
        file.dimensions_ = runtime_dimensions_from_schema(*manifest.schema);
    } else {
        file.dimensions_ = config_u32_or(config, config_key::kDimensions, header.dimensions);
    }
    file.hnsw_m_ = config_u32_or(config, config_key::kHnswM, header.hnsw_m);
    file.hnsw_ef_construction_ = config_u32_or(config, config_key::kHnswEfConstruction, header.hnsw_ef_construction);
    file.hnsw_ef_search_ = config_u32_or(config, config_key::kHnswEfSearch, header.hnsw_ef_search);
    if (manifest.schema) {
        file.metric_ = manifest.schema->metric;
    } else if (auto metric = config_value(config, config_key::kMetric)) {
        // Ordinals 0 to 2 map to a metric; any larger stored value falls back to L2.
        file.metric_ = *metric <= 2 ? distance::metric_from_ordinal(static_cast<std::uint8_t>(*metric))
                                    : distance::Metric::L2;
    } else {
        file.metric_ = header.metric;
    }
    file.quantization_ = header.quantization;
    file.version_ = header.version;
    file.header_reserved_ = header.reserved;

    for (const auto& section : manifest.sections) {
        // Only the first graph section lying inside the file is used; the subtraction avoids
        // overflowing offset + length.
        if (section.kind == SectionKind::Graph && section.offset <= length && section.length <= length - section.offset) {
            file.graph_section_ = GraphSection{section.offset, section.length};
            break;
        }
    }

    // The vector file is opened only when the manifest says there is one and it exists on disk.
    if (config_value(config, config_key::kVecFile) == 1u) {
        struct stat st {};
        if (::stat(file.paths_.vecs.c_str(), &st) == 0) {
            file.vecs_fd_ = open_file(file.paths_.vecs, O_RDWR);
            // An empty vector file is left unmapped, so vecs_map_ stays null.
            if (file_length(file.vecs_fd_.get(), file.paths_.vecs) > 0) {
                file.vecs_map_ = MemoryMap::open_read_only(file.paths_.vecs);
            }
        }
    }
    file.manifest_ = std::move(manifest);
    return file;
}

void KestFile::set_hnsw_params(std::uint16_t m, std::uint16_t ef_construction, std::uint16_t ef_search) {
    hnsw_m_ = m;
    hnsw_ef_construction_ = ef_construction;
    hnsw_ef_search_ = ef_search;
}

void KestFile::log_upsert_record(const UpsertView& record) {
    encode_upsert(log_buffer_, record);
    wal_.append(WalKind::Upsert, log_buffer_);
}

void KestFile::log_delete(std::string_view id) {
    encode_delete(log_buffer_, id);
    wal_.append(WalKind::Delete, log_buffer_);
}

void KestFile::append_durably(const std::function<void()>& append) {
    // The mark is taken before the callback appends anything.
    const Wal::Mark before = wal_.mark();
    try {
        append();
        wal_.sync();
    } catch (const Error&) {
        // On an Error, whatever the callback appended is cut back so no partial entry stays in the
        // log; other exceptions pass through without the cut.
        wal_.cut_back_to(before);
        throw;
    }
}

void KestFile::log_insert_edge(std::string_view source, std::string_view target, std::string_view edge_type,
                               float weight, std::span<const std::uint8_t> metadata) {
    encode_insert_edge(log_buffer_, source, target, edge_type, weight, metadata);
    wal_.append(WalKind::InsertEdge, log_buffer_);
}

void KestFile::log_delete_edge(std::string_view source, std::string_view target, std::string_view edge_type) {
    encode_delete_edge(log_buffer_, source, target, edge_type);
    wal_.append(WalKind::DeleteEdge, log_buffer_);
}

void KestFile::put_config(const std::string& key, std::uint64_t value) {
    config_[key] = value;
    if (key == config_key::kQuantization) {
        // Only the value 1 turns quantization on; any other value turns it off.
        quantization_ = value == 1;
    } else if (key == config_key::kDimensions) {
        // Values beyond u32 are rejected for the dimensions field.
        if (value > kU32Max) storage_error("dimensions overflow u32");
        dimensions_ = static_cast<std::uint32_t>(value);
    }
}

void KestFile::put_quantization_mode() {
    config_[config_key::kQuantization] = 1;
    quantization_ = true;
}

KestHeader KestFile::current_header() const {
    KestHeader header;
    header.version = version_;
    header.dimensions = dimensions_;
    header.count = count_;
    header.quantization = quantization_;
    header.metric = metric_;
    header.hnsw_m = hnsw_m_;
    header.hnsw_ef_construction = hnsw_ef_construction_;
    header.hnsw_ef_search = hnsw_ef_search_;
    header.reserved = header_reserved_;
    return header;
}

ConfigMap KestFile::manifest_config(std::uint64_t live_count, const CheckpointData& data, bool vec_file) const {
    ConfigMap config;
    config[config_key::kCount] = live_count;
    config[config_key::kDimensions] = dimensions_;
    config[config_key::kQuantization] = quantization_ ? 1 : 0;
    config[config_key::kHnswM] = hnsw_m_;
    config[config_key::kHnswEfConstruction] = hnsw_ef_construction_;
    config[config_key::kHnswEfSearch] = hnsw_ef_search_;
    config[config_key::kMetric] = static_cast<std::uint64_t>(metric_);
    config[config_key::kManifestWalEpoch] = wal_.epoch();
    // The highest sequence is recorded only when the log holds entries; next_seq 0 is guarded so
    // the subtraction cannot wrap.
    if (wal_.len() > 0) {
        config[config_key::kManifestWalMaxTs] = wal_.next_seq() == 0 ? 0 : wal_.next_seq() - 1;
    }
    // Absent when false, which open reads as no vector file, since it checks for the value 1.
    if (vec_file) config[config_key::kVecFile] = 1;
    if (data.multi_vector) {
        const auto& multi = *data.multi_vector;
        config[config_key::kMuveraRepetitions] = multi.repetitions;
        config[config_key::kMuveraPartitionBits] = multi.partition_bits;
        config[config_key::kMuveraSeed] = multi.seed;
        config[config_key::kMuveraTokenDim] = multi.token_dim;
        if (multi.d_proj) config[config_key::kMuveraDProj] = *multi.d_proj;
        if (multi.pool_factor) config[config_key::kMuveraPoolFactor] = *multi.pool_factor;
        if (multi.max_tokens) config[config_key::kMuveraMaxTokens] = *multi.max_tokens;
    }
    // Text search settings are stored only through put_config; carry them so they survive.
    for (const char* key : {config_key::kTextWriterBufferMb, config_key::kTextTokenizer}) {
        // Taken from the current config_, not rebuilt from fields like the settings above.
        if (auto value = config_value(config_, key)) config[key] = *value;
    }
    return config;
}

void KestFile::write_kest_manifest(const RecordTable& records, const CheckpointData& data) {
    // The guard exists before the file is written, so a throw during preparation removes the
    // temporary file.
    TemporaryFileGuard main_guard(paths_.main_tmp);
    install_main_file(prepare_main_file(records, data, vecs_map_ != nullptr, RecordListCache()));
    main_guard.keep();
}

KestFile::PreparedMain KestFile::prepare_main_file(const RecordTable& records, const CheckpointData& data,
                                                   bool vec_file, const RecordListCache& lists) {
    const std::string tmp_path = paths_.main + ".tmp";
    FileDescriptor fd = open_file(tmp_path, O_RDWR | O_CREAT | O_TRUNC);
    // The new file carries the lock from before its rename, so no other process can slip in
    // between the old file's release and the new one's.
    lock_exclusive(fd.get());
    write_all_at(fd.get(), current_header().to_bytes(), 0, tmp_path);

    KestManifest manifest;
    // The first section starts one alignment unit in, after the header.
    std::uint64_t next_free = kSectionAlignment;
    // Each section starts at the next aligned offset after the previous one ends; its u32 length
    // cast is covered by checked_section_length.
    auto place_section = [&](std::span<const std::uint8_t> bytes, SectionKind kind) {
        std::uint64_t section_length = checked_section_length(bytes);
        std::uint64_t offset = round_up_to_section(next_free);
        write_all_at(fd.get(), bytes, offset, tmp_path);
        manifest.sections.push_back({offset, static_cast<std::uint32_t>(section_length), kind});
        next_free = offset + section_length;
    };
    if (data.graph) place_section(*data.graph, SectionKind::Graph);
    if (data.token_vectors) place_section(*data.token_vectors, SectionKind::TokenVectors);

    EncodedRecordLists record_lists = lists.encode(records);
    // The live count is the number of ids actually encoded, not count_.
    const std::uint64_t live_count = record_lists.id_count();
    auto copy_bytes = [](const std::optional<std::span<const std::uint8_t>>& bytes) {
        return bytes ? std::optional<std::vector<std::uint8_t>>(std::in_place, bytes->begin(), bytes->end())
                     : std::nullopt;
    };
    manifest.metadata_index = copy_bytes(data.metadata_index);
    manifest.multivec_offsets = copy_bytes(data.token_offsets);
    manifest.sparse_index = copy_bytes(data.sparse_index);
    manifest.edge_store = copy_bytes(data.edge_store);
    manifest.schema = data.schema;
    manifest.config = manifest_config(live_count, data, vec_file);

    // Without sections the manifest follows the header directly, as in a newly created file.
    const std::uint64_t manifest_offset = manifest.sections.empty() ? kHeaderSize : round_up_to_section(next_free);
    write_manifest_and_footer(fd.get(), tmp_path, manifest_offset,
                              encode_manifest(manifest, records.deleted(), record_lists));
    // Only what the KestFile keeps of a written manifest: the records and index bytes live in the store.
    manifest.metadata_index.reset();
    manifest.multivec_offsets.reset();
    manifest.sparse_index.reset();
    manifest.edge_store.reset();
    // The manifest's bytes begin after its header; record_lists_ later adopts them at that offset
    // in the new map.
    return PreparedMain{std::move(fd), std::move(manifest), live_count, manifest_offset + kManifestHeaderSize,
                        record_lists.take_layout()};
}

void KestFile::install_main_file(PreparedMain prepared) {
    const std::string tmp_path = paths_.main + ".tmp";
    // Replaces the old main file in one rename; the directory sync makes the switch durable.
    if (std::rename(tmp_path.c_str(), paths_.main.c_str()) != 0) throw_io_error("rename to", paths_.main);
    sync_parent_directory(paths_.main);

    // The new file is in place and locked. The old descriptor only holds the replaced file;
    // the old map stays valid for whoever still holds it.
    main_fd_ = std::move(prepared.fd);
    // A fresh map of the new file; the record lists below point into it.
    main_map_ = MemoryMap::open_read_only(paths_.main);
    count_ = prepared.live_count;
    manifest_ = std::move(prepared.manifest);
    record_lists_.adopt(main_map_, prepared.manifest_data_offset, std::move(prepared.record_layout));

    // The records snapshot is older than this main file. It goes before the log leaves the
    // manifest's epoch, so that a snapshot found later beside a log in a newer epoch is always
    // one written after this main file, which open must then have.
    remove_records_snapshot(paths_.records);
    wal_.truncate();
    // The new main file covers every slot, so none count as written since it.
    written_slots_ = Bitmap();
}

void KestFile::write_records_snapshot(const RecordTable& records) {
    TemporaryFileGuard snapshot_guard(paths_.records_tmp);
    // The snapshot carries the slots written since the main file and the log's current epoch.
    kest::write_records_snapshot(paths_.records, records, written_slots_, wal_.epoch());
    snapshot_guard.keep();
}

void KestFile::reuse_manifest_records(Slot slot_count) {
    auto layout = manifest_.record_layout.for_table(slot_count);
    // The manifest's records are reused only when the layout fits this slot count and the main
    // file is mapped.
    if (!layout.empty() && main_map_) record_lists_.adopt(main_map_, manifest_data_offset_, std::move(layout));
}

std::optional<std::span<const std::uint8_t>> KestFile::token_vectors_section() const {
    for (const auto& section : manifest_.sections) {
        if (section.kind != SectionKind::TokenVectors) continue;
        const std::uint64_t length = main_map_ ? main_map_->size() : 0;
        // Written as a subtraction so offset + length cannot overflow; a section outside the file
        // is an error here, not skipped.
        if (section.offset > length || section.length > length - section.offset) {
            storage_error(format("the token section (offset {}, {} bytes) lies outside the {} bytes of {}",
                                 section.offset, section.length, length, paths_.main));
        }
        return std::span<const std::uint8_t>(main_map_->data() + section.offset, section.length);
    }
    return std::nullopt;
}

// Frees the decoded records and index bytes; sections, config and schema stay for later use.
void KestFile::release_manifest_payload() {
    manifest_.records = StoredRecords{};
    manifest_.slot_to_id.clear();
    // shrink_to_fit returns the vector's capacity, which clear alone keeps.
    manifest_.slot_to_id.shrink_to_fit();
    manifest_.metadata_index.reset();
    manifest_.multivec_offsets.reset();
    manifest_.sparse_index.reset();
    manifest_.edge_store.reset();
    manifest_.record_layout = DecodedRecordLayout();
}

}  // namespace tavrin::kest
