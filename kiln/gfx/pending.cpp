#include "kiln/gfx/pending.h"

namespace kiln::gfx {

namespace readback {
void initialize() {}
void shutdown() {}
}  // namespace readback

}  // namespace kiln::gfx
