#include "kiln/gfx/frame_hooks.h"

namespace kiln::gfx {
namespace {

// Constant-initialised, so the GX side may install its hooks during static initialisation.
constinit FrameHooks g_frameHooks;

}  // namespace

void install_frame_hooks(const FrameHooks& hooks) { g_frameHooks = hooks; }

const FrameHooks& frame_hooks() { return g_frameHooks; }

}  // namespace kiln::gfx
