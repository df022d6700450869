// The GX C interface: matrices, projection, viewport, the CPU projection and debug markers.
#include "kiln/gx/gx_api_internal.h"

#include "kiln/core/log.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace kiln::gx::api;

constexpr kiln::Module Log{"kiln::gx"};

// Ids below 64 share matrix memory with the position matrices, one row of four words per id; ids
// from 64 up count rows from 0x500. So id 30 gives 0x78, id 64 gives 0x500 and id 67 gives 0x50C.
uint16_t tex_mtx_address(uint32_t id) { return static_cast<uint16_t>(id >= 64 ? 0x500 + 4 * (id - 64) : 4 * id); }

// Sends the stored projection, so a setter must fill both projMtx and projType before the call.
void write_projection() {
    const GXData& d = sGXData;
    Command c(kOpXf);
    // The upper half holds the word count less one: six coefficients and the type make seven
    // words, written as 6.
    c.u32((6u << 16) | 0x1020);
    for (float v : d.projMtx) c.f32(v);
    c.u32(d.projType);
    emit(c);
}

// The debug-label record after its command head, checked against a display list's room as one command.
void GXWriteString(Command head, const char* label) {
    size_t length = label != nullptr ? std::strlen(label) : 0;
    if (length > 0xFFFF) {
        Log.warn("Debug marker size over u16 max, truncating");
        length = 0xFFFF;
    }
    head.u16(static_cast<uint16_t>(length));
    emit(head.bytes(), {reinterpret_cast<const uint8_t*>(label), length});
}

}  // namespace

namespace kiln::gx::api {

// Rebuilds the registers from the stored viewport and depth scale, so a change to either sends
// both. A 640 by 480 viewport at (0, 0) gives 320, -240, the depth range, 660, 580 and the far
// depth.
void write_viewport() {
    const GXData& d = sGXData;
    const float left = d.viewport[0];
    const float top = d.viewport[1];
    const float width = d.viewport[2];
    const float height = d.viewport[3];
    const float nearZ = std::clamp(d.zScale * d.viewport[4] + d.zOffset, 0.0f, 16777215.0f);
    const float farZ = std::clamp(d.zScale * d.viewport[5] + d.zOffset, 0.0f, 16777215.0f);
    const float values[6] = {width * 0.5f, height * -0.5f, farZ - nearZ, left + width * 0.5f + 340.0f,
                             top + height * 0.5f + 340.0f, farZ};
    write_xf_floats(0x101A, values);
}

}  // namespace kiln::gx::api

extern "C" {

void GXLoadPosMtxImm(const float mtx[3][4], uint32_t id) {
    write_xf_floats(static_cast<uint16_t>(4 * id), {&mtx[0][0], 12});
}

void GXLoadPosMtxIndx(uint16_t index, uint32_t id) {
    // The top four bits are the length less one, 0xB for twelve floats, above a 12-bit address: id
    // 3 gives 0xB00C.
    emit(Command(0x20).u16(index).u16(static_cast<uint16_t>(0xB000 | ((4 * id) & 0xFFF))));
}

void GXLoadNrmMtxImm(const float mtx[3][4], uint32_t id) {
    const float values[9] = {mtx[0][0], mtx[0][1], mtx[0][2], mtx[1][0], mtx[1][1],
                             mtx[1][2], mtx[2][0], mtx[2][1], mtx[2][2]};
    write_xf_floats(static_cast<uint16_t>(0x400 + 3 * id), values);
}

void GXLoadNrmMtxIndx3x3(uint16_t index, uint32_t id) {
    emit(Command(0x28).u16(index).u16(static_cast<uint16_t>(0x8000 | ((0x400 + 3 * id) & 0xFFF))));
}

void GXLoadTexMtxImm(const float mtx[][4], uint32_t id, GXTexMtxType type) {
    write_xf_floats(tex_mtx_address(id), {&mtx[0][0], type == 1 ? 8u : 12u});
}

void GXSetProjection(const float mtx[4][4], GXProjectionType type) {
    GXData& d = sGXData;
    const bool ortho = type == 1;
    d.projType = type;
    // The offset terms of x and y sit in column 3 for an orthographic matrix and in column 2 for a
    // perspective one, where they scale with z.
    d.projMtx = {mtx[0][0], ortho ? mtx[0][3] : mtx[0][2], mtx[1][1],
                 ortho ? mtx[1][3] : mtx[1][2], mtx[2][2], mtx[2][3]};
    write_projection();
}

void GXSetProjectionv(const float params[7]) {
    GXData& d = sGXData;
    d.projType = params[0] != 0.0f ? 1 : 0;
    std::copy(params + 1, params + 7, d.projMtx.begin());
    write_projection();
}

void GXSetViewport(float left, float top, float width, float height, float nearz, float farz) {
    GXSetViewportJitter(left, top, width, height, nearz, farz, 1);
}

void GXSetViewportJitter(float left, float top, float width, float height, float nearz, float farz,
                         uint32_t field) {
    if (field == 0) top -= 0.5f;
    sGXData.viewport = {left, top, width, height, nearz, farz};
    write_viewport();
}

void GXSetZScaleOffset(float scale, float offset) {
    // With scale 1 and offset 0 a far value of 1 becomes 16777216, which write_viewport clamps to
    // 16777215.
    sGXData.zScale = scale * 16777215.0f + 1.0f;
    sGXData.zOffset = offset * 16777215.0f;
    write_viewport();
}

// Works from its arguments alone and reads none of the stored state: p has the seven values
// GXSetProjectionv takes, v the six viewport values.
void GXProject(float x, float y, float z, const float mtx[3][4], const float* p, const float* v, float* sx,
               float* sy, float* sz) {
    const float ex = mtx[0][0] * x + mtx[0][1] * y + mtx[0][2] * z + mtx[0][3];
    const float ey = mtx[1][0] * x + mtx[1][1] * y + mtx[1][2] * z + mtx[1][3];
    const float ez = mtx[2][0] * x + mtx[2][1] * y + mtx[2][2] * z + mtx[2][3];
    float xc, yc, zc, w;
    if (p[0] == 0.0f) {
        xc = ex * p[1] + ez * p[2];
        yc = ey * p[3] + ez * p[4];
        zc = ez * p[5] + p[6];
        // Visible points have negative z in eye space, so the sign makes w positive: z of -10
        // gives 0.1.
        w = -1.0f / ez;
    } else {
        xc = ex * p[1] + p[2];
        yc = ey * p[3] + p[4];
        zc = ez * p[5] + p[6];
        w = 1.0f;
    }
    *sx = xc * v[2] * 0.5f * w + v[0] + v[2] * 0.5f;
    *sy = v[1] - v[3] * yc * 0.5f * w + v[3] * 0.5f;
    *sz = zc * (v[5] - v[4]) * w + v[5];
}

void GXPushDebugGroup(const char* label) { GXWriteString(extension(0x0020), label); }

void GXPopDebugGroup(void) { emit(extension(0x0021)); }

void GXInsertDebugMarker(const char* label) { GXWriteString(extension(0x0022), label); }

}  // extern "C"
