#include "vector/store/recovery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "kest/checkpoint.hpp"
#include "kest/file_io.hpp"
#include "kest/paths.hpp"
#include "kest/wal.hpp"

namespace tavrin::vector::store {

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Creates the file that preserves a damaged log, under a name no earlier copy has: copies
// from earlier recoveries are evidence and are never overwritten.
std::pair<kest::FileDescriptor, std::string> create_damaged_copy(const std::string& log_path) {
    const std::string stem = format("{}.damaged-{}", log_path, static_cast<long long>(std::time(nullptr)));
    for (unsigned n = 1;; ++n) {
        std::string name = n == 1 ? stem : format("{}-{}", stem, n);
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return {kest::FileDescriptor(fd), std::move(name)};
        if (errno != EEXIST) kest::throw_io_error("create", name);
    }
}

}  // namespace

LogRecovery recover_log(const std::string& path) {
    const auto paths = kest::StorePaths::from_base(path);
    if (!exists(paths.main)) throw Error(format("store does not exist at {}", path), ErrorKind::NotFound);
    // The lock every open takes: nothing appends to the log while it is read and cut.
    kest::FileDescriptor main = kest::open_file(paths.main, O_RDWR);
    kest::lock_exclusive(main.get());

    LogRecovery result;
    if (!exists(paths.wal)) return result;
    kest::FileDescriptor log = kest::open_file(paths.wal, O_RDWR);
    std::vector<std::uint8_t> bytes(kest::file_length(log.get(), paths.wal));
    kest::read_exact_at(log.get(), bytes, 0, paths.wal);
    const kest::WalScan scan = kest::scan_wal(bytes);
    result.kept = scan.records;
    if (!scan.damaged()) return result;

    // The copy is whole and durable before the log loses anything; a copy that cannot be
    // finished (no room on the disk) is removed and the log stays as it was.
    auto [copy, copy_path] = create_damaged_copy(paths.wal);
    kest::TemporaryFileGuard unfinished_copy(copy_path);
    kest::write_all_at(copy.get(), bytes, 0, copy_path);
    kest::sync_file(copy.get(), copy_path);
    kest::sync_parent_directory(copy_path);
    unfinished_copy.keep();

    kest::set_file_length(log.get(), scan.end, paths.wal);
    kest::sync_file(log.get(), paths.wal);
    result.dropped = scan.records_after + 1;
    result.damaged_log = copy_path;
    result.offset = scan.end;
    return result;
}

}  // namespace tavrin::vector::store
