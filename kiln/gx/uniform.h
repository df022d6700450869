// The uniform blocks of GX draws: the specialised block holds only the sections its shader declares, in one fixed
// order that the shader generator reads from the same table; the uber block is one fixed 3,904-byte layout.
#pragma once

#include "kiln/gfx/recorder_types.h"
#include "kiln/gx/shader_info.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace kiln::gx {

// Sections of the specialised block, in block order.
enum class UniformSection : uint8_t {
    Viewports,
    Line,
    Proj,
    DepthRange,
    ZFreezePlane,
    NbtCache,
    PostexMtx,
    NrmMtx,
    TevPrev,
    TevReg0,
    TevReg1,
    TevReg2,
    Lights,
    Cc0Amb,
    Cc0Mat,
    Cc0aAmb,
    Cc0aMat,
    Cc1Amb,
    Cc1Mat,
    Cc1aAmb,
    Cc1aMat,
    KColor0,
    KColor1,
    KColor2,
    KColor3,
    PostMtx,
    Fog,
    TexcoordScale,
    IndMtx,
    Tex0SizeBias,
    Tex1SizeBias,
    Tex2SizeBias,
    Tex3SizeBias,
    Tex4SizeBias,
    Tex5SizeBias,
    Tex6SizeBias,
    Tex7SizeBias,
    Count,
};

struct UniformSectionDesc {
    const char* members;  // the WGSL member declarations of struct Uniform, each ending in ","
    uint32_t size;
};
extern const std::array<UniformSectionDesc, static_cast<size_t>(UniformSection::Count)> kUniformSections;

// Calls f(section) for each section the block holds, in order. The channel configurations decide which channel
// colours are sent: the generator passes the key's, the writer the GX state's (equal for every field read here).
template <typename F>
void for_each_uniform_section(const ShaderInfo& info, const std::array<ColorChannelConfig, 4>& channels, F&& f) {
    using S = UniformSection;
    f(S::Viewports);
    if (info.primitiveClass != 0) f(S::Line);
    f(S::Proj);
    f(S::DepthRange);
    if (info.usesDepthFreeze) f(S::ZFreezePlane);
    if (info.usesNbtCache) f(S::NbtCache);
    f(S::PostexMtx);
    f(S::NrmMtx);
    for (uint32_t r = 0; r < 4; ++r) {
        if (info.loadsTevReg.test(r)) f(static_cast<S>(static_cast<uint32_t>(S::TevPrev) + r));
    }
    if (info.usesLights) f(S::Lights);
    for (uint32_t c = 0; c < 2; ++c) {
        if (!info.sampledColorChannels.test(c)) continue;
        const uint32_t base = static_cast<uint32_t>(S::Cc0Amb) + 4 * c;
        const ColorChannelConfig& color = channels[GX_COLOR0 + c];
        const ColorChannelConfig& alpha = channels[GX_ALPHA0 + c];
        if (color.lightingEnabled && color.ambSrc == 0) f(static_cast<S>(base));
        if (color.matSrc == 0) f(static_cast<S>(base + 1));
        if (alpha.lightingEnabled && alpha.ambSrc == 0) f(static_cast<S>(base + 2));
        if (alpha.matSrc == 0) f(static_cast<S>(base + 3));
    }
    for (uint32_t k = 0; k < 4; ++k) {
        if (info.sampledKColors.test(k)) f(static_cast<S>(static_cast<uint32_t>(S::KColor0) + k));
    }
    if (info.usedPostMtxs.any()) f(S::PostMtx);
    if (info.usesFog) f(S::Fog);
    f(S::TexcoordScale);
    if (info.usedIndMtxs.any()) f(S::IndMtx);
    for (uint32_t t = 0; t < 8; ++t) {
        if (info.sampledTextures.test(t)) f(static_cast<S>(static_cast<uint32_t>(S::Tex0SizeBias) + t));
    }
}

using UVec4 = std::array<uint32_t, 4>;

struct UniformLight {
    Vec4 pos;
    Vec4 dir;
    Vec4 color;
    Vec4 cosAtt;
    Vec4 distAtt;
};
static_assert(sizeof(UniformLight) == 80);

struct UniformFog {
    Vec4 color;
    float a;
    float b;
    float c;
    float rangeCenter;
    std::array<Vec4, 3> rangeK;
};
static_assert(sizeof(UniformFog) == 80);

// The uber shader's Uniform structure, byte for byte.
struct UberUniform {
    std::array<float, 2> renderViewportSize;
    std::array<float, 2> logicalViewportSize;
    Vec4 line;
    std::array<Vec4, 4> proj;
    Vec4 depthRange;
    Vec4 zfreezePlane;
    std::array<Mtx34, 21> postexMtx;
    std::array<Mtx34, 10> nrmMtx;
    std::array<Mtx34, 8> tcgPost;
    std::array<UniformLight, 8> lights;
    std::array<Vec4, 4> tevRegs;
    std::array<Vec4, 4> kcolors;
    std::array<Vec4, 4> chanAmb;
    std::array<Vec4, 4> chanMat;
    UniformFog fog;
    std::array<Vec4, 8> texcoordScale;
    std::array<std::array<Vec4, 2>, 3> indMtx;
    std::array<Vec4, 8> texSizeBias;
    std::array<UVec4, 16> stages;
    std::array<UVec4, 8> tcgs;
    std::array<uint32_t, 24> attrs;
    UVec4 chans;
    UVec4 indStages;
    UVec4 counts;
    UVec4 flags;
    std::array<Vec4, 2> nbtCache;
};
static_assert(sizeof(UberUniform) == 3904);
static_assert(offsetof(UberUniform, line) == 16 && offsetof(UberUniform, proj) == 32);
static_assert(offsetof(UberUniform, depthRange) == 96 && offsetof(UberUniform, zfreezePlane) == 112);
static_assert(offsetof(UberUniform, postexMtx) == 128 && offsetof(UberUniform, nrmMtx) == 1136);
static_assert(offsetof(UberUniform, tcgPost) == 1616 && offsetof(UberUniform, lights) == 2000);
static_assert(offsetof(UberUniform, tevRegs) == 2640 && offsetof(UberUniform, kcolors) == 2704);
static_assert(offsetof(UberUniform, chanAmb) == 2768 && offsetof(UberUniform, chanMat) == 2832);
static_assert(offsetof(UberUniform, fog) == 2896 && offsetof(UberUniform, texcoordScale) == 2976);
static_assert(offsetof(UberUniform, indMtx) == 3104 && offsetof(UberUniform, texSizeBias) == 3200);
static_assert(offsetof(UberUniform, stages) == 3328 && offsetof(UberUniform, tcgs) == 3584);
static_assert(offsetof(UberUniform, attrs) == 3712 && offsetof(UberUniform, chans) == 3808);
static_assert(offsetof(UberUniform, indStages) == 3824 && offsetof(UberUniform, counts) == 3840);
static_assert(offsetof(UberUniform, flags) == 3856 && offsetof(UberUniform, nbtCache) == 3872);

// The projection as the draw's placement (drawTransform) adjusts it, its depth row negated for the reversed depth.
std::array<Vec4, 4> adjusted_projection();

// Both read the GX state and run on the thread that decodes the GX FIFO, inside a frame.
gfx::Range build_uniform(const ShaderInfo& info);
gfx::Range build_uber_uniform(const ShaderConfig& config, const ShaderInfo& info);

}  // namespace kiln::gx
