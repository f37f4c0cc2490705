// Opening a main file: the bytes become <dir>/db.kest and KestFile::open checks footer, header
// and manifest. Every outcome is a store or a tavrin::Error.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/error.hpp"
#include "kest/file.hpp"

using namespace tavrin::kest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Removed when the fuzzer exits.
    static const struct ScratchDir {
        std::string path = "/tmp/tavrin_fuzz_main_" + std::to_string(::getpid());
        ScratchDir() { std::filesystem::create_directories(path); }
        ~ScratchDir() { std::filesystem::remove_all(path); }
    } dir;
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
