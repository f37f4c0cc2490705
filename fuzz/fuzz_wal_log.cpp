// Log framing: the bytes become a log file that is opened (scan, torn-tail cut) and read for
// recovery. A log damaged in the middle (scan_wal says so) is refused on open, and only such a
// log is. An intact one opens with the records the scan found; a record appended then reads
// back as the last one, and the log reopens to the same records.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "kest/wal.hpp"
#include "kest/wal_records.hpp"
#include "scratch_dir.hpp"

using namespace tavrin::kest;

namespace {

bool same_records(const std::vector<WalEntry>& a, const std::vector<WalEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].seq != b[i].seq || a[i].payload != b[i].payload) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchDir dir;
    // A fresh log each time: no epoch file left by the previous input.
    dir.clear();
    const std::string path = dir.path + "/db.wal";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    const WalScan scan = scan_wal(std::span(data, size));
    if (scan.end > size) __builtin_trap();
    std::optional<Wal> wal;
    try {
        wal.emplace(Wal::open(path));
    } catch (const tavrin::Error&) {
        if (!scan.damaged()) __builtin_trap();
        return 0;
    }
    if (scan.damaged() || wal->len() != scan.records) __builtin_trap();

    // From here on the log is intact: nothing below may throw, except an append after a record
    // that holds the last sequence number, which must be refused.
    const auto before = wal->read_for_recovery();
    std::vector<std::uint8_t> payload;
    encode_delete(payload, "x");
    const bool exhausted = scan.records > 0 && scan.max_seq == std::numeric_limits<std::uint64_t>::max();
    if (exhausted) {
        try {
            wal->append(WalKind::Delete, payload);
        } catch (const tavrin::Error&) {
            return 0;
        }
        __builtin_trap();
    }
    const std::uint64_t seq = wal->next_seq();
    wal->append(WalKind::Delete, payload);
    auto after = wal->read_for_recovery();
    if (after.size() != before.size() + 1 || after.back().seq != seq || after.back().kind != WalKind::Delete ||
        after.back().payload != payload || wal->next_seq() != seq + 1) {
        __builtin_trap();
    }
    after.pop_back();
    if (!same_records(after, before)) __builtin_trap();

    // Closing gives the reserved space back; the reopened log holds the same records.
    after.push_back(WalEntry{WalKind::Delete, seq, payload});
    wal.reset();
    const Wal reopened = Wal::open(path);
    if (!same_records(reopened.read_for_recovery(), after)) __builtin_trap();
    return 0;
}
