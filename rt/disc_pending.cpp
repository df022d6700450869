// Weak, so the file list's own definition replaces it as soon as it is linked in.
#include "rt/disc_pending.h"

namespace rt {

__attribute__((weak)) std::string discFileAt(uint64_t) { return {}; }

}  // namespace rt
