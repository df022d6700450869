// Weak, so that each area's own definition replaces its stand-in as soon as it is linked in.
#include "rt/menu/menu_pending.h"

#include "rt/boot.h"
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

// Until "File browser and the GAME page": the browser shows nothing, the disc choice only checks the disc and
// takes it when it can be used, and the file dialog's callback only posts its answer.
__attribute__((weak)) void browseBegin(BrowseMode, int, std::string) {}
__attribute__((weak)) void browseOpen(const std::string&) {}
__attribute__((weak)) void pageBrowse(settings::Settings&) {}
__attribute__((weak)) bool discChoose(const std::string& path) {
    std::string what;
    if (!discProblem(path, &what).empty()) return false;
    launcherSetDisc(path, std::string());
    return true;
}
__attribute__((weak)) std::filesystem::path tidyPath(const std::string& text) { return text; }
__attribute__((weak)) std::string u8str(const std::filesystem::path& path) { return path.string(); }
__attribute__((weak)) std::filesystem::path u8path(const std::string& text) { return text; }
__attribute__((weak)) void openUrl(const std::string&) {}
__attribute__((weak)) void SDLCALL discDialogOpen(void*, const char* const* filelist, int) {
    const std::lock_guard<std::mutex> lock(s_dialogMutex);
    s_dialogDone = true;
    s_dialogFailed = filelist == nullptr;
    s_dialogFile = filelist != nullptr && filelist[0] != nullptr ? filelist[0] : "";
    s_dialogErrorText = filelist == nullptr ? SDL_GetError() : "";
}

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
