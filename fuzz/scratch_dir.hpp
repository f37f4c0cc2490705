// A directory of this fuzzer process's own for the targets that read files, removed when the
// process exits. It lies in /dev/shm when there is one: opening a log or a store syncs files,
// which costs nothing in memory and would otherwise bound a run to a few hundred inputs a second.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

struct ScratchDir {
    std::string path;

    ScratchDir() {
        std::filesystem::path root = "/dev/shm";
        std::error_code ignored;
        if (!std::filesystem::is_directory(root, ignored)) root = std::filesystem::temp_directory_path();
        path = (root / ("tavrin_fuzz_" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(path);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Empties the directory, so that no file of the previous input takes part in the next.
    void clear() const {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
};
