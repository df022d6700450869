// input.json in the configuration folder: the keyboard and controller profiles, the four ports' preferences and
// the device rumble of the gamepad layer, read once at start-up and rewritten whole on every save. On the first
// run the older binary files are imported into it. Game thread only.
#pragma once

#include "kiln/input/legacy_input.h"

#include <filesystem>
#include <optional>

namespace kiln::pad {

// True when input.json was written and put in place.
bool save_profiles();
// True when the store was loaded from the folder's input.json, or when the first run's save succeeded. False leaves
// the store at its defaults: nothing of a file that failed is applied.
bool load_profiles(const std::filesystem::path& folder);
// What the last first-run import found; empty when it imported nothing.
const std::optional<LegacyMigration>* legacy_migration();

}  // namespace kiln::pad
