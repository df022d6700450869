#include "rt/services/save_sync.h"

namespace rt::savesync {

// No save server is configured in this build yet: sync never runs.
void init() {}

void beforeBoot() {}

void finish() {}

}  // namespace rt::savesync
