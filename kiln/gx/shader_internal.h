// What the parts of the specialised shader generator share while they walk one configuration: the text pieces of
// the program, in template order, and the attribute-fetch expressions.
#pragma once

#include "kiln/core/log.h"
#include "kiln/gx/shader.h"
#include "kiln/gx/shader_info.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kiln::gx {

inline constexpr Module ShaderLog{"kiln::gfx::gx"};

struct ShaderPieces {
    std::string helpers;
    std::string structs;
    std::string uniformMembers;
    std::string textureBindings;
    std::string vertexOutputs;
    std::string vertexInputs;
    std::string vertexBody1;
    std::string vertexBody2;
    std::string fragmentOutputStruct;
    std::string fragmentReturnType;
    std::string fragmentPrologue;
    std::string fragmentBody;
    std::string fragmentEpilogue;
};

struct ShaderGen {
    const ShaderConfig& config;
    ShaderInfo info;
    DstAlphaMode mode;
    uint32_t normalLocation;
    ShaderPieces text;
    uint32_t nextLocation = 0;

    uint8_t primitive_class() const { return config.primitive_class(); }
    bool has_attr(uint32_t attr) const { return config.attrs[attr].attrType != GX_NONE; }
    // A vertex output at the next free location.
    void add_output(std::string_view member) {
        fmt::format_to(std::back_inserter(text.vertexOutputs), "    @location({}) {},\n", nextLocation++, member);
    }
};

template <typename... Args>
void append(std::string& piece, fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(piece), format, std::forward<Args>(args)...);
}

// The fixed WGSL helper functions every program starts with.
extern const std::string_view kShaderHelpers;

// Attribute fetch.
struct AttrAddress {
    std::string expr;
    std::string_view buffer;  // "vbuf" or "abuf"
    bool littleEndian;
};
AttrAddress attr_address(const AttrConfig& attr, uint32_t attrIndex, std::string_view indexName, uint32_t vtxStride,
                         uint32_t indexOffset, uint32_t dataOffset);
std::string fetch_attr(const AttrConfig& attr, std::string_view buffer, std::string_view address, bool littleEndian);
std::string fetch_fixed16_attr(std::string_view prefix, const AttrConfig& attr, std::string_view buffer,
                               std::string_view address, bool littleEndian);
std::string attr_load(const ShaderConfig& config, uint32_t attrIndex, std::string_view indexName);
std::string vtx_attr(const ShaderConfig& config, uint32_t attrIndex);
enum class NbtSlice : uint32_t { Binormal = 1, Tangent = 2 };
std::string attr_load_nbt_slice(const ShaderConfig& config, NbtSlice slice, std::string_view indexName);

// The vertex stage: primitive set-up and attribute loads, then position, depth range and normal, then (after the
// colour channels) the texture coordinates.
void emit_vertex_setup(ShaderGen& gen);
void emit_position_and_normal(ShaderGen& gen);
void emit_texgens(ShaderGen& gen);

// Colour channels, TEV stages, texture samples, fog and the alpha treatment.
void emit_tev_stages(ShaderGen& gen);
void emit_color_channels(ShaderGen& gen);
void emit_indirect_and_samples(ShaderGen& gen);
void emit_fog(ShaderGen& gen);
void emit_final_color(ShaderGen& gen);

}  // namespace kiln::gx
