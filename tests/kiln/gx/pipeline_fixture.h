// The common parts of the pipeline tests and bench: captured log lines (from any thread), a plain drawable GX
// state, and a corpus of GX states that differ in what their pipeline keys hold.
#pragma once

#include "kiln/core/config.h"
#include "kiln/core/kiln.h"
#include "kiln/gfx/gpu.h"
#include "kiln/gx/gx.h"
#include "kiln/gx/pipeline.h"
#include "kiln/gx/pipeline_cache.h"
#include "tests/kiln/log_capture.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kiln::gx::test {

// The layer's log lines, collected from every thread by the graphics tests' common capture.
using PipelineLogLine = kiln_test::LogLine;
inline constexpr KilnLogCallback capture_pipeline_log = kiln_test::capture_log;

// The start-up record of a headless run on lavapipe whose folders are all `folder` (which must outlive it).
inline KilnStartupConfig lavapipe_config(const std::string& folder, KilnLogCallback log) {
    KilnStartupConfig config{};
    config.appName = "kiln pipeline test";
    config.configPath = folder.c_str();
    config.cachePath = folder.c_str();
    config.basePath = folder.c_str();
    config.backend = KILN_BACKEND_VULKAN;
    config.allowSoftwareAdapter = true;  // lavapipe is all this machine has
    config.logCallback = log;
    config.logLevel = KILN_LOG_DEBUG;
    config.surface.type = KILN_SURFACE_NONE;
    config.fifoProcessing = 2;
    return config;
}

// The layer on Dawn's null device (`folder` holds Dawn's cache and must outlive it), with the pipeline builders
// stopped again, so that each test starts them with the workers it needs. Pipelines build from generated shaders
// there as on a GPU, without drawing. Ends with kiln_shutdown.
inline bool null_layer_up(const std::string& folder) {
    KilnStartupConfig config = lavapipe_config(folder, capture_pipeline_log);
    config.appName = "kiln pipeline null device test";
    config.backend = KILN_BACKEND_NULL;
    config.msaaSamples = 1;
    config.maxTextureAnisotropy = 16;
    if (kiln_initialize(&config).backend != KILN_BACKEND_NULL) return false;
    gfx::shutdown_pipeline_cache();
    return true;
}

inline std::vector<PipelineLogLine> take_pipeline_log() {
    const std::lock_guard lock(kiln_test::log_mutex());
    return std::exchange(kiln_test::log_lines(), {});
}
inline size_t count_log(const std::vector<PipelineLogLine>& lines, KilnLogLevel level, const std::string& prefix) {
    size_t n = 0;
    for (const PipelineLogLine& l : lines) n += l.level == level && l.message.rfind(prefix, 0) == 0;
    return n;
}

// A frame statistics counter as the pipeline builders' threads keep it.
inline uint32_t stat(uint32_t KilnStats::* field) {
    return std::atomic_ref(gfx::detail::resources()->stats.*field).load();
}

// One textured, vertex-coloured TEV stage over direct f32 positions: what most of the game's draws look like.
inline void plain_state() {
    reset_state();
    GXState& s = g_gxState;
    s.vtxDesc[GX_VA_POS] = GX_DIRECT;
    s.vtxFmts[0][GX_VA_POS] = {GX_POS_XYZ, GX_F32, 0};
    s.vtxDesc[GX_VA_CLR0] = GX_DIRECT;
    s.vtxFmts[0][GX_VA_CLR0] = {GX_CLR_RGBA, GX_RGBA8, 0};
    s.numTevStages = 1;
    s.numChans = 1;
    s.numTexGens = 1;
    TevStage& t = s.tevStages[0];
    t.colorA = 15;
    t.colorB = 8;   // texture colour
    t.colorC = 10;  // rasterised colour
    t.colorD = 15;
    t.texCoordId = 0;
    t.texMapId = 0;
    t.channelId = GX_COLOR0A0;
    s.texGens[0] = {1, 4, 60, 125, 0, 0};
}

inline PipelineConfig key_of(GXPrimitive primitive = GX_TRIANGLES, GXVtxFmt fmt = GX_VTXFMT0) {
    PipelineConfig config;
    populate_pipeline_config(config, primitive, fmt);
    return config;
}

// GX state number i of a corpus whose keys mostly differ: blend, depth, cull, alpha-test, fog, stage count and
// arguments, lighting, primitive and vertex layout vary with i.
inline GXPrimitive corpus_state(uint32_t i) {
    plain_state();
    GXState& s = g_gxState;
    s.pixelFormat = (i / 7) % 2 == 0 ? 1 : 0;
    s.blendMode = static_cast<int32_t>(i % 4);
    s.blendSrcFactor = static_cast<int32_t>((i / 4) % 8);
    s.blendDstFactor = static_cast<int32_t>((i / 32) % 8);
    s.logicOp = i % 4 == 2 ? static_cast<int32_t>((i / 4) % 3 == 0 ? 3 : 0) : 0;
    s.depthFunc = static_cast<int32_t>(i % 8);
    s.depthTest = (i / 3) % 5 != 0;
    s.depthWrite = (i / 5) % 3 != 0;
    s.alphaUpdate = (i / 11) % 2;
    s.colorUpdate = (i / 13) % 4 != 0;
    s.dstAlpha = (i / 17) % 3 == 0 ? -1 : static_cast<int32_t>(i % 256);
    s.cullMode = static_cast<int32_t>((i / 2) % 4);
    s.fogType = static_cast<int32_t>(i % 3 == 0 ? 2 : 0);
    s.fogRangeEnabled = (i / 19) % 2;
    s.alphaCompare = {static_cast<int32_t>(i % 8), static_cast<int32_t>(i % 200), static_cast<int32_t>(i % 4), 7, 0};
    s.numTevStages = static_cast<uint8_t>(1 + i % 4);
    for (uint32_t k = 0; k < s.numTevStages; ++k) {
        TevStage& t = s.tevStages[k];
        t.colorA = static_cast<int32_t>((i + k) % 16);
        t.colorD = static_cast<int32_t>((i / 16 + k) % 16);
        t.alphaA = static_cast<int32_t>((i + 3 * k) % 8);
        t.colorOp.op = static_cast<int32_t>((i / 64) % 2);
        t.colorOp.scale = static_cast<int32_t>((i / 128) % 4);
        t.colorOp.outReg = static_cast<int32_t>(k % 4);
        t.kcSel = static_cast<int32_t>(i % 28 < 8 ? i % 28 : i % 28 + 4);  // 8-11 select nothing
    }
    s.colorChannels[0].lightingEnabled = (i / 23) % 2;
    s.colorChannels[0].diffFn = static_cast<int32_t>((i / 23) % 3);
    if (i % 5 == 1) {
        s.vtxDesc[GX_VA_TEX0] = GX_INDEX16;
        s.vtxFmts[0][GX_VA_TEX0] = {GX_TEX_ST, GX_S16, 8};
        s.arrays[GX_VA_TEX0].stride = 4;
    }
    s.depthFreeze = (i / 29) % 2;
    static constexpr GXPrimitive kPrimitives[] = {GX_TRIANGLES, GX_TRIANGLESTRIP, GX_QUADS, GX_LINES, GX_POINTS};
    return kPrimitives[(i / 37) % 5];
}

}  // namespace kiln::gx::test
