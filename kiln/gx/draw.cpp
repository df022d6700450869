/*
 * Turns decoded primitives into draw records. draw_prim sizes the vertices from the current
 * descriptors, checks them, takes them from the stream and either extends the last record through
 * merge_into or makes a new one through draw_unmerged and push_gx_draw. push_gx_draw refreshes
 * pipeline, textures and uniforms in that order, as the dirty bits in g_gxState ask, and leaves
 * the results in sDrawCache for the draws that follow. The cached ranges point into frame memory,
 * so clear_draw_cache has to run for each frame, while reset_draw_path drops the whole state.
 */
#include "kiln/gx/draw.h"

#include "kiln/gx/draw_internal.h"
#include "kiln/gx/draw_placement.h"
#include "kiln/gx/draw_positions.h"
#include "kiln/gx/fifo.h"
#include "kiln/gx/gx.h"
#include "kiln/gx/pipeline.h"
#include "kiln/gx/pipeline_cache.h"
#include "kiln/gx/shader_info.h"
#include "kiln/gx/texture.h"
#include "kiln/gx/uniform.h"

#include "kiln/core/byte_buffer.h"
#include "kiln/core/byte_reader.h"
#include "kiln/core/log.h"
#include "kiln/gfx/gpu.h"
#include "kiln/gfx/recorder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace kiln::gx {

namespace detail {
// Set by fifo::process at the start of a decode and not cleared afterwards, so a reader has to
// check that its cursor lies inside before relying on it.
DecodeRange sDecodeRange;
}  // namespace detail

namespace {

constexpr Module Log{"kiln::gx::fifo"};

// The same count value means something different for positions, normals, colours and texture
// coordinates, so the name lists the readings together.
std::string comp_cnt_name(uint32_t cnt) {
    static constexpr const char* kNames[] = {"GX_POS_XY|GX_NRM_XYZ|GX_CLR_RGB|GX_TEX_S",
                                             "GX_POS_XYZ|GX_NRM_NBT|GX_CLR_RGBA|GX_TEX_ST", "GX_NRM_NBT3"};
    if (cnt < std::size(kNames)) return kNames[cnt];
    return fmt::format("GXCompCnt({})", cnt);
}

// Quads fall under the default of three on purpose: prepare_idx_buffer still makes one triangle
// from a quad that lacks its last vertex.
uint32_t minimum_vertices(uint32_t primitive) {
    switch (primitive) {
    case GX_LINES:
    case GX_LINESTRIP: return 2;
    case GX_POINTS: return 1;
    default: return 3;
    }
}

}  // namespace

// The table is indexed by the attribute's value, so its order has to follow the enum.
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

std::string channel_name(uint32_t channel) {
    static constexpr const char* kNames[] = {"GX_COLOR0",   "GX_COLOR1",     "GX_ALPHA0",     "GX_ALPHA1",
                                             "GX_COLOR0A0", "GX_COLOR1A1",   "GX_COLOR_ZERO", "GX_ALPHA_BUMP",
                                             "GX_ALPHA_BUMPN"};
    if (channel < std::size(kNames)) return kNames[channel];
    if (channel == GX_COLOR_NULL) return "GX_COLOR_NULL";
    return fmt::format("GXChannelID({})", channel);
}

// For colours the type describes the whole packed colour, so RGB565 gives 2 bytes, not a size per
// channel. comp_cnt_count returns 1 for them to match.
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
    // Ends the run, which is why draw_prim asks unusable_attribute before it computes a vertex
    // size.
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
        // Matrix indices and colours count as a single component whatever the format says.
        return 1;
    }
    Log.fatal("comp_cnt_count: Unsupported attr/cnt {} {}", attr_name(attr), comp_cnt_name(cnt));
}

// Gives the bytes an attribute takes in the vertex stream, not in its array. A direct XYZ position
// of 16-bit values takes 6 bytes, but a 16-bit index takes 2 whatever it points at. NBT3 normals
// carry three indices, one per vector.
uint32_t attr_vertex_size(uint32_t format, uint32_t attr) {
    const GXState& s = g_gxState;
    const int32_t desc = s.vtxDesc[attr];
    // Most attributes of a format are absent, and a matrix index is one byte: neither needs the format.
    if (desc == GX_NONE) return 0;
    if (attr < GX_VA_POS && desc == GX_DIRECT) return 1;
    const VtxAttrFmt& f = s.vtxFmts[format][attr];
    const bool nbt3 = attr == GX_VA_NRM && f.cnt == GX_NRM_NBT3;
    switch (desc) {
    case GX_DIRECT:
        return comp_cnt_count(attr, static_cast<uint32_t>(f.cnt)) * comp_type_size(attr, static_cast<uint32_t>(f.type));
    case GX_INDEX8: return nbt3 ? 3 : 1;
    case GX_INDEX16: return nbt3 ? 6 : 2;
    default: return 0;
    }
}

// Adds up the attributes and remembers the sum: a direct XYZ float position, an RGBA8 colour and
// an ST float coordinate give 12 + 4 + 8 = 24. The cache is keyed by format alone, so a change to
// the descriptors or formats has to reset vtxSizeCacheFmt, or vtx_size returns the old sum.
uint32_t calc_vtx_size(uint32_t format) {
    GXState& s = g_gxState;
    uint32_t size = 0;
    for (uint32_t attr = GX_VA_PNMTXIDX; attr <= GX_VA_TEX7; ++attr) size += attr_vertex_size(format, attr);
    s.vtxSizeCache = static_cast<uint16_t>(size);
    s.vtxSizeCacheFmt = static_cast<int32_t>(format);
    return size;
}

uint32_t vtx_size(uint32_t format) {
    const GXState& s = g_gxState;
    if (s.vtxSizeCacheFmt == static_cast<int32_t>(format)) return s.vtxSizeCache;
    return calc_vtx_size(format);
}

namespace {

// Holds the inputs of the fog table. Equal keys mean the table can be reused, so an input added to
// the calculation must be added here as well.
struct FogRangeKey {
    std::array<uint16_t, 10> factors{};
    float centre = 0.0f;
    float viewportWidth = 0.0f;
    uint32_t targetWidth = 0;

    bool operator==(const FogRangeKey&) const = default;
};

struct FogRangeLut {
    FogRangeKey key;
    std::vector<float> values;
};

// What the last draws left behind, so that an unchanged draw reuses its pipeline, bind group and uniforms.
struct DrawCache {
    uint64_t layoutHash = 0;
    PipelineConfig config;
    ShaderInfo info;
    uint64_t pipeline = 0;
    uint64_t uberPipeline = 0;
    // Once true it stays true until another pipeline is chosen, which saves asking the pipeline
    // cache on each draw.
    bool pipelineReady = false;
    // Tells which of the two uniform layouts uniformRange holds; a switch between them forces a
    // rebuild.
    bool usedUber = false;
    uint64_t bindGroup = 0;
    // Set to zero to have the textures resolved again even when no dirty bit is raised.
    uint64_t bindGeneration = 0;
    uint32_t format = 0;
    uint32_t lineMode = 0;
    bool valid = false;
    gfx::Range uniformRange;
    bool uniformValid = false;
    gfx::Range fogRange;
    FogRangeKey fogKey;
    bool fogKeyValid = false;
    // Format of the last draw that reached a record, or -1 before the first; draw_prim merges only
    // draws of the same format.
    int32_t lastFormat = -1;
    uint32_t depthFreezeGeneration = 0;
    // The generation the cached uniforms were built from. draw_prim compares it with the current
    // one to find out whether they are stale.
    uint32_t nbtGeneration = 0;
};
DrawCache sDrawCache;
// Tables are kept across frames, oldest first, and the oldest makes way when the limit is reached.
std::deque<FogRangeLut> sFogRangeLuts;
constexpr size_t kMaxFogRangeLuts = 32;
// Scratch space that is emptied after each push. merge_into may append two runs to it before
// pushing them as one.
ByteBuffer sMergedIndices;
ByteBuffer sUnmergedIndices;

constexpr uint32_t kMaxDrawVertices = 65535;
// Texture-generator sources that read the binormal and the tangent.
constexpr int32_t kTexGenSrcBinormal = 2;
constexpr int32_t kTexGenSrcTangent = 3;
// Margin added to each size in the room check of draw_prim, on top of what the draw itself is
// known to need.
constexpr uint64_t kSlack = 65536;

bool is_line_or_point(uint32_t primitive) {
    return primitive == GX_LINES || primitive == GX_LINESTRIP || primitive == GX_POINTS;
}

bool is_known_primitive(uint32_t primitive) {
    switch (primitive) {
    case GX_QUADS:
    case GX_TRIANGLES:
    case GX_TRIANGLESTRIP:
    case GX_TRIANGLEFAN:
    case GX_LINES:
    case GX_LINESTRIP:
    case GX_POINTS: return true;
    default: return false;
    }
}

uint32_t line_mode(uint32_t primitive) {
    switch (primitive) {
    case GX_LINES: return 1;
    case GX_LINESTRIP: return 2;
    case GX_POINTS: return 3;
    default: return 0;
    }
}

bool is_indexed(int32_t desc) { return desc == GX_INDEX8 || desc == GX_INDEX16; }

bool valid_type(uint32_t attr, uint32_t type) {
    if (attr < GX_VA_POS) return true;
    // Both limits rely on the order of the enum: colour types end at GX_RGBA8, number types at
    // GX_F32.
    if (attr == GX_VA_CLR0 || attr == GX_VA_CLR1) return type <= GX_RGBA8;
    return type <= GX_F32;
}

bool valid_count(uint32_t attr, uint32_t cnt) {
    if (attr == GX_VA_POS) return cnt == GX_POS_XY || cnt == GX_POS_XYZ;
    if (attr == GX_VA_NRM) return cnt == GX_NRM_XYZ || cnt == GX_NRM_NBT || cnt == GX_NRM_NBT3;
    if (attr >= GX_VA_TEX0) return cnt == GX_TEX_S || cnt == GX_TEX_ST;
    return true;
}

// The first attribute whose count or component type the format cannot describe, or GX_VA_NULL.
uint32_t unusable_attribute(uint32_t format) {
    const GXState& s = g_gxState;
    for (uint32_t attr = GX_VA_PNMTXIDX; attr <= GX_VA_TEX7; ++attr) {
        // Format fields of an absent attribute may hold anything, so they must not cause a draw to
        // be dropped.
        if (s.vtxDesc[attr] == GX_NONE) continue;
        const VtxAttrFmt& f = s.vtxFmts[format][attr];
        if (attr >= GX_VA_POS && (!valid_count(attr, static_cast<uint32_t>(f.cnt)) ||
                                  !valid_type(attr, static_cast<uint32_t>(f.type)))) {
            return attr;
        }
    }
    return GX_VA_NULL;
}

// Wide indices are big-endian in the stream: the bytes 01 02 give 258.
uint32_t read_index(const uint8_t* p, bool wide) { return wide ? (uint32_t{p[0]} << 8) | p[1] : p[0]; }

// Every index of the draw must name an element inside its array: the shaders fetch what the indices name.
bool indices_inside_arrays(uint32_t format, uint32_t count, std::span<const uint8_t> vertices, uint32_t size) {
    const GXState& s = g_gxState;
    bool indexed = false;
    // A draw without indexed attributes leaves here and is spared the walk over its vertices.
    for (uint32_t attr = GX_VA_POS; attr <= GX_VA_TEX7; ++attr) indexed |= is_indexed(s.vtxDesc[attr]);
    if (!indexed) return true;
    uint32_t offset = 0;
    // The offset advances in the loop header so that continue still steps over the attribute. The
    // size has to be added before attr is incremented, or it would be that of the next attribute.
    for (uint32_t attr = GX_VA_PNMTXIDX; attr <= GX_VA_TEX7; offset += attr_vertex_size(format, attr), ++attr) {
        if (attr < GX_VA_POS || !is_indexed(s.vtxDesc[attr])) continue;
        const VtxAttrFmt& f = s.vtxFmts[format][attr];
        const bool wide = s.vtxDesc[attr] == GX_INDEX16;
        const bool nbt3 = attr == GX_VA_NRM && f.cnt == GX_NRM_NBT3;
        const uint32_t indices = nbt3 ? 3 : 1;
        // An NBT3 index names one vector of three components, while any other index names the
        // whole element.
        const uint64_t element = uint64_t{nbt3 ? 3u : comp_cnt_count(attr, static_cast<uint32_t>(f.cnt))} *
                                 comp_type_size(attr, static_cast<uint32_t>(f.type));
        const VtxArray& array = s.arrays[attr];
        for (uint32_t v = 0; v < count; ++v) {
            const uint8_t* p = vertices.data() + size_t{v} * size + offset;
            for (uint32_t i = 0; i < indices; ++i) {
                // The whole element has to fit, not just its first byte. Index 10 with stride 12
                // starts at 120, so a 12-byte position passes in an array of 132 bytes and fails
                // in one of 131.
                const uint64_t at = uint64_t{read_index(p + i * (wide ? 2 : 1), wide)} * array.stride;
                if (array.data != nullptr && at <= array.size && array.size - at >= element) continue;
                Log.warn("draw dropped: vertex {} indexes {} past its array (offset {}, array size {})", v,
                         attr_name(attr), at, array.size);
                return false;
            }
        }
    }
    return true;
}

// False when the vertex format carries binormals and tangents itself. Otherwise true if a texture
// generator reads them, and then uniforms built from an older nbtGeneration cannot be used.
bool texgens_need_binormals(uint32_t format) {
    const GXState& s = g_gxState;
    const int32_t desc = s.vtxDesc[GX_VA_NRM];
    if (desc != GX_NONE && s.vtxFmts[format][GX_VA_NRM].cnt != GX_NRM_XYZ) return false;
    for (uint32_t i = 0; i < s.numTexGens && i < s.texGens.size(); ++i) {
        const TexGen& g = s.texGens[i];
        if ((g.type >= 2 && g.type <= 9) || g.src == kTexGenSrcBinormal || g.src == kTexGenSrcTangent) return true;
    }
    return false;
}

// Upper bound for the arrays push_gx_draw may still have to upload, with 256 spare bytes for each.
// Two such arrays of 1200 and 800 bytes give 65536 + 1456 + 1056 = 68048. Arrays that already have
// a range cost nothing.
uint64_t storage_need() {
    const GXState& s = g_gxState;
    uint64_t need = kSlack;
    for (uint32_t attr = GX_VA_POS; attr <= GX_VA_TEX7; ++attr) {
        if (is_indexed(s.vtxDesc[attr]) && s.arrays[attr].cachedRange.size == 0) need += s.arrays[attr].size + 256;
    }
    return need;
}

void store_u32(std::array<uint8_t, 64>& bytes, size_t at, uint32_t value) { std::memcpy(&bytes[at], &value, 4); }

// The fog range table of the current state: a factor per target column across the viewport.
gfx::Range fog_range_table() {
    const GXState& s = g_gxState;
    const webgpu::Viewport& logical = s.logicalViewport;
    const webgpu::Viewport& render = s.renderViewport;
    FogRangeKey key;
    key.factors = s.fogRangeK;
    // Kept at one or more because the columns are divided by it.
    key.viewportWidth = std::max(1.0f, render.width);
    // Puts the fog centre on a scale where the viewport runs from -1 to 1: centre 320 in a
    // viewport 640 wide from 0 gives 0. The last term moves it by the left edge of the render
    // viewport, since columns are counted from the left of the target.
    key.centre = 2.0f * (float(s.fogRangeCenter) - logical.left) / std::max(1.0f, logical.width) - 1.0f +
                 2.0f * render.left / key.viewportWidth;
    key.targetWidth = gfx::get_render_target_size().width;
    // Within a frame an unchanged key reuses the range already uploaded; clear_draw_cache ends
    // that reuse, as the range belongs to its frame.
    if (sDrawCache.fogKeyValid && sDrawCache.fogKey == key) return sDrawCache.fogRange;
    auto upload = [&](const FogRangeLut& lut) {
        sDrawCache.fogRange = gfx::push_storage(reinterpret_cast<const uint8_t*>(lut.values.data()),
                                                lut.values.size() * sizeof(float));
        sDrawCache.fogKey = key;
        sDrawCache.fogKeyValid = true;
        return sDrawCache.fogRange;
    };
    // A known key needs only a new upload, not the calculation for each column.
    for (const FogRangeLut& lut : sFogRangeLuts) {
        if (lut.key == key) return upload(lut);
    }
    if (sFogRangeLuts.size() >= kMaxFogRangeLuts) sFogRangeLuts.pop_front();
    FogRangeLut lut{key, std::vector<float>(key.targetWidth)};
    float r[10];
    // The factors are fixed point with six fraction bits, so 64 becomes 1.0 and 96 becomes 1.5.
    for (int i = 0; i < 10; ++i) r[i] = float(key.factors[i]) / 64.0f;
    for (uint32_t x = 0; x < key.targetWidth; ++x) {
        // Signed distance from the fog centre to the middle of the column; the added half moves
        // from the column's edge to its middle.
        const float d = (float(x) + 0.5f) / key.viewportWidth * 2.0f - 1.0f - key.centre;
        // Runs from 9 at the centre down to 0 at a distance of 1 and stays there beyond, so the
        // last factor applies at the centre and the first at the edge.
        const float u = std::clamp(9.0f - 9.0f * std::fabs(d), 0.0f, 9.0f);
        const int i = static_cast<int>(std::floor(u));
        const float t = u - float(i);
        // Blends the two neighbouring factors. The index is capped for u = 9, where there is no
        // tenth step, and the lower bound keeps the division below away from zero.
        const float a = std::max(1e-6f, (1.0f - t) * r[i] + t * r[std::min(i + 1, 9)]);
        // The result is 1 at the centre and grows outwards: with a = 0.75 and d = 1 it is 1.25 /
        // 0.75, about 1.67.
        lut.values[x] = std::sqrt(a * a + d * d) / a;
    }
    sFogRangeLuts.push_back(std::move(lut));
    return upload(sFogRangeLuts.back());
}

void draw_unmerged(uint32_t primitive, uint32_t format, uint16_t count, gfx::Range vertices) {
    gfx::Range indices;
    uint32_t indexCount = 0;
    // Plain triangles are drawn in stream order without indices; other primitives are expanded
    // into an index list that starts at vertex 0 of the record.
    if (primitive != GX_TRIANGLES) {
        indexCount = prepare_idx_buffer(sUnmergedIndices, primitive, 0, count);
        indices = gfx::push_indices(sUnmergedIndices.data(), sUnmergedIndices.size(), 4);
        sUnmergedIndices.clear();
    }
    push_gx_draw(primitive, format, count, vertices, indices, indexCount);
}

// Extends the last record in place. The caller has already pushed the vertices directly behind the
// record's own and made sure that the total stays within 16-bit indices.
void merge_into(DrawData& last, uint32_t primitive, uint16_t count, gfx::Range vertices) {
    const bool hasIndices = last.indexRange.size != 0 || last.indexCount != 0;
    // Triangles after unindexed triangles stay unindexed only if the record ends on a whole
    // triangle. With 4 vertices in it, the spare one would pair up with the new vertices and shift
    // each triangle after it.
    const bool needIndices = primitive != GX_TRIANGLES || hasIndices || last.vertexCount % 3 != 0;
    if (needIndices && !hasIndices) {
        // A record without indices holds plain triangles, so its vertices first get the indices 0,
        // 1, 2 and so on. Spare vertices at the end get none.
        last.indexCount = prepare_idx_buffer(sMergedIndices, GX_TRIANGLES, 0, static_cast<uint16_t>(last.vertexCount));
    }
    if (needIndices) {
        // New indices count on from the vertices already there: a quad merged into a record of 6
        // gives 6, 7, 8 and 8, 9, 6.
        const uint16_t added =
            prepare_idx_buffer(sMergedIndices, primitive, static_cast<uint16_t>(last.vertexCount), count);
        // Alignment 0 places the bytes right behind the record's existing indices, which is what
        // lets the range simply grow; padding would be read as indices. A first run starts its own
        // aligned range.
        const gfx::Range pushed =
            gfx::push_indices(sMergedIndices.data(), sMergedIndices.size(), last.indexRange.size == 0 ? 4 : 0);
        sMergedIndices.clear();
        if (last.indexRange.size == 0) {
            last.indexRange = pushed;
        } else {
            last.indexRange.size += pushed.size;
        }
        last.indexCount += added;
    }
    last.vertexRange.size += vertices.size;
    last.vertexCount += count;
    gfx::detail::increment_merged_draw_count();
}

}  // namespace

// Reports a draw that asks for more bytes than are left, then uses up the reader so that the
// decode loop ends.
void handle_draw_overrun(uint64_t needed, ByteReader& reader) {
    const detail::DecodeRange& range = detail::sDecodeRange;
    const uint8_t* at = reader.data() + reader.position();
    // The cursor may belong to a reader over other memory. Position and size are then zero, the
    // loop below does not run and the dump stays empty.
    const bool inRange = range.begin != nullptr && at >= range.begin && at <= range.end;
    const auto pos = inRange ? static_cast<uint64_t>(at - range.begin) : 0;
    const auto size = inRange ? static_cast<uint64_t>(range.end - range.begin) : 0;
    const uint64_t first = pos >= 19 ? pos - 19 : 0;
    const uint64_t last = std::min(pos + 29, size == 0 ? 0 : size - 1);
    std::string text;
    for (uint64_t i = first; i <= last && i < size; ++i) {
        // The brackets mark the draw opcode, which sits three bytes before the vertices, ahead of
        // its 16-bit count: for pos 100 that is byte 97.
        text += i + 3 == pos ? fmt::format("[{:02x}]", range.begin[i]) : fmt::format(" {:02x}", range.begin[i]);
    }
    // The rest of the range cannot be told apart from vertex bytes: it goes with the draw.
    Log.warn("draw vertex data overrun: need {} bytes at pos {}, have {}; draw dropped (bytes around it, pos {}-{}:{})",
             needed, pos, reader.remaining(), first, last, text);
    reader.skip(reader.remaining());
}

// Appends to the buffer instead of replacing its contents, so that merge_into can write old and
// new vertices in one run. It returns the number of indices added.
uint16_t prepare_idx_buffer(ByteBuffer& buffer, uint32_t primitive, uint16_t base, uint16_t count) {
    if (primitive == GX_QUADS2) primitive = GX_QUADS;
    const size_t start = buffer.size();
    // The lambda writes through a raw pointer, so room for the largest case has to exist first,
    // and the pointer may be taken only after this call. Six indices per vertex is more than any
    // triangle shape uses, and the extra 12 bytes hold the fixed six of lines and points.
    buffer.reserve(start + size_t{count} * 6 * 2 + 12);
    auto* out = reinterpret_cast<uint16_t*>(buffer.data() + start);
    uint32_t n = 0;
    const auto put = [&](uint32_t a, uint32_t b, uint32_t c) {
        out[n++] = static_cast<uint16_t>(a);
        out[n++] = static_cast<uint16_t>(b);
        out[n++] = static_cast<uint16_t>(c);
    };
    const uint32_t b = base;
    switch (primitive) {
    case GX_TRIANGLES:
        // One or two vertices left over at the end make no triangle and are ignored.
        for (uint32_t v = 0; v + 3 <= count; v += 3) put(b + v, b + v + 1, b + v + 2);
        break;
    case GX_QUADS:
        // A last quad with only three vertices still gives a triangle: 7 vertices yield 0, 1, 2,
        // then 2, 3, 0, then 4, 5, 6.
        for (uint32_t v = 0; v + 3 <= count; v += 4) {
            put(b + v, b + v + 1, b + v + 2);
            if (v + 4 <= count) put(b + v + 2, b + v + 3, b + v);
        }
        break;
    case GX_TRIANGLEFAN:
        for (uint32_t i = 2; i < count; ++i) put(b, b + i - 1, b + i);
        break;
    case GX_TRIANGLESTRIP:
        for (uint32_t i = 2; i < count; ++i) {
            // Odd triangles swap their first two vertices, or their winding would flip and culling
            // would remove them: 4 vertices give 0, 1, 2 and 2, 1, 3.
            if (i % 2 == 0) {
                put(b + i - 2, b + i - 1, b + i);
            } else {
                put(b + i - 1, b + i - 2, b + i);
            }
        }
        break;
    case GX_LINES:
    case GX_LINESTRIP:
    case GX_POINTS:
        // Two triangles over the corners 0 to 3 of one quad, whatever base and count are.
        // push_gx_draw draws that quad once per line or point through the instance count, which is
        // why these primitives are not merged.
        for (const uint16_t i : {0, 1, 3, 3, 2, 0}) out[n++] = i;
        break;
    default: Log.fatal("unsupported primitive type {}", primitive);
    }
    buffer.set_size(start + size_t{n} * 2);
    return static_cast<uint16_t>(n);
}

void draw_prim(uint32_t primitive, uint32_t format, uint16_t count, ByteReader& reader) {
    GXState& s = g_gxState;
    // The console draws its second quad primitive as quads.
    if (primitive == GX_QUADS2) primitive = GX_QUADS;
    if (const uint32_t attr = unusable_attribute(format); attr != GX_VA_NULL) {
        const VtxAttrFmt& f = s.vtxFmts[format][attr];
        Log.warn("draw dropped: vertex format {} has no size for {} (count {}, type {})", format, attr_name(attr),
                 f.cnt, f.type);
        // Without a vertex size the start of the next command cannot be found, so the rest of the
        // range goes with the draw.
        reader.skip(reader.remaining());
        return;
    }
    const uint32_t size = vtx_size(format);
    const uint64_t bytes = uint64_t{count} * size;
    if (reader.remaining() < bytes) {
        handle_draw_overrun(bytes, reader);
        return;
    }
    // From here on the vertices are consumed, so a draw dropped below leaves the reader at the
    // next command.
    const std::span<const uint8_t> vertices = reader.take(bytes);
    if (!is_known_primitive(primitive)) {
        Log.warn("draw dropped: unsupported primitive type {}", primitive);
        return;
    }
    if (count < minimum_vertices(primitive)) return;
    if (!indices_inside_arrays(format, count, vertices, size)) return;

    place_draw(primitive, format, count, vertices, size, sDrawCache.lastFormat);
    depth_freeze_step(primitive, format, vertices, size, sDrawCache.depthFreezeGeneration);
    note_binormals(format, vertices, size);
    bool mayMerge = true;
    // The cached uniforms were built from older binormals. The draw needs new ones and thus a
    // record of its own, as a merged draw would share the old block.
    if (s.nbtGeneration != sDrawCache.nbtGeneration && texgens_need_binormals(format)) {
        s.dirtyFlags |= DirtyUniforms;
        mayMerge = false;
    }

    DrawData* last = nullptr;
    // With no dirty bit set, the pipeline, textures and uniforms of the last record still hold for
    // this draw. Lines and points are left out on both sides, because their records depend on the
    // instance count.
    if (mayMerge && s.dirtyFlags == 0 && !is_line_or_point(primitive) &&
        static_cast<int32_t>(format) == sDrawCache.lastFormat && sDrawCache.lineMode == 0) {
        last = gfx::get_last_draw_command<DrawData>();
        // Indices are 16-bit: a merged draw that would pass that many vertices starts a record of its own.
        if (last != nullptr && (last->instanceCount != 1 || last->vertexCount + count > kMaxDrawVertices)) {
            last = nullptr;
        }
    }
    // Six 16-bit indices per vertex as an upper bound, plus two bytes for each vertex of a record
    // that may get its indices only now. Merging 100 vertices into 300 asks for 1200 + 600 bytes.
    const uint64_t indexNeed = uint64_t{count} * 12 + (last != nullptr ? uint64_t{last->vertexCount} * 2 : 0);
    // Tested before the first push, so a draw that does not fit is left out whole, with no
    // vertices pushed and no record changed.
    if (!gfx::frame_has_room(bytes + kSlack, indexNeed + kSlack, kSlack, storage_need())) {
        gfx::note_dropped_draw();
        return;
    }
    // Alignment 0 when merging keeps the new vertices directly behind the old ones, so that the
    // range can grow over both.
    const gfx::Range pushed = gfx::push_verts(vertices.data(), bytes, last != nullptr ? 0 : 4);
    if (last != nullptr) {
        merge_into(*last, primitive, count, pushed);
    } else {
        draw_unmerged(primitive, format, count, pushed);
    }
}

void push_gx_draw(uint32_t primitive, uint32_t format, uint16_t vertexCount, gfx::Range vertices, gfx::Range indices,
                  uint32_t indexCount) {
    GXState& s = g_gxState;
    DrawCache& c = sDrawCache;
    if (primitive == GX_QUADS2) primitive = GX_QUADS;
    // Cull mode 3 removes triangles of both facings, so no record is made. The dirty bits stay set
    // for the next draw that gets through.
    if (s.cullMode == 3 && !is_line_or_point(primitive)) return;

    DrawData draw;
    store_u32(draw.immediates, 0, vertices.offset);
    store_u32(draw.immediates, 4, s.currentPnMtx);
    for (uint32_t attr = GX_VA_POS; attr <= GX_VA_TEX7; ++attr) {
        if (!is_indexed(s.vtxDesc[attr])) continue;
        VtxArray& array = s.arrays[attr];
        // The whole array is uploaded once and shared by later draws until something empties
        // cachedRange.
        if (array.cachedRange.size == 0 && array.data != nullptr && array.size != 0) {
            array.cachedRange = gfx::push_storage(static_cast<const uint8_t*>(array.data), array.size);
        }
        // One offset for each attribute from position to the last texture coordinate: twelve words
        // from byte 16 fill the 64-byte block exactly, so there is no room for another attribute.
        store_u32(draw.immediates, 16 + 4 * (attr - GX_VA_POS), array.cachedRange.offset);
    }

    const uint32_t lines = line_mode(primitive);
    const gfx::RenderTargetLayout layout = gfx::get_render_target_layout();
    if (!c.valid || (s.dirtyFlags & DirtyPipeline) != 0 || c.format != format || c.lineMode != lines ||
        c.layoutHash != layout.hash) {
        const bool wasValid = c.valid;
        // Copied before c.info is replaced, because the texture sets of the old and new shader are
        // compared further down.
        const ShaderInfo previous = c.info;
        populate_pipeline_config(c.config, static_cast<GXPrimitive>(primitive), static_cast<GXVtxFmt>(format));
        c.info = build_shader_info(c.config.shaderConfig);
        if (!admit_pipeline_config(c.config, c.info)) {
            // Nothing of it is kept: the next draw fills the key again.
            c.valid = false;
            return;
        }
        c.pipeline = gfx::pipeline_ref(c.config, layout);
        c.uberPipeline =
            g_uberMode.load(std::memory_order_relaxed) != 0
                ? gfx::find_pipeline(uber_pipeline_config(c.config), layout, false)
                : 0;
        c.pipelineReady = false;
        c.format = format;
        c.lineMode = lines;
        c.layoutHash = layout.hash;
        c.valid = true;
        // The uniform block is built from the shader info, so a new pipeline calls for new
        // uniforms too.
        s.dirtyFlags = static_cast<uint8_t>((s.dirtyFlags & ~DirtyPipeline) | DirtyUniforms);
        if (!wasValid || previous.sampledTextures != c.info.sampledTextures ||
            previous.indTextures != c.info.indTextures) {
            // A shader that samples other textures needs another bind group even if no texture
            // changed, and zero forces the step below.
            c.bindGeneration = 0;
        }
    }

    // Has to follow the pipeline step, since c.info decides which textures are resolved.
    if ((s.dirtyFlags & DirtyTextures) != 0 || c.bindGeneration != texture::current_bind_generation()) {
        resolve_sampled_textures(c.info);
        const uint64_t bindGroup = build_bind_groups(c.info);
        c.bindGeneration = texture::current_bind_generation();
        s.dirtyFlags &= static_cast<uint8_t>(~DirtyTextures);
        if (bindGroup != c.bindGroup) s.dirtyFlags |= DirtyUniforms;
        c.bindGroup = bindGroup;
    }

    bool uber = false;
    switch (g_uberMode.load(std::memory_order_relaxed)) {
    case 2: uber = true; break;
    case 1:
        if (!c.pipelineReady) c.pipelineReady = gfx::pipeline_ready(c.pipeline);
        // In mode 1 the uber pipeline fills in only while the draw's own pipeline is not ready and
        // the uber one is. If neither is ready, the draw keeps its own.
        uber = !c.pipelineReady && c.uberPipeline != 0 && gfx::pipeline_ready(c.uberPipeline);
        break;
    default: break;
    }
    if (uber != c.usedUber) s.dirtyFlags |= DirtyUniforms;
    if (uber) std::atomic_ref(gfx::detail::resources()->stats.uberShaderDraws).fetch_add(1, std::memory_order_relaxed);

    if ((s.dirtyFlags & DirtyUniforms) != 0 || !c.uniformValid) {
        c.uniformRange = uber ? build_uber_uniform(c.config.shaderConfig, c.info) : build_uniform(c.info);
        c.uniformValid = true;
        c.usedUber = uber;
        // Both generations are stored together with the uniforms they went into, so that later
        // draws can tell whether the block is still current.
        c.depthFreezeGeneration = s.depthFreezeGeneration;
        c.nbtGeneration = s.nbtGeneration;
        s.dirtyFlags &= static_cast<uint8_t>(~DirtyUniforms);
    }

    gfx::Range fogRange;
    if ((c.config.shaderConfig.configFlags & ConfigFogRange) != 0) fogRange = fog_range_table();
    // The offset is passed in floats, not bytes: 4096 becomes 1024. Without a fog table it is 0.
    store_u32(draw.immediates, 8, fogRange.offset / 4);
    // The immediates are written afresh for each record, so the bit has done its work once
    // draw_prim has been kept from merging.
    s.dirtyFlags &= static_cast<uint8_t>(~DirtyImmediates);
    c.lastFormat = static_cast<int32_t>(format);

    draw.pipeline = uber ? c.uberPipeline : c.pipeline;
    draw.bindGroup = c.bindGroup;
    draw.vertexRange = vertices;
    draw.indexRange = indices;
    draw.uniformRange = c.uniformRange;
    draw.vertexCount = vertexCount;
    draw.indexCount = indexCount;
    // Lines and points draw one quad per instance: 5 points make 5, a strip of 5 vertices makes 4
    // segments, and 5 vertices of separate lines make 2, the odd one being ignored.
    switch (primitive) {
    case GX_POINTS: draw.instanceCount = vertexCount; break;
    case GX_LINESTRIP: draw.instanceCount = vertexCount - 1u; break;
    case GX_LINES: draw.instanceCount = vertexCount / 2u; break;
    default: draw.instanceCount = 1; break;
    }
    draw.dstAlpha = s.dstAlpha;
    gfx::push_draw_command(draw);
}

namespace detail {

void reset_draw_path() {
    sDrawCache = {};
    sFogRangeLuts.clear();
    sMergedIndices.clear();
    sUnmergedIndices.clear();
    forget_reference_triangle();
    reset_placement();
}

}  // namespace detail

namespace fifo {

// Per frame: the uniform block, the fog table and the texture bindings are pushed again into the new arenas.
void clear_draw_cache() {
    // The pipeline and the computed fog tables stay valid across frames; only what was pushed into
    // frame memory has to go.
    sDrawCache.uniformValid = false;
    sDrawCache.uniformRange = {};
    sDrawCache.fogRange = {};
    sDrawCache.fogKeyValid = false;
    sDrawCache.bindGeneration = 0;
}

}  // namespace fifo
}  // namespace kiln::gx
