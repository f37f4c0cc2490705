// Opening a main file: the bytes become <dir>/db.kest, alone in its directory, and
// KestFile::open checks footer, header and manifest. Every outcome is a store or a
// tavrin::Error.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "core/error.hpp"
#include "kest/file.hpp"
#include "scratch_dir.hpp"

using namespace tavrin::kest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchDir dir;
    // Open creates the log beside the main file.
    dir.clear();
    const std::string base = dir.path + "/db";
    {
        std::ofstream out(base + ".kest", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        KestFile file = KestFile::open(base);
        (void)file.manifest_wal_replay_cutoff();
    } catch (const tavrin::Error&) {
    }
    return 0;
}
