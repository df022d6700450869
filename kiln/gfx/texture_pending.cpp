// Stand-ins for the texture caches' and uploads' neighbours until their owners land (see texture_pending.h).
#include "kiln/gfx/texture_pending.h"

#include <utility>

namespace kiln::gfx {

namespace tex_copy_conv {
bool needs_conversion(uint32_t) { return false; }
}  // namespace tex_copy_conv

}  // namespace kiln::gfx
