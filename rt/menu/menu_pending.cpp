// Weak, so that each area's own definition replaces its stand-in as soon as it is linked in.
#include "rt/menu/menu_pending.h"

#include "rt/menu/menu_internal.h"

namespace rt {

// Until "Game hooks III".
__attribute__((weak)) bool movieFullscreenActive() { return false; }
__attribute__((weak)) MovieOverlay movieOverlay() { return {}; }
__attribute__((weak)) void moviePauseMouse(int, bool) {}
__attribute__((weak)) CommentaryOverlay commentaryOverlay() { return {}; }

// Until "Game hooks I".
__attribute__((weak)) SkipOverlay cutsceneSkipOverlay() { return {}; }
__attribute__((weak)) bool skipShown() { return false; }
__attribute__((weak)) void setGameAspect(double) {}

namespace ra {
// Until "Achievements": no badge is ever ready.
__attribute__((weak)) uint64_t image(const std::string&) { return 0; }
}  // namespace ra

namespace mission {
// Until "Game hooks III": no mission can be retried.
__attribute__((weak)) bool retryAvailable() { return false; }
__attribute__((weak)) void retry() {}
}  // namespace mission

namespace gfx {


// Until "DISPLAY, GAMEPLAY and AUDIO pages; shader-preparation screen".
__attribute__((weak)) void pageDisplay() {}
__attribute__((weak)) void pageGameplay() {}
__attribute__((weak)) void pageAudio() {}

// Until "CONTROLS page and binding rows, stick and trigger meters, menu self tests".
__attribute__((weak)) void pageControls() {}
__attribute__((weak)) void bindSelfTest() {}
__attribute__((weak)) void padSelfTest() {}

// Until "CHEATS, ACHIEVEMENTS and MODS pages".
__attribute__((weak)) void pageCheats() {}
__attribute__((weak)) void pageAchievements() {}
__attribute__((weak)) void pageMods() {}
__attribute__((weak)) void modsCopyPoll() {}

// Until "Save sync: bundle and sync files, save-server protocol, the sync service" (the update rows).
__attribute__((weak)) void updatePoll() {}
__attribute__((weak)) std::string versionLine() { return {}; }
__attribute__((weak)) void serviceBlocks() {}
__attribute__((weak)) void serviceRows() {}

}  // namespace gfx
}  // namespace rt
