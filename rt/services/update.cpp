#include "rt/services/update.h"

#include <cstdlib>

namespace rt::update {

const char* version() {
    const char* v = getenv("CVN_UPDATE_VERSION");
    return v ? v : CVN_VERSION;
}

// The update check comes with the online services; nothing is checked yet.
void init() {}

}  // namespace rt::update
