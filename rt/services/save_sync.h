// Synchronisation of the memory-card save with the player's save server.
#pragma once

namespace rt::savesync {

// Reads the configuration, decides whether sync runs and starts its worker with the start check.
void init();

// Waits at most 2 s for the start check, then marks the game as booted.
void beforeBoot();

// Asks for a last upload and waits at most 4 s for it.
void finish();

}  // namespace rt::savesync
