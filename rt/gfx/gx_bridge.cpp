#include "rt/gfx/gx_bridge.h"

#include "rt/log.h"

namespace rt::gfx {

// There is no window yet: the start-up goes on without graphics and needs a disc path.
bool init(int, char**, std::string&, const std::string& launcherMessage) {
    if (!launcherMessage.empty()) logf("gfx", "%s", launcherMessage.c_str());
    return false;
}

}  // namespace rt::gfx

namespace rt {

// The console's own rate until the frame-rate setting is followed.
double frameRateHz() { return 0.0; }

}  // namespace rt
