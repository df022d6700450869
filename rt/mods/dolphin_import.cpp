#include "rt/mods/dolphin_import.h"

#include "rt/log.h"

namespace rt::mods {

// No Dolphin folders are searched yet, so none is ever found.
int importCommandLine(const std::string&) {
    logf("mods", "Dolphin was not found (set CVN_DOLPHIN_DIR to its User folder)");
    return 1;
}

}  // namespace rt::mods
