// input.json in the configuration folder: the keyboard and controller profiles, the four ports' preferences and
// the device rumble of the gamepad layer, read once at start-up and rewritten whole on every save. On the first
// run the older binary files are imported into it. Game thread only.
#pragma once

#include "kiln/input/legacy_input.h"

#include <filesystem>
#include <optional>

namespace kiln::pad {

// True when input.json was written and put in place. A store that the next load would not keep whole is not written
// (false, with an error saying why), so the last good file stays; so does one whose save runs out of memory.
bool save_profiles();
// True when the store was loaded from the folder's input.json, or when the first run's save succeeded. False leaves
// the store at its defaults: nothing of a file that failed is applied. A file past the load's limits (1024
// controller profiles; 256 controls and 1024 bindings in a profile; 16 held inputs in a binding; 1024 bytes in a
// text; 65536 controls, bindings and held inputs in all) loads in part, with one warning, and is kept aside at
// the next save, as a file that failed is. No exception leaves either.
bool load_profiles(const std::filesystem::path& folder);
// What the last first-run import found; empty when it imported nothing.
const std::optional<LegacyMigration>* legacy_migration();

}  // namespace kiln::pad
