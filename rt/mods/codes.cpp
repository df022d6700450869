#include "rt/mods/codes.h"

namespace rt::mods {

// The code engine is not built yet: there are no codes to read.
void codesInit() {}

void codesFrame() {}

}  // namespace rt::mods
