// EFB copies and clears of the GX state (see efb_copy.h).
#include "kiln/gx/efb_copy.h"

#include "kiln/core/config.h"
#include "kiln/core/log.h"
#include "kiln/gfx/recorder.h"
#include "kiln/gx/draw_placement.h"
#include "kiln/gx/gx.h"
#include "kiln/gx/texture.h"
#include "kiln/gx/tile_geometry.h"
#include "kiln/texture/gx_formats.h"

#include <algorithm>
#include <cmath>

namespace kiln::gx {
namespace {

constexpr Module Log{"kiln::gx"};

struct ClearFlags {
    bool colour;
    bool alpha;
    bool depth;
};

// Only GX_PF_RGBA6_Z24 has alpha to clear.
ClearFlags copy_clear_flags(const GXState& s, bool clear) {
    // The write masks that apply to drawing also gate the clear: with colorUpdate at 0, a clearing
    // copy leaves colour alone.
    return {clear && s.colorUpdate != 0, clear && s.alphaUpdate != 0 && s.pixelFormat == 1,
            clear && s.depthWrite != 0};
}

// The host depth is reversed: GX depth 0 becomes 1.0 and the 24-bit maximum 16777215 becomes 0.0.
// Clear values must pass through here to agree with drawn depth.
float host_depth(uint32_t depth24) { return 1.0f - static_cast<float>(depth24) / 16777215.0f; }

gfx::ClipRect to_clip(const Rect& r) { return {r.left, r.top, r.width, r.height}; }

// A ring of distinct rectangles: one already present is not added again, and once the ring is full
// a new one overwrites the oldest. The index keeps counting up and is reduced modulo the ring size
// on use.
void note_recent_source(GXState& s) {
    if (std::find(s.recentCopyRects.begin(), s.recentCopyRects.end(), s.copySrcRect) != s.recentCopyRects.end()) {
        return;
    }
    s.recentCopyRects[s.recentCopyRectIndex % s.recentCopyRects.size()] = s.copySrcRect;
    ++s.recentCopyRectIndex;
}

// A copy into rows of a taller copy texture of the same format and width written this frame; false when there is
// none or its scaled row range is empty.
bool copy_into_taller(GXState& s, uintptr_t dst, const gfx::ClipRect& source, ClearFlags flags, uint32_t format) {
    const TileGeometry block = tile_geometry(format);
    const uint32_t width = s.copyParams.width;
    const uint32_t height = s.copyParams.height;
    // Bytes in one row of tiles, with a partly covered tile counted whole. For 4 by 4 tiles of 32
    // bytes, a width of 640 gives 160 * 32 = 5120. A format without tile geometry gives 0 and is
    // turned away before the modulo below.
    const uint32_t rowSize = block.bytes == 0 ? 0 : (width + block.width - 1) / block.width * block.bytes;
    if (rowSize == 0 || s.copyTextures.empty()) return false;
    const uint64_t frame = texture::frame_count();
    GXState::CopyTextureRef* best = nullptr;
    uint32_t bestRow = 0;
    for (auto& [address, entry] : s.copyTextures) {
        // The address comparison comes before the subtraction, which would wrap for a texture that
        // starts after dst. The destination must also lie a whole number of tile rows into the
        // texture, since a slice can't begin inside a tile row.
        if (!entry.texture || entry.frame != frame || entry.key.format != format || entry.copyWidth != width ||
            entry.copyHeight <= height || address > dst || (dst - address) % rowSize != 0) {
            continue;
        }
        const uint64_t row = (dst - address) / rowSize * block.height;
        if (row + height > entry.copyHeight) continue;
        // Several textures can contain the destination; the tallest wins, and on a tie the first
        // one found stays.
        if (best == nullptr || entry.copyHeight > best->copyHeight) {
            best = &entry;
            bestRow = static_cast<uint32_t>(row);
        }
    }
    if (best == nullptr) return false;
    const double scale = static_cast<double>(best->texture->size.height) / best->copyHeight;
    const auto y0 = static_cast<int32_t>(std::round(bestRow * scale));
    // The end is rounded from its own absolute line instead of adding a rounded height to y0, so
    // neighbouring slices meet without a gap or overlap.
    const auto y1 = static_cast<int32_t>(std::round((bestRow + height) * scale));
    if (y1 <= y0) return false;
    ++best->useCount;
    gfx::resolve_pass_into(best->texture, source, flags.colour, flags.alpha, flags.depth, s.clearColor,
                           host_depth(s.clearDepth), static_cast<GXTexFmt>(format),
                           static_cast<uint32_t>(s.pixelFormat),
                           {0, y0, static_cast<int32_t>(best->texture->size.width), y1 - y0});
    texture::invalidate_bindings();
    return true;
}

// A part of the screen narrower than its width that placed draws went into is read where they were placed.
gfx::ClipRect copy_source(const gfx::ClipRect& rect) {
    const gfx::ClipRect mapped = map_logical_scissor(rect);
    ScreenPlacement placement;
    // The placement is looked up with the mapped rectangle, but map_placed_scissor takes the
    // logical one; passing it mapped would apply the mapping twice.
    if (!narrower_than_width(rect) || !region_placement(mapped, placement)) return mapped;
    return map_placed_scissor(rect, placement);
}

}  // namespace

void copy_tex(const void* dest, bool clear) {
    GXState& s = g_gxState;
    // Recorded before the frame check, so the source rectangle is remembered even when the copy is
    // refused.
    note_recent_source(s);
    if (!gfx::frame_open()) {
        Log.warn("copy_tex: called outside an active frame");
        return;
    }
    const gfx::ClipRect source = copy_source(to_clip(s.copySrcRect));
    const ClearFlags flags = copy_clear_flags(s, clear);
    const uint32_t format = s.copyParams.format;
    const auto dst = reinterpret_cast<uintptr_t>(dest);
    // A slice written into a taller texture gets no copyTextures entry of its own.
    if (copy_into_taller(s, dst, source, flags, format)) return;

    uint32_t width = s.copyParams.width;
    uint32_t height = s.copyParams.height;
    const FbSize logical = logical_fb_size();
    const gfx::RenderTargetSize target = gfx::get_render_target_size();
    // Policy 2 draws unmapped, so the copy keeps its GX size. Otherwise it grows with the render
    // target: 320 of 640 logical columns on a 1920-wide target gives 960. The zero tests protect
    // the division, and a scaled side never drops below 1.
    if (s.viewportPolicy != 2 && logical.width != 0 && logical.height != 0 && target.width != 0 &&
        target.height != 0) {
        const auto scaled = [](uint32_t v, uint32_t to, uint32_t from) {
            return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(double(v) * to / from)));
        };
        width = scaled(width, target.width, logical.width);
        height = scaled(height, target.height, logical.height);
    }
    const GXState::CopyTextureRef resolved = texture::resolve_copy_texture({dest, width, height, format});
    GXState::CopyTextureRef& entry = s.copyTextures[dst];
    // These stay unscaled, unlike the size passed to resolve_copy_texture, because
    // copy_into_taller compares them with later GX copy sizes and derives the scale from them.
    entry.copyWidth = s.copyParams.width;
    entry.copyHeight = s.copyParams.height;
    entry.pixelFormat = static_cast<uint32_t>(s.pixelFormat);
    gfx::resolve_pass_into(resolved.texture, source, flags.colour, flags.alpha, flags.depth, s.clearColor,
                           host_depth(s.clearDepth), static_cast<GXTexFmt>(format),
                           static_cast<uint32_t>(s.pixelFormat), {});
}

void copy_disp(bool clear) {
    // With display copies disabled, the clear that came with the copy is skipped as well.
    if (!g_config.enableDisplayCopies) return;
    const GXState& s = g_gxState;
    const gfx::ClipRect source = map_logical_scissor(to_clip(s.displayCopyRect));
    int32_t rowOffset = 0;
    uint32_t lines = 0;
    if (s.displayCopyLines != 0 && s.displayCopyRect.height > 0) {
        const FbSize logical = logical_fb_size();
        const gfx::RenderTargetSize target = gfx::get_render_target_size();
        float scale = 1.0f;
        if (s.viewportPolicy != 2 && logical.height != 0 && target.height != 0) {
            scale = static_cast<float>(target.height) / static_cast<float>(logical.height);
        }
        rowOffset = static_cast<int32_t>(static_cast<float>(s.displayCopyDest) * scale + 0.5f);
        lines = static_cast<uint32_t>(static_cast<float>(s.displayCopyLines) * scale + 0.5f);
    }
    const ClearFlags flags = copy_clear_flags(s, clear);
    gfx::copy_disp(source, flags.colour, flags.alpha, flags.depth, s.clearColor, host_depth(s.clearDepth), rowOffset,
                   lines);
}

void clear_efb(const gfx::ClipRect& rect, bool wholeTarget, bool colour, bool alpha, bool depth, GXColor colourValue,
               uint32_t depth24) {
    if (!gfx::frame_open()) {
        Log.warn("clear_efb: called outside an active frame");
        return;
    }
    gfx::ClipRect target = rect;
    if (wholeTarget) {
        // The whole target is wiped, so earlier placements no longer describe anything on it. rect
        // is ignored in this case.
        forget_placed_regions();
        const gfx::RenderTargetSize size = gfx::get_render_target_size();
        target = {0, 0, static_cast<int32_t>(size.width), static_cast<int32_t>(size.height)};
    } else {
        target = map_logical_scissor(rect);
    }
    const Vec4 value{colourValue.r / 255.0f, colourValue.g / 255.0f, colourValue.b / 255.0f, colourValue.a / 255.0f};
    // The colour and depth flags are passed on as given, without the write masks a copy's clear
    // obeys; alpha still needs the pixel format that stores it.
    gfx::clear_rect(target, colour, alpha && g_gxState.pixelFormat == 1, depth, value, host_depth(depth24));
}

}  // namespace kiln::gx
