// Discord Rich Presence.
#pragma once

namespace rt::discord {

// Starts the presence worker (off in automated runs).
void init();

}  // namespace rt::discord
