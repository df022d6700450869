// Stand-ins for the input file until its owner lands: profiles stay in memory, nothing is read or written.
#pragma once

#include <filesystem>

namespace kiln::pad {

// False: there is no input file to read yet.
bool load_profiles(const std::filesystem::path& folder);
// False: nothing is written yet.
bool save_profiles();

}  // namespace kiln::pad
