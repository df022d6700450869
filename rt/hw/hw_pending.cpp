// Weak, so that each area's own definition replaces its stand-in as soon as it is linked in.
#include "rt/hw/hw_pending.h"

namespace rt {

__attribute__((weak)) uint16_t mouseMenuPadButtons() { return 0; }

}  // namespace rt
