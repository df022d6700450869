#include "rt/gfx/gx_bridge.h"

#include "rt/hw/gx_fifo.h"
#include "rt/input/hotkeys.h"
#include "rt/input/input.h"
#include "rt/log.h"

namespace rt::gfx {

namespace {

CommandTap s_tap = nullptr;

// Stand-in until the GX worker and the graphics layer's stream exist: a command is taken and dropped.
void commandSink(const uint8_t* bytes, uint32_t length) {
    if (s_tap) s_tap(bytes, length);
}

// Nothing is queued anywhere yet, so the game never has to wait.
void gpSync() {}

}  // namespace

void connectFifo() {
    gxSetSink(commandSink);
    gxSetSyncHook(gpSync);
}

void setCommandTapForTests(CommandTap tap) { s_tap = tap; }

// There is no window yet: the start-up goes on without graphics and needs a disc path.
bool init(int, char**, std::string&, const std::string& launcherMessage) {
    if (!launcherMessage.empty()) logf("gfx", "%s", launcherMessage.c_str());
    connectFifo();
    return false;
}

// Stand-in until the menus draw over the game: the message goes to the log.
void toast(const std::string& message) { logf("gfx", "toast: %s", message.c_str()); }

// The hotkeys come first, so the poll already sees their mute; the poll is inert until input was started.
void vblank() {
    hotkeys::tick();
    input::poll();
}

uint64_t frames() { return 0; }

std::string stats() {
    return "kiln: 0 draws (0 merged), pipelines 0 queued 0 created, 0 skipped 0 uber draws, 0 KiB verts, 0 KiB tex "
           "upload; arrays sent: 0 (0 MiB)";
}

}  // namespace rt::gfx

namespace rt {

// The console's own rate until the frame-rate setting is followed.
double frameRateHz() { return 0.0; }

}  // namespace rt
