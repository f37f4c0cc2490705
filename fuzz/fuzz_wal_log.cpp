// Log framing: the bytes become a log file that is opened (scan, torn-tail cut) and read for
// recovery. Afterwards an append must read back as the last record.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "core/error.hpp"
#include "kest/wal.hpp"

using namespace tavrin::kest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Removed when the fuzzer exits.
    static const struct ScratchLog {
        std::string path = "/tmp/tavrin_fuzz_wal_" + std::to_string(::getpid()) + ".wal";
        ~ScratchLog() {
            ::unlink(path.c_str());
            ::unlink((path + ".meta").c_str());
        }
    } scratch;
    const std::string& path = scratch.path;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ::unlink((path + ".meta").c_str());
    try {
        Wal wal = Wal::open(path);
        auto before = wal.read_for_recovery();
        const std::uint8_t payload[] = {1, 2, 3};
        wal.append(WalKind::Delete, payload);
        auto after = wal.read_for_recovery();
        if (after.empty() || after.back().seq + 1 != wal.next_seq() || after.back().payload.size() != 3) {
            __builtin_trap();
        }
    } catch (const tavrin::Error&) {
        // Oversized records are refused with a message.
    }
    return 0;
}
