// GX C interface calls per second for one typical draw's worth of calls written into the host FIFO: the state of
// a textured, lit draw (descriptor, formats, matrices, channel, TEV, blend, texture load, flush), then 1,000
// vertices of position, normal and one texture coordinate. For developers; run by hand.
#include "kiln/gx/fifo.h"
#include "kiln/gx/gx_api.h"

#include <benchmark/benchmark.h>

#include <bit>

namespace {

namespace fifo = kiln::gx::fifo;

// The console library writes vertices with inline stores into the FIFO; these are those stores.
inline void position3f32(float x, float y, float z) {
    fifo::write_u32(std::bit_cast<uint32_t>(x));
    fifo::write_u32(std::bit_cast<uint32_t>(y));
    fifo::write_u32(std::bit_cast<uint32_t>(z));
}
inline void normal3s8(int8_t x, int8_t y, int8_t z) {
    fifo::write_u8(uint8_t(x));
    fifo::write_u8(uint8_t(y));
    fifo::write_u8(uint8_t(z));
}
inline void texcoord2u16(uint16_t s, uint16_t t) {
    fifo::write_u16(s);
    fifo::write_u16(t);
}

constexpr int kVertices = 1000;
constexpr int kStateCalls = 25;
constexpr int kCallsPerDraw = kStateCalls + 1 + 3 * kVertices;

uint8_t s_texels[64 * 64 * 2];
GXTexObj s_texture;
GXLightObj s_light;
const float kMtx[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, -5}};

void draw_once() {
    GXClearVtxDesc();
    GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
    GXSetVtxDesc(GX_VA_NRM, GX_DIRECT);
    GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
    GXSetVtxAttrFmt(GX_VTXFMT0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
    GXSetVtxAttrFmt(GX_VTXFMT0, GX_VA_NRM, GX_NRM_XYZ, GX_S8, 0);
    GXSetVtxAttrFmt(GX_VTXFMT0, GX_VA_TEX0, GX_TEX_ST, GX_U16, 8);
    GXLoadPosMtxImm(kMtx, 0);
    GXLoadNrmMtxImm(kMtx, 0);
    GXSetCurrentMtx(0);
    GXSetNumChans(1);
    GXSetChanCtrl(GX_COLOR0A0, GX_TRUE, 0, 0, 1, 2, 2);
    GXSetChanMatColor(GX_COLOR0A0, {200, 200, 200, 255});
    GXLoadLightObjImm(&s_light, 1);
    GXSetNumTexGens(1);
    GXSetTexCoordGen2(0, 1, 4, 60, GX_FALSE, 125);
    GXLoadTexObj(&s_texture, 0);
    GXSetNumTevStages(1);
    GXSetTevOrder(0, 0, 0, GX_COLOR0A0);
    GXSetTevOp(0, 0);
    GXSetBlendMode(1, 4, 5, 0);
    GXSetZMode(GX_TRUE, 3, GX_TRUE);
    GXSetAlphaCompare(7, 0, 0, 7, 0);
    GXSetCullMode(2);
    GXFlush();
    fifo::write_u8(0x90);
    fifo::write_u16(kVertices);
    for (int i = 0; i < kVertices; ++i) {
        const float f = float(i);
        position3f32(f, f * 0.5f, -f);
        normal3s8(0, 64, 0);
        texcoord2u16(uint16_t(i), uint16_t(i * 2));
    }
}

void BM_TypicalDraw(benchmark::State& state) {
    fifo::init(fifo::ProcessingMode::Deferred);
    GXInit(nullptr, 0);
    GXInitTexObj(&s_texture, s_texels, 64, 64, 4, 1, 1, GX_FALSE);
    GXInitLightColor(&s_light, {255, 255, 255, 255});
    GXInitLightPos(&s_light, 0, 10, 0);
    fifo::clear_buffer();
    uint64_t bytes = 0;
    for (auto _ : state) {
        draw_once();
        bytes += fifo::get_buffer_size();
        // Nothing decodes here: empty the buffer as the decoder would.
        fifo::clear_buffer();
    }
    state.counters["gx_calls"] =
        benchmark::Counter(double(kCallsPerDraw) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["draws"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bytes"] = benchmark::Counter(double(bytes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TypicalDraw);

}  // namespace

BENCHMARK_MAIN();
