// Speed of the specialised GX shader: WGSL programs written per second (text only) over a mix of configurations,
// and shader modules created per second on lavapipe from that text. For developers; run by hand.
#include "kiln/core/config.h"
#include "kiln/gx/shader.h"
#include "kiln/webgpu/gpu.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace kiln::gx;

// Textured, lit, fogged and line configurations, with their matrix and attribute forms varied.
std::vector<ShaderConfig> configurations() {
    std::vector<ShaderConfig> out;
    for (uint32_t i = 0; i < 64; ++i) {
        ShaderConfig c{};
        c.attrs[GX_VA_POS] = {GX_DIRECT, 3, uint8_t(i % 5), 0, 0, uint8_t(i % 8), 1, 0};
        c.attrs[GX_VA_NRM] = {uint8_t(1 + i % 3), uint8_t(i % 4 == 0 ? 9 : 3), GX_S16, 12, 6, 14, 0, 0};
        c.attrs[GX_VA_CLR0] = {GX_DIRECT, 4, uint8_t(i % 6), 16, 0, 0, 1, 0};
        c.attrs[GX_VA_TEX0] = {uint8_t(1 + i % 3), 2, GX_S16, 20, 4, 10, uint8_t(i & 1), 0};
        c.vtxStride = 24;
        c.configFlags = uint8_t(i % 4);
        c.fogType = uint8_t(i % 3 == 0 ? 2 : 0);
        c.colorChannels[GX_COLOR0] = {1, 0, 2, 1, uint8_t(i & 1), {}};
        const uint32_t stages = 1 + i % 4;
        for (uint32_t s = 0; s < stages; ++s) {
            TevStage& t = c.tevStages[s];
            t.colorA = 8;
            t.colorB = 10;
            t.channelId = GX_COLOR0A0;
            t.texCoordId = int32_t(s);
            t.texMapId = int32_t(s);
            c.texGens[s] = {int32_t(s == 1 ? 0 : 1), int32_t(4 + s % 2), int32_t(s == 2 ? 31 : 30 + 3 * s),
                            s == 3 ? 64 : 125, 0, 0};
        }
        c.numTevStages = stages;
        out.push_back(c);
    }
    return out;
}

void quiet(KilnLogLevel level, const char* module, const char* message, uint32_t length) {
    if (level >= KILN_LOG_ERROR) std::fprintf(stderr, "[%s] %.*s\n", module, int(length), message);
}

}  // namespace

int main() {
    const std::vector<ShaderConfig> configs = configurations();
    size_t bytes = 0;
    uint32_t written = 0;
    const auto textStart = Clock::now();
    while (Clock::now() - textStart < std::chrono::seconds(2)) {
        for (const ShaderConfig& c : configs) {
            bytes += build_shader_source(c, DstAlphaMode::None, written % 2 ? 1u : NoNormalOutput).size();
            ++written;
        }
    }
    const double textSeconds = std::chrono::duration<double>(Clock::now() - textStart).count();
    std::printf("shader text: %.0f programs/s (%.1f KiB average)\n", written / textSeconds,
                double(bytes) / written / 1024.0);

    kiln::g_config.backend = KILN_BACKEND_VULKAN;
    kiln::g_config.allowSoftwareAdapter = true;
    kiln::g_config.surface.type = KILN_SURFACE_NONE;
    kiln::g_config.msaaSamples = 1;
    kiln::g_config.maxTextureAnisotropy = 16;
    kiln::g_config.logCallback = quiet;
    kiln::g_config.logLevel = KILN_LOG_ERROR;
    kiln::g_config.cachePath = "/tmp/";
    if (!kiln::webgpu::initialize(KILN_BACKEND_VULKAN, true)) {
        std::fprintf(stderr, "no Vulkan device\n");
        return 1;
    }
    kiln::gfx::RenderTargetLayout layout{};
    layout.colorCount = 1;
    layout.colors[0].role = 0;
    uint32_t created = 0;
    const auto moduleStart = Clock::now();
    while (Clock::now() - moduleStart < std::chrono::seconds(3)) {
        for (const ShaderConfig& c : configs) {
            const wgpu::ShaderModule module = build_shader(c, layout, DstAlphaMode::None);
            if (module) ++created;
        }
    }
    const double moduleSeconds = std::chrono::duration<double>(Clock::now() - moduleStart).count();
    const wgpu::StringView device = kiln::webgpu::g_adapterInfo.device;
    std::printf("shader modules on %.*s: %.0f modules/s\n", int(device.length), device.data, created / moduleSeconds);
    kiln::webgpu::shutdown();
    return 0;
}
