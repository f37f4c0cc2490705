// Finishing a full checkpoint that a crash interrupted. A full checkpoint writes the new vector
// side file and the new main file under temporary names, syncs both, then writes a roll-forward
// marker and renames both into place. Whoever finds the marker completes the renames, so an
// open never sees the new main file with the old vector file or the reverse.
#pragma once

#include "kest/paths.hpp"

namespace tavrin::kest {

// Base path + ".ckpt": present exactly while a full checkpoint's renames are in flight.
std::string checkpoint_marker_path(const StorePaths& paths);

// Completes the renames of an interrupted full checkpoint, if its marker is present.
void complete_interrupted_checkpoint(const StorePaths& paths);

}  // namespace tavrin::kest
