// What the boot needs from the presence service until its level and mission calls land.
#pragma once

namespace rt::discord {

// The display name of mission index 0-17, "" for any other index.
const char* missionName(int index);

// The current level for the presence worker.
void setLevel(int level);

}  // namespace rt::discord
