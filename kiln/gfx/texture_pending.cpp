// Stand-ins for the texture caches' and uploads' neighbours until their owners land (see texture_pending.h).
#include "kiln/gfx/texture_pending.h"

#include <absl/container/flat_hash_map.h>

#include <utility>
#include <vector>

namespace kiln::gfx {

namespace texture_replacement {
namespace {
absl::flat_hash_map<const void*, ReplacementMatch> s_pointerMatches;
}  // namespace

std::optional<ReplacementMatch> find_pointer_replacement(const GXTexObj_& obj) {
    if (obj.data == nullptr) return std::nullopt;
    auto it = s_pointerMatches.find(obj.data);
    if (it == s_pointerMatches.end()) return std::nullopt;
    return it->second;
}

std::optional<ReplacementMatch> find_source_replacement(const GXTexObj_&, const texture::TextureSourceKey&) {
    return std::nullopt;
}

bool should_build_source_key() { return false; }

StreamingFrameStats process_streaming() { return {}; }

namespace pending {
void set_pointer_match(const void* data, ReplacementMatch match) { s_pointerMatches[data] = std::move(match); }
void clear() { s_pointerMatches.clear(); }
}  // namespace pending

}  // namespace texture_replacement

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
