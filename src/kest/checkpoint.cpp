/*
 * Writes a store's vector side file and its block checksums during checkpoints, and rolls forward
 * a full checkpoint that a crash cut short. The vector file holds slot_count slots of `dimensions`
 * 4-byte floats, so slot s starts at byte s * dimensions * 4. A full checkpoint rebuilds the
 * vector file, its checksums and the main file under temporary names, syncs them, creates the
 * marker and only then renames; complete_interrupted_checkpoint repeats those renames whenever the
 * marker is found. Incremental and vectors-only checkpoints instead overwrite dirty slots in place
 * through write_dirty_vectors, then extend the stored checksums to the new file length.
 */
#include "kest/checkpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/error.hpp"
#include "kest/file.hpp"
#include "kest/file_io.hpp"

namespace tavrin::kest {

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void rename_or_throw(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) throw_io_error("rename to", to);
}

std::span<const std::uint8_t> float_bytes(std::span<const float> floats) {
    // Views the floats as raw bytes at 4 per float: 3 floats give 12 bytes.
    return {reinterpret_cast<const std::uint8_t*>(floats.data()), floats.size() * 4};
}

std::uint64_t vector_file_length(const VectorSource& vectors) {
    // Widened to 64 bits before multiplying: 1000 slots of 128 dimensions give 512000 bytes.
    return static_cast<std::uint64_t>(vectors.slot_count) * vectors.dimensions * 4;
}

// The floats of a live slot whose vector has the store's dimension, else nothing.
std::optional<std::span<const float>> live_vector(const RecordTable& records, const VectorSource& vectors,
                                                  Slot slot) {
    if (records.deleted().contains(slot)) return std::nullopt;
    auto v = vectors.vector(slot);
    // A vector of another length is skipped, so a slot's write never spills past its stride into
    // the next slot.
    if (!v || v->size() != vectors.dimensions) return std::nullopt;
    return v;
}

}  // namespace

std::string checkpoint_marker_path(const StorePaths& paths) { return paths.base + ".ckpt"; }

void complete_interrupted_checkpoint(const StorePaths& paths) {
    const std::string marker = checkpoint_marker_path(paths);
    // Without the marker no full checkpoint was between its renames, so there is nothing to
    // finish.
    if (!exists(marker)) return;
    // The temporary files (vector file, its checksums, main file) were complete and synced
    // before the marker was written; the renames are the only unfinished step. One already done
    // has no temporary file left.
    if (exists(paths.vecs_tmp)) rename_or_throw(paths.vecs_tmp, paths.vecs);
    if (exists(paths.vecs_checksums_tmp)) rename_or_throw(paths.vecs_checksums_tmp, paths.vecs_checksums);
    if (exists(paths.main_tmp)) rename_or_throw(paths.main_tmp, paths.main);
    // The renames are made durable before the marker goes; were the marker removed first, a crash
    // could leave a half-renamed set with nothing left to complete it.
    sync_parent_directory(paths.main);
    std::remove(marker.c_str());
    // Makes the marker's removal durable as well.
    sync_parent_directory(paths.main);
}

void KestFile::write_dirty_vectors(const RecordTable& records, const VectorSource& vectors, const Bitmap& dirty) {
    if (vecs_fd_.get() < 0) throw Error(".vecs file not open", ErrorKind::Storage);
    const std::uint64_t length = vector_file_length(vectors);
    // The file only grows here, so that every slot below slot_count has room; it is never shrunk.
    if (file_length(vecs_fd_.get(), paths_.vecs) < length) set_file_length(vecs_fd_.get(), length, paths_.vecs);
    const std::uint64_t stride = std::uint64_t{vectors.dimensions} * 4;
    for (Slot slot : dirty) {
        // The first dirty slot at or past slot_count ends the loop, and no later slot is written.
        if (slot >= vectors.slot_count) break;
        // Tombstoned slots keep their bytes: an older main file may still read them.
        auto v = live_vector(records, vectors, slot);
        if (!v) continue;
        // Offset is slot * stride in 64 bits: slot 10 with 128 dimensions writes 512 bytes at
        // offset 5120.
        write_all_at(vecs_fd_.get(), float_bytes(*v), slot * stride, paths_.vecs);
    }
    // A single sync covers every slot written above.
    sync_file(vecs_fd_.get(), paths_.vecs);
}

void KestFile::checkpoint_full(const RecordTable& records, const VectorSource& vectors, const CheckpointData& data) {
    // Slots may have been renumbered: nothing of the current manifest's record lists is reused.
    record_lists_.clear();
    // With no vectors only the main file is rewritten, and the vector file on disk is left as it
    // is.
    if (vectors.dimensions == 0 || vectors.slot_count == 0) {
        write_kest_manifest(records, data);
        return;
    }
    const std::string vecs_tmp = paths_.vecs + ".tmp";
    FileDescriptor fd = open_file(vecs_tmp, O_RDWR | O_CREAT | O_TRUNC);
    // From here, any throw before keep() unlinks the partial temporary vector file.
    TemporaryFileGuard vecs_guard(vecs_tmp);
    set_file_length(fd.get(), vector_file_length(vectors), vecs_tmp);
    // Written in large runs of consecutive slots; absent and tombstoned slots stay zero.
    const std::size_t dims = vectors.dimensions;
    constexpr std::size_t kRunBytes = std::size_t{4} << 20;
    // With 128 dimensions a slot takes 512 bytes, so a 4 MiB run holds 8192 slots; a slot larger
    // than 4 MiB still makes a run of 1.
    const std::size_t slots_per_run = std::max<std::size_t>(1, kRunBytes / (dims * 4));
    std::vector<float> run;
    for (std::size_t first = 0; first < vectors.slot_count; first += slots_per_run) {
        std::size_t count = std::min(slots_per_run, vectors.slot_count - first);
        // Refilled with zeros on each pass, so slots skipped below are zero and not left over from
        // the previous run.
        run.assign(count * dims, 0.0f);
        for (std::size_t i = 0; i < count; ++i) {
            if (auto v = live_vector(records, vectors, static_cast<Slot>(first + i))) {
                std::memcpy(run.data() + i * dims, v->data(), dims * 4);
            }
        }
        write_all_at(fd.get(), float_bytes(run), first * dims * 4, vecs_tmp);
    }
    sync_file(fd.get(), vecs_tmp);
    // The new file's checksums go in place with it, under the same roll-forward marker.
    VectorChecksums checksums =
        kest::extend_vector_checksums(VectorChecksums(), fd.get(), vecs_tmp, vector_file_length(vectors));
    TemporaryFileGuard checksums_guard(paths_.vecs_checksums_tmp);
    write_vector_checksums(paths_.vecs_checksums_tmp, checksums);

    TemporaryFileGuard main_guard(paths_.main_tmp);
    // An empty cache makes every record list be encoded afresh, matching the renumbered slots.
    PreparedMain main = prepare_main_file(records, data, true, RecordListCache());
    const std::string marker = checkpoint_marker_path(paths_);
    {
        FileDescriptor marker_fd = open_file(marker, O_RDWR | O_CREAT | O_TRUNC);
        // The marker is empty: only its presence counts. It and the directory entry are synced
        // before any rename begins.
        sync_file(marker_fd.get(), marker);
    }
    sync_parent_directory(paths_.main);
    // From here on an open finishes this checkpoint from the temporary files, should the
    // renames below not complete.
    vecs_guard.keep();
    checksums_guard.keep();
    main_guard.keep();
    rename_or_throw(vecs_tmp, paths_.vecs);
    rename_or_throw(paths_.vecs_checksums_tmp, paths_.vecs_checksums);
    // The store now reads from the new vector file's descriptor and map.
    vecs_fd_ = std::move(fd);
    vecs_map_ = MemoryMap::open_read_only(paths_.vecs);
    vector_checksums_ = std::move(checksums);
    // Renames the main temporary file into place; the marker goes only once all three files are in
    // place.
    install_main_file(std::move(main));
    std::remove(marker.c_str());
    sync_parent_directory(paths_.main);
}

void KestFile::checkpoint_incremental(const RecordTable& records, const VectorSource& vectors, const Bitmap& dirty,
                                      const CheckpointData& data) {
    // Marked before encoding so the cache does not reuse stale lists for these slots.
    record_lists_.mark_changed(dirty);
    const bool with_vectors = vectors.dimensions != 0 && vectors.slot_count != 0;
    if (with_vectors) write_dirty_vectors(records, vectors, dirty);
    TemporaryFileGuard main_guard(paths_.main_tmp);
    install_main_file(prepare_main_file(records, data, vecs_map_ != nullptr, record_lists_));
    main_guard.keep();
    // The checksums are extended only after the new main file is installed.
    if (with_vectors) extend_vector_checksums(vector_file_length(vectors));
}

void KestFile::checkpoint_vectors_only(const RecordTable& records, const VectorSource& vectors,
                                       const Bitmap& dirty) {
    // The main file is not rewritten: its manifest lags behind these slots from now on.
    record_lists_.mark_changed(dirty);
    // Record lists are marked changed even on the early return.
    if (vectors.dimensions == 0 || vectors.slot_count == 0 || dirty.isEmpty()) return;
    write_dirty_vectors(records, vectors, dirty);
    // Accumulates slots written since the last main file; the snapshot below records them together
    // with the log epoch.
    written_slots_ |= dirty;
    write_records_snapshot(records);
    // The log is truncated only after the snapshot has been written.
    wal_.truncate();
    extend_vector_checksums(vector_file_length(vectors));
}

void KestFile::extend_vector_checksums(std::uint64_t length) {
    // Nothing to do when the stored checksums already cover this length.
    if (length == vector_checksums_.covered) return;
    VectorChecksums checksums = kest::extend_vector_checksums(vector_checksums_, vecs_fd_.get(), paths_.vecs, length);
    TemporaryFileGuard checksums_guard(paths_.vecs_checksums_tmp);
    write_vector_checksums(paths_.vecs_checksums_tmp, checksums);
    // Written whole under the temporary name and renamed, so the checksums file is replaced in one
    // step.
    rename_or_throw(paths_.vecs_checksums_tmp, paths_.vecs_checksums);
    checksums_guard.keep();
    sync_parent_directory(paths_.vecs_checksums);
    // The in-memory checksums change only once the new file is in place.
    vector_checksums_ = std::move(checksums);
}

void KestFile::load_vector_checksums() {
    vector_checksums_ = VectorChecksums();
    // Reset first, so with no vector file or no checksums file the coverage stays empty.
    if (!vecs_fd_.is_open()) return;
    auto checksums = read_vector_checksums(paths_.vecs_checksums);
    if (!checksums) return;
    // Stored checksums are checked against the vector file before being adopted.
    verify_vector_file(*checksums, vecs_fd_.get(), paths_.vecs, paths_.vecs_checksums);
    vector_checksums_ = std::move(*checksums);
}

}  // namespace tavrin::kest
