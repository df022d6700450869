// Weak, so that the owner's definition replaces the stand-in as soon as it is linked in.
#include "rt/hw/hw_pending.h"

namespace rt {

// Until "Game hooks III".
__attribute__((weak)) uint16_t mouseMenuPadButtons() { return 0; }

}  // namespace rt
