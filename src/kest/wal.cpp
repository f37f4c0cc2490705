#include "kest/wal.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/crc32.hpp"
#include "core/error.hpp"
#include "core/byte_codec.hpp"

namespace tavrin::kest {

namespace {

constexpr std::size_t kEpochFileSize = 32;
constexpr std::size_t kEpochOffset = 24;
// Zeroed space is reserved in steps that double from the smallest to the largest, so a store
// that logs little keeps a small file and a busy one extends its log rarely.
constexpr std::uint64_t kSmallestReserve = 64 * 1024;
constexpr std::uint64_t kLargestReserve = 8 * 1024 * 1024;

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

// Reads the header at `offset`; false when fewer than kWalHeaderSize bytes remain or at the
// zeroed space behind the last record.
bool read_header(int fd, const std::string& path, std::uint64_t offset, std::uint64_t length, RecordHeader& header) {
    if (length - offset < kWalHeaderSize) return false;
    std::array<std::uint8_t, kWalHeaderSize> raw{};
    read_exact_at(fd, raw, offset, path);
    header.kind = raw[0];
    header.seq = load_le(&raw[4], 8);
    header.len = static_cast<std::uint32_t>(load_le(&raw[12], 4));
    header.crc = static_cast<std::uint32_t>(load_le(&raw[16], 4));
    return header.kind != 0;
}

[[noreturn]] void throw_suspicious_len(std::uint32_t len, bool with_max) {
    if (with_max) {
        throw Error(format("WAL entry has suspicious data_len: {} bytes (max: {})", len, kMaxWalPayload),
                    ErrorKind::Storage);
    }
    throw Error(format("WAL entry has suspicious data_len: {} bytes", len), ErrorKind::Storage);
}

std::uint64_t read_epoch_file(const std::string& meta_path) {
    try {
        FileDescriptor fd = open_file(meta_path, O_RDONLY);
        std::uint64_t length = file_length(fd.get(), meta_path);
        if (length != kEpochFileSize) return 0;
        std::array<std::uint8_t, kEpochFileSize> raw{};
        read_exact_at(fd.get(), raw, 0, meta_path);
        return parse_wal_epoch(raw);
    } catch (const Error&) {
        return 0;  // an unreadable epoch file counts as epoch 0
    }
}

}  // namespace

std::uint64_t parse_wal_epoch(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kEpochFileSize) return 0;
    return load_le(&bytes[kEpochOffset], 8);
}

Wal Wal::open(const std::string& path) {
    Wal wal;
    wal.path_ = path;
    wal.meta_path_ = path + ".meta";
    wal.file_ = open_file(path, O_RDWR | O_CREAT);
    const std::uint64_t length = file_length(wal.file_.get(), path);
    try {
        wal.meta_file_ = open_file(wal.meta_path_, O_WRONLY | O_CREAT);
    } catch (const Error&) {
        // Tolerated: truncation reopens the epoch file by name when it has no descriptor.
    }
    // Read even for an empty log: the epoch outlives the records, and a manifest written in
    // this epoch must keep matching it after a reopen.
    wal.epoch_ = read_epoch_file(wal.meta_path_);

    std::uint64_t offset = 0;
    std::uint64_t max_seq = 0;
    RecordHeader header{};
    while (read_header(wal.file_.get(), path, offset, length, header)) {
        if (header.len > kMaxWalPayload) throw_suspicious_len(header.len, true);
        std::uint64_t record_end = offset + kWalHeaderSize + header.len;
        if (record_end > length) break;  // payload cut short by a crash during append
        if (is_known_kind(header.kind)) {
            max_seq = std::max(max_seq, header.seq);
            ++wal.entry_count_;
        }
        offset = record_end;
    }
    if (offset < length) {
        // Drop the torn tail (and any reserved space) so the next append starts where the last
        // whole record ends and nothing stale lies behind it.
        set_file_length(wal.file_.get(), offset, path);
        sync_file(wal.file_.get(), path);
    }
    wal.end_ = offset;
    wal.allocated_ = offset;
    wal.next_seq_ = offset == 0 ? 0 : max_seq + 1;
    return wal;
}

void Wal::append(WalKind kind, std::span<const std::uint8_t> payload) {
    const std::uint64_t seq = next_seq_++;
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
    ++entry_count_;
}

void Wal::reserve(std::uint64_t end) {
    if (end <= allocated_) return;
    const std::uint64_t step = std::clamp(allocated_, kSmallestReserve, kLargestReserve);
    const std::uint64_t target = std::max(end, allocated_ + step);
    static const std::vector<std::uint8_t> zeros(kSmallestReserve, 0);
    for (std::uint64_t at = allocated_; at < target;) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), target - at));
        write_all_at(file_.get(), std::span(zeros).first(piece), at, path_);
        at += piece;
    }
    allocated_ = target;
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
}

std::vector<WalEntry> Wal::read_for_recovery() const {
    const std::uint64_t length = file_length(file_.get(), path_);
    std::vector<WalEntry> entries;
    std::uint64_t offset = 0;
    RecordHeader header{};
    while (read_header(file_.get(), path_, offset, length, header)) {
        const bool known = is_known_kind(header.kind);
        if (header.len > kMaxWalPayload) throw_suspicious_len(header.len, !known);
        const std::uint64_t payload_offset = offset + kWalHeaderSize;
        // A payload cut short ends the log like a cut-short header: the append never finished.
        if (header.len > length - payload_offset) break;
        offset = payload_offset + header.len;
        if (!known) continue;
        if (header.len == 0 && header.crc != 0) continue;

        WalEntry entry;
        entry.kind = static_cast<WalKind>(header.kind);
        entry.seq = header.seq;
        entry.payload.resize(header.len);
        read_exact_at(file_.get(), entry.payload, payload_offset, path_);
        if (header.len > 0 && crc32(entry.payload) != header.crc) continue;
        if (entry.kind == WalKind::Marker) {
            entries.clear();
            continue;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace tavrin::kest
