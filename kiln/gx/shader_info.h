// What a GX shader configuration actually reads (texture coordinates and maps, konst colours, colour channels,
// TEV registers, post matrices, indirect stages, lights, fog, depth freeze, binormal and tangent) and the size of
// its uniform block; plus a diagnostic check of a configuration against it.
#pragma once

#include "kiln/gx/shader_config.h"

#include <bitset>
#include <cstdint>
#include <string>

namespace kiln::gx {

// The largest specialised uniform block a draw may have.
inline constexpr uint32_t MaxUniformSize = 4096;

struct ShaderInfo {
    std::bitset<8> sampledTexCoords;  // read by the fragment stage, an indirect stage or a bump texgen
    std::bitset<8> sampledTextures;
    std::bitset<4> sampledKColors;
    std::bitset<2> sampledColorChannels;
    std::bitset<4> loadsTevReg;  // read before any stage writes them: their GX value goes into the uniform block
    std::bitset<4> writesTevReg;
    std::bitset<20> usedPostMtxs;
    std::bitset<26> attrMask;  // matrix indices in any form, the other attributes only when indexed
    std::bitset<4> sampledIndStages;
    std::bitset<8> indTextures;  // maps sampled by an indirect stage
    std::bitset<3> usedIndMtxs;
    uint32_t uniformSize = 0;  // rounded up to the uniform offset alignment
    uint8_t usesFog : 1 = 0;
    uint8_t usesLights : 1 = 0;
    uint8_t primitiveClass : 2 = 0;
    uint8_t usesDepthFreeze : 1 = 0;
    uint8_t usesNbtCache : 1 = 0;  // binormal and tangent come from the uniform block
};

// 0 for GX_COLOR0, GX_ALPHA0 and GX_COLOR0A0, 1 for GX_COLOR1, GX_ALPHA1 and GX_COLOR1A1; fatal otherwise.
uint32_t color_channel(uint32_t channel);

ShaderInfo build_shader_info(const ShaderConfig& config);
// Fatal for a texgen that reads what the vertex or no texgen provides; warns (eight times a run at most) about
// TEV stages that name a disabled indirect stage.
void validate_shader_config(const ShaderConfig& config, const ShaderInfo& info, uint32_t numTexGens);
std::string describe_texturing(const ShaderConfig& config, uint32_t numTexGens);

}  // namespace kiln::gx
