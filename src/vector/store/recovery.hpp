// Recovering a store whose write-ahead log is damaged in the middle. Opening refuses such a log:
// replaying the records behind the damage without the damaged one would build a state that
// never existed (a delete lost, its record back). Recovering is the user's explicit choice to
// go back to the last state the log holds whole: the records before the damage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::vector::store {

// What recover_log found and did.
struct LogRecovery {
    std::uint64_t kept = 0;     // records the log holds afterwards
    std::uint64_t dropped = 0;  // records cut off: the damaged one and the intact ones behind it
    // Where the damaged log was preserved, and the offset in it where the damage starts; both
    // absent when the log was sound and nothing changed.
    std::optional<std::string> damaged_log;
    std::optional<std::uint64_t> offset;
};

// Makes the store at base path `path` openable again when its log is damaged in the middle:
// copies the whole log to base + ".wal.damaged-{unix seconds}" (a further "-{n}" when that
// name is taken: an earlier copy is never overwritten), syncs the copy, then cuts the log
// back to the intact records before the damage. A sound log, a torn last record included
// (open drops that itself), is left untouched. Takes the store's lock, so it fails with
// "Database is locked by another process" while the store is open; fails with "store does not
// exist at {}" when there is no store at `path`.
LogRecovery recover_log(const std::string& path);

}  // namespace tavrin::vector::store
