// The CPU governor switch on SteamOS: applied at start-up, restored at the end of the run.
#pragma once

namespace rt::cpuspeed {

// Logs the CPU frequency policy and takes over a governor to restore that a previous run handed over.
void init();

// Nothing when the governor was never switched; false restores it now, true hands it to the next process.
void restore(bool forNextRun);

}  // namespace rt::cpuspeed
