#include "rt/services/cpu_speed.h"

namespace rt::cpuspeed {

// The governor is never switched yet, so there is nothing to restore.
void init() {}

void restore(bool) {}

}  // namespace rt::cpuspeed
