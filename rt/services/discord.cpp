#include "rt/services/discord.h"

namespace rt::discord {

// Presence is not connected yet.
void init() {}

}  // namespace rt::discord
