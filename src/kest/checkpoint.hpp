// Finishing a full checkpoint that a crash interrupted. A full checkpoint writes the new vector
// side file, its block checksums and the new main file under temporary names, syncs them, then
// writes a roll-forward marker and renames them into place. Whoever finds the marker completes the renames, so an
// open never sees the new main file with the old vector file or the reverse.
#pragma once

#include <unistd.h>

#include <string>

#include "kest/paths.hpp"

namespace tavrin::kest {

// Base path + ".ckpt": present exactly while a full checkpoint's renames are in flight.
std::string checkpoint_marker_path(const StorePaths& paths);

// Completes the renames of an interrupted full checkpoint, if its marker is present.
void complete_interrupted_checkpoint(const StorePaths& paths);

// Removes a checkpoint's temporary file when it goes out of scope before keep(): a checkpoint
// that fails (a full disk, most often) leaves no half-written file behind, nor the space that
// file held.
class TemporaryFileGuard {
public:
    explicit TemporaryFileGuard(std::string path) : path_(std::move(path)) {}
    ~TemporaryFileGuard() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFileGuard(const TemporaryFileGuard&) = delete;
    TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;

    // The file is renamed into place, or an interrupted checkpoint needs it to be finished.
    void keep() { path_.clear(); }

private:
    std::string path_;
};

}  // namespace tavrin::kest
