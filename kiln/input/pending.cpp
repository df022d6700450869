// Stand-ins for the input file (see pending.h).
#include "kiln/input/pending.h"

namespace kiln::pad {

bool load_profiles(const std::filesystem::path&) { return false; }
bool save_profiles() { return false; }

}  // namespace kiln::pad
