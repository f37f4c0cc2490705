#include "kest/wal.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "core/byte_codec.hpp"
#include "core/crc32.hpp"
#include "core/error.hpp"
#include "kest/wal_records.hpp"

namespace tavrin::kest {

namespace {

constexpr std::size_t kEpochFileSize = 32;
constexpr std::size_t kEpochOffset = 24;
// Zeroed space is reserved in steps that double from the smallest to the largest, so a store
// that logs little keeps a small file and a busy one extends its log rarely.
constexpr std::uint64_t kSmallestReserve = std::uint64_t{64} << 10;
constexpr std::uint64_t kLargestReserve = std::uint64_t{8} << 20;
// When the disk cannot hold a whole step, halves of it are tried down to this, then none.
constexpr std::uint64_t kSmallestFallbackReserve = std::uint64_t{4} << 10;

struct RecordHeader {
    std::uint8_t kind;
    std::uint64_t seq;
    std::uint32_t len;
    std::uint32_t crc;
};

bool is_known_kind(std::uint8_t kind) {
    return (kind >= 1 && kind <= 4) || kind == static_cast<std::uint8_t>(WalKind::Marker);
}

std::array<std::uint8_t, kWalHeaderSize> header_bytes(const RecordHeader& header) {
    std::array<std::uint8_t, kWalHeaderSize> out{};
    out[0] = header.kind;
    store_le(&out[4], header.seq, 8);
    store_le(&out[12], header.len, 4);
    store_le(&out[16], header.crc, 4);
    return out;
}

std::size_t string_field_size(const std::string& text) { return 4 + text.size(); }

// Whether `payload` is exactly what the writer of a record of `kind` produces: it decodes, and
// no byte is left over. Markers carry no payload of their own.
bool payload_is_of_kind(WalKind kind, std::span<const std::uint8_t> payload) {
    try {
        switch (kind) {
            case WalKind::Upsert: {
                LoggedUpsert record = decode_upsert(payload);
                // The metadata comes last: its length field sits where the fields before it end.
                std::size_t at = string_field_size(record.id) + 1 + 4;
                if (record.vector) at += record.vector->size() * 4;
                at += 4;
                if (record.sparse) at += record.sparse->indices.size() * 8 + 4;
                at += 4;
                if (record.tokens) at += 4 + record.tokens->values().size() * 4;
                return at + 4 <= payload.size() && at + 4 + load_le(&payload[at], 4) == payload.size();
            }
            case WalKind::Delete: return string_field_size(decode_delete(payload)) == payload.size();
            case WalKind::InsertEdge: {
                LoggedEdge edge = decode_insert_edge(payload);
                return string_field_size(edge.source) + string_field_size(edge.target) +
                           string_field_size(edge.edge_type) + 4 + 4 + (edge.metadata ? edge.metadata->size() : 0) ==
                       payload.size();
            }
            case WalKind::DeleteEdge: {
                LoggedEdge edge = decode_delete_edge(payload);
                return string_field_size(edge.source) + string_field_size(edge.target) +
                           string_field_size(edge.edge_type) ==
                       payload.size();
            }
            case WalKind::Marker:
                // Markers carry nothing: a payload under this kind is another record's kind byte
                // changed, and taking it for a marker would drop every record before it.
                return payload.empty();
        }
    } catch (const WalDecodeError&) {
    }
    return false;
}

// An intact record as it lies in the log's bytes.
struct RecordView {
    WalKind kind;
    std::uint64_t seq;
    std::span<const std::uint8_t> payload;

    std::uint64_t size() const { return kWalHeaderSize + payload.size(); }
};

// The record at `at` when it is intact (see wal.hpp), else nothing.
std::optional<RecordView> intact_record_at(std::span<const std::uint8_t> bytes, std::uint64_t at) {
    if (at > bytes.size() || bytes.size() - at < kWalHeaderSize) return std::nullopt;
    const std::uint8_t* header = bytes.data() + at;
    if (!is_known_kind(header[0]) || (header[1] | header[2] | header[3]) != 0) return std::nullopt;
    const auto len = static_cast<std::uint32_t>(load_le(header + 12, 4));
    const auto crc = static_cast<std::uint32_t>(load_le(header + 16, 4));
    if (len > kMaxWalPayload || len > bytes.size() - at - kWalHeaderSize) return std::nullopt;
    auto payload = bytes.subspan(at + kWalHeaderSize, len);
    if ((len == 0 ? 0u : crc32(payload)) != crc) return std::nullopt;
    const auto kind = static_cast<WalKind>(header[0]);
    if (!payload_is_of_kind(kind, payload)) return std::nullopt;
    return RecordView{kind, load_le(header + 4, 8), payload};
}

// Intact records from `from` on, wherever they start: the framing of damaged bytes cannot be
// trusted, so every offset that is not inside an intact record is tried.
std::uint64_t count_intact_records(std::span<const std::uint8_t> bytes, std::uint64_t from) {
    std::uint64_t count = 0;
    for (std::uint64_t at = from; at + kWalHeaderSize <= bytes.size();) {
        if (auto record = intact_record_at(bytes, at)) {
            ++count;
            at += record->size();
        } else {
            ++at;
        }
    }
    return count;
}

std::vector<std::uint8_t> read_whole_file(int fd, const std::string& path) {
    std::vector<std::uint8_t> bytes(file_length(fd, path));
    read_exact_at(fd, bytes, 0, path);
    return bytes;
}

// The base path of the store whose log is at `log_path` (base + ".wal").
std::string store_base_of(const std::string& log_path) {
    constexpr std::string_view kSuffix = ".wal";
    if (log_path.size() > kSuffix.size() && log_path.ends_with(kSuffix)) {
        return log_path.substr(0, log_path.size() - kSuffix.size());
    }
    return log_path;
}

[[noreturn]] void throw_damaged_log(const std::string& path, const WalScan& scan) {
    throw Error(format("Write-ahead log {} is damaged at offset {}, and {} intact {} {} the damage: replaying it "
                       "would apply later writes without the damaged one. tavrin.recover(path) on the store at {} "
                       "keeps the {} {} before the damage and preserves the damaged log beside the store.",
                       path, scan.end, scan.records_after, scan.records_after == 1 ? "record" : "records",
                       scan.records_after == 1 ? "follows" : "follow", store_base_of(path), scan.records,
                       scan.records == 1 ? "record" : "records"),
                ErrorKind::Storage);
}

}  // namespace

LogEpochFile parse_log_epoch_file(std::span<const std::uint8_t> bytes) {
    LogEpochFile result;
    if (bytes.empty()) return result;
    result.status = LogEpochFile::Status::Damaged;
    if (bytes.size() != kEpochFileSize) {
        result.reason = format("{} bytes instead of {}", bytes.size(), kEpochFileSize);
        return result;
    }
    const auto epoch_bytes = bytes.subspan(kEpochOffset, 8);
    const bool unchecked =
        std::all_of(bytes.begin(), bytes.begin() + kEpochOffset, [](std::uint8_t b) { return b == 0; });
    if (!unchecked) {
        if (std::any_of(bytes.begin() + 4, bytes.begin() + kEpochOffset, [](std::uint8_t b) { return b != 0; })) {
            result.reason = "the bytes between the checksum and the epoch are not zero";
            return result;
        }
        if (load_le(bytes.data(), 4) != crc32(epoch_bytes)) {
            result.reason = "the epoch does not match its checksum";
            return result;
        }
    }
    result.status = LogEpochFile::Status::Valid;
    result.epoch = load_le(epoch_bytes.data(), 8);
    return result;
}

LogEpochFile read_log_epoch_file(const std::string& path) {
    try {
        std::optional<FileDescriptor> fd = open_existing_file(path);
        if (!fd) return LogEpochFile{};
        const std::uint64_t length = file_length(fd->get(), path);
        // Longer than any epoch file: damaged, and not worth reading.
        if (length > kEpochFileSize) {
            return LogEpochFile{LogEpochFile::Status::Damaged, 0,
                                format("{} bytes instead of {}", length, kEpochFileSize)};
        }
        std::vector<std::uint8_t> bytes(length);
        read_exact_at(fd->get(), bytes, 0, path);
        return parse_log_epoch_file(bytes);
    } catch (const Error& e) {
        return LogEpochFile{LogEpochFile::Status::Damaged, 0, e.what()};
    }
}

WalScan scan_wal(std::span<const std::uint8_t> bytes) {
    WalScan scan;
    std::uint64_t previous_start = 0;
    std::uint64_t seq_before_previous = 0;
    while (auto record = intact_record_at(bytes, scan.end)) {
        if (scan.records > 0 && record->seq <= scan.max_seq) {
            // Sequence numbers only grow within a log, so this header or the one before it is
            // damaged. Which one cannot be told: the intact log ends before both.
            scan.records_after = count_intact_records(bytes, scan.end);
            scan.end = previous_start;
            scan.records -= 1;
            scan.max_seq = seq_before_previous;
            return scan;
        }
        seq_before_previous = scan.max_seq;
        previous_start = scan.end;
        scan.max_seq = record->seq;
        scan.end += record->size();
        ++scan.records;
    }
    scan.records_after = count_intact_records(bytes, scan.end + 1);
    return scan;
}

Wal Wal::open(const std::string& path) {
    Wal wal;
    wal.path_ = path;
    wal.meta_path_ = path + ".meta";
    wal.file_ = open_file(path, O_RDWR | O_CREAT);
    try {
        wal.meta_file_ = open_file(wal.meta_path_, O_WRONLY | O_CREAT);
    } catch (const Error&) {
        // Tolerated: truncation reopens the epoch file by name when it has no descriptor.
    }
    // Read even for an empty log: the epoch outlives the records, and a manifest written in
    // this epoch must keep matching it after a reopen.
    // A damaged epoch file counts as epoch 0 here; choosing the state to open from refuses it
    // wherever the epoch matters.
    const LogEpochFile epoch_file = read_log_epoch_file(wal.meta_path_);
    wal.epoch_ = epoch_file.status == LogEpochFile::Status::Valid ? epoch_file.epoch : 0;

    const std::vector<std::uint8_t> bytes = read_whole_file(wal.file_.get(), path);
    const WalScan scan = scan_wal(bytes);
    // Nothing is cut from a damaged log: the records behind the damage are the only copy of
    // those writes, and recovering the store preserves them.
    if (scan.damaged()) throw_damaged_log(path, scan);
    if (scan.end < bytes.size()) {
        // Drop the torn tail (and any reserved space) so the next append starts where the last
        // whole record ends and nothing stale lies behind it.
        set_file_length(wal.file_.get(), scan.end, path);
        sync_file(wal.file_.get(), path);
    }
    wal.end_ = scan.end;
    wal.allocated_ = scan.end;
    wal.entry_count_ = scan.records;
    // A last record numbered 2^64 - 1 (a damaged header, in practice) leaves no number for the
    // next one: appends are refused until truncation starts the log again from 0.
    wal.sequence_exhausted_ = scan.end != 0 && scan.max_seq == std::numeric_limits<std::uint64_t>::max();
    wal.next_seq_ = scan.end == 0 || wal.sequence_exhausted_ ? 0 : scan.max_seq + 1;
    return wal;
}

void Wal::append(WalKind kind, std::span<const std::uint8_t> payload) {
    if (sequence_exhausted_) {
        throw Error(format("Write-ahead log {} has used every sequence number; flush() starts it again", path_),
                    ErrorKind::Storage);
    }
    const std::uint64_t seq = next_seq_++;
    // Numbers only grow within a log: after the last one, nothing more until truncation.
    if (seq == std::numeric_limits<std::uint64_t>::max()) sequence_exhausted_ = true;
    if (payload.size() > kMaxWalPayload) {
        throw Error(format("WAL entry too large: {} bytes (max: {})", payload.size(), kMaxWalPayload),
                    ErrorKind::Storage);
    }
    RecordHeader header{static_cast<std::uint8_t>(kind), seq, static_cast<std::uint32_t>(payload.size()),
                        payload.empty() ? 0u : crc32(payload)};
    auto head = header_bytes(header);

    const std::size_t total = head.size() + payload.size();
    try {
        reserve(end_ + total);
        std::array<iovec, 2> parts{iovec{head.data(), head.size()},
                                   iovec{const_cast<std::uint8_t*>(payload.data()), payload.size()}};
        ssize_t n;
        do {
            n = ::pwritev(file_.get(), parts.data(), payload.empty() ? 1 : 2, static_cast<off_t>(end_));
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw_io_error("append to", path_);
        // A short write is finished piece by piece.
        auto done = static_cast<std::size_t>(n);
        if (done < head.size()) {
            write_all_at(file_.get(), std::span(head).subspan(done), end_ + done, path_);
            done = head.size();
        }
        if (done < total) write_all_at(file_.get(), payload.subspan(done - head.size()), end_ + done, path_);
    } catch (const Error&) {
        // Leave no partial record behind: records appended later must stay readable.
        (void)::ftruncate(file_.get(), static_cast<off_t>(end_));
        allocated_ = end_;
        throw;
    }
    end_ += total;
    allocated_ = std::max(allocated_, end_);
    ++entry_count_;
}

void Wal::cut_back_to(Mark mark) {
    if (mark.end >= end_) return;
    (void)::ftruncate(file_.get(), static_cast<off_t>(mark.end));
    end_ = mark.end;
    allocated_ = mark.end;
    entry_count_ = mark.records;
}

void Wal::reserve(std::uint64_t end) {
    if (end <= allocated_) return;
    // Steps double with the log. A disk without room for the next one gets halves of it and at
    // last no reserved space at all: append() then writes the record past the file's end, so
    // only a record that does not fit itself is refused.
    for (std::uint64_t step = std::clamp(allocated_, kSmallestReserve, kLargestReserve);
         step >= kSmallestFallbackReserve; step /= 2) {
        const std::uint64_t target = std::max(end, allocated_ + step);
        if (fill_zeros(target) || target == end) return;
    }
}

bool Wal::fill_zeros(std::uint64_t target) {
    static const std::vector<std::uint8_t> zeros(kSmallestReserve, 0);
    try {
        for (std::uint64_t at = allocated_; at < target;) {
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), target - at));
            write_all_at(file_.get(), std::span(zeros).first(piece), at, path_);
            at += piece;
        }
    } catch (const Error&) {
        // Whatever the cause, the record's own write reports it if it persists.
        (void)::ftruncate(file_.get(), static_cast<off_t>(allocated_));
        return false;
    }
    allocated_ = target;
    return true;
}

Wal::~Wal() {
    if (file_.is_open() && allocated_ > end_) (void)::ftruncate(file_.get(), static_cast<off_t>(end_));
}

void Wal::sync() {
    // Data and the file length (what reading the appended records needs); the timestamps an
    // fsync would also write are not needed to recover the log.
    if (::fdatasync(file_.get()) != 0) throw_io_error("sync", path_);
}

void Wal::start_writeback() {
#ifdef __linux__
    // Only a head start: sync() reports any error, so a failure here is left to it.
    (void)::sync_file_range(file_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void Wal::write_epoch_file(std::uint64_t epoch) {
    std::array<std::uint8_t, kEpochFileSize> raw{};
    store_le(&raw[kEpochOffset], epoch, 8);
    store_le(raw.data(), crc32(std::span(raw).subspan(kEpochOffset, 8)), 4);
    if (!meta_file_.is_open()) {
        FileDescriptor fd = open_file(meta_path_, O_WRONLY | O_CREAT | O_TRUNC);
        write_all_at(fd.get(), raw, 0, meta_path_);
        sync_file(fd.get(), meta_path_);
        return;
    }
    write_all_at(meta_file_.get(), raw, 0, meta_path_);
    // A longer file would read as epoch 0.
    set_file_length(meta_file_.get(), kEpochFileSize, meta_path_);
    sync_file(meta_file_.get(), meta_path_);
}

void Wal::truncate() {
    set_file_length(file_.get(), 0, path_);
    end_ = 0;
    allocated_ = 0;
    entry_count_ = 0;
    // The empty log must be durable before the new epoch is: a log that kept its records under
    // the next epoch would replay records the manifest already holds.
    sync_file(file_.get(), path_);
    write_epoch_file(epoch_ + 1);
    ++epoch_;
    // A new epoch is a new log: its numbers may start again (a manifest compares sequence
    // numbers only within the epoch it covers).
    if (sequence_exhausted_) {
        next_seq_ = 0;
        sequence_exhausted_ = false;
    }
}

std::vector<WalEntry> Wal::read_for_recovery() const {
    std::vector<std::uint8_t> bytes(end_);
    read_exact_at(file_.get(), bytes, 0, path_);
    std::vector<WalEntry> entries;
    for (std::uint64_t at = 0; at < end_;) {
        auto record = intact_record_at(bytes, at);
        if (!record) {
            throw Error(
                format("Write-ahead log {} changed while it was open: no intact record at offset {}", path_, at),
                ErrorKind::Storage);
        }
        at += record->size();
        if (record->kind == WalKind::Marker) {
            entries.clear();
            continue;
        }
        entries.push_back(WalEntry{record->kind, record->seq, {record->payload.begin(), record->payload.end()}});
    }
    return entries;
}

}  // namespace tavrin::kest
