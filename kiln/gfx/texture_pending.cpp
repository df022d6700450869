// Stand-ins for the texture caches' and uploads' neighbours until their owners land (see texture_pending.h).
#include "kiln/gfx/texture_pending.h"

#include <utility>
#include <vector>

namespace kiln::gfx {

namespace tex_copy_conv {
bool needs_conversion(uint32_t) { return false; }
}  // namespace tex_copy_conv

namespace detail {
namespace {
std::vector<tex_palette_conv::ConvRequest> s_paletteConvs;
}  // namespace

std::vector<tex_palette_conv::ConvRequest> take_palette_convs() { return std::exchange(s_paletteConvs, {}); }

bool current_pass_sealed(uint32_t&) { return false; }
bool has_open_pass() { return true; }
void append_palette_conv(tex_palette_conv::ConvRequest request) {
    if (s_paletteConvs.size() >= 64) s_paletteConvs.erase(s_paletteConvs.begin());
    s_paletteConvs.push_back(std::move(request));
}
void seal_pass_and_enqueue_texture_copy(uint32_t) {}

}  // namespace detail

}  // namespace kiln::gfx
