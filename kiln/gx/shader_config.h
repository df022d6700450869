// The shader part of a GX pipeline key: a plain record whose bytes are hashed and stored verbatim, so every byte
// is written (padding 0) and equal GX state gives equal bytes. The shader generator, the shader information and
// the uniform writers read it.
#pragma once

#include "kiln/gx/gx.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace kiln::gx {

// How a fragment writes alpha: computed, forced to 1.0, or as a second source for dual-source blending.
enum class DstAlphaMode : uint8_t {
    None = 0,
    ForceOne = 1,
    DualSource = 2,
};

struct AttrConfig {
    uint8_t attrType = GX_NONE;  // GXAttrType
    uint8_t cnt = 255;           // component count: position 2 or 3, normal 3 or 9, texture coordinate 1 or 2
    uint8_t compType = 255;      // GXCompType
    uint8_t offset = 0;          // of the value or index inside one vertex
    uint8_t arrayStride = 0;
    uint8_t frac = 0;
    uint8_t littleEndian = 1;
    uint8_t nbt3 = 0;  // normal, binormal and tangent each have their own index
};
static_assert(sizeof(AttrConfig) == 8);

// Primitive classes of ShaderConfig::configFlags bits 0-1.
enum PrimitiveClass : uint8_t {
    PrimTriangles = 0,
    PrimLines = 1,
    PrimLineStrip = 2,
    PrimPoints = 3,
};
inline constexpr uint8_t ConfigFogRange = 1u << 2;
inline constexpr uint8_t ConfigDepthFreeze = 1u << 3;

struct ShaderConfig {
    uint8_t fogType = 0;
    uint8_t vtxStride = 0;
    uint8_t configFlags = 0;
    uint8_t pad0 = 0;
    std::array<AttrConfig, GX_VA_MAX_ATTR> attrs{};
    std::array<SwapTable, 4> tevSwapTable{{{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}}};
    std::array<TevStage, 16> tevStages{};
    uint32_t numTevStages = 0;
    std::array<ColorChannelConfig, 4> colorChannels{};  // colour 0, colour 1, alpha 0, alpha 1
    std::array<TexGen, 8> texGens{};
    AlphaCompare alphaCompare;
    std::array<IndStage, 4> indStages{};
    uint32_t numIndStages = 0;

    uint8_t primitive_class() const { return configFlags & 3u; }
};
static_assert(sizeof(ShaderConfig) == 2720);
static_assert(offsetof(ShaderConfig, attrs) == 4 && offsetof(ShaderConfig, tevSwapTable) == 212);
static_assert(offsetof(ShaderConfig, tevStages) == 276 && offsetof(ShaderConfig, numTevStages) == 2388);
static_assert(offsetof(ShaderConfig, colorChannels) == 2392 && offsetof(ShaderConfig, texGens) == 2472);
static_assert(offsetof(ShaderConfig, alphaCompare) == 2632 && offsetof(ShaderConfig, indStages) == 2652);
static_assert(offsetof(ShaderConfig, numIndStages) == 2716);

}  // namespace kiln::gx
