// Weak, so the presence service's own definitions replace them as soon as they are linked in.
#include "rt/boot_pending.h"

namespace rt::discord {

// Stand-ins until "Discord Rich Presence and the CPU governor switch" lands.
__attribute__((weak)) const char* missionName(int) { return ""; }
__attribute__((weak)) void setLevel(int) {}

}  // namespace rt::discord
