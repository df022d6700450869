// What the menu calls in areas that have not landed yet. The pages, the launcher's polls and the self tests are
// declared in menu_internal.h; each stand-in's definition (menu_pending.cpp) is weak, so its owner's replaces it
// as soon as it is linked in.
#pragma once

#include <cstdint>
#include <string>

namespace rt {

// A full-screen movie plays. Stand-in until "Game hooks III" lands.
bool movieFullscreenActive();

// The movie player for the time bar and its pause menu, a snapshot; all zero when no movie plays. Stand-ins until
// "Game hooks III" lands.
struct MovieOverlay {
    bool active = false;  // a movie plays and its player was updated within the last 0.25 s
    bool paused = false;
    int item = 0;         // the selected pause-menu item
    double position = 0;  // seconds
    double length = 0;    // seconds
    uint64_t resumedTb = 0;  // time-base tick playback last resumed from a pause; 0: not since the movie started
};
MovieOverlay movieOverlay();
// The pointer is over pause-menu item 0 or 1 of a paused movie, with a left click this frame or not.
void moviePauseMouse(int item, bool click);

// The audio commentary, a snapshot. Stand-in until "Game hooks III" lands.
struct CommentaryOverlay {
    bool shown = false;
    bool paused = false;
    double seconds = 0;  // since its state last changed
};
CommentaryOverlay commentaryOverlay();

// The cutscene skip prompt, a snapshot. Stand-ins until "Game hooks I" lands.
struct SkipOverlay {
    bool shown = false;
    bool held = false;     // the skip button is held
    float progress = 0;    // 0..1 of the hold needed to skip, while held
    float opacity = 0;     // 0..1: 1 while held, fading after a release
};
SkipOverlay cutsceneSkipOverlay();
// A fast-forward skip runs that is announced on screen.
bool skipShown();
// The game's camera aspect.
void setGameAspect(double aspect);

}  // namespace rt

namespace rt::mission {

// A mission runs that can be started over now. Stand-in until "Game hooks III" lands.
bool retryAvailable();
// Asks for the running mission to be started over. Stand-in until "Game hooks III" lands.
void retry();

}  // namespace rt::mission

namespace rt::ra {

// The badge image of a URL as an ImGui texture id; 0 while it is not ready, has failed, or the URL is empty.
// Stand-in until "Achievements" lands.
uint64_t image(const std::string& url);

}  // namespace rt::ra
