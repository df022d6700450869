// What the boot tells the presence service; the stand-ins' definitions are weak, so the service's own replace them
// as soon as they are linked in. Stand-ins until "Discord Rich Presence and the CPU governor switch" lands.
#pragma once

namespace rt::discord {

// The display name of mission index 0-17, "" for any other index.
const char* missionName(int index);

// The current level for the presence worker.
void setLevel(int level);

}  // namespace rt::discord
