// The GX C interface core: the command writer, the shadow record, GXInit, the deferred-state flush, draw
// synchronisation and the FIFO functions.
#include "kiln/gx/gx_api_internal.h"
#include "kiln/gx/extensions.h"
#include "kiln/gx/fifo.h"

#include "kiln/core/log.h"

#include <bit>
#include <cstring>

namespace kiln::gx::api {

// Setters change packed words here and send them whole, so this record has to stay in step with
// what was written to the FIFO.
GXData sGXData{};
GXData* const __gx = &sGXData;

namespace {

constexpr Module Log{"kiln::gx"};

GXFifoObj sFifoObj{};
GXFifoObj* sCPUFifo = nullptr;
GXFifoObj* sGPFifo = nullptr;

}  // namespace

// Sends the bit pattern without conversion, high byte first: 1.0f goes out as 3F 80 00 00.
Command& Command::f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }

// Treats both spans as one command: their sizes are added and checked before the first byte is
// written, so a list cannot end between the two parts.
void emit(std::span<const uint8_t> first, std::span<const uint8_t> second) {
    using namespace fifo::detail;
    const auto size = static_cast<uint32_t>(first.size() + second.size());
    // The overflow flag is tested first so that a later, shorter command is dropped too, even if
    // it would fit. After an 11-byte command fails with 10 bytes left, a 5-byte BP command is also
    // lost.
    if (sInDisplayList && (sDlOverflow || size > sDlSize - sDlWritePos)) {
        // Once a command is lost the list is unusable; one warning per list is enough.
        if (!sDlOverflow) {
            Log.warn("GX command of {} bytes does not fit the display list ({} of {} bytes left); dropped", size,
                     sDlSize - sDlWritePos, sDlSize);
        }
        sDlOverflow = true;
        return;
    }
    fifo::write_data(first.data(), static_cast<uint32_t>(first.size()));
    if (!second.empty()) fifo::write_data(second.data(), static_cast<uint32_t>(second.size()));
}

void write_bp(uint32_t word) { emit(Command(kOpBp).u32(word)); }
// The mask keeps a wide value from altering the register number in the top byte; register 0x45
// with value 2 becomes 0x45000002.
void write_bp(uint32_t reg, uint32_t value) { write_bp((reg << 24) | (value & 0xFFFFFF)); }
void write_cp(uint8_t reg, uint32_t value) { emit(Command(kOpCp).u8(reg).u32(value)); }

void write_xf(uint16_t address, std::span<const uint32_t> values) {
    Command c(kOpXf);
    // The upper half of the header holds the count minus one, so twelve values are announced as
    // 0x000B. The span must not be empty, or the count wraps, and must not exceed sixteen values,
    // which fill 69 of the 72 bytes in Command.
    c.u32((static_cast<uint32_t>(values.size() - 1) << 16) | address);
    for (uint32_t v : values) c.u32(v);
    emit(c);
}

void write_xf(uint16_t address, uint32_t value) { write_xf(address, std::span<const uint32_t>(&value, 1)); }

void write_xf_floats(uint16_t address, std::span<const float> values) {
    Command c(kOpXf);
    c.u32((static_cast<uint32_t>(values.size() - 1) << 16) | address);
    for (float v : values) c.f32(v);
    emit(c);
}

Command extension(uint16_t subcommand) {
    Command c(kOpExtension);
    c.u16(subcommand);
    return c;
}

GXAlphaReadMode alpha_read_mode() { return sGXData.alphaRead; }

}  // namespace kiln::gx::api

namespace {

using Filter = std::array<uint8_t, 7>;
// The weights in each of the two tables add up to 64. This one spreads them over all seven taps,
// while the next uses only the middle three.
constexpr Filter kDeflicker = {8, 8, 10, 12, 10, 8, 8};
constexpr Filter kNoDeflicker = {0, 0, 21, 22, 21, 0, 0};

// The four modes share the 640 x 480 VI picture at x origin 40, double-strike XFB, and the centred sample pattern.
constexpr GXRenderModeObj render_mode(uint32_t tvMode, uint16_t fbWidth, uint16_t efbHeight, const Filter& filter) {
    // Value initialisation zeroes the members not assigned below, such as field_rendering, which
    // GXInit reads later.
    GXRenderModeObj mode{};
    mode.viTVmode = tvMode;
    mode.fbWidth = fbWidth;
    mode.efbHeight = efbHeight;
    mode.xfbHeight = 480;
    mode.viXOrigin = 40;
    mode.viYOrigin = 0;
    mode.viWidth = 640;
    mode.viHeight = 480;
    mode.xFBmode = 1;
    for (auto& sample : mode.sample_pattern) sample[0] = sample[1] = 6;
    for (size_t i = 0; i < filter.size(); ++i) mode.vfilter[i] = filter[i];
    return mode;
}

}  // namespace

using namespace kiln::gx::api;
using kiln::gx::api::sGXData;

extern "C" {

const GXRenderModeObj GXNtsc480IntDf = render_mode(0, 640, 480, kDeflicker);
const GXRenderModeObj GXNtsc480Int = render_mode(0, 640, 480, kNoDeflicker);
const GXRenderModeObj GXPal528IntDf = render_mode(4, 704, 528, kDeflicker);
const GXRenderModeObj GXMpal480IntDf = render_mode(4, 640, 480, kDeflicker);

GXFifoObj* GXInit(void*, uint32_t) {
    GXData& d = sGXData;
    // The whole record is reset first, because the setters called below modify the words already
    // stored in it.
    d = GXData{};
    GXInitFifoBase(&sFifoObj, nullptr, 0);
    GXSetCPUFifo(&sFifoObj);
    GXSetGPFifo(&sFifoObj);

    d.genMode = 0;
    d.bpMask = 0x0F0000FF;
    d.lpSize = 0x22000000;
    // Stamps register numbers into the top byte, so that a stored word can be passed to the
    // one-argument write_bp as it is. The colour and alpha registers of a stage are neighbours:
    // stage 1 gets 0xC2 and 0xC3.
    for (uint32_t n = 0; n < 16; ++n) {
        d.tevc[n] = (0xC0 + 2 * n) << 24;
        d.teva[n] = (0xC1 + 2 * n) << 24;
        d.texmapId[n] = 0xFF;
    }
    for (uint32_t n = 0; n < 8; ++n) {
        d.tref[n] = (0x28 + n) << 24;
        d.tevKsel[n] = (0xF6 + n) << 24;
        d.suTs0[n] = (0x30 + 2 * n) << 24;
        d.suTs1[n] = (0x31 + 2 * n) << 24;
    }
    d.iref = 0x27000000;
    d.suScis0 = 0x20000000;
    d.suScis1 = 0x21000000;
    d.cmode0 = 0x41000000;
    d.cmode1 = 0x42000000;
    d.zmode = 0x40000000;
    d.peCtrl = 0x43000000;
    d.cpTex &= ~0x180u;
    d.ims = {0x25000000, 0x26000000};
    d.dirtyState = 0;
    d.dirtyVat = 0;

    for (uint8_t n = 0; n < 8; ++n) {
        d.vatA[n] |= 1u << 30;
        d.vatB[n] |= 1u << 31;
        write_cp(0x80 + n, d.vatB[n]);
    }
    write_xf(0x1000, 0x3F);
    write_xf(0x1012, 1);
    write_bp(0x58, 0x00000F);

    GXSetCopyClear({0x40, 0x40, 0x40, 0xFF}, 0xFFFFFF);
    for (uint32_t n = 0; n < 8; ++n) GXSetTexCoordGen2(n, 1, 4 + n, 60, GX_FALSE, 125);
    GXSetNumTexGens(1);

    GXClearVtxDesc();
    GXInvalidateVtxCache();
    GXSetLineWidth(6, 0);
    GXSetPointSize(6, 0);
    for (uint32_t n = 0; n < 8; ++n) GXEnableTexOffsets(n, GX_FALSE, GX_FALSE);

    // The same three-row identity serves the position, normal and texture matrices, which leaves
    // coordinates unchanged until the program loads its own.
    static constexpr float kIdentity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    GXLoadPosMtxImm(kIdentity, 0);
    GXLoadNrmMtxImm(kIdentity, 0);
    GXSetCurrentMtx(0);
    GXLoadTexMtxImm(kIdentity, 60, 0);
    GXLoadTexMtxImm(kIdentity, 125, 0);

    const GXRenderModeObj& mode = GXNtsc480IntDf;
    // 16777215 is 2^24 - 1, the largest depth that fits the 24 bits GXSetCopyClear keeps.
    d.zScale = 16777215.0f;
    d.zOffset = 0.0f;
    GXSetViewport(0, 0, mode.fbWidth, mode.xfbHeight, 0, 1);

    GXSetCoPlanar(GX_FALSE);
    GXSetCullMode(2);
    GXSetClipMode(0);
    GXSetScissor(0, 0, mode.fbWidth, mode.efbHeight);
    GXSetScissorBoxOffset(0, 0);

    GXSetNumChans(0);
    for (const GXChannelID channel : {GX_COLOR0A0, GX_COLOR1A1}) {
        GXSetChanCtrl(channel, GX_FALSE, 0, 1, 0, 0, 2);
        GXSetChanAmbColor(channel, {0, 0, 0, 0});
        GXSetChanMatColor(channel, {255, 255, 255, 255});
    }

    GXInvalidateTexAll();
    // The first eight stages each use the texture coordinate and map of their own number; the
    // other eight get none and no colour channel.
    for (uint32_t n = 0; n < 8; ++n) GXSetTevOrder(n, n, n, GX_COLOR0A0);
    for (uint32_t n = 8; n < 16; ++n) GXSetTevOrder(n, 0xFF, 0xFF, GX_COLOR_NULL);
    GXSetNumTevStages(1);
    GXSetTevOp(0, 3);
    GXSetAlphaCompare(7, 0, 0, 7, 0);
    GXSetZTexture(0, 0x11, 0);

    for (uint32_t n = 0; n < 16; ++n) {
        GXSetTevKColorSel(n, 6);
        GXSetTevKAlphaSel(n, 0);
        GXSetTevSwapMode(n, 0, 0);
    }
    // Table 0 passes the channels through. Tables 1 to 3 copy red, green or blue into all three
    // colour channels and keep alpha.
    GXSetTevSwapModeTable(0, 0, 1, 2, 3);
    GXSetTevSwapModeTable(1, 0, 0, 0, 3);
    GXSetTevSwapModeTable(2, 1, 1, 1, 3);
    GXSetTevSwapModeTable(3, 2, 2, 2, 3);

    for (uint32_t n = 0; n < 16; ++n) GXSetTevDirect(n);
    GXSetNumIndStages(0);
    for (uint32_t n = 0; n < 4; ++n) GXSetIndTexCoordScale(n, 0, 0);

    GXSetFog(0, 0.0f, 1.0f, 0.1f, 1.0f, {0, 0, 0, 0});
    GXSetFogRangeAdj(GX_FALSE, 0, nullptr);

    GXSetBlendMode(0, 4, 5, 0);
    GXSetColorUpdate(GX_TRUE);
    GXSetAlphaUpdate(GX_TRUE);
    GXSetZMode(GX_TRUE, 3, GX_TRUE);
    GXSetZCompLoc(GX_TRUE);
    GXSetDither(GX_TRUE);
    GXSetDstAlpha(GX_FALSE, 0);
    GXSetPixelFmt(0, 0);
    GXSetFieldMask(GX_TRUE, GX_TRUE);
    // The second argument is true only when the picture has twice as many lines as the XFB; here
    // 960 == 480 is false.
    GXSetFieldMode(mode.field_rendering, 2 * mode.xfbHeight == mode.viHeight);

    GXSetDispCopySrc(0, 0, mode.fbWidth, mode.efbHeight);
    GXPokeAlphaRead(1);
    return &sFifoObj;
}

// Sends the state that setters only marked as changed. Each bit selects one writer, so a mask of
// 0x0C sends genMode and then the vertex descriptor.
void __GXSetDirtyState(void) {
    const uint32_t dirty = sGXData.dirtyState;
    if (dirty & DirtySuTex) __GXSetSUTexRegs();
    if (dirty & DirtyBpMask) __GXUpdateBPMask();
    if (dirty & DirtyGenMode) __GXSetGenMode();
    if (dirty & DirtyVcd) __GXSetVCD();
    if (dirty & DirtyVat) __GXSetVAT();
    // The bits were read once at the top, so a bit raised by one of the writers above would be
    // erased here without being handled.
    sGXData.dirtyState = 0;
}

void __GXSetGenMode(void) { write_bp(sGXData.genMode); }

void __GXSendFlushPrim(void) {}

void GXDrawDone(void) {
    // Pending state must go out before the done word, or it would land behind the marker.
    __GXSetDirtyState();
    write_bp(0x45, 0x000002);
    // Drains the FIFO, where GXSetDrawDone writes the same word but only publishes it.
    kiln::gx::fifo::drain();
}

void GXSetDrawDone(void) {
    __GXSetDirtyState();
    write_bp(0x45, 0x000002);
    kiln::gx::fifo::publish();
}

void GXFlush(void) {
    if (sGXData.dirtyState != 0) __GXSetDirtyState();
}

GXDrawDoneCallback GXSetDrawDoneCallback(GXDrawDoneCallback cb) { return kiln::gx::fifo::set_draw_done_callback(cb); }

void GXPixModeSync(void) { write_bp(sGXData.peCtrl); }

void GXTexModeSync(void) { write_bp(0x63, 0); }

void GXGetGPStatus(GXBool* overhi, GXBool* underlow, GXBool* readIdle, GXBool* cmdIdle, GXBool* brkpt) {
    *overhi = GX_FALSE;
    *underlow = GX_FALSE;
    *readIdle = GX_TRUE;
    *cmdIdle = GX_FALSE;
    *brkpt = GX_FALSE;
}

void GXGetFifoPtrs(GXFifoObj*, void** readPtr, void** writePtr) {
    *readPtr = nullptr;
    *writePtr = nullptr;
}

// The two setters only remember the pointer for the getters; emit does not consult it, so
// switching objects does not redirect commands.
void GXSetCPUFifo(GXFifoObj* fifo) { sCPUFifo = fifo; }
void GXSetGPFifo(GXFifoObj* fifo) { sGPFifo = fifo; }
GXFifoObj* GXGetCPUFifo(void) { return sCPUFifo; }
GXFifoObj* GXGetGPFifo(void) { return sGPFifo; }
void GXInitFifoBase(GXFifoObj*, void*, uint32_t) {}
void GXInitFifoPtrs(GXFifoObj*, void*, void*) {}
void GXSaveCPUFifo(GXFifoObj*) {}
void GXEnableBreakPt(void*) {}
void GXDisableBreakPt(void) {}
void GXSetDrawSync(uint16_t) {}
void GXSetMisc(GXMiscToken, uint32_t) {}
uint16_t GXReadDrawSync(void) { return 0; }

// The FIFO-writing extension setters (see extensions.h).
void KilnGXSync(void) {
    // Flushes deferred state first so that the drain covers it. Unlike GXDrawDone, this writes no
    // done word to register 0x45.
    GXFlush();
    kiln::gx::fifo::drain();
}

// One command, checked whole before its first byte: a display list must never hold a part of it.
void KilnSetDrawsBlocking(int32_t blocking) { emit(extension(0x0042).u8(static_cast<uint8_t>(blocking))); }

}  // extern "C"
