// The GX C interface: EFB copies, copy clear values, display-copy scaling, and the render-target extensions
// (viewport, scissor and projection in render-target pixels, polygon offset, offscreen frame buffers, clears).
#include "kiln/gx/gx_api_internal.h"
#include "kiln/gfx/readback.h"
#include "kiln/gx/fifo.h"
#include "kiln/gx/readback.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

using namespace kiln::gx::api;

// The vertical step of a copy scale: 256 / scale in 9 bits. 0 means the scale has no valid step.
uint32_t scale_step(float scale) {
    // The range check below also guards the cast, since converting an out-of-range float to an
    // integer is undefined. A scale above 256 gives a step below 1 and is refused as well.
    const float steps = 256.0f / scale;
    // Not a positive finite step (a scale of 0, below 0 or NaN) cannot be scaled by either.
    if (!(steps >= 1.0f && steps < 4294967296.0f)) return 0;
    // Only nine bits survive, so large steps wrap: a scale of 1.1 gives 232, but 0.5 gives 512,
    // which becomes 0, and 0.4 gives 640, which becomes 128, the same step as a scale of 2.
    return static_cast<uint32_t>(steps) & 0x1FF;
}

// XFB lines for an EFB height and a step; the step must not be 0.
uint32_t xfb_lines(uint32_t efbHeight, uint32_t step) {
    // Without this return, 256 * 0 - 256 would wrap to a huge unsigned count.
    if (efbHeight == 0) return 0;
    // Counts the positions 0, step, 2 * step and so on up to the last EFB line, in 1/256ths of a
    // line. For 480 lines, step 256 gives 480 and step 232 gives 122624 / 232 + 1 = 529.
    uint32_t n = (256 * efbHeight - 256) / step + 1;
    if (step >= 129 && step <= 255) {
        // Shifting out the trailing zero bits leaves the odd factor of the step. When it divides
        // the height, one more line is counted: step 192 has the odd factor 3, and 480 is a
        // multiple of 3, so the result is 638 + 2 = 640.
        const uint32_t odd = step >> std::countr_zero(step);
        if (efbHeight % odd == 0) n = (256 * efbHeight - 256) / step + 2;
    }
    return std::min<uint32_t>(n, 1024);
}

void write_rect(uint16_t subcommand, uint16_t left, uint16_t top, uint16_t width, uint16_t height) {
    emit(extension(subcommand).u32(left).u32(top).u32(width).u32(height));
}

}  // namespace

extern "C" {

void GXSetDispCopySrc(uint16_t left, uint16_t top, uint16_t width, uint16_t height) {
    write_rect(0x003B, left, top, width, height);
}

void GXSetTexCopySrc(uint16_t left, uint16_t top, uint16_t width, uint16_t height) {
    write_rect(0x0035, left, top, width, height);
}

void GXSetTexCopyDst(uint16_t width, uint16_t height, GXTexFmt format, GXBool mipmap) {
    emit(extension(0x0036).u32(width).u32(height).u32(format).u8(mipmap));
}

void GXCopyDisp(void*, GXBool clear) {
    // Bit 14 marks a display copy; GXCopyTex clears the same bit. The word is built from scratch,
    // so the shadow cpTex keeps its texture-copy settings.
    write_bp(0x52, 0x004000 | ((clear & 1u) << 11));
    kiln::gx::fifo::publish();
}

void GXCopyTex(void* dest, GXBool clear) {
    // The BP word that starts the copy has no room for an address, so the destination goes ahead
    // of it as a 64-bit operand.
    emit(extension(0x0037).ptr(dest));
    GXData& d = sGXData;
    // Bit 11 asks for a clear after the copy. Changing single fields of the shadow word leaves its
    // other bits as earlier setters packed them.
    d.cpTex = set_field(d.cpTex, 11, 1, clear != 0);
    d.cpTex = set_field(d.cpTex, 14, 1, 0);
    write_bp(0x52, d.cpTex);
    kiln::gx::fifo::publish();
}

void GXSetCopyClear(GXColor color, uint32_t depth) {
    // Each word carries two components, the second in bits 8-15. The GXInit colour {0x40, 0x40,
    // 0x40, 0xFF} becomes 0xFF40 here and 0x4040 in the next word.
    write_bp(0x4F, color.r | (uint32_t{color.a} << 8));
    write_bp(0x50, color.b | (uint32_t{color.g} << 8));
    write_bp(0x51, depth & 0xFFFFFF);
}

void GXSetDispCopyDst(uint16_t, uint16_t) {}
void GXSetDispCopyFrame2Field(GXCopyMode) {}
void GXSetCopyClamp(GXFBClamp) {}
void GXSetCopyFilter(GXBool, const uint8_t[12][2], GXBool, const uint8_t[7]) {}
void GXSetDispCopyGamma(GXGamma) {}
uint32_t GXSetDispCopyYScale(float) { return 0; }

uint32_t GXGetNumXfbLines(uint16_t efbHeight, float scale) {
    const uint32_t step = scale_step(scale);
    return step == 0 ? 0 : xfb_lines(efbHeight, step);
}

// Searches for a scale by trial, because the truncated step makes the line count jump. For 480 to
// 528, the direct scale 1.1 yields 529 lines, so the search falls back to 527 / 480, which yields
// 527.
float GXGetYScaleFactor(uint16_t efbHeight, uint16_t xfbHeight) {
    if (efbHeight == 0) return 0.0f;
    const auto e = static_cast<float>(efbHeight);
    float t = xfbHeight;
    float scale = t / e;
    uint32_t step = scale_step(scale);
    // Half the EFB height (and any scale whose step wraps to 0) has no step the copy could use.
    if (step == 0) return 0.0f;
    uint32_t lines = xfb_lines(efbHeight, step);
    // Lowers the trial height one line at a time until the count no longer exceeds the target.
    while (lines > xfbHeight) {
        t -= 1.0f;
        scale = t / e;
        step = scale_step(scale);
        if (step == 0) return 0.0f;
        lines = xfb_lines(efbHeight, step);
    }
    float result = scale;
    // If the count is now short, raises the trial again and remembers the last scale that stayed
    // below the target.
    while (lines < xfbHeight) {
        t += 1.0f;
        scale = t / e;
        step = scale_step(scale);
        if (step == 0) break;
        lines = xfb_lines(efbHeight, step);
        // A scale that reaches the target here ends the search without being taken, so the result
        // may stay slightly short of it.
        if (lines >= xfbHeight) break;
        result = scale;
    }
    return result;
}

void GXAdjustForOverscan(const GXRenderModeObj* in, GXRenderModeObj* out, uint16_t hor, uint16_t ver) {
    // The local copy lets in and out point to the same object.
    const GXRenderModeObj src = *in;
    *out = src;
    out->fbWidth = static_cast<uint16_t>(src.fbWidth - 2 * hor);
    // Scales the two vertical margins from XFB lines to EFB lines, and skips the division when
    // xfbHeight is 0. With 240 EFB lines, 480 XFB lines and ver 16, it removes 240 * 32 / 480 = 16
    // lines.
    out->efbHeight = static_cast<uint16_t>(src.efbHeight - (src.xfbHeight == 0 ? 0 : (src.efbHeight * 2u * ver) / src.xfbHeight));
    // When both fields share the frame buffer, both margins come off its height; otherwise it
    // loses ver only.
    const bool twoFields = (src.viTVmode & 2) != 0 || src.xFBmode != 0;
    out->xfbHeight = static_cast<uint16_t>(src.xfbHeight - (twoFields ? 2 * ver : ver));
    out->viXOrigin = static_cast<uint16_t>(src.viXOrigin + hor);
    out->viYOrigin = static_cast<uint16_t>(src.viYOrigin + ver);
    // The origin moves in by one margin and the size shrinks by two, which keeps the picture
    // centred. The casts wrap, so twice a margin must not exceed the size it is taken from.
    out->viWidth = static_cast<uint16_t>(src.viWidth - 2 * hor);
    out->viHeight = static_cast<uint16_t>(src.viHeight - 2 * ver);
}

void GXSetViewportRender(float left, float top, float width, float height, float nearz, float farz) {
    emit(extension(0x0001).f32(left).f32(top).f32(width).f32(height).f32(nearz).f32(farz));
}

void GXSetScissorRender(int32_t left, int32_t top, int32_t width, int32_t height) {
    // Negative values travel as their two's complement bits, so a left of -1 is sent as
    // 0xFFFFFFFF.
    emit(extension(0x0002)
             .u32(static_cast<uint32_t>(left))
             .u32(static_cast<uint32_t>(top))
             .u32(static_cast<uint32_t>(width))
             .u32(static_cast<uint32_t>(height)));
}

void GXSetProjectionFull(const float mtx[4][4]) {
    // Three header bytes and sixteen floats make 67 bytes, which fits the 72-byte buffer of
    // Command. Its writers do not check bounds, so longer commands need a larger buffer.
    Command c = extension(0x0003);
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 4; ++col) c.f32(mtx[row][col]);
    }
    emit(c);
}

void GX2SetPolygonOffset(float frontConstant, float frontSlope, float backConstant, float backSlope, float clamp) {
    emit(extension(0x1000).f32(frontConstant).f32(frontSlope).f32(backConstant).f32(backSlope).f32(clamp));
}

void GXCreateFrameBuffer(uint32_t width, uint32_t height) {
    emit(extension(0x0039).u32(width).u32(height));
    kiln::gx::fifo::publish();
}

void GXRestoreFrameBuffer(void) {
    emit(extension(0x003A));
    kiln::gx::fifo::publish();
}

void GXClear(GXBool clearColor, GXBool clearAlpha, GXBool clearDepth, GXColor color, uint32_t depth) {
    GXWriteClear(GX_TRUE, clearColor, clearAlpha, clearDepth, color, depth, 0, 0, 0, 0);
}

void GXClearSubrect(GXBool clearColor, GXBool clearAlpha, GXBool clearDepth, GXColor color, uint32_t depth,
                    uint32_t left, uint32_t top, uint32_t width, uint32_t height) {
    GXWriteClear(GX_FALSE, clearColor, clearAlpha, clearDepth, color, depth, left, top, width, height);
}

void GXWriteClear(GXBool wholeTarget, GXBool clearColor, GXBool clearAlpha, GXBool clearDepth, GXColor color,
                  uint32_t depth, uint32_t left, uint32_t top, uint32_t width, uint32_t height) {
    // One bit per choice: colour and depth in a subrectangle give 1 | 4 = 5, and clearing
    // everything on the whole target gives 15.
    const auto flags = static_cast<uint8_t>((clearColor ? 1 : 0) | (clearAlpha ? 2 : 0) | (clearDepth ? 4 : 0) |
                                            (wholeTarget ? 8 : 0));
    // The rectangle is sent even for a whole-target clear, as zeros from GXClear, so the command
    // has one fixed length.
    emit(extension(0x0052)
             .u8(flags)
             .u32(left)
             .u32(top)
             .u32(width)
             .u32(height)
             .u8(color.r)
             .u8(color.g)
             .u8(color.b)
             .u8(color.a)
             .u32(depth & 0xFFFFFF));
}

uint64_t KilnReadbackCreateStream(void) { return kiln::gfx::readback::create_stream(); }

void KilnReadbackDestroyStream(uint64_t stream) { kiln::gfx::readback::destroy_stream(stream); }

bool KilnReadbackCapturePeeks(uint64_t stream, const KilnReadbackPeekRequest* requests, uint32_t count) {
    // The alpha read mode is taken from the shadow record at the time of this call.
    return kiln::gx::readback::capture_peeks(stream, requests, count, kiln::gx::api::alpha_read_mode());
}

bool KilnReadbackCaptureColor(uint64_t stream, uint64_t key, uint32_t* width, uint32_t* height) {
    return kiln::gfx::readback::capture_color(stream, key, width, height);
}

bool KilnReadbackCaptureCopies(uint64_t stream, const KilnReadbackCopySrc* sources, uint32_t count) {
    return kiln::gx::readback::capture_copies(stream, sources, count);
}

bool KilnReadbackGet(uint64_t stream, KilnReadbackDest* destinations, uint32_t count) {
    return kiln::gx::readback::get(stream, destinations, count);
}

}  // extern "C"
