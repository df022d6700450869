/*
 * Decodes positions and bump-mapping vectors straight from vertex bytes, using the vertex formats,
 * arrays and matrices in g_gxState. While depth freeze is off, depth_freeze_step keeps the end of
 * the latest filled draw in sZRef; the first draw after the mode goes on turns it into a plane in
 * the GX state and raises a generation number. Position reads go through pos_layout, which
 * describes the format, and then layout_position, which fetches the numbers. Nothing here takes a
 * lock, so sZRef and the GX state must be used from one thread at a time.
 */
#include "kiln/gx/draw_positions.h"

#include "kiln/gx/draw.h"
#include "kiln/gx/uniform.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace kiln::gx {
namespace {

// Shared by three vertices, so a vertex of up to 256 bytes fits; a draw with larger vertices
// leaves no reference.
constexpr uint32_t kMaxReferenceBytes = 768;

// The last triangle drawn before the depth-freeze mode was switched on, with everything needed to place it later.
struct ReferenceTriangle {
    // Set by a successful capture and cleared when the plane is attempted, so one capture is
    // turned into a plane at most once.
    bool valid = false;
    PosLayout layout;
    uint32_t vertexSize = 0;
    std::array<uint8_t, kMaxReferenceBytes> bytes{};
    std::array<Mtx34, 3> matrices{};
    std::array<Vec4, 4> rows{};
    double oneMinusFar = 0.0;
    double farMinusNear = 0.0;
    webgpu::Viewport viewport{};
};
ReferenceTriangle sZRef;

uint32_t load_be(const uint8_t* p, uint32_t size) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < size; ++i) v = (v << 8) | p[i];
    return v;
}

uint32_t load(const uint8_t* p, uint32_t size, bool littleEndian) {
    if (!littleEndian) return load_be(p, size);
    uint32_t v = 0;
    for (uint32_t i = size; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

// Integer types are fixed point with frac fraction bits: a GX_S16 of 0x0180 with frac 8 is 384 /
// 256 = 1.5. GX_F32 ignores frac.
float read_component(const uint8_t* p, uint32_t type, uint8_t frac, bool littleEndian) {
    const float scale = std::ldexp(1.0f, -static_cast<int>(frac));
    switch (type) {
    case GX_U8: return static_cast<float>(p[0]) * scale;
    case GX_S8: return static_cast<float>(static_cast<int8_t>(p[0])) * scale;
    case GX_U16: return static_cast<float>(static_cast<uint16_t>(load(p, 2, littleEndian))) * scale;
    case GX_S16: return static_cast<float>(static_cast<int16_t>(load(p, 2, littleEndian))) * scale;
    case GX_F32: return std::bit_cast<float>(load(p, 4, littleEndian));
    default: return 0.0f;
    }
}

Vec4 read_vector(const uint8_t* p, uint32_t type, uint32_t size, uint8_t frac, bool littleEndian) {
    return {read_component(p, type, frac, littleEndian), read_component(p + size, type, frac, littleEndian),
            read_component(p + 2 * size, type, frac, littleEndian), 0.0f};
}

// Bytes of the attributes before `attr` in one vertex of the format.
uint32_t offset_of_attr(uint32_t format, uint32_t attr) {
    uint32_t offset = 0;
    for (uint32_t a = GX_VA_PNMTXIDX; a < attr; ++a) offset += attr_vertex_size(format, a);
    return offset;
}

uint32_t matrix_index(const PosLayout& layout, const uint8_t* vertex) {
    // The byte counts matrix rows, three to a matrix: 30 becomes 10, which position_matrix takes
    // as the first texture matrix.
    if (layout.matrixIndexOffset >= 0) return vertex[layout.matrixIndexOffset] / 3u;
    return g_gxState.currentPnMtx;
}

// Adds the translation column whatever p[3] holds, so the input is treated as a point with w = 1.
Vec4 transform(const Mtx34& m, const Vec4& p) {
    Vec4 out{0.0f, 0.0f, 0.0f, 1.0f};
    for (int r = 0; r < 3; ++r) out[r] = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2] + m[r][3];
    return out;
}

// Points and lines span no plane, so they leave the stored reference as it is.
bool is_filled(uint32_t primitive) {
    return primitive == GX_QUADS || primitive == GX_TRIANGLES || primitive == GX_TRIANGLESTRIP ||
           primitive == GX_TRIANGLEFAN;
}

// Snapshots matrices, projection and viewport along with the bytes, because the GX state may
// change before the freeze begins. An indexed position is looked up in its array only when the
// plane is made, so that array must still be readable then.
void capture_reference(uint32_t format, std::span<const uint8_t> vertices, uint32_t vertexSize) {
    const GXState& s = g_gxState;
    // Cleared before the checks, so a filled draw that can't be captured leaves no reference
    // instead of an older one.
    sZRef.valid = false;
    const PosLayout layout = pos_layout(format);
    if (!layout.valid || vertexSize == 0 || 3 * vertexSize > kMaxReferenceBytes || vertices.size() < 3 * vertexSize) {
        return;
    }
    sZRef.layout = layout;
    sZRef.vertexSize = vertexSize;
    // The last three vertices: with five 12-byte vertices the copy starts at byte 60 - 36 = 24.
    const uint8_t* last = vertices.data() + vertices.size() - 3 * vertexSize;
    std::memcpy(sZRef.bytes.data(), last, 3 * vertexSize);
    for (uint32_t i = 0; i < 3; ++i) sZRef.matrices[i] = position_matrix(matrix_index(layout, last + i * vertexSize));
    sZRef.rows = adjusted_projection();
    sZRef.oneMinusFar = 1.0 - static_cast<double>(s.logicalViewport.zfar);
    sZRef.farMinusNear = static_cast<double>(s.logicalViewport.zfar) - static_cast<double>(s.logicalViewport.znear);
    sZRef.viewport = s.renderViewport;
    sZRef.valid = true;
}

// The screen-space depth plane through the reference triangle; false when it has none.
bool reference_plane(Vec4& plane) {
    double x[3], y[3], z[3];
    const webgpu::Viewport& vp = sZRef.viewport;
    for (uint32_t i = 0; i < 3; ++i) {
        Vec4 object;
        if (!layout_position(sZRef.layout, sZRef.bytes.data() + i * sZRef.vertexSize, object)) return false;
        const Vec4 world = transform(sZRef.matrices[i], object);
        double clip[4];
        for (int r = 0; r < 4; ++r) {
            const Vec4& row = sZRef.rows[r];
            clip[r] = double(row[0]) * world[0] + double(row[1]) * world[1] + double(row[2]) * world[2] + row[3];
        }
        double cz = clip[2];
        const double w = clip[3];
        // Depth runs backwards here, 1 at the near end. With znear 0.2 and zfar 0.6, a cz / w of 0
        // maps to 0.4 and 1 maps to 0.8. Depths outside 0 to w keep their value; the test also
        // rules out a negative w, for which the clamp bounds would be reversed.
        if (cz >= 0.0 && cz <= w) cz = std::clamp(w * sZRef.oneMinusFar + sZRef.farMinusNear * cz, 0.0, w);
        if (w == 0.0) return false;
        x[i] = (clip[0] / w + 1.0) * 0.5 * vp.width + vp.left;
        // Clip-space y points up and pixel rows count down, hence the flipped sign compared with
        // x.
        y[i] = (1.0 - clip[1] / w) * 0.5 * vp.height + vp.top;
        z[i] = cz / w;
    }
    // Twice the signed screen area of the triangle. It is zero when the points lie on one line,
    // where no unique plane exists; the isfinite test also catches NaN, which compares unequal to
    // zero.
    const double det = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
    if (det == 0.0 || !std::isfinite(det)) return false;
    // Solves depth = a * x + b * y + c by Cramer's rule. For (0, 0, 0.5), (10, 0, 0.6) and (0, 10,
    // 0.5), det is 100, a is 0.01, b is 0 and c is 0.5.
    const double a = ((z[1] - z[0]) * (y[2] - y[0]) - (z[2] - z[0]) * (y[1] - y[0])) / det;
    const double b = ((x[1] - x[0]) * (z[2] - z[0]) - (x[2] - x[0]) * (z[1] - z[0])) / det;
    const double c = z[0] - a * x[0] - b * y[0];
    plane = {static_cast<float>(a), static_cast<float>(b), static_cast<float>(c), 0.0f};
    return true;
}

}  // namespace

// Below 20 the result refers to live GX state, so a caller that needs the matrix later must copy
// it, as capture_reference does.
const Mtx34& position_matrix(uint32_t index) {
    static const Mtx34 kIdentity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
    if (index < 10) return g_gxState.pnMtx[index].pos;
    if (index < 20) return g_gxState.texMtxs[index - 10];
    return kIdentity;
}

PosLayout pos_layout(uint32_t format) {
    const GXState& s = g_gxState;
    PosLayout layout;
    // The matrix index is the first attribute of a vertex, so its offset is 0 when present;
    // otherwise the default of -1 sends matrix_index to currentPnMtx.
    if (s.vtxDesc[GX_VA_PNMTXIDX] != GX_NONE) layout.matrixIndexOffset = 0;
    if (s.vtxDesc[GX_VA_POS] == GX_NONE) return layout;
    const VtxAttrFmt& f = s.vtxFmts[format][GX_VA_POS];
    layout.offset = offset_of_attr(format, GX_VA_POS);
    layout.attrType = static_cast<uint32_t>(s.vtxDesc[GX_VA_POS]);
    layout.compType = static_cast<uint32_t>(f.type);
    layout.compCount = static_cast<uint8_t>(comp_cnt_count(GX_VA_POS, static_cast<uint32_t>(f.cnt)));
    layout.compSize = static_cast<uint8_t>(comp_type_size(GX_VA_POS, static_cast<uint32_t>(f.type)));
    layout.frac = f.frac;
    const VtxArray& array = s.arrays[GX_VA_POS];
    layout.arrayData = array.data;
    layout.arraySize = array.size;
    layout.arrayStride = array.stride;
    layout.littleEndian = array.littleEndian;
    layout.valid = true;
    return layout;
}

bool layout_position(const PosLayout& layout, const uint8_t* vertex, Vec4& out) {
    const uint8_t* p = vertex + layout.offset;
    // Direct values and the indices themselves are big-endian in the vertex stream; only data
    // fetched from an array follows that array's byte order.
    bool littleEndian = false;
    if (layout.attrType == GX_INDEX8 || layout.attrType == GX_INDEX16) {
        const uint32_t index = layout.attrType == GX_INDEX8 ? p[0] : load_be(p, 2);
        const uint64_t at = uint64_t{index} * layout.arrayStride;
        const uint64_t need = uint64_t{layout.compCount} * layout.compSize;
        // Subtracting after the first comparison keeps the unsigned difference from wrapping. With
        // stride 12, index 5 and 12 bytes needed, an array of 72 bytes passes and one of 71 fails.
        if (layout.arrayData == nullptr || layout.arraySize < at || layout.arraySize - at < need) return false;
        p = static_cast<const uint8_t*>(layout.arrayData) + at;
        littleEndian = layout.littleEndian != 0;
    }
    out[0] = read_component(p, layout.compType, layout.frac, littleEndian);
    out[1] = read_component(p + layout.compSize, layout.compType, layout.frac, littleEndian);
    out[2] = layout.compCount == 3 ? read_component(p + 2 * layout.compSize, layout.compType, layout.frac, littleEndian)
                                   : 0.0f;
    out[3] = 1.0f;
    return true;
}

// Leaves out untouched when it returns false.
bool vertex_mv_pos(const PosLayout& layout, const uint8_t* vertex, Vec4& out) {
    Vec4 object;
    if (!layout.valid || !layout_position(layout, vertex, object)) return false;
    out = transform(position_matrix(matrix_index(layout, vertex)), object);
    return true;
}

void depth_freeze_step(uint32_t primitive, uint32_t format, std::span<const uint8_t> vertices, uint32_t vertexSize,
                       uint32_t seenGeneration) {
    GXState& s = g_gxState;
    if (s.depthFreeze == 0) {
        if (is_filled(primitive)) capture_reference(format, vertices, vertexSize);
        return;
    }
    if (sZRef.valid) {
        // Used up even if no plane comes of it; the previous plane then stays in force.
        sZRef.valid = false;
        Vec4 plane;
        if (reference_plane(plane)) {
            s.depthFreezePlane = plane;
            ++s.depthFreezeGeneration;
        }
    }
    // Runs for later frozen draws too: a caller whose seenGeneration lags behind still gets its
    // uniforms rebuilt when the plane was made by an earlier draw.
    if (s.depthFreezeGeneration != seenGeneration) s.dirtyFlags |= DirtyUniforms;
}

void forget_reference_triangle() { sZRef.valid = false; }

void note_binormals(uint32_t format, std::span<const uint8_t> vertices, uint32_t vertexSize) {
    GXState& s = g_gxState;
    const auto desc = static_cast<uint32_t>(s.vtxDesc[GX_VA_NRM]);
    const VtxAttrFmt& f = s.vtxFmts[format][GX_VA_NRM];
    if (desc == GX_NONE || (f.cnt != GX_NRM_NBT && f.cnt != GX_NRM_NBT3) || vertices.size() < vertexSize ||
        vertexSize == 0) {
        return;
    }
    const uint8_t* v = vertices.data() + vertices.size() - vertexSize + offset_of_attr(format, GX_VA_NRM);
    const auto type = static_cast<uint32_t>(f.type);
    const uint32_t size = comp_type_size(GX_VA_NRM, type);
    // The normal, binormal and tangent follow each other with three components apiece: for 2-byte
    // components the binormal starts at byte 6 and the tangent at byte 12.
    const uint8_t* binormal = v + 3 * size;
    const uint8_t* tangent = v + 6 * size;
    bool littleEndian = false;
    if (desc == GX_INDEX8 || desc == GX_INDEX16) {
        const VtxArray& array = s.arrays[GX_VA_NRM];
        const uint32_t indexSize = desc == GX_INDEX8 ? 1 : 2;
        uint64_t b = 0;
        uint64_t t = 0;
        if (f.cnt == GX_NRM_NBT3) {
            b = uint64_t{load_be(v + indexSize, indexSize)} * array.stride;
            t = uint64_t{load_be(v + 2 * indexSize, indexSize)} * array.stride;
        } else {
            // A single index addresses the whole nine-component record, so the two vectors sit at
            // fixed distances from its start.
            const uint64_t base = uint64_t{load_be(v, indexSize)} * array.stride;
            b = base + 3 * size;
            t = base + 6 * size;
        }
        const uint64_t need = 3 * size;
        if (array.data == nullptr || b > array.size || array.size - b < need || t > array.size ||
            array.size - t < need) {
            return;
        }
        binormal = static_cast<const uint8_t*>(array.data) + b;
        tangent = static_cast<const uint8_t*>(array.data) + t;
        littleEndian = array.littleEndian != 0;
    }
    const Vec4 nb = read_vector(binormal, type, size, f.frac, littleEndian);
    const Vec4 nt = read_vector(tangent, type, size, f.frac, littleEndian);
    // Compares bits, so a repeated NaN counts as unchanged, and the generation moves only when a
    // stored vector really differs.
    if (std::memcmp(&nb, &s.nbtBinormal, sizeof(nb)) == 0 && std::memcmp(&nt, &s.nbtTangent, sizeof(nt)) == 0) return;
    s.nbtBinormal = nb;
    s.nbtTangent = nt;
    ++s.nbtGeneration;
}

}  // namespace kiln::gx
