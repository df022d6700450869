#include "kiln/gx/draw.h"

#include "kiln/gx/core_pending.h"
#include "kiln/gx/draw_internal.h"
#include "kiln/gx/fifo.h"
#include "kiln/gx/gx.h"

#include "kiln/core/log.h"

#include <algorithm>
#include <string>

namespace kiln::gx {

namespace detail {
DecodeRange sDecodeRange;
}  // namespace detail

namespace {

constexpr Module Log{"kiln::gx::fifo"};

std::string comp_cnt_name(uint32_t cnt) {
    static constexpr const char* kNames[] = {"GX_POS_XY|GX_NRM_XYZ|GX_CLR_RGB|GX_TEX_S",
                                             "GX_POS_XYZ|GX_NRM_NBT|GX_CLR_RGBA|GX_TEX_ST", "GX_NRM_NBT3"};
    if (cnt < std::size(kNames)) return kNames[cnt];
    return fmt::format("GXCompCnt({})", cnt);
}

uint32_t minimum_vertices(uint32_t primitive) {
    switch (primitive) {
    case GX_LINES:
    case GX_LINESTRIP: return 2;
    case GX_POINTS: return 1;
    default: return 3;
    }
}

}  // namespace

std::string attr_name(uint32_t attr) {
    static constexpr const char* kNames[] = {
        "GX_VA_PNMTXIDX",   "GX_VA_TEX0MTXIDX", "GX_VA_TEX1MTXIDX", "GX_VA_TEX2MTXIDX", "GX_VA_TEX3MTXIDX",
        "GX_VA_TEX4MTXIDX", "GX_VA_TEX5MTXIDX", "GX_VA_TEX6MTXIDX", "GX_VA_TEX7MTXIDX", "GX_VA_POS",
        "GX_VA_NRM",        "GX_VA_CLR0",       "GX_VA_CLR1",       "GX_VA_TEX0",       "GX_VA_TEX1",
        "GX_VA_TEX2",       "GX_VA_TEX3",       "GX_VA_TEX4",       "GX_VA_TEX5",       "GX_VA_TEX6",
        "GX_VA_TEX7",       "GX_POS_MTX_ARRAY", "GX_NRM_MTX_ARRAY", "GX_TEX_MTX_ARRAY", "GX_LIGHT_ARRAY",
        "GX_VA_NBT",
    };
    if (attr < std::size(kNames)) return kNames[attr];
    if (attr == GX_VA_NULL) return "GX_VA_NULL";
    return fmt::format("GXAttr({})", attr);
}

std::string comp_type_name(uint32_t type) {
    static constexpr const char* kNames[] = {"GX_U8|GX_RGB565", "GX_S8|GX_RGB8",  "GX_U16|GX_RGBX8",
                                             "GX_S16|GX_RGBA4", "GX_F32|GX_RGBA6", "GX_RGBA8"};
    if (type < std::size(kNames)) return kNames[type];
    return fmt::format("GXCompType({})", type);
}

uint32_t comp_type_size(uint32_t attr, uint32_t type) {
    if (attr < GX_VA_POS) return 1;
    if (attr == GX_VA_CLR0 || attr == GX_VA_CLR1) {
        switch (type) {
        case GX_RGB565: return 2;
        case GX_RGB8: return 3;
        case GX_RGBX8: return 4;
        case GX_RGBA4: return 2;
        case GX_RGBA6: return 3;
        case GX_RGBA8: return 4;
        default: break;
        }
    } else {
        switch (type) {
        case GX_U8:
        case GX_S8: return 1;
        case GX_U16:
        case GX_S16: return 2;
        case GX_F32: return 4;
        default: break;
        }
    }
    Log.fatal("comp_type_size: Unsupported component type {}", comp_type_name(type));
}

uint32_t comp_cnt_count(uint32_t attr, uint32_t cnt) {
    if (attr == GX_VA_POS) {
        if (cnt == GX_POS_XY) return 2;
        if (cnt == GX_POS_XYZ) return 3;
    } else if (attr == GX_VA_NRM) {
        if (cnt == GX_NRM_XYZ) return 3;
        if (cnt == GX_NRM_NBT || cnt == GX_NRM_NBT3) return 9;
    } else if (attr >= GX_VA_TEX0 && attr <= GX_VA_TEX7) {
        if (cnt == GX_TEX_S) return 1;
        if (cnt == GX_TEX_ST) return 2;
    } else if (attr < GX_VA_TEX0) {
        return 1;
    }
    Log.fatal("comp_cnt_count: Unsupported attr/cnt {} {}", attr_name(attr), comp_cnt_name(cnt));
}

uint32_t calc_vtx_size(uint32_t format) {
    GXState& s = g_gxState;
    uint32_t size = 0;
    for (uint32_t attr = GX_VA_PNMTXIDX; attr <= GX_VA_TEX7; ++attr) {
        const VtxAttrFmt& f = s.vtxFmts[format][attr];
        const bool nbt3 = attr == GX_VA_NRM && f.cnt == GX_NRM_NBT3;
        switch (s.vtxDesc[attr]) {
        case GX_DIRECT:
            size += comp_cnt_count(attr, static_cast<uint32_t>(f.cnt)) *
                    comp_type_size(attr, static_cast<uint32_t>(f.type));
            break;
        case GX_INDEX8: size += nbt3 ? 3 : 1; break;
        case GX_INDEX16: size += nbt3 ? 6 : 2; break;
        default: break;
        }
    }
    s.vtxSizeCache = static_cast<uint16_t>(size);
    s.vtxSizeCacheFmt = static_cast<int32_t>(format);
    return size;
}

uint32_t vtx_size(uint32_t format) {
    const GXState& s = g_gxState;
    if (s.vtxSizeCacheFmt == static_cast<int32_t>(format)) return s.vtxSizeCache;
    return calc_vtx_size(format);
}

void handle_draw_overrun(uint64_t needed, const ByteReader& reader) {
    const detail::DecodeRange& range = detail::sDecodeRange;
    const uint8_t* at = reader::cursor(reader);
    const auto pos = static_cast<uint64_t>(at - range.begin);
    const auto size = static_cast<uint64_t>(range.end - range.begin);
    const uint64_t first = pos >= 19 ? pos - 19 : 0;
    const uint64_t last = std::min(pos + 29, size == 0 ? 0 : size - 1);
    std::string text;
    for (uint64_t i = first; i <= last && i < size; ++i) {
        text += i + 3 == pos ? fmt::format("[{:02x}]", range.begin[i]) : fmt::format(" {:02x}", range.begin[i]);
    }
    Log.error("  hex dump around draw cmd (pos {}-{}):{}", first, last, text);
    Log.fatal("draw vertex data overrun: need {} bytes at pos {}, have {}", needed, pos, reader.remaining());
}

void draw_prim(uint32_t primitive, uint32_t format, uint16_t count, ByteReader& reader) {
    const uint64_t bytes = uint64_t{count} * vtx_size(format);
    if (reader.remaining() < bytes) handle_draw_overrun(bytes, reader);
    const std::span<const uint8_t> vertices = reader::take(reader, bytes);
    if (count < minimum_vertices(primitive)) return;
    // Until the draw path records GPU work, the draw is kept as the decoder handed it over.
    if (pending::recording()) {
        pending::record_draw({static_cast<uint8_t>(primitive), static_cast<uint8_t>(format), count,
                              {vertices.begin(), vertices.end()}, {}, 0, false});
    }
}

void push_gx_draw(uint32_t primitive, uint32_t format, uint16_t vertexCount, gfx::Range vertices, gfx::Range indices,
                  uint32_t indexCount) {
    if (!pending::recording()) return;
    pending::record_pushed_draw(primitive, format, vertexCount, vertices, indices, indexCount);
}

namespace fifo {

// The draw cache's per-frame resources arrive with the draw path.
void clear_draw_cache() {}

}  // namespace fifo
}  // namespace kiln::gx
