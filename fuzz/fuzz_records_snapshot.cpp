// Records snapshot reader: any bytes are loaded or reported damaged with a reason; never a crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kest/records_snapshot.hpp"

using namespace tavrin::kest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto read = parse_records_snapshot(std::span(data, size));
    using Status = RecordsSnapshotRead::Status;
    if ((read.status == Status::Loaded) != read.snapshot.has_value()) __builtin_trap();
    if (read.status == Status::Missing || (read.status == Status::Damaged && read.reason.empty())) __builtin_trap();
    return 0;
}
