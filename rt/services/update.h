// The program's version and the update check.
#pragma once

namespace rt::update {

// The program's version text, or CVN_UPDATE_VERSION when that is set.
const char* version();

// Notes a finished update and starts the update check when the setting allows it.
void init();

}  // namespace rt::update
