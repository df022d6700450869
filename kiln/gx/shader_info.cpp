/*
 * Works out which inputs a shader configuration reads and how many bytes of uniform data they
 * need. build_shader_info makes several passes over one ShaderInfo (TEV stages, indirect stages,
 * texgens), marking bits that later passes and the size sum test, so a pass that marks a bit has
 * to stay ahead of its readers. validate_shader_config checks the same configuration against that
 * result and reports bad combinations with the state dump from describe_texturing. Apart from the
 * warning counter, no state is kept between calls.
 */
#include "kiln/gx/shader_info.h"

#include "kiln/core/log.h"
#include "kiln/gfx/recorder.h"
#include "kiln/gx/draw.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace kiln::gx {
namespace {

constexpr Module Log{"kiln::gx"};

std::atomic<uint32_t> sReported{0};

constexpr uint32_t kNone = 255;

bool is_bump(int32_t type) { return type >= 2 && type <= 9; }

// Channels 6 (zero), 7 and 8 (bump alpha) and 255 (none) are not rasterised colours.
bool is_rasterised(int32_t channel) { return channel != 6 && channel != 7 && channel != 8 && channel != 255; }

void add_texture_read(const TevStage& stage, ShaderInfo& info) {
    if (stage.texMapId == static_cast<int32_t>(kNone)) return;
    if (stage.texCoordId != static_cast<int32_t>(kNone)) info.sampledTexCoords.set(stage.texCoordId & 7);
    info.sampledTextures.set(stage.texMapId & 7);
}

// Colour and alpha of a register are written apart: an alpha read before any stage wrote that alpha holds the GX
// value even when the colour was written.
using AlphaWrites = std::bitset<4>;

void add_register_read(uint32_t reg, bool alphaPart, const AlphaWrites& written, ShaderInfo& info) {
    const bool partWritten = alphaPart ? written.test(reg) : info.writesTevReg.test(reg);
    if (!partWritten) info.loadsTevReg.set(reg);
}

void color_arg_reg_info(int32_t arg, const TevStage& stage, const AlphaWrites& written, ShaderInfo& info) {
    if (arg >= 0 && arg <= 7) {
        // Arguments 0 to 7 are colour and alpha pairs for the four registers: 5 gives register 2,
        // and being odd it reads the alpha part.
        add_register_read(static_cast<uint32_t>(arg) / 2, (arg & 1) != 0, written, info);
    } else if (arg == 8 || arg == 9) {
        add_texture_read(stage, info);
    } else if (arg == 10 || arg == 11) {
        // color_channel is fatal for a channel it does not know, so the channels that are not
        // colours are filtered out first.
        if (is_rasterised(stage.channelId)) info.sampledColorChannels.set(color_channel(stage.channelId));
    } else if (arg == 14) {
        // Selectors 12 to 31 name a konst register, cycling through the four: 17 gives (17 - 12) %
        // 4 = 1. Lower ones read no register and mark nothing.
        if (stage.kcSel >= 12 && stage.kcSel <= 31) info.sampledKColors.set((stage.kcSel - 12) % 4);
    }
}

void alpha_arg_reg_info(int32_t arg, const TevStage& stage, const AlphaWrites& written, ShaderInfo& info) {
    if (arg >= 0 && arg <= 3) {
        add_register_read(static_cast<uint32_t>(arg), true, written, info);
    } else if (arg == 4) {
        add_texture_read(stage, info);
    } else if (arg == 5) {
        if (is_rasterised(stage.channelId)) info.sampledColorChannels.set(color_channel(stage.channelId));
    } else if (arg == 6) {
        if (stage.kaSel >= 16 && stage.kaSel <= 31) info.sampledKColors.set((stage.kaSel - 16) % 4);
    }
}

uint32_t stage_count(const ShaderConfig& config) { return std::min<uint32_t>(config.numTevStages, 16); }

}  // namespace

bool stage_samples_texture(const TevStage& s) {
    if (s.texMapId == static_cast<int32_t>(kNone)) return false;
    for (const int32_t arg : {s.colorA, s.colorB, s.colorC, s.colorD}) {
        if (arg == 8 || arg == 9) return true;
    }
    return s.alphaA == 4 || s.alphaB == 4 || s.alphaC == 4 || s.alphaD == 4;
}

uint32_t color_channel(uint32_t channel) {
    switch (channel) {
    case GX_COLOR0:
    case GX_ALPHA0:
    case GX_COLOR0A0: return 0;
    case GX_COLOR1:
    case GX_ALPHA1:
    case GX_COLOR1A1: return 1;
    default: break;
    }
    Log.fatal("unimplemented color channel {}", channel_name(channel));
}

ShaderInfo build_shader_info(const ShaderConfig& config) {
    ShaderInfo info{};
    // A running total in bytes that has to agree with the members emit_uniform_members writes for
    // the same info: a new uniform section needs its size added here too.
    uint32_t size = 96;
    if (config.configFlags & ConfigDepthFreeze) {
        info.usesDepthFreeze = 1;
        size = 112;
    }
    if (config.primitive_class() != PrimTriangles) {
        info.primitiveClass = config.primitive_class();
        size += 16;
    }

    if (config.attrs[GX_VA_PNMTXIDX].attrType >= GX_DIRECT && config.attrs[GX_VA_PNMTXIDX].attrType <= GX_INDEX16) {
        info.attrMask.set(GX_VA_PNMTXIDX);
    }
    for (uint32_t i = 1; i < GX_VA_MAX_ATTR; ++i) {
        const uint8_t type = config.attrs[i].attrType;
        if (type == GX_INDEX8 || type == GX_INDEX16 || (type == GX_DIRECT && i <= GX_VA_TEX7MTXIDX)) {
            info.attrMask.set(i);
        }
    }
    size += 1488;

    const uint32_t stages = stage_count(config);
    AlphaWrites alphaWritten;
    for (uint32_t i = 0; i < stages; ++i) {
        const TevStage& stage = config.tevStages[i];
        // Reads are recorded before the stage's own write: a stage that both reads and writes
        // register 1 still needs the GX value, unless an earlier stage wrote it.
        for (const int32_t arg : {stage.colorA, stage.colorB, stage.colorC, stage.colorD}) {
            color_arg_reg_info(arg, stage, alphaWritten, info);
        }
        // Only the colour counts as written here. If stage 0 sends colour to register 1 and alpha
        // to register 0, a colour argument of 3 in stage 1 still loads register 1 for its alpha.
        info.writesTevReg.set(stage.colorOp.outReg & 3);
        for (const int32_t arg : {stage.alphaA, stage.alphaB, stage.alphaC, stage.alphaD}) {
            alpha_arg_reg_info(arg, stage, alphaWritten, info);
        }
        // An alpha write keeps the colour of a register it has not seen written, so that colour is loaded.
        const uint32_t alphaOut = stage.alphaOp.outReg & 3;
        if (!info.writesTevReg.test(alphaOut)) {
            info.loadsTevReg.set(alphaOut);
            info.writesTevReg.set(alphaOut);
        }
        alphaWritten.set(alphaOut);
    }

    for (uint32_t i = 0; i < stages; ++i) {
        const TevStage& stage = config.tevStages[i];
        if (static_cast<uint32_t>(stage.indStage) >= config.numIndStages) continue;
        // Channels 7 and 8 take bump alpha from the indirect sample, so they need the indirect
        // stage even with no matrix.
        const bool usesIndirect = stage.indMtx != 0 || stage.channelId == 7 || stage.channelId == 8;
        if (stage.indMtx != 0 || stage.indWrapS != 0 || stage.indWrapT != 0 || stage.indAddPrev != 0) {
            if (stage.texCoordId != static_cast<int32_t>(kNone)) info.sampledTexCoords.set(stage.texCoordId & 7);
            if (stage.texMapId != static_cast<int32_t>(kNone) && (stage.indMtx != 0 || stage.indAddPrev != 0)) {
                info.sampledTextures.set(stage.texMapId & 7);
            }
        }
        if (usesIndirect) {
            const uint32_t ind = static_cast<uint32_t>(stage.indStage) & 3;
            info.sampledIndStages.set(ind);
            const IndStage& indStage = config.indStages[ind];
            info.sampledTextures.set(indStage.texMapId & 7);
            info.indTextures.set(indStage.texMapId & 7);
            info.sampledTexCoords.set(indStage.texCoordId & 7);
            const int32_t m = stage.indMtx;
            // Three ranges of selectors share the three matrices: 2, 6 and 10 all give slot 1. The
            // values between the ranges, 4 and 8, mark none.
            if (m >= 1 && m <= 3) info.usedIndMtxs.set(m - 1);
            else if (m >= 5 && m <= 7) info.usedIndMtxs.set(m - 5);
            else if (m >= 9 && m <= 11) info.usedIndMtxs.set(m - 9);
        }
    }

    // A source marked here with a higher number is examined when the loop reaches it.
    for (uint32_t i = 0; i < 8; ++i) {
        const TexGen& tg = config.texGens[i];
        if (!info.sampledTexCoords.test(i) || !is_bump(tg.type)) continue;
        info.sampledTexCoords.set(tg.embossCoord & 7);
        // A bump texgen shifts its coordinate by a light direction, so the light block is needed
        // even with lighting off in both channels.
        info.usesLights = 1;
    }

    const AttrConfig& normal = config.attrs[GX_VA_NRM];
    const bool normalHasNbt = normal.attrType != GX_NONE && normal.cnt == 9;
    bool needsNbt = false;
    for (uint32_t i = 0; i < 8; ++i) {
        const TexGen& tg = config.texGens[i];
        // Sources 2 and 3 are the binormal and tangent, and bump types need both vectors too. Only
        // a normal with nine components supplies them from the vertex.
        if (info.sampledTexCoords.test(i) && (is_bump(tg.type) || tg.src == 2 || tg.src == 3)) needsNbt = true;
    }
    if (needsNbt && !normalHasNbt) {
        info.usesNbtCache = 1;
        size += 32;
    }

    for (uint32_t i = 0; i < 8; ++i) {
        const TexGen& tg = config.texGens[i];
        if (!info.sampledTexCoords.test(i) || is_bump(tg.type)) continue;
        // These bits must be set before the lighting test and the channel sizes below: a channel
        // that only a texgen reads is lit and stored like one a TEV stage reads.
        if (tg.src == 19) info.sampledColorChannels.set(0);
        if (tg.src == 20) info.sampledColorChannels.set(1);
    }

    size += 16 * static_cast<uint32_t>(info.loadsTevReg.count());

    const auto& ch = config.colorChannels;
    if ((info.sampledColorChannels.test(0) && (ch[GX_COLOR0].lightingEnabled || ch[GX_ALPHA0].lightingEnabled)) ||
        (info.sampledColorChannels.test(1) && (ch[GX_COLOR1].lightingEnabled || ch[GX_ALPHA1].lightingEnabled))) {
        info.usesLights = 1;
    }
    // Added once, whether a bump texgen or a lit channel asked for it. The eight lights take 8 *
    // 80 = 640 of these bytes.
    if (info.usesLights) size += 656;

    for (uint32_t c = 0; c < 2; ++c) {
        if (!info.sampledColorChannels.test(c)) continue;
        for (const ColorChannelConfig* part : {&ch[GX_COLOR0 + c], &ch[GX_ALPHA0 + c]}) {
            // lighting_func reads the ambient colour only on its lit path, but the material on
            // both. A lit half with both colours from the uniform block costs 32 bytes, an unlit
            // one 16, and a colour taken from the vertex nothing.
            if (part->lightingEnabled && part->ambSrc == 0) size += 16;
            if (part->matSrc == 0) size += 16;
        }
    }

    size += 16 * static_cast<uint32_t>(info.sampledKColors.count());

    for (uint32_t i = 0; i < 8; ++i) {
        const int32_t m = config.texGens[i].postMtx;
        if (!info.sampledTexCoords.test(i) || m == 125) continue;
        // Only the twenty post matrices 64, 67, ..., 121 are meaningful; anything else has no slot.
        if (m >= 64 && m <= 121) info.usedPostMtxs.set(static_cast<size_t>(m - 64) / 3);
    }
    // One post matrix in use reserves room for all twenty, 20 * 48 bytes.
    if (info.usedPostMtxs.any()) size += 960;

    if (config.fogType != 0) {
        info.usesFog = 1;
        size += 80;
    }

    size += info.usedIndMtxs.any() ? 224 : 128;
    size += 16 * static_cast<uint32_t>(info.sampledTextures.count());

    // With every option on, the sum is 3952 bytes, which an alignment of 256 rounds to exactly
    // 4096. The limit applies to the rounded size, so at that alignment new sections have 144
    // bytes left before the check below can fire.
    info.uniformSize = gfx::align_uniform(size);
    if (info.uniformSize > MaxUniformSize) {
        Log.fatal("Uniform size exceeds maximum: {} > {}", info.uniformSize, MaxUniformSize);
    }
    return info;
}

// info has to come from build_shader_info for the same config; numTexGens only goes into the
// messages.
void validate_shader_config(const ShaderConfig& config, const ShaderInfo& info, uint32_t numTexGens) {
    for (uint32_t i = 0; i < 8; ++i) {
        if (!info.sampledTexCoords.test(i)) continue;
        const TexGen& tg = config.texGens[i];
        if (tg.src != 21 && tg.src >= 4 && tg.src <= 11 &&
            config.attrs[GX_VA_TEX0 + static_cast<uint32_t>(tg.src - 4)].attrType == GX_NONE) {
            Log.fatal("GX: texgen {} reads vertex attribute TEX{}, but the vertex descriptor does not have it "
                      "(undefined on console). Usually the texgen or the TEV stage is still set from an earlier "
                      "draw.\n{}",
                      i, tg.src - 4, describe_texturing(config, numTexGens));
        }
        // Source 21 marks a coordinate that no texgen makes. Bump types are exempt because they
        // start from the coordinate named by embossCoord.
        if (tg.src == 21 && !is_bump(tg.type)) {
            Log.fatal("GX: a stage reads texcoord {}, but no texgen makes it (undefined on console). Usually a TEV "
                      "or indirect stage is still set from an earlier draw.\n{}",
                      i, describe_texturing(config, numTexGens));
        }
    }
    const uint32_t stages = stage_count(config);
    for (uint32_t i = 0; i < stages; ++i) {
        const TevStage& stage = config.tevStages[i];
        if (stage.indMtx == 0 || static_cast<uint32_t>(stage.indStage) < config.numIndStages ||
            !stage_samples_texture(stage)) {
            continue;
        }
        // fetch_add returns the old count, so 0 to 7 pass and later ones skip building the
        // description. The count is shared by all threads and configurations, and relaxed order is
        // enough because no other data depends on it.
        if (sReported.fetch_add(1, std::memory_order_relaxed) > 7) continue;
        const std::string description = describe_texturing(config, numTexGens);
        Log.warn("GX: TEV stage {} uses indirect stage {}, but only {} indirect stages are enabled (undefined on "
                 "console, drawn without the indirect offset). Usually the TEV stage is still set from an earlier "
                 "draw.\n{}",
                 i, stage.indStage, config.numIndStages, description);
    }
}

std::string describe_texturing(const ShaderConfig& config, uint32_t numTexGens) {
    // The counts are printed as stored while the lists below are clamped: a numTevStages of 20
    // shows as 20 above sixteen stage lines.
    std::string text =
        fmt::format("numTexGens {} numTevStages {} numIndStages {}", numTexGens, config.numTevStages,
                    config.numIndStages);
    const uint32_t stages = stage_count(config);
    for (uint32_t i = 0; i < stages; ++i) {
        const TevStage& s = config.tevStages[i];
        fmt::format_to(std::back_inserter(text),
                       "\n  tev{}: texCoord {} texMap {} channel {} color {} {} {} {} alpha {} {} {} {} | indStage {} "
                       "indMtx {} wrap {} {} addPrev {}",
                       i, s.texCoordId, s.texMapId, s.channelId, s.colorA, s.colorB, s.colorC, s.colorD, s.alphaA,
                       s.alphaB, s.alphaC, s.alphaD, s.indStage, s.indMtx, s.indWrapS, s.indWrapT,
                       s.indAddPrev != 0);
    }
    const uint32_t indStages = std::min<uint32_t>(config.numIndStages, 4);
    for (uint32_t i = 0; i < indStages; ++i) {
        fmt::format_to(std::back_inserter(text), "\n  ind{}: texCoord {} texMap {}", i, config.indStages[i].texCoordId,
                       config.indStages[i].texMapId);
    }
    return text;
}

}  // namespace kiln::gx
