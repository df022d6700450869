/*
 * Turns the current GX state into a pipeline key, builds WebGPU render pipelines from such keys
 * and encodes the draws that use them. populate_pipeline_config fills a key from g_gxState, drops
 * what has no effect and settles undefined values; admit_pipeline_config then decides whether the
 * draw can go on. create_pipeline combines a key with a target layout and may add an alpha
 * pre-pass. render looks the pipeline up while encoding and skips the draw if there is none.
 * create_pipeline_objects has to run before bind groups or pipelines are built, as they use its
 * layouts and placeholder texture.
 */
#include "kiln/gx/pipeline.h"

#include "kiln/core/log.h"
#include "kiln/gfx/encode.h"
#include "kiln/gfx/gpu.h"
#include "kiln/gfx/resource_cache.h"
#include "kiln/gx/draw.h"
#include "kiln/gx/pipeline_cache.h"
#include "kiln/gx/shader.h"
#include "kiln/gx/shader_info.h"
#include "kiln/gx/uber_shader.h"
#include "kiln/webgpu/gpu.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace kiln::gx {

std::atomic<uint8_t> g_uberMode{0};
wgpu::BindGroup g_emptyTextureBindGroup;

namespace {

constexpr Module Log{"kiln::gx::pipeline"};

wgpu::BindGroupLayout sTextureBindGroupLayout;
wgpu::Sampler sEmptySampler;
wgpu::Texture sEmptyTexture;
wgpu::TextureView sEmptyTextureView;
wgpu::PipelineLayout sPipelineLayout;

std::string attr_type_name(int32_t type) {
    switch (type) {
    case GX_NONE: return "GX_NONE";
    case GX_DIRECT: return "GX_DIRECT";
    case GX_INDEX8: return "GX_INDEX8";
    case GX_INDEX16: return "GX_INDEX16";
    default: return fmt::format("GXAttrType({})", type);
    }
}

// Colour inputs name the konstant with 14 and alpha inputs with 6, so each selection counts only
// if one of its four inputs asks for it.
bool reads_konst_colour(const TevStage& s) {
    return s.colorA == 14 || s.colorB == 14 || s.colorC == 14 || s.colorD == 14;
}
bool reads_konst_alpha(const TevStage& s) {
    return s.alphaA == 6 || s.alphaB == 6 || s.alphaC == 6 || s.alphaD == 6;
}

bool is_alpha_factor(int32_t factor) { return factor == 4 || factor == 5; }

// Takes 64-bit values so that signed and unsigned 32-bit fields compare alike: a uint32_t of
// 0xFFFFFFFF stays above the range and does not turn into -1.
bool in(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }
bool flag(uint8_t value) { return value <= 1; }
// Padding has to be zero because a key is identified by a hash of its bytes: a stray byte would
// give the same state another identity.
template <size_t N>
bool zero(const uint8_t (&bytes)[N]) {
    return std::all_of(std::begin(bytes), std::end(bytes), [](uint8_t b) { return b == 0; });
}

bool valid_tev_op(const TevOp& op) {
    // A compare stage stores 8 + 2 x scale + subtract with bias and scale 0.
    const bool compare = in(op.op, 8, 15) && op.bias == 0 && op.scale == 0;
    // Plain operations are 0 and 1 with their own bias and scale; 2-7 fit neither form and fail.
    return (compare || (in(op.op, 0, 1) && in(op.bias, 0, 2) && in(op.scale, 0, 3))) && in(op.outReg, 0, 3) &&
           flag(op.clamp) && zero(op.pad);
}

// Konstant selections 8-11 (colour) and 8-15 (alpha) name nothing; the generator refuses them.
bool valid_konst(int32_t sel, int32_t firstKonst) { return in(sel, 0, 7) || in(sel, firstKonst, 31); }

// Checks ranges alone. A wrap of 7 passes here and is refused by generator_accepts, which applies
// to specialised keys and to stages in use.
bool valid_stage(const TevStage& s) {
    const auto colourArg = [](int32_t a) { return in(a, 0, 15); };
    const auto alphaArg = [](int32_t a) { return in(a, 0, 7); };
    // 255 stands for no coordinate, map or channel.
    const auto idOrNone = [](int32_t v, int32_t high) { return in(v, 0, high) || v == 255; };
    return colourArg(s.colorA) && colourArg(s.colorB) && colourArg(s.colorC) && colourArg(s.colorD) &&
           alphaArg(s.alphaA) && alphaArg(s.alphaB) && alphaArg(s.alphaC) && alphaArg(s.alphaD) &&
           valid_tev_op(s.colorOp) && valid_tev_op(s.alphaOp) && valid_konst(s.kcSel, 12) && valid_konst(s.kaSel, 16) &&
           idOrNone(s.texCoordId, 7) && idOrNone(s.texMapId, 7) && idOrNone(s.channelId, GX_ALPHA_BUMPN) &&
           in(s.rasSwap, 0, 3) && in(s.texSwap, 0, 3) && in(s.indStage, 0, 3) && in(s.indFormat, 0, 3) &&
           in(s.indBias, 0, 7) && in(s.indAlphaSel, 0, 3) && in(s.indMtx, 0, 15) && in(s.indWrapS, 0, 7) &&
           in(s.indWrapT, 0, 7) && flag(s.indUtcLod) && flag(s.indAddPrev) && zero(s.pad);
}

bool valid_attr(const AttrConfig& a, uint32_t index) {
    if (a.attrType == GX_NONE) {
        // An unused attribute must hold the defaults in its other fields too, so that leftovers of
        // an earlier format cannot split one state into several keys. populate_pipeline_config
        // meets this by skipping such attributes.
        const AttrConfig none;
        return a.cnt == none.cnt && a.compType == none.compType && a.offset == 0 && a.arrayStride == 0 &&
               a.frac == 0 && a.littleEndian == 1 && a.nbt3 == 0;
    }
    if (index > GX_VA_TEX7 || a.attrType > GX_INDEX16) return false;
    // Matrix indices are only ever direct (one descriptor bit each).
    if (index < GX_VA_POS && a.attrType != GX_DIRECT) return false;
    // The counts the draw path gives each attribute, which are the only ones the shader fetches: positions 2 or 3,
    // normals 3 or 9, texture coordinates 1 or 2, matrix indices and colours 1; only colours have type 5.
    bool countOk = a.cnt == 1;
    if (index == GX_VA_POS) countOk = a.cnt == 2 || a.cnt == 3;
    if (index == GX_VA_NRM) countOk = a.cnt == 3 || a.cnt == 9;
    if (index >= GX_VA_TEX0) countOk = a.cnt == 1 || a.cnt == 2;
    const bool colour = index == GX_VA_CLR0 || index == GX_VA_CLR1;
    return countOk && a.compType <= (colour ? 5 : 4) && a.frac <= 31 && flag(a.littleEndian) && flag(a.nbt3) &&
           (a.nbt3 == 0 || (index == GX_VA_NRM && a.cnt == 9));
}

// Stops at the first bad field and names it in why, which points at a string literal and so
// outlives the call. Arrays are checked to their full length, unused entries included.
bool valid_shader_config(const ShaderConfig& c, std::string_view& why) {
    const uint8_t primitiveClass = c.primitive_class();
    // Depth freeze belongs to primitive class 0 (triangles), the one case where
    // populate_pipeline_config sets it; the upper four flag bits must be clear.
    if (c.fogType > 15 || (c.configFlags & 0xF0) != 0 || c.pad0 != 0 ||
        ((c.configFlags & ConfigDepthFreeze) != 0 && primitiveClass != 0)) {
        why = "invalid fog type or primitive flags";
        return false;
    }
    for (uint32_t i = 0; i < c.attrs.size(); ++i) {
        if (!valid_attr(c.attrs[i], i)) {
            why = "invalid vertex attribute";
            return false;
        }
    }
    for (const SwapTable& t : c.tevSwapTable) {
        if (!in(t.red, 0, 3) || !in(t.green, 0, 3) || !in(t.blue, 0, 3) || !in(t.alpha, 0, 3)) {
            why = "invalid swap table";
            return false;
        }
    }
    if (c.numTevStages > 16 || !std::all_of(c.tevStages.begin(), c.tevStages.end(), valid_stage)) {
        why = "invalid TEV stage";
        return false;
    }
    for (const ColorChannelConfig& ch : c.colorChannels) {
        if (!in(ch.matSrc, 0, 1) || !in(ch.ambSrc, 0, 1) || !in(ch.diffFn, 0, 3) || !in(ch.attnFn, 0, 3) ||
            !flag(ch.lightingEnabled) || !zero(ch.pad)) {
            why = "invalid colour channel";
            return false;
        }
    }
    for (const TexGen& t : c.texGens) {
        // Source 21 lies one past the last real source and is let through: admit_pipeline_config
        // reports it but does not drop the draw for it.
        if (!in(t.type, 0, 10) || !in(t.src, 0, 21) || !in(t.mtx, 0, 63) || !in(t.postMtx, 64, 127) ||
            !flag(t.normalize) || t.embossCoord > 7 || !zero(t.pad)) {
            why = "invalid texture coordinate generator";
            return false;
        }
    }
    const AlphaCompare& a = c.alphaCompare;
    if (!in(a.comp0, 0, 7) || !in(a.comp1, 0, 7) || !in(a.op, 0, 3) || !in(a.ref0, 0, 255) || !in(a.ref1, 0, 255)) {
        why = "invalid alpha compare";
        return false;
    }
    if (c.numIndStages > 4) {
        why = "invalid indirect stage count";
        return false;
    }
    for (const IndStage& s : c.indStages) {
        if (!in(s.texCoordId, 0, 7) || !in(s.texMapId, 0, 7) || !in(s.scaleS, 0, 15) || !in(s.scaleT, 0, 15)) {
            why = "invalid indirect stage";
            return false;
        }
    }
    return true;
}

// What the specialised shader generator refuses although every field is in range: a draw without positions, and a
// fog type, indirect wrap or indirect scale without a formula. Only for a configuration whose ranges passed
// valid_shader_config.
bool generator_accepts(const ShaderConfig& c, const ShaderInfo& info, std::string_view& why) {
    if (c.attrs[GX_VA_POS].attrType == GX_NONE) {
        why = "no vertex position";
        return false;
    }
    // Fog types 1, 3, 9 and 11 and the unused 8 have no formula.
    if (info.usesFog && (c.fogType == 1 || c.fogType == 3 || c.fogType == 8 || c.fogType == 9 || c.fogType == 11)) {
        why = "fog type without a formula";
        return false;
    }
    for (uint32_t i = 0; i < std::min<uint32_t>(c.numTevStages, 16); ++i) {
        if (c.tevStages[i].indWrapS == 7 || c.tevStages[i].indWrapT == 7) {
            why = "indirect wrap without a size";
            return false;
        }
    }
    for (uint32_t i = 0; i < std::min<uint32_t>(c.numIndStages, 4); ++i) {
        if (c.indStages[i].scaleS > 8 || c.indStages[i].scaleT > 8) {
            why = "indirect scale past 1/256";
            return false;
        }
    }
    return true;
}

// The defined value nearest to one without a meaning, the lower of two as near.
int32_t nearest(int32_t value, std::initializer_list<std::pair<int32_t, int32_t>> definedRanges) {
    int32_t best = value;
    int64_t bestDistance = INT64_MAX;
    for (const auto& [low, high] : definedRanges) {
        // Each range offers its closest member. For ranges 0-7 and 12-31, value 9 gets 7 at
        // distance 2 and 12 at distance 3, so 7 wins; value 10 goes to 12.
        const int32_t candidate = std::clamp(value, low, high);
        const int64_t distance = std::abs(int64_t{value} - candidate);
        if (distance < bestDistance || (distance == bestDistance && candidate < best)) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

// A value the GX defines nothing for becomes `meaning`'s value, reported once per kind and value.
void settle(int32_t& field, int32_t defined, std::string_view kind, std::string_view meaning) {
    if (field == defined) return;
    if (first_report(kind, field)) Log.warn("GX {} {} is undefined: drawn {}", kind, field, meaning);
    field = defined;
}

void settle_nearest(int32_t& field, std::string_view kind,
                    std::initializer_list<std::pair<int32_t, int32_t>> definedRanges) {
    const int32_t defined = nearest(field, definedRanges);
    // The text is built just for a field that changes, which spares populate_pipeline_config the
    // formatting on valid state.
    if (defined != field) settle(field, defined, kind, fmt::format("as {}, the nearest defined value", defined));
}

// The counterpart of the list in generator_accepts: 1, 3, 8, 9 and 11 have no formula, and neither
// has a type above 15. Keep the two in step, or a settled key could still be refused.
bool fog_has_formula(int32_t type) {
    return type == 0 || type == 2 || (type >= 4 && type <= 7) || type == 10 || (type >= 12 && type <= 15);
}

void settle_tev_op(TevOp& op, std::string_view part) {
    // Taken from the operation as it came in. An undefined 2-7 turns into add, a plain operation,
    // so its bias and scale are kept where they are in range.
    const bool compare = op.op >= 8 && op.op <= 15;
    if (op.op != 0 && op.op != 1 && !compare) {
        settle(op.op, 0, fmt::format("TEV {} operation", part), "as add");
    }
    // Compare operations read neither: their register field carries the comparison instead.
    if (compare || op.bias < 0 || op.bias > 2) settle(op.bias, 0, fmt::format("TEV {} bias", part), "with bias 0");
    if (compare || op.scale < 0 || op.scale > 3) settle(op.scale, 0, fmt::format("TEV {} scale", part), "at scale 1");
}

wgpu::CompareFunction depth_compare(int32_t fn) {
    // Depth is stored reversed (near 1, far 0), so every ordering flips.
    static constexpr wgpu::CompareFunction kReversed[] = {
        wgpu::CompareFunction::Never,        wgpu::CompareFunction::Greater, wgpu::CompareFunction::Equal,
        wgpu::CompareFunction::GreaterEqual, wgpu::CompareFunction::Less,    wgpu::CompareFunction::NotEqual,
        wgpu::CompareFunction::LessEqual,    wgpu::CompareFunction::Always,
    };
    if (fn < 0 || fn > 7) Log.fatal("invalid depth fn {}", fn);
    return kReversed[fn];
}

wgpu::BlendFactor blend_factor(int32_t factor, bool source) {
    // Factors 2 and 3 name the other operand's colour: the destination for the source factor and back.
    static constexpr wgpu::BlendFactor kCommon[] = {
        wgpu::BlendFactor::Zero,     wgpu::BlendFactor::One,      wgpu::BlendFactor::Undefined,
        wgpu::BlendFactor::Undefined, wgpu::BlendFactor::SrcAlpha, wgpu::BlendFactor::OneMinusSrcAlpha,
        wgpu::BlendFactor::DstAlpha, wgpu::BlendFactor::OneMinusDstAlpha,
    };
    if (factor < 0 || factor > 7) Log.fatal("invalid blend factor {}", factor);
    // Handled before the table, whose entries 2 and 3 are placeholders. Factor 2 as source factor
    // is Dst and as destination factor is Src.
    if (factor == 2) return source ? wgpu::BlendFactor::Dst : wgpu::BlendFactor::Src;
    if (factor == 3) return source ? wgpu::BlendFactor::OneMinusDst : wgpu::BlendFactor::OneMinusSrc;
    return kCommon[factor];
}

wgpu::BlendComponent colour_blend(const PipelineConfig& config) {
    switch (config.blendMode) {
    case 0: return {wgpu::BlendOperation::Add, wgpu::BlendFactor::One, wgpu::BlendFactor::Zero};
    case 1:
        return {wgpu::BlendOperation::Add, blend_factor(config.blendSrcFactor, true),
                blend_factor(config.blendDstFactor, false)};
    // Logic operations are expressed as blends where one matches: 0 clears, 3 copies the source
    // and 5 keeps the destination. The other operations are drawn as copy with a warning.
    case 2:
        switch (config.logicOp) {
        case 0: return {wgpu::BlendOperation::Add, wgpu::BlendFactor::Zero, wgpu::BlendFactor::Zero};
        case 3: return {wgpu::BlendOperation::Add, wgpu::BlendFactor::One, wgpu::BlendFactor::Zero};
        case 5: return {wgpu::BlendOperation::Add, wgpu::BlendFactor::Zero, wgpu::BlendFactor::One};
        default:
            Log.warn("unsupported logic op {}, drawn as copy", config.logicOp);
            return {wgpu::BlendOperation::Add, wgpu::BlendFactor::One, wgpu::BlendFactor::Zero};
        }
    case 3: return {wgpu::BlendOperation::ReverseSubtract, wgpu::BlendFactor::One, wgpu::BlendFactor::One};
    default: Log.fatal("unsupported blend mode {}", config.blendMode);
    }
}

// Moves the source-alpha factors to the shader's second output. The first output's alpha is then
// free to carry the value to be stored, while the blend still sees the real one.
void use_second_source(wgpu::BlendComponent& c) {
    for (wgpu::BlendFactor* f : {&c.srcFactor, &c.dstFactor}) {
        if (*f == wgpu::BlendFactor::SrcAlpha) *f = wgpu::BlendFactor::Src1Alpha;
        else if (*f == wgpu::BlendFactor::OneMinusSrcAlpha) *f = wgpu::BlendFactor::OneMinusSrc1Alpha;
    }
}

wgpu::CullMode cull_mode(int32_t mode) {
    switch (mode) {
    case 0: return wgpu::CullMode::None;
    case 1: return wgpu::CullMode::Front;
    case 2: return wgpu::CullMode::Back;
    case 3: return wgpu::CullMode::None;  // cull all draws nothing on the console but culls nothing here
    default: Log.fatal("unsupported cull mode {}", mode);
    }
}

// Asynchronous creation reports a rejected pipeline as a status instead of a device error.
wgpu::RenderPipeline create_render_pipeline(const wgpu::RenderPipelineDescriptor& desc) {
    wgpu::RenderPipeline result;
    std::string failure;
    // The callback runs inside the wait below, which makes this creation synchronous and keeps the
    // locals it captures by reference alive.
    const wgpu::Future future = webgpu::g_device.CreateRenderPipelineAsync(
        &desc, wgpu::CallbackMode::WaitAnyOnly,
        [&](wgpu::CreatePipelineAsyncStatus status, wgpu::RenderPipeline pipeline, wgpu::StringView message) {
            if (status == wgpu::CreatePipelineAsyncStatus::Success) {
                result = std::move(pipeline);
            } else {
                failure = std::string(message.data != nullptr ? std::string_view(message) : std::string_view());
            }
        });
    if (webgpu::g_instance.WaitAny(future, UINT64_MAX) != wgpu::WaitStatus::Success) return {};
    if (!result) Log.error("Failed to create pipeline {}: {}", std::string_view(desc.label), failure);
    return result;
}

wgpu::RenderPipeline build_one(const PipelineConfig& config, const gfx::RenderTargetLayout& layout,
                               const PipelineOptions& options, uint64_t id, const char* which) {
    // The tag picks the shader source: an uber shader takes the whole key, a specialised one its
    // shader part. The empty buffer list below means that no vertex buffers are declared.
    const wgpu::ShaderModule module = config.tag == kUberTag
                                          ? build_uber_shader(config, layout, options.dstAlphaMode)
                                          : build_shader(config.shaderConfig, layout, options.dstAlphaMode);
    if (!module) return {};
    return build_pipeline(config, layout, options, {}, module, fmt::format("GX Pipeline {:x} {}", id, which));
}

}  // namespace

// Clears konstant selections that no input reads. Two stages that differ just in an unread kcSel,
// say 0 and 12, then give the same key and share a pipeline.
void normalize_pipeline_config(PipelineConfig& config) {
    ShaderConfig& c = config.shaderConfig;
    const uint32_t count = std::min<uint32_t>(c.numTevStages, 16);
    for (uint32_t i = 0; i < count; ++i) {
        TevStage& s = c.tevStages[i];
        if (!reads_konst_colour(s)) s.kcSel = 0;
        if (!reads_konst_alpha(s)) s.kaSel = 0;
    }
}

// Builds the key from g_gxState for one primitive and vertex format. It starts from defaults and
// copies TEV stages, generators and indirect stages up to their counts, so old values past a count
// do not reach the key. fmt indexes vtxFmts and must be a valid format.
void populate_pipeline_config(PipelineConfig& config, GXPrimitive primitive, GXVtxFmt fmt) {
    const GXState& gx = g_gxState;
    config = PipelineConfig{};
    ShaderConfig& c = config.shaderConfig;

    c.fogType = static_cast<uint8_t>(gx.fogType & 0xFF);
    if (gx.fogRangeEnabled != 0) c.configFlags |= ConfigFogRange;

    uint8_t offset = 0;  // an 8-bit sum, as the vertex size byte
    // The vertex stream carries attributes in this order, so each offset is the sum of the sizes
    // before it. An 8-bit position index, then a 16-bit GX_NRM_NBT3 normal with three indices,
    // gives offsets 0 and 1 and puts the next attribute at 7.
    for (uint32_t i = GX_VA_PNMTXIDX; i <= GX_VA_TEX7; ++i) {
        const int32_t type = gx.vtxDesc[i];
        if (type == GX_NONE) continue;
        const VtxAttrFmt& f = gx.vtxFmts[fmt][i];
        AttrConfig& a = c.attrs[i];
        const bool nbt3 = i == GX_VA_NRM && f.cnt == GX_NRM_NBT3;
        uint32_t size = 0;
        switch (type) {
        case GX_DIRECT: break;
        case GX_INDEX8: size = nbt3 ? 3 : 1; break;
        case GX_INDEX16: size = nbt3 ? 6 : 2; break;
        default: Log.fatal("populate_pipeline_config: Invalid vertex type {}", attr_type_name(type));
        }
        a.attrType = static_cast<uint8_t>(type);
        a.cnt = static_cast<uint8_t>(comp_cnt_count(i, static_cast<uint32_t>(f.cnt)));
        a.compType = static_cast<uint8_t>(f.type);
        a.offset = offset;
        a.frac = f.frac;
        a.nbt3 = nbt3 ? 1 : 0;
        if (type == GX_DIRECT) {
            // Direct data lies in the vertex itself, so its size is the component size times the
            // count taken above, and it has no array stride. It is read as big-endian, whereas an
            // array brings its own byte order.
            size = comp_type_size(i, static_cast<uint32_t>(f.type)) * a.cnt;
            a.arrayStride = 0;
            a.littleEndian = 0;
        } else {
            a.arrayStride = gx.arrays[i].stride;
            a.littleEndian = gx.arrays[i].littleEndian;
        }
        offset = static_cast<uint8_t>(offset + size);
    }
    c.vtxStride = offset;

    switch (primitive) {
    // The low two bits hold the primitive class; triangles and quads keep 0. Depth freeze is added
    // for those alone, as valid_shader_config refuses it with lines and points.
    case GX_LINES: c.configFlags |= 1; break;
    case GX_LINESTRIP: c.configFlags |= 2; break;
    case GX_POINTS: c.configFlags |= 3; break;
    default:
        if (gx.depthFreeze != 0) c.configFlags |= ConfigDepthFreeze;
        break;
    }
    const bool lineOrPoint = c.primitive_class() != PrimTriangles;

    c.tevSwapTable = gx.tevSwapTable;
    const uint32_t stages = std::min<uint32_t>(gx.numTevStages, 16);
    std::copy_n(gx.tevStages.begin(), stages, c.tevStages.begin());
    c.numTevStages = stages;
    normalize_pipeline_config(config);

    for (size_t i = 0; i < c.colorChannels.size(); ++i) {
        const ColorChannelConfig& src = gx.colorChannels[i];
        // With lighting off just the material source is kept, so that unused light settings do not
        // produce separate pipelines.
        if (src.lightingEnabled != 0) {
            c.colorChannels[i] = src;
        } else {
            c.colorChannels[i] = ColorChannelConfig{};
            c.colorChannels[i].matSrc = src.matSrc;
        }
    }

    const uint32_t texGens = std::min<uint32_t>(gx.numTexGens, 8);
    std::copy_n(gx.texGens.begin(), texGens, c.texGens.begin());

    if (gx.alphaCompare.comp0 != 7 || gx.alphaCompare.comp1 != 7) c.alphaCompare = gx.alphaCompare;

    const uint32_t indStages = std::min<uint32_t>(gx.numIndStages, 4);
    std::copy_n(gx.indStages.begin(), indStages, c.indStages.begin());
    c.numIndStages = indStages;

    const bool efbAlpha = gx.pixelFormat == 1;
    config.depthFunc = gx.depthFunc;
    // Lines and points are drawn through a triangle list too, so a cull mode left in the state
    // would hit them; they take 0.
    config.cullMode = lineOrPoint ? 0 : gx.cullMode;
    config.blendMode = gx.blendMode;
    config.logicOp = gx.logicOp;
    // Without alpha in the EFB the destination's alpha reads as one.
    const auto factor = [efbAlpha](int32_t f) {
        if (efbAlpha) return f;
        if (f == 6) return 1;
        if (f == 7) return 0;
        return f;
    };
    config.blendSrcFactor = factor(gx.blendSrcFactor);
    config.blendDstFactor = factor(gx.blendDstFactor);
    // -1 means no constant alpha. It is chosen unless the EFB has alpha and alpha writes are on,
    // so a stale dstAlpha does not reach the key.
    config.dstAlpha = efbAlpha && gx.alphaUpdate != 0 ? gx.dstAlpha : -1;
    // Culling front faces (1) leaves back faces to draw, so their bias applies; in the other modes
    // the front bias is used for both facings.
    if (config.cullMode == 1) {
        config.depthBiasConstant = gx.depthBias.backConstant;
        config.depthBiasSlope = gx.depthBias.backSlope;
    } else {
        config.depthBiasConstant = gx.depthBias.frontConstant;
        config.depthBiasSlope = gx.depthBias.frontSlope;
    }
    config.depthBiasClamp = gx.depthBias.clamp;
    config.depthTest = gx.depthTest;
    config.depthWrite = gx.depthWrite;
    config.colorUpdate = gx.colorUpdate;
    config.alphaUpdate = gx.alphaUpdate != 0 && efbAlpha ? 1 : 0;
    config.version = kPipelineConfigVersion;
    config.tag = kSpecialisedTag;
    // Comes last, since it settles values copied above. Depth, cull and blend fields are not
    // covered: a bad one there is left for validate_pipeline_config to refuse.
    settle_pipeline_config(config);
}

// Afterwards the fields handled here lie in ranges that valid_shader_config and generator_accepts
// take, so such a value is approximated instead of costing the draw. A second run changes nothing.
void settle_pipeline_config(PipelineConfig& config) {
    ShaderConfig& c = config.shaderConfig;
    if (!fog_has_formula(c.fogType)) {
        int32_t type = c.fogType;
        settle(type, 0, "fog type", "without fog");
        c.fogType = static_cast<uint8_t>(type);
    }
    for (TevStage& s : c.tevStages) {
        for (int32_t* arg : {&s.colorA, &s.colorB, &s.colorC, &s.colorD}) {
            settle_nearest(*arg, "TEV colour argument", {{0, 15}});
        }
        for (int32_t* arg : {&s.alphaA, &s.alphaB, &s.alphaC, &s.alphaD}) {
            settle_nearest(*arg, "TEV alpha argument", {{0, 7}});
        }
        settle_tev_op(s.colorOp, "colour");
        settle_tev_op(s.alphaOp, "alpha");
        // Colour selections 8-11 and alpha selections 8-15 name nothing.
        settle_nearest(s.kcSel, "konstant colour selection", {{0, 7}, {12, 31}});
        settle_nearest(s.kaSel, "konstant alpha selection", {{0, 7}, {16, 31}});
        settle_nearest(s.indFormat, "indirect format", {{0, 3}});
        settle_nearest(s.indAlphaSel, "bump alpha selection", {{0, 3}});
        for (int32_t* wrap : {&s.indWrapS, &s.indWrapT}) {
            // An undefined wrap of 7 goes to 0, not to the nearest defined 6.
            if (*wrap < 0 || *wrap > 6) settle(*wrap, 0, "indirect wrap", "without wrap");
        }
    }
    for (IndStage& s : c.indStages) {
        for (int32_t* scale : {&s.scaleS, &s.scaleT}) {
            if (*scale < 0 || *scale > 8) settle(*scale, 0, "indirect scale", "at scale 1");
        }
    }
    AlphaCompare& a = c.alphaCompare;
    settle_nearest(a.comp0, "alpha compare function", {{0, 7}});
    settle_nearest(a.comp1, "alpha compare function", {{0, 7}});
    settle_nearest(a.op, "alpha compare operation", {{0, 3}});
    settle_nearest(a.ref0, "alpha reference", {{0, 255}});
    settle_nearest(a.ref1, "alpha reference", {{0, 255}});
}

// Decides whether a draw goes on: false means it is dropped. info must have been built from the
// same key. Reports are made once per cause, so a draw repeated each frame does not fill the log.
bool admit_pipeline_config(const PipelineConfig& config, const ShaderInfo& info) {
    const ShaderConfig& c = config.shaderConfig;
    for (uint32_t t = 0; t < c.texGens.size(); ++t) {
        const TexGen& g = c.texGens[t];
        // Types 2-9 are passed over, whatever their source; for the rest a source outside 0-20 is
        // reported if the coordinate is sampled.
        if (!info.sampledTexCoords.test(t) || in(g.type, 2, 9) || in(g.src, 0, 20)) continue;
        if (first_report("texture coordinate without a source", t)) {
            Log.warn("GX texture coordinate {} is read, but no texture coordinate generator makes it (undefined on "
                     "console): drawn from the source (0, 0, 0, 1)",
                     t);
        }
    }
    std::string_view why;
    if (validate_pipeline_config(config, info, &why)) return true;
    if (first_report(fmt::format("unusable pipeline key: {}", why), 0)) {
        Log.warn("draw dropped: its pipeline key is unusable ({})", why);
    }
    return false;
}

// For callers that hold no shader information. A failure is explained through reason when that is
// not null; on success it is left untouched.
bool validate_pipeline_config(const PipelineConfig& config, std::string_view* reason) {
    std::string_view why;
    // The shader information indexes with the key's fields: only a key of valid ranges may be described.
    if (!valid_shader_config(config.shaderConfig, why)) {
        if (reason != nullptr) *reason = why;
        return false;
    }
    return validate_pipeline_config(config, build_shader_info(config.shaderConfig), reason);
}

bool validate_pipeline_config(const PipelineConfig& config, const ShaderInfo& info, std::string_view* reason) {
    std::string_view why;
    const auto fail = [&](std::string_view text) {
        if (reason != nullptr) *reason = text;
        return false;
    };
    if (config.version != kPipelineConfigVersion) return fail("wrong config version");
    if (config.tag != kSpecialisedTag && config.tag != kUberTag) return fail("unknown key tag");
    if (!valid_shader_config(config.shaderConfig, why)) return fail(why);
    // Uber keys skip this check: uber_pipeline_config resets their vertex attributes, so the
    // demand for a position would refuse them.
    if (config.tag == kSpecialisedTag && !generator_accepts(config.shaderConfig, info, why)) return fail(why);
    if (!in(config.depthFunc, 0, 7)) return fail("invalid depth function");
    if (!in(config.cullMode, 0, 3)) return fail("invalid cull mode");
    if (!in(config.blendMode, 0, 3)) return fail("invalid blend mode");
    if (!in(config.blendSrcFactor, 0, 7) || !in(config.blendDstFactor, 0, 7)) return fail("invalid blend factor");
    if (!in(config.logicOp, 0, 15)) return fail("invalid logic operation");
    if (!in(config.dstAlpha, -1, 255)) return fail("invalid destination alpha");
    // describe_pipeline converts the constant to an integer, which is undefined for NaN or
    // infinity.
    if (!std::isfinite(config.depthBiasConstant) || !std::isfinite(config.depthBiasSlope) ||
        !std::isfinite(config.depthBiasClamp)) {
        return fail("invalid depth bias");
    }
    if (!flag(config.depthTest) || !flag(config.depthWrite) || !flag(config.alphaUpdate) ||
        !flag(config.colorUpdate)) {
        return fail("invalid write flags");
    }
    return true;
}

// Drops the shader state from the key, so that draws with different shaders but the same
// fixed-function state map to one pipeline.
PipelineConfig uber_pipeline_config(const PipelineConfig& config) {
    PipelineConfig out = config;
    out.tag = kUberTag;
    out.shaderConfig = ShaderConfig{};
    // The primitive class (bits 0-1) and depth freeze stay.
    out.shaderConfig.configFlags = config.shaderConfig.configFlags & (3u | ConfigDepthFreeze);
    // Pipelines depend on whether the constant alpha is absent, zero or something else; the value
    // itself is set per draw by render. 128 and 255 both become 1.
    if (out.dstAlpha != -1 && out.dstAlpha != 0) out.dstAlpha = 1;
    return out;
}

// Picks how the constant alpha reaches the target. describe_pipeline multiplies the blend constant
// by the shader's alpha, so that alpha has to be 1, which would disturb a colour blend that reads
// source alpha.
AlphaPlan plan_dst_alpha(const PipelineConfig& config, const gfx::RenderTargetLayout& layout, bool dualSource) {
    if (config.alphaUpdate == 0 || config.dstAlpha == -1 || config.dstAlpha == 0) return {};
    // Here no colour result depends on source alpha, so the shader can output 1 in a single pass.
    // Blend mode 1 is the one that uses the factors.
    if (config.colorUpdate == 0 || config.blendMode != 1 ||
        (!is_alpha_factor(config.blendSrcFactor) && !is_alpha_factor(config.blendDstFactor))) {
        return {DstAlphaMode::ForceOne, false};
    }
    // WebGPU allows dual-source blending with one colour target, so a layout with more of them
    // falls through to the alpha pre-pass.
    if (dualSource && layout.colorCount == 1) return {DstAlphaMode::DualSource, false};
    return {DstAlphaMode::None, true};
}

gfx::CompiledPipeline create_pipeline(const PipelineConfig& config, const gfx::RenderTargetLayout& layout) {
    // The layout is part of the identity, since the same key needs another pipeline for other
    // target formats or sample counts.
    const uint64_t id = gfx::pipeline_id(gfx::config_hash(gfx::ShaderType::GX, config_bytes(config)), layout);
    PipelineOptions options{DstAlphaMode::None, config.colorUpdate != 0, config.alphaUpdate != 0,
                            config.depthWrite != 0};
    const AlphaPlan plan = plan_dst_alpha(config, layout, webgpu::g_dualSourceBlendingSupported);
    options.dstAlphaMode = plan.mode;
    gfx::CompiledPipeline out;
    if (plan.prePass) {
        // The pre-pass writes alpha and nothing else. Leaving depth alone lets the main pass test
        // against the same depth values.
        const PipelineOptions alpha{DstAlphaMode::ForceOne, false, config.alphaUpdate != 0, false};
        out.prePass = build_one(config, layout, alpha, id, "alpha");
        if (!out.prePass) return {};
        // The main pass must not overwrite the alpha the pre-pass stored.
        options.alphaWrite = false;
    }
    out.main = build_one(config, layout, options, id, "main");
    if (!out.main) return {};
    return out;
}

// desc holds pointers into out, to its depth, blend, target and fragment parts, so out must stay
// in place, uncopied, until the pipeline is created. The modules and the label are left to
// build_pipeline.
void describe_pipeline(const PipelineConfig& config, const gfx::RenderTargetLayout& layout,
                       const PipelineOptions& options, PipelineDescriptorParts& out) {
    out = PipelineDescriptorParts{};
    wgpu::RenderPipelineDescriptor& d = out.desc;
    d.layout = sPipelineLayout;
    d.vertex.entryPoint = "vs_main";
    d.primitive.topology = wgpu::PrimitiveTopology::TriangleList;
    d.primitive.stripIndexFormat = wgpu::IndexFormat::Undefined;
    d.primitive.frontFace = wgpu::FrontFace::CW;
    d.primitive.cullMode = cull_mode(config.cullMode);

    if (layout.depthFormat != wgpu::TextureFormat::Undefined) {
        wgpu::DepthStencilState& ds = out.depthStencil;
        ds.format = layout.depthFormat;
        // With the depth test off, depth is not written either, and the comparison accepts every
        // fragment.
        ds.depthWriteEnabled = config.depthTest != 0 && options.depthWrite ? wgpu::OptionalBool::True
                                                                           : wgpu::OptionalBool::False;
        ds.depthCompare = config.depthTest != 0 ? depth_compare(config.depthFunc) : wgpu::CompareFunction::Always;
        ds.stencilReadMask = 0xFFFFFFFF;
        ds.stencilWriteMask = 0xFFFFFFFF;
        // Negated because stored depth is reversed. A constant of 0.5 gives floor(-0.5) = -1, -0.5
        // gives 1 and 0 stays 0.
        const float c = config.depthBiasConstant;
        // Away from zero: a bias of 0.5 still moves the depth.
        ds.depthBias = static_cast<int32_t>(c > 0.0f ? std::floor(-c) : std::ceil(-c));
        ds.depthBiasSlopeScale = -config.depthBiasSlope;
        ds.depthBiasClamp = webgpu::g_hasCoreFeatures ? config.depthBiasClamp : 0.0f;
        d.depthStencil = &ds;
    }

    wgpu::BlendState& blend = out.blend;
    blend.color = colour_blend(config);
    // With a constant alpha the result is the blend constant times the shader's alpha, and the
    // destination drops out: 128 / 255 stores about 0.5 if the shader outputs 1.
    blend.alpha = config.dstAlpha == -1
                      ? blend.color
                      : wgpu::BlendComponent{wgpu::BlendOperation::Add, wgpu::BlendFactor::Constant,
                                             wgpu::BlendFactor::Zero};
    if (options.dstAlphaMode == DstAlphaMode::DualSource) {
        use_second_source(blend.color);
        use_second_source(blend.alpha);
    }

    const uint32_t count = std::min<uint32_t>(layout.colorCount, 8);
    for (uint32_t i = 0; i < count; ++i) {
        wgpu::ColorTargetState& t = out.targets[i];
        t.format = layout.colors[i].format;
        if (i == 0) {
            t.blend = &blend;
            t.writeMask = wgpu::ColorWriteMask::None;
            if (options.colorWrite) t.writeMask |= wgpu::ColorWriteMask::Red | wgpu::ColorWriteMask::Green |
                                                   wgpu::ColorWriteMask::Blue;
            if (options.alphaWrite) t.writeMask |= wgpu::ColorWriteMask::Alpha;
        } else {
            // The normal buffer follows depth: it is written where depth is.
            const bool writes = layout.colors[i].role == 1 && config.depthTest != 0 && options.depthWrite;
            t.writeMask = writes ? wgpu::ColorWriteMask::All : wgpu::ColorWriteMask::None;
        }
    }
    out.fragment.entryPoint = "fs_main";
    out.fragment.targetCount = count;
    out.fragment.targets = out.targets.data();
    d.fragment = &out.fragment;

    d.multisample.count = layout.sampleCount;
    d.multisample.mask = 0xFFFFFFFF;
    d.multisample.alphaToCoverageEnabled = false;
}

wgpu::RenderPipeline build_pipeline(const PipelineConfig& config, const gfx::RenderTargetLayout& layout,
                                    const PipelineOptions& options, std::span<const wgpu::VertexBufferLayout> buffers,
                                    const wgpu::ShaderModule& module, std::string_view label) {
    PipelineDescriptorParts parts;
    describe_pipeline(config, layout, options, parts);
    // A string_view need not end in a zero byte, and the descriptor takes a C string; the copy
    // provides one and lives until creation is done.
    const std::string name(label);
    parts.desc.label = name.c_str();
    parts.desc.vertex.module = module;
    parts.desc.vertex.bufferCount = buffers.size();
    parts.desc.vertex.buffers = buffers.data();
    parts.fragment.module = module;
    return create_render_pipeline(parts.desc);
}

// Returns the handle of a group for the textures bound now, or 0 when the shader samples none;
// render then leaves group 2 as it is. The texture binds are read here and not again in render.
uint64_t build_bind_groups(const ShaderInfo& info) {
    const std::bitset<8> used = info.sampledTextures | info.indTextures;
    if (used.none()) return 0;
    std::array<wgpu::BindGroupEntry, 16> entries{};
    for (uint32_t i = 0; i < 8; ++i) {
        const gfx::TextureBind& bind = g_gxState.textureBinds[i];
        wgpu::TextureView view;
        wgpu::Sampler sampler;
        if (bind.texture && bind.texture->view && used.test(i)) {
            view = bind.texture->view;
            sampler = gfx::sampler_ref(bind.get_descriptor());
        }
        entries[2 * i].binding = 2 * i;
        // The layout has 16 entries and each must be filled, so an unused, unbound or viewless map
        // gets the placeholder. It also keeps a texture left on an unused map from making a
        // different group.
        entries[2 * i].textureView = view ? view : sEmptyTextureView;
        entries[2 * i + 1].binding = 2 * i + 1;
        entries[2 * i + 1].sampler = sampler ? sampler : sEmptySampler;
    }
    wgpu::BindGroupDescriptor desc{};
    desc.label = "GX Texture Bind Group";
    desc.layout = sTextureBindGroupLayout;
    desc.entryCount = entries.size();
    desc.entries = entries.data();
    return gfx::bind_group_ref(static_cast<const WGPUBindGroupDescriptor&>(desc));
}

void render(const DrawData& draw, const wgpu::RenderPassEncoder& pass) {
    gfx::CompiledPipeline pipeline;
    gfx::detail::Resources& res = *gfx::detail::resources();
    // A pipeline that get_pipeline cannot supply costs this draw and not the frame; the count
    // shows how many were skipped.
    if (!gfx::get_pipeline(draw.pipeline, pipeline)) {
        std::atomic_ref(res.stats.skippedDraws).fetch_add(1, std::memory_order_relaxed);
        return;
    }
    pass.SetImmediates(0, draw.immediates.data(), draw.immediates.size());
    // The uniform group is shared between draws, and the dynamic offset selects this draw's block
    // in it.
    pass.SetBindGroup(1, res.uniformBindGroup, 1, &draw.uniformRange.offset);
    if (draw.bindGroup != 0) pass.SetBindGroup(2, gfx::find_bind_group(draw.bindGroup));
    if (draw.indexCount != 0) {
        pass.SetIndexBuffer(res.indexBuffer, wgpu::IndexFormat::Uint16, draw.indexRange.offset, draw.indexRange.size);
    }
    if (draw.dstAlpha != -1) {
        const wgpu::Color constant{0.0, 0.0, 0.0, static_cast<double>(draw.dstAlpha) / 255.0};
        pass.SetBlendConstant(&constant);
    }
    // Both passes draw the same geometry with the bindings set above; just the pipeline changes.
    const auto encode = [&](const wgpu::RenderPipeline& p) {
        gfx::bind_pipeline(p, pass);
        if (draw.indexCount != 0) {
            pass.DrawIndexed(draw.indexCount, draw.instanceCount, 0, 0, 0);
        } else {
            pass.Draw(draw.vertexCount, draw.instanceCount, 0, 0);
        }
    };
    // The order matters: main may write depth, and a pre-pass after it would fail a strict depth
    // comparison against its own surface.
    if (pipeline.prePass) encode(pipeline.prePass);
    encode(pipeline.main);
}

// Needs the bind group layouts in the gfx resources, so those have to exist first. Without a
// device it does nothing and creates no handles.
void create_pipeline_objects() {
    if (!webgpu::g_device) return;
    const wgpu::Device& device = webgpu::g_device;

    std::array<wgpu::BindGroupLayoutEntry, 16> layoutEntries{};
    for (uint32_t i = 0; i < 8; ++i) {
        // Map i uses binding 2i for its texture and 2i + 1 for its sampler; build_bind_groups
        // fills its entries by the same rule.
        wgpu::BindGroupLayoutEntry& texture = layoutEntries[2 * i];
        texture.binding = 2 * i;
        texture.visibility = wgpu::ShaderStage::Fragment;
        texture.texture.sampleType = wgpu::TextureSampleType::Float;
        texture.texture.viewDimension = wgpu::TextureViewDimension::e2D;
        wgpu::BindGroupLayoutEntry& sampler = layoutEntries[2 * i + 1];
        sampler.binding = 2 * i + 1;
        sampler.visibility = wgpu::ShaderStage::Fragment;
        sampler.sampler.type = wgpu::SamplerBindingType::Filtering;
    }
    wgpu::BindGroupLayoutDescriptor layoutDesc{};
    layoutDesc.label = "GX Texture Bind Group Layout";
    layoutDesc.entryCount = layoutEntries.size();
    layoutDesc.entries = layoutEntries.data();
    sTextureBindGroupLayout = device.CreateBindGroupLayout(&layoutDesc);

    wgpu::SamplerDescriptor samplerDesc{};
    samplerDesc.label = "Empty sampler";
    samplerDesc.lodMaxClamp = 32.0f;
    samplerDesc.maxAnisotropy = 1;
    sEmptySampler = gfx::sampler_ref(samplerDesc);

    wgpu::TextureDescriptor textureDesc{};
    textureDesc.label = "Empty texture";
    // One texel that is not written here; WebGPU clears new textures to zero, so it reads as zero.
    textureDesc.size = {1, 1, 1};
    textureDesc.format = wgpu::TextureFormat::RGBA8Unorm;
    textureDesc.usage = wgpu::TextureUsage::TextureBinding;
    textureDesc.mipLevelCount = 1;
    textureDesc.sampleCount = 1;
    sEmptyTexture = device.CreateTexture(&textureDesc);
    sEmptyTextureView = sEmptyTexture.CreateView();

    std::array<wgpu::BindGroupEntry, 16> entries{};
    for (uint32_t i = 0; i < 8; ++i) {
        entries[2 * i].binding = 2 * i;
        entries[2 * i].textureView = sEmptyTextureView;
        entries[2 * i + 1].binding = 2 * i + 1;
        entries[2 * i + 1].sampler = sEmptySampler;
    }
    wgpu::BindGroupDescriptor groupDesc{};
    groupDesc.label = "GX Empty Texture Bind Group";
    groupDesc.layout = sTextureBindGroupLayout;
    groupDesc.entryCount = entries.size();
    groupDesc.entries = entries.data();
    g_emptyTextureBindGroup = device.CreateBindGroup(&groupDesc);

    const gfx::detail::Resources& res = *gfx::detail::resources();
    // The position in this array is the group number that render passes to SetBindGroup: 1 for
    // uniforms, 2 for textures.
    const wgpu::BindGroupLayout groups[] = {res.staticBindGroupLayout, res.uniformBindGroupLayout,
                                            sTextureBindGroupLayout};
    wgpu::PipelineLayoutDescriptor pipelineDesc{};
    pipelineDesc.label = "GX Pipeline Layout";
    pipelineDesc.bindGroupLayoutCount = std::size(groups);
    pipelineDesc.bindGroupLayouts = groups;
    pipelineDesc.immediateSize = 64;
    sPipelineLayout = device.CreatePipelineLayout(&pipelineDesc);
}

// Clears the handles held here; WebGPU objects are reference counted, so a pipeline still held
// elsewhere keeps its layout alive. After this, create_pipeline_objects has to run again before
// anything is built.
void release_pipeline_objects() {
    sPipelineLayout = nullptr;
    g_emptyTextureBindGroup = nullptr;
    sEmptyTextureView = nullptr;
    sEmptyTexture = nullptr;
    sEmptySampler = nullptr;
    sTextureBindGroupLayout = nullptr;
}

const wgpu::PipelineLayout& pipeline_layout() { return sPipelineLayout; }
const wgpu::BindGroupLayout& texture_bind_group_layout() { return sTextureBindGroupLayout; }

}  // namespace kiln::gx

namespace kiln::gfx {
template <>
void encode_draw<gx::DrawData>(const void* payload, const wgpu::RenderPassEncoder& encoder,
                               const detail::RenderPass&) {
    gx::DrawData draw;
    // The payload comes as raw bytes with no promise of alignment, so it is copied into a real
    // DrawData before use.
    std::memcpy(&draw, payload, sizeof(draw));
    gx::render(draw, encoder);
}
}  // namespace kiln::gfx
