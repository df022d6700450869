// Pipeline keys from GX state (which states share a key and which do not), the destination-alpha plan, the
// fixed-function mapping of a key into a pipeline descriptor, the check of keys read from a file, uber keys and
// the encoder's skip of a pipeline that is not ready. No device is needed.
#include "pipeline_fixture.h"

#include "kiln/core/log.h"
#include "kiln/gfx/gpu.h"
#include "kiln/gx/pipeline.h"
#include "kiln/gx/pipeline_cache.h"
#include "kiln/webgpu/gpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <set>
#include <string>

namespace kiln::gx {
namespace {

using test::key_of;
using test::plain_state;

// Tests on this fixture work through the globals g_config and g_gxState, so both are put in a
// known state before each one. The descriptor and plan tests further down build their
// PipelineConfig by hand and do without it.
class PipelineKey : public ::testing::Test {
protected:
    // Replacing g_config drops what an earlier test configured. Taking the log and ignoring the
    // result discards lines already captured, so later counts see just the running test's output.
    void SetUp() override {
        g_config = {};
        g_config.logCallback = test::capture_pipeline_log;
        test::take_pipeline_log();
        plain_state();
    }
};

bool same_bytes(const PipelineConfig& a, const PipelineConfig& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// Two edits of the same base state and whether the resulting keys must be byte for byte equal.
// Each edit is applied to a fresh plain state, so a case lists just what it changes.
struct ShareCase {
    const char* name;
    std::function<void(GXState&)> a;
    std::function<void(GXState&)> b;
    // Used for both keys, since cull mode and depth freeze are expected to matter for triangles
    // but not for lines or points.
    GXPrimitive primitive;
    bool share;
};

// Checks both directions. If state without effect entered the key, identical pipelines would be
// built twice; if state with effect were left out, a draw would get the pipeline of a different
// state.
TEST_F(PipelineKey, StatesShareAKeyExactlyWhenTheyDrawAlike) {
    // Leaves the plain state as it is, so a case using it compares one edit against the baseline.
    const auto none = [](GXState&) {};
    const std::vector<ShareCase> cases = {
        {"equal states", none, none, GX_TRIANGLES, true},
        {"konst selection of a stage without konst input", [](GXState& s) { s.tevStages[0].kcSel = 5; },
         [](GXState& s) { s.tevStages[0].kaSel = 9; }, GX_TRIANGLES, true},
        {"konst selection of a stage reading the konst colour",
         [](GXState& s) {
             // Argument 14 makes the stage read the konst colour, which brings kcSel into the key:
             // 5 and 6 must now differ. In the case before, nothing reads it and a selection of 5
             // vanishes.
             s.tevStages[0].colorA = 14;
             s.tevStages[0].kcSel = 5;
         },
         [](GXState& s) {
             s.tevStages[0].colorA = 14;
             s.tevStages[0].kcSel = 6;
         },
         GX_TRIANGLES, false},
        {"konst alpha selection of a stage reading the konst alpha",
         [](GXState& s) {
             // Argument 6 is the alpha counterpart: it reads the konst alpha, so kaSel counts.
             s.tevStages[0].alphaD = 6;
             s.tevStages[0].kaSel = 1;
         },
         [](GXState& s) { s.tevStages[0].alphaD = 6; }, GX_TRIANGLES, false},
        {"alpha references while both compares pass", [](GXState& s) { s.alphaCompare.ref0 = 40; },
         [](GXState& s) { s.alphaCompare.ref1 = 90; }, GX_TRIANGLES, true},
        {"alpha reference of a real compare",
         [](GXState& s) { s.alphaCompare = {4, 40, 0, 7, 0}; }, [](GXState& s) { s.alphaCompare = {4, 41, 0, 7, 0}; },
         GX_TRIANGLES, false},
        {"matrix of an unused texgen", [](GXState& s) { s.texGens[3].mtx = 33; }, none, GX_TRIANGLES, true},
        {"matrix of a used texgen", [](GXState& s) { s.texGens[0].mtx = 33; }, none, GX_TRIANGLES, false},
        {"stages past the stage count", [](GXState& s) { s.tevStages[5].colorA = 3; }, none, GX_TRIANGLES, true},
        {"a second stage", [](GXState& s) { s.numTevStages = 2; }, none, GX_TRIANGLES, false},
        {"lighting controls of an unlit channel", [](GXState& s) { s.colorChannels[0].diffFn = 1; },
         [](GXState& s) { s.colorChannels[0].ambSrc = 1; }, GX_TRIANGLES, true},
        {"material source of an unlit channel", [](GXState& s) { s.colorChannels[0].matSrc = 1; }, none,
         GX_TRIANGLES, false},
        {"diffuse function of a lit channel",
         [](GXState& s) {
             s.colorChannels[1].lightingEnabled = 1;
             s.colorChannels[1].diffFn = 1;
         },
         [](GXState& s) { s.colorChannels[1].lightingEnabled = 1; }, GX_TRIANGLES, false},
        {"cull mode of a line draw", [](GXState& s) { s.cullMode = 1; }, [](GXState& s) { s.cullMode = 3; },
         GX_LINES, true},
        {"cull mode of a triangle draw", [](GXState& s) { s.cullMode = 1; }, [](GXState& s) { s.cullMode = 2; },
         GX_TRIANGLES, false},
        {"depth freeze of a point draw", [](GXState& s) { s.depthFreeze = 1; }, none, GX_POINTS, true},
        {"depth freeze of a triangle draw", [](GXState& s) { s.depthFreeze = 1; }, none, GX_TRIANGLES, false},
        {"destination-alpha factors without EFB alpha",
         [](GXState& s) {
             // Factors 6 and 7 are destination alpha and one minus destination alpha. An EFB
             // without alpha reads as alpha 1, so 6 becomes factor 1 (one) and 7 becomes factor 0
             // (zero), the same pair the other side sets directly.
             s.blendMode = 1;
             s.blendSrcFactor = 6;
             s.blendDstFactor = 7;
         },
         [](GXState& s) {
             s.blendMode = 1;
             s.blendSrcFactor = 1;
             s.blendDstFactor = 0;
         },
         GX_TRIANGLES, true},
        {"destination-alpha factors with EFB alpha",
         [](GXState& s) {
             // Pixel format 1 gives the EFB an alpha channel, so factor 6 depends on the stored
             // value and can no longer be folded into 1.
             s.pixelFormat = 1;
             s.blendMode = 1;
             s.blendSrcFactor = 6;
         },
         [](GXState& s) {
             s.pixelFormat = 1;
             s.blendMode = 1;
             s.blendSrcFactor = 1;
         },
         GX_TRIANGLES, false},
        {"constant alpha without EFB alpha", [](GXState& s) { s.dstAlpha = 10; },
         [](GXState& s) { s.dstAlpha = 200; }, GX_TRIANGLES, true},
        {"constant alpha with EFB alpha",
         [](GXState& s) {
             // With EFB alpha the constant is kept in the key, so 10 and 200 differ. In the case
             // above both are replaced by the same "no constant" value.
             s.pixelFormat = 1;
             s.dstAlpha = 10;
         },
         [](GXState& s) {
             s.pixelFormat = 1;
             s.dstAlpha = 200;
         },
         GX_TRIANGLES, false},
        {"back depth bias while front faces are kept", [](GXState& s) { s.depthBias.backConstant = 3.0f; }, none,
         GX_TRIANGLES, true},
        {"back depth bias while front faces are culled",
         [](GXState& s) {
             // Cull mode 1 removes front faces, so back faces are what is drawn and the back bias
             // is the one taken into the key.
             s.cullMode = 1;
             s.depthBias.backConstant = 3.0f;
         },
         [](GXState& s) { s.cullMode = 1; }, GX_TRIANGLES, false},
        {"matrices, colours and texture objects", [](GXState& s) {
             // Values that change from draw to draw have to stay out of the key, or each new
             // matrix or colour would ask for another pipeline.
             s.pnMtx[0].pos[0][0] = 2.0f;
             s.kColors[1][2] = 0.5f;
             s.texMaps[0].width = 64;
         },
         none, GX_TRIANGLES, true},
        {"array stride of a direct attribute", [](GXState& s) { s.arrays[GX_VA_POS].stride = 12; }, none,
         GX_TRIANGLES, true},
        {"array stride of an indexed attribute",
         [](GXState& s) {
             // Indexing is what makes the stride count: 8 against 16 gives two keys here, while
             // the direct position attribute above ignores its array.
             s.vtxDesc[GX_VA_TEX0] = GX_INDEX8;
             s.arrays[GX_VA_TEX0].stride = 8;
         },
         [](GXState& s) {
             s.vtxDesc[GX_VA_TEX0] = GX_INDEX8;
             s.arrays[GX_VA_TEX0].stride = 16;
         },
         GX_TRIANGLES, false},
        {"fog range adjustment", [](GXState& s) { s.fogRangeEnabled = 1; }, none, GX_TRIANGLES, false},
        {"primitive class", none, none, GX_LINES, false},
    };
    for (const ShareCase& c : cases) {
        // The edits go to the global state, so it is reset before each side. Without the second
        // reset, the changes of a would leak into b and could hide a difference.
        plain_state();
        c.a(g_gxState);
        const PipelineConfig a = key_of(c.primitive);
        plain_state();
        c.b(g_gxState);
        // The last case compares a line draw against a triangle draw of the same state.
        const PipelineConfig b = key_of(std::string(c.name) == "primitive class" ? GX_TRIANGLES : c.primitive);
        // Equality of the bytes is compared with the expectation, so a case fails both when keys
        // wrongly differ and when they wrongly match.
        EXPECT_EQ(same_bytes(a, b), c.share) << c.name;
        // Version 13 and tag 1 mark a specialised key of the present layout. Validation refuses
        // version 12, and uber keys carry kUberTag instead.
        EXPECT_EQ(a.version, 13u) << c.name;
        EXPECT_EQ(a.tag, 1u) << c.name;
    }
}

// Keys are compared as bytes, so a padding byte left over from earlier memory would make equal
// states look different.
TEST_F(PipelineKey, EveryByteIsWrittenWhateverTheMemoryHeldBefore) {
    // Several TEV stages and indirect stages make the builder fill more than the first entry of
    // those arrays.
    g_gxState.numTevStages = 3;
    g_gxState.numIndStages = 2;
    alignas(PipelineConfig) uint8_t first[sizeof(PipelineConfig)];
    alignas(PipelineConfig) uint8_t second[sizeof(PipelineConfig)];
    // 0xAA is 10101010 and 0x55 is 01010101, opposite in every bit. A byte that neither
    // construction nor populate_pipeline_config writes therefore shows up as a difference and
    // cannot match by chance.
    std::memset(first, 0xAA, sizeof(first));
    std::memset(second, 0x55, sizeof(second));
    // Placement new without parentheses does not clear the storage first, so padding may still
    // hold the fill pattern when the builder runs.
    populate_pipeline_config(*new (first) PipelineConfig, GX_TRIANGLES, GX_VTXFMT0);
    populate_pipeline_config(*new (second) PipelineConfig, GX_TRIANGLES, GX_VTXFMT0);
    EXPECT_EQ(std::memcmp(first, second, sizeof(first)), 0);
}

// Attributes are packed in attribute order without alignment gaps, and each entry records where
// its data starts in the vertex. Every format is set in slot 2 to show that the slot passed to
// key_of is the one read.
TEST_F(PipelineKey, AttributesGetOffsetsSizesAndArrayData) {
    GXState& s = g_gxState;
    s.vtxDesc[GX_VA_PNMTXIDX] = GX_DIRECT;
    s.vtxDesc[GX_VA_NRM] = GX_INDEX16;
    // NBT3 stands for normal, binormal and tangent with an index each: nine components in total
    // and three 16-bit indices, 6 bytes, in the vertex.
    s.vtxFmts[2][GX_VA_NRM] = {GX_NRM_NBT3, GX_S16, 14};
    s.arrays[GX_VA_NRM] = {nullptr, 0, 6, 0, {}};
    s.vtxDesc[GX_VA_TEX0] = GX_INDEX8;
    s.vtxFmts[2][GX_VA_TEX0] = {GX_TEX_ST, GX_U16, 7};
    // The stride 4 and the 1 after it are carried over for an indexed attribute and appear as the
    // fifth and seventh values of the expected entry.
    s.arrays[GX_VA_TEX0] = {nullptr, 0, 4, 1, {}};
    s.vtxFmts[2][GX_VA_POS] = {GX_POS_XY, GX_S16, 3};
    s.vtxFmts[2][GX_VA_CLR0] = {GX_CLR_RGB, GX_RGB565, 0};
    const ShaderConfig c = key_of(GX_TRIANGLES, GX_VTXFMT2).shaderConfig;

    struct Expect {
        uint32_t attr;
        AttrConfig config;
    };
    // The fourth value is the offset, a running sum of the sizes before it: matrix index 1 byte at
    // 0, position 4 at 1, normal indices 6 at 5, RGB565 colour 2 at 11, texture index 1 at 13.
    // Direct attributes have an array stride of 0.
    const Expect expected[] = {
        {GX_VA_PNMTXIDX, {GX_DIRECT, 1, 0, 0, 0, 0, 0, 0}},
        {GX_VA_POS, {GX_DIRECT, 2, GX_S16, 1, 0, 3, 0, 0}},    // 2 x 2 bytes
        {GX_VA_NRM, {GX_INDEX16, 9, GX_S16, 5, 6, 14, 0, 1}},  // three 16-bit indices
        {GX_VA_CLR0, {GX_DIRECT, 1, GX_RGB565, 11, 0, 0, 0, 0}},
        {GX_VA_TEX0, {GX_INDEX8, 2, GX_U16, 13, 4, 7, 1, 0}},
    };
    for (const Expect& e : expected) {
        EXPECT_EQ(std::memcmp(&c.attrs[e.attr], &e.config, sizeof(AttrConfig)), 0) << "attribute " << e.attr;
    }
    // 1 + 4 + 6 + 2 + 1 = 14 bytes per vertex.
    EXPECT_EQ(c.vtxStride, 14);
    const AttrConfig none;
    // Attributes that are not present must equal a default entry. That includes GX_VA_NBT: the
    // three-vector normal above is recorded under GX_VA_NRM.
    EXPECT_EQ(std::memcmp(&c.attrs[GX_VA_CLR1], &none, sizeof(none)), 0);
    EXPECT_EQ(std::memcmp(&c.attrs[GX_VA_NBT], &none, sizeof(none)), 0);
}

// reset_state undoes the plain state that SetUp prepared, which leaves no attribute enabled.
TEST_F(PipelineKey, ADrawWithoutAttributesHasStrideZeroAndDefaultEntries) {
    reset_state();
    const PipelineConfig key = key_of();
    EXPECT_EQ(key.shaderConfig.vtxStride, 0);
    const ShaderConfig defaults;
    EXPECT_EQ(std::memcmp(key.shaderConfig.attrs.data(), defaults.attrs.data(), sizeof(defaults.attrs)), 0);
    EXPECT_EQ(key.shaderConfig.tevSwapTable[1].green, 0);  // the GX state's table (0, 0, 0, 3), not the default
}

// Builds keys from nearly the same state, first without and then with EFB alpha, to show which
// fields are rewritten on the way into the key.
TEST_F(PipelineKey, FixedFunctionFieldsFollowTheStateAndTheEfbFormat) {
    GXState& s = g_gxState;
    s.cullMode = 1;
    // Front constant and slope are 1 and 2, back constant and slope 3 and 4, and the clamp is 5.
    // With front faces culled the key takes 3, 4 and 5.
    s.depthBias = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    s.blendMode = 1;
    // The reverse pair of the sharing case: without EFB alpha, 7 folds to 0 and 6 to 1.
    s.blendSrcFactor = 7;
    s.blendDstFactor = 6;
    s.dstAlpha = 99;
    PipelineConfig key = key_of();
    EXPECT_EQ(key.blendSrcFactor, 0);
    EXPECT_EQ(key.blendDstFactor, 1);
    EXPECT_EQ(key.dstAlpha, -1);
    EXPECT_EQ(key.alphaUpdate, 0);  // no alpha in the EFB
    EXPECT_EQ(key.depthBiasConstant, 3.0f);
    EXPECT_EQ(key.depthBiasSlope, 4.0f);
    EXPECT_EQ(key.depthBiasClamp, 5.0f);

    // The same state once alpha is stored: the factors and the constant 99 now reach the key
    // unchanged.
    s.pixelFormat = 1;
    key = key_of();
    EXPECT_EQ(key.blendSrcFactor, 7);
    EXPECT_EQ(key.dstAlpha, 99);
    EXPECT_EQ(key.alphaUpdate, 1);
    // A constant alpha has no effect when alpha is not written, so it drops to -1 even though the
    // EFB has alpha.
    s.alphaUpdate = 0;
    EXPECT_EQ(key_of().dstAlpha, -1);

    // Lines have no faces, so cull mode 1 becomes 0. The bias must be chosen after that step:
    // going by the original mode would pick the back constant 3 instead of the front constant 1.
    key = key_of(GX_LINESTRIP);
    EXPECT_EQ(key.cullMode, 0);
    EXPECT_EQ(key.depthBiasConstant, 1.0f);  // front bias once nothing is culled
    EXPECT_EQ(key.shaderConfig.primitive_class(), PrimLineStrip);
}

TEST_F(PipelineKey, AnInvalidVertexTypeIsFatal) {
    // This style runs the test binary again for the child process instead of carrying on from a
    // plain fork, which matters when other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so the bad vertex type does not stay in this
    // process's state. The message is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(
        {
            g_gxState.vtxDesc[GX_VA_TEX1] = 7;
            key_of();
        },
        "populate_pipeline_config: Invalid vertex type GXAttrType\\(7\\)");
}

// One row of the decision table: the key fields that matter, then the device and target
// conditions, then the expected plan.
struct PlanCase {
    uint8_t alphaUpdate;
    int32_t dstAlpha;
    uint8_t colorUpdate;
    int32_t blendMode;
    int32_t src;
    int32_t dst;
    // Whether dual-source blending is available.
    bool dual;
    // Number of colour targets; the second one is the normal buffer.
    uint32_t colours;
    DstAlphaMode mode;
    bool prePass;
};

// The difficulty is a draw that blends by its source alpha while storing a constant alpha, since
// one alpha output cannot serve both. Without a constant to store the plan is None. If blending
// does not need source alpha, ForceOne is enough. Otherwise dual source is used when the device
// has it and there is one target, and a pre-pass when not.
TEST(PipelinePlan, DestinationAlphaModeAndPrePass) {
    using M = DstAlphaMode;
    const PlanCase cases[] = {
        {0, 50, 1, 1, 4, 5, true, 1, M::None, false},    // alpha not written
        {1, -1, 1, 1, 4, 5, true, 1, M::None, false},    // no constant alpha
        {1, 0, 1, 1, 4, 5, true, 1, M::None, false},     // a constant of 0 counts as none
        {1, 50, 0, 1, 4, 5, true, 1, M::ForceOne, false},   // colour not written
        {1, 50, 1, 0, 4, 5, true, 1, M::ForceOne, false},   // no blending
        {1, 50, 1, 1, 1, 0, true, 1, M::ForceOne, false},   // blending without source alpha
        {1, 50, 1, 1, 1, 5, true, 1, M::DualSource, false},  // one alpha factor is enough
        {1, 50, 1, 1, 4, 5, true, 2, M::None, true},     // a normal buffer rules out dual source
        {1, 50, 1, 1, 4, 1, false, 1, M::None, true},    // no dual-source blending
    };
    for (const PlanCase& c : cases) {
        // A new config for each row keeps fields from one row out of the next. Those not set here
        // stay at their defaults.
        PipelineConfig config;
        config.alphaUpdate = c.alphaUpdate;
        config.dstAlpha = c.dstAlpha;
        config.colorUpdate = c.colorUpdate;
        config.blendMode = c.blendMode;
        config.blendSrcFactor = c.src;
        config.blendDstFactor = c.dst;
        gfx::RenderTargetLayout layout;
        layout.colorCount = c.colours;
        const AlphaPlan plan = plan_dst_alpha(config, layout, c.dual);
        // The row's inputs are printed on failure because the rows have no names.
        EXPECT_EQ(plan.mode, c.mode) << c.alphaUpdate << " " << c.dstAlpha << " " << c.blendMode << " " << c.src;
        EXPECT_EQ(plan.prePass, c.prePass) << c.alphaUpdate << " " << c.dstAlpha << " " << c.src << " " << c.colours;
    }
}

// A 640 by 480 target set with depth and four samples. Asking for more than one colour adds the
// normal buffer as the second target.
gfx::RenderTargetLayout scene_layout(uint32_t colours) {
    gfx::RenderTargetLayout layout;
    layout.colorCount = colours;
    layout.colors[0] = {0, wgpu::TextureFormat::RGBA8Unorm, 640, 480};
    if (colours > 1) layout.colors[1] = {1, wgpu::TextureFormat::RGBA16Float, 640, 480};
    layout.depthFormat = wgpu::TextureFormat::Depth32Float;
    layout.sampleCount = 4;
    return layout;
}

// Left to its defaults, it describes a pipeline for a single colour target with default options.
PipelineDescriptorParts describe(const PipelineConfig& config, PipelineOptions options = {},
                                 uint32_t colours = 1) {
    PipelineDescriptorParts parts;
    describe_pipeline(config, scene_layout(colours), options, parts);
    return parts;
}

// Depth is stored reversed, with nearer being larger, so the ordered comparisons swap direction:
// function 1 (less) becomes Greater and 6 (greater or equal) becomes LessEqual. Never, Equal,
// NotEqual and Always stay as they are.
TEST(PipelineDescriptor, DepthComparesAreReversedAndTheTestCanBeOff) {
    using C = wgpu::CompareFunction;
    const C expected[] = {C::Never, C::Greater, C::Equal, C::GreaterEqual, C::Less, C::NotEqual, C::LessEqual,
                          C::Always};
    PipelineConfig config;
    config.depthTest = 1;
    config.depthWrite = 1;
    for (int32_t fn = 0; fn < 8; ++fn) {
        config.depthFunc = fn;
        const PipelineDescriptorParts p = describe(config);
        ASSERT_NE(p.desc.depthStencil, nullptr);
        EXPECT_EQ(p.depthStencil.depthCompare, expected[fn]) << fn;
        EXPECT_EQ(p.depthStencil.depthWriteEnabled, wgpu::OptionalBool::True);
    }
    // Turning the test off also turns writing off, although depthWrite is still 1.
    config.depthTest = 0;
    const PipelineDescriptorParts off = describe(config);
    EXPECT_EQ(off.depthStencil.depthCompare, C::Always);
    EXPECT_EQ(off.depthStencil.depthWriteEnabled, wgpu::OptionalBool::False);
    config.depthTest = 1;
    // The last option is the depth write switch of the pass. It overrides a key that has both test
    // and write on.
    EXPECT_EQ(describe(config, {DstAlphaMode::None, true, true, false}).depthStencil.depthWriteEnabled,
              wgpu::OptionalBool::False);
    EXPECT_EQ(describe(config).desc.multisample.count, 4u);
}

// Reversed depth flips the sign of the bias. The descriptor takes a whole number, so the magnitude
// is rounded up: 2.25 becomes -3 and -3.75 becomes 4. Truncation would turn 0.5 into 0 and lose
// the bias altogether.
TEST(PipelineDescriptor, DepthBiasIsNegatedAndRoundedAwayFromZero) {
    struct Case {
        float constant;
        int32_t bias;
    };
    for (const Case c : {Case{0.5f, -1}, Case{2.0f, -2}, Case{2.25f, -3}, Case{-0.5f, 1}, Case{-3.75f, 4},
                         Case{0.0f, 0}}) {
        PipelineConfig config;
        config.depthBiasConstant = c.constant;
        config.depthBiasSlope = 1.5f;
        config.depthBiasClamp = 0.25f;
        // This flag is a global that decides whether the clamp is used, so it is set here and not
        // taken from whatever an earlier test left.
        webgpu::g_hasCoreFeatures = true;
        const PipelineDescriptorParts p = describe(config);
        EXPECT_EQ(p.depthStencil.depthBias, c.bias) << c.constant;
        // The slope is negated like the constant but not rounded, as it is a float. The clamp
        // keeps its sign.
        EXPECT_EQ(p.depthStencil.depthBiasSlopeScale, -1.5f);
        EXPECT_EQ(p.depthStencil.depthBiasClamp, 0.25f);
    }
    webgpu::g_hasCoreFeatures = false;
    PipelineConfig config;
    config.depthBiasClamp = 0.25f;
    EXPECT_EQ(describe(config).depthStencil.depthBiasClamp, 0.0f);  // the clamp needs core features
}

TEST(PipelineDescriptor, CullModesAndTheLayoutWithoutDepth) {
    using W = wgpu::CullMode;
    // Mode 3 culls both faces. WebGPU has no such cull mode, so the descriptor uses None and does
    // not by itself discard the draw.
    const W expected[] = {W::None, W::Front, W::Back, W::None};
    PipelineConfig config;
    for (int32_t mode = 0; mode < 4; ++mode) {
        config.cullMode = mode;
        const PipelineDescriptorParts p = describe(config);
        EXPECT_EQ(p.desc.primitive.cullMode, expected[mode]) << mode;
        // The winding is the same for each cull mode; culling front faces is expressed by the cull
        // mode and not by flipping frontFace.
        EXPECT_EQ(p.desc.primitive.frontFace, wgpu::FrontFace::CW);
        EXPECT_EQ(p.desc.primitive.topology, wgpu::PrimitiveTopology::TriangleList);
    }
    gfx::RenderTargetLayout noDepth = scene_layout(1);
    // An undefined depth format means a pass without a depth attachment, for which the descriptor
    // must not carry a depth-stencil state.
    noDepth.depthFormat = wgpu::TextureFormat::Undefined;
    PipelineDescriptorParts p;
    describe_pipeline(config, noDepth, {}, p);
    EXPECT_EQ(p.desc.depthStencil, nullptr);
}

TEST(PipelineDescriptor, BlendModesAndFactors) {
    using F = wgpu::BlendFactor;
    using O = wgpu::BlendOperation;
    // Factors 2 and 3 refer to the colour of the other side, so they mean destination colour as a
    // source factor and source colour as a destination factor. The other six are the same in both
    // tables.
    const F source[] = {F::Zero,     F::One,      F::Dst,      F::OneMinusDst,
                        F::SrcAlpha, F::OneMinusSrcAlpha, F::DstAlpha, F::OneMinusDstAlpha};
    const F destination[] = {F::Zero,     F::One,      F::Src,      F::OneMinusSrc,
                             F::SrcAlpha, F::OneMinusSrcAlpha, F::DstAlpha, F::OneMinusDstAlpha};
    PipelineConfig config;
    // No constant alpha, so the alpha channel is expected to use the same factors as colour.
    config.dstAlpha = -1;
    config.blendMode = 1;
    for (int32_t f = 0; f < 8; ++f) {
        // Using one number for both sides checks the two tables in a single loop.
        config.blendSrcFactor = f;
        config.blendDstFactor = f;
        const PipelineDescriptorParts p = describe(config);
        EXPECT_EQ(p.blend.color.operation, O::Add);
        EXPECT_EQ(p.blend.color.srcFactor, source[f]) << f;
        EXPECT_EQ(p.blend.color.dstFactor, destination[f]) << f;
        EXPECT_EQ(p.blend.alpha.srcFactor, source[f]) << f;  // alpha blends like colour without constant alpha
    }

    struct ModeCase {
        int32_t mode;
        int32_t logicOp;
        wgpu::BlendComponent expected;
    };
    // Mode 0 replaces the destination. In mode 2, the logic operations that blending can express
    // are clear (0), copy (3) and keep the destination (5). Mode 3 subtracts source from
    // destination: with 0.25 drawn over 0.75 the result is 0.5, which needs ReverseSubtract.
    const ModeCase modes[] = {
        {0, 0, {O::Add, F::One, F::Zero}},
        {2, 0, {O::Add, F::Zero, F::Zero}},
        {2, 3, {O::Add, F::One, F::Zero}},
        {2, 5, {O::Add, F::Zero, F::One}},
        {3, 0, {O::ReverseSubtract, F::One, F::One}},
    };
    for (const ModeCase& m : modes) {
        // The config still holds blend factor 7 on both sides from the loop above. The expected
        // factors show that modes 0, 2 and 3 ignore it.
        config.blendMode = m.mode;
        config.logicOp = m.logicOp;
        const wgpu::BlendComponent c = describe(config).blend.color;
        EXPECT_EQ(c.operation, m.expected.operation) << m.mode << " " << m.logicOp;
        EXPECT_EQ(c.srcFactor, m.expected.srcFactor) << m.mode << " " << m.logicOp;
        EXPECT_EQ(c.dstFactor, m.expected.dstFactor) << m.mode << " " << m.logicOp;
    }
}

TEST(PipelineDescriptor, AnUnsupportedLogicOperationIsDrawnAsACopyWithAWarning) {
    // This test does not use the fixture, so it installs the log capture and empties the log
    // itself.
    g_config = {};
    g_config.logCallback = test::capture_pipeline_log;
    test::take_pipeline_log();
    PipelineConfig config;
    config.blendMode = 2;
    config.logicOp = 6;  // xor
    const wgpu::BlendComponent c = describe(config).blend.color;
    // One and Zero is the same pair that logic operation 3, copy, gives.
    EXPECT_EQ(c.srcFactor, wgpu::BlendFactor::One);
    EXPECT_EQ(c.dstFactor, wgpu::BlendFactor::Zero);
    const auto lines = test::take_pipeline_log();
    EXPECT_EQ(test::count_log(lines, KILN_LOG_WARNING, "unsupported logic op 6, drawn as copy"), 1u);
}

// The options are, in order, the destination-alpha mode and the switches for writing colour, alpha
// and depth.
TEST(PipelineDescriptor, ConstantAlphaDualSourceAndWriteMasks) {
    PipelineConfig config;
    config.blendMode = 1;
    config.blendSrcFactor = 4;
    config.blendDstFactor = 5;
    config.dstAlpha = 80;
    // Depth writing needs the depth test on, and the second target's mask below follows depth
    // writing.
    config.depthTest = 1;
    PipelineDescriptorParts p = describe(config, {DstAlphaMode::DualSource, true, true, true});
    // The alpha channel is taken up by the constant: its factors store the first output's alpha
    // times the blend constant and nothing of the old value. Colour therefore takes its blending
    // alpha from the second output, Src1Alpha.
    EXPECT_EQ(p.blend.color.srcFactor, wgpu::BlendFactor::Src1Alpha);
    EXPECT_EQ(p.blend.color.dstFactor, wgpu::BlendFactor::OneMinusSrc1Alpha);
    EXPECT_EQ(p.blend.alpha.srcFactor, wgpu::BlendFactor::Constant);
    EXPECT_EQ(p.blend.alpha.dstFactor, wgpu::BlendFactor::Zero);
    EXPECT_EQ(p.targets[0].writeMask, wgpu::ColorWriteMask::All);

    // Without dual source the work can be split by write mask. This descriptor blends with the
    // ordinary source alpha and writes red, green and blue; the ForceOne one below writes alpha
    // alone, so the two do not overlap.
    p = describe(config, {DstAlphaMode::None, true, false, true}, 2);
    EXPECT_EQ(p.fragment.targetCount, 2u);
    EXPECT_EQ(p.blend.color.srcFactor, wgpu::BlendFactor::SrcAlpha);
    EXPECT_EQ(p.targets[0].writeMask,
              wgpu::ColorWriteMask::Red | wgpu::ColorWriteMask::Green | wgpu::ColorWriteMask::Blue);
    EXPECT_EQ(p.targets[1].writeMask, wgpu::ColorWriteMask::All);  // the normal buffer follows depth writes
    EXPECT_EQ(p.targets[1].blend, nullptr);
    EXPECT_EQ(describe(config, {DstAlphaMode::ForceOne, false, true, false}, 2).targets[1].writeMask,
              wgpu::ColorWriteMask::None);
    EXPECT_EQ(describe(config, {DstAlphaMode::ForceOne, false, true, false}, 2).targets[0].writeMask,
              wgpu::ColorWriteMask::Alpha);
}

// A build has no way to refuse a key, so a value outside an enumeration ends the process. Keys
// from a file go through validate_pipeline_config, which returns false for such values instead.
TEST(PipelineDescriptorDeath, InvalidEnumerationsInABuildAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::function<void(PipelineConfig&)> set;
        const char* message;
    };
    const Case cases[] = {
        {[](PipelineConfig& c) { c.cullMode = 4; }, "unsupported cull mode 4"},
        {[](PipelineConfig& c) {
             // The function is looked at just when the test is on; with it off the comparison is
             // Always, whatever depthFunc says.
             c.depthTest = 1;
             c.depthFunc = 8;
         },
         "invalid depth fn 8"},
        {[](PipelineConfig& c) { c.blendMode = 4; }, "unsupported blend mode 4"},
        {[](PipelineConfig& c) {
             // Blend factors are read in mode 1, so the mode has to be set for the bad factor to
             // be reached.
             c.blendMode = 1;
             c.blendDstFactor = 9;
         },
         "invalid blend factor 9"},
    };
    for (const Case& c : cases) {
        // The config is created and edited inside the statement, so all of it happens in the child
        // process.
        EXPECT_DEATH(
            {
                PipelineConfig config;
                c.set(config);
                describe(config);
            },
            c.message);
    }
}

TEST_F(PipelineKey, KeysFromTheCorpusAreValidAndDamagedOnesAreNot) {
    std::set<std::string> distinct;
    // corpus_state(i) sets up the global state and returns the primitive to draw it with. Each key
    // and the uber key made from it must pass validation.
    for (uint32_t i = 0; i < 300; ++i) {
        const GXPrimitive primitive = test::corpus_state(i);
        const PipelineConfig key = key_of(primitive);
        std::string_view reason;
        EXPECT_TRUE(validate_pipeline_config(key, &reason)) << i << ": " << reason;
        EXPECT_TRUE(validate_pipeline_config(uber_pipeline_config(key))) << i;
        // The key holds zero bytes, so the string is built with an explicit length; otherwise it
        // would end at the first zero.
        distinct.emplace(reinterpret_cast<const char*>(&key), sizeof(key));
    }
    // Different states may share a key, so 300 distinct ones are not required. The bound makes
    // sure the loop covered varied keys and not a few repeated ones.
    EXPECT_GT(distinct.size(), 250u);

    // plain_state is not called again, so this key comes from the state the last corpus round left
    // behind.
    const PipelineConfig good = key_of();
    // Each entry spoils one aspect of the good key. Many values lie just outside their range, such
    // as depth function 8 where 7 is the last or constant alpha 256 where 255 is, so a limit that
    // is off by one is noticed.
    const std::vector<std::pair<const char*, std::function<void(PipelineConfig&)>>> damage = {
        {"version", [](PipelineConfig& c) { c.version = 12; }},
        {"tag", [](PipelineConfig& c) { c.tag = 7; }},
        {"depth function", [](PipelineConfig& c) { c.depthFunc = 8; }},
        {"cull mode", [](PipelineConfig& c) { c.cullMode = -1; }},
        {"blend mode", [](PipelineConfig& c) { c.blendMode = 4; }},
        {"blend factor", [](PipelineConfig& c) { c.blendSrcFactor = 8; }},
        {"constant alpha", [](PipelineConfig& c) { c.dstAlpha = 256; }},
        {"depth bias", [](PipelineConfig& c) { c.depthBiasSlope = std::numeric_limits<float>::quiet_NaN(); }},
        {"write flag", [](PipelineConfig& c) { c.depthWrite = 2; }},
        {"vertex type", [](PipelineConfig& c) { c.shaderConfig.attrs[GX_VA_POS].attrType = 4; }},
        {"unused attribute", [](PipelineConfig& c) { c.shaderConfig.attrs[GX_VA_NBT].attrType = 1; }},
        {"stage count", [](PipelineConfig& c) { c.shaderConfig.numTevStages = 17; }},
        {"colour argument", [](PipelineConfig& c) { c.shaderConfig.tevStages[0].colorC = 16; }},
        {"tev bias", [](PipelineConfig& c) { c.shaderConfig.tevStages[0].colorOp.bias = 3; }},
        {"output register", [](PipelineConfig& c) { c.shaderConfig.tevStages[2].alphaOp.outReg = 4; }},
        {"swap table", [](PipelineConfig& c) { c.shaderConfig.tevSwapTable[2].blue = 4; }},
        {"texgen type", [](PipelineConfig& c) { c.shaderConfig.texGens[1].type = 11; }},
        {"alpha compare", [](PipelineConfig& c) { c.shaderConfig.alphaCompare.op = 4; }},
        {"indirect stages", [](PipelineConfig& c) { c.shaderConfig.numIndStages = 5; }},
        {"primitive flags", [](PipelineConfig& c) { c.shaderConfig.configFlags = 0x0B; }},
        {"padding", [](PipelineConfig& c) { c.shaderConfig.tevStages[0].pad[1] = 1; }},
        // In range, but refused by the shader generator.
        {"konst colour selection", [](PipelineConfig& c) {
             // Makes the stage read the konst colour. Selection 9 is within the field's range and
             // is refused because it is used.
             c.shaderConfig.tevStages[0].colorA = 14;
             c.shaderConfig.tevStages[0].kcSel = 9;
         }},
        {"konst alpha selection", [](PipelineConfig& c) {
             // Reads the konst alpha, for the same reason.
             c.shaderConfig.tevStages[0].alphaA = 6;
             c.shaderConfig.tevStages[0].kaSel = 12;
         }},
        {"no position", [](PipelineConfig& c) { c.shaderConfig.attrs[GX_VA_POS] = AttrConfig{}; }},
        {"indexed matrix index", [](PipelineConfig& c) {
             // A matrix index is accepted as direct data in the vertex, not as an index into an
             // array.
             c.shaderConfig.attrs[GX_VA_PNMTXIDX] = {GX_INDEX8, 1, 0, 12, 4, 0, 1, 0};
         }},
        {"texture coordinate count", [](PipelineConfig& c) {
             // A texture coordinate has one or two components, so a count of 3 is refused.
             c.shaderConfig.attrs[GX_VA_TEX0] = {GX_DIRECT, 3, GX_F32, 16, 0, 0, 0, 0};
         }},
        {"position of colour type", [](PipelineConfig& c) { c.shaderConfig.attrs[GX_VA_POS].compType = 5; }},
        {"fog type without a formula", [](PipelineConfig& c) { c.shaderConfig.fogType = 3; }},
        {"indirect wrap 7", [](PipelineConfig& c) { c.shaderConfig.tevStages[0].indWrapT = 7; }},
        {"indirect scale 9", [](PipelineConfig& c) {
             // Brings indirect stage 0 into use, so that its scale is one the shader would need.
             c.shaderConfig.numIndStages = 1;
             c.shaderConfig.indStages[0].scaleS = 9;
         }},
    };
    // Has to hold first: if the good key were refused for some other reason, every check for
    // refusal below would pass without proving anything.
    EXPECT_TRUE(validate_pipeline_config(good));
    // A coordinate read without a generator source is one the shader gives a meaning, (0, 0, 0, 1).
    PipelineConfig sourceless = good;
    sourceless.shaderConfig.tevStages[0].texCoordId = 1;
    EXPECT_TRUE(validate_pipeline_config(sourceless));
    for (const auto& [name, set] : damage) {
        // Starting from a copy of the good key keeps one entry's damage from adding to the next.
        PipelineConfig bad = good;
        set(bad);
        EXPECT_FALSE(validate_pipeline_config(bad)) << name;
    }
}

// Values no register field can hold but a key from elsewhere could: settling gives each its stated meaning (the
// expected key written here from those meanings), the result is a key the generator accepts, and each kind and
// value is reported once.
TEST_F(PipelineKey, SettlingGivesEveryUndefinedValueItsStatedMeaningOnce) {
    using Edit = std::function<void(ShaderConfig&)>;
    // Both edits are applied to the same base key: undefined makes the key to settle, stated makes
    // the key it must turn into.
    struct Case {
        const char* name;
        Edit undefined;
        Edit stated;
    };
    // Bias, scale and operation fall back to 0. The rest go to the nearest end of their range:
    // colour argument 16 to 15, alpha argument -2 to 0, konstant selection 40 to 31, reference 300
    // to 255. Bias 2 is valid in general but has no meaning on compare operation 9, so it is
    // cleared there too.
    const Case cases[] = {
        {"TEV bias 3", [](ShaderConfig& c) { c.tevStages[0].colorOp.bias = 3; },
         [](ShaderConfig& c) { c.tevStages[0].colorOp.bias = 0; }},
        {"TEV scale 4", [](ShaderConfig& c) { c.tevStages[0].alphaOp.scale = 4; },
         [](ShaderConfig& c) { c.tevStages[0].alphaOp.scale = 0; }},
        {"bias on a compare operation", [](ShaderConfig& c) { c.tevStages[0].colorOp = {9, 2, 0, 0, 1, {}}; },
         [](ShaderConfig& c) { c.tevStages[0].colorOp = {9, 0, 0, 0, 1, {}}; }},
        {"TEV operation 5", [](ShaderConfig& c) { c.tevStages[0].colorOp.op = 5; },
         [](ShaderConfig& c) { c.tevStages[0].colorOp.op = 0; }},
        {"colour argument 16", [](ShaderConfig& c) { c.tevStages[0].colorB = 16; },
         [](ShaderConfig& c) { c.tevStages[0].colorB = 15; }},
        {"alpha argument -2", [](ShaderConfig& c) { c.tevStages[0].alphaC = -2; },
         [](ShaderConfig& c) { c.tevStages[0].alphaC = 0; }},
        {"konstant colour selection 40", [](ShaderConfig& c) { c.tevStages[0].kcSel = 40; },
         [](ShaderConfig& c) { c.tevStages[0].kcSel = 31; }},
        {"indirect format 4", [](ShaderConfig& c) { c.tevStages[0].indFormat = 4; },
         [](ShaderConfig& c) { c.tevStages[0].indFormat = 3; }},
        {"bump alpha selection 5", [](ShaderConfig& c) { c.tevStages[0].indAlphaSel = 5; },
         [](ShaderConfig& c) { c.tevStages[0].indAlphaSel = 3; }},
        {"alpha compare function 9", [](ShaderConfig& c) { c.alphaCompare.comp0 = 9; },
         [](ShaderConfig& c) { c.alphaCompare.comp0 = 7; }},
        {"alpha compare operation 4", [](ShaderConfig& c) { c.alphaCompare.op = 4; },
         [](ShaderConfig& c) { c.alphaCompare.op = 3; }},
        {"alpha reference 300", [](ShaderConfig& c) { c.alphaCompare.ref1 = 300; },
         [](ShaderConfig& c) { c.alphaCompare.ref1 = 255; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reports are remembered across the process so that each is made once. Forgetting them
        // keeps an earlier test or case from silencing the warning this one counts.
        kiln::forget_reports_for_testing();
        test::take_pipeline_log();
        PipelineConfig expected = key_of();
        c.stated(expected.shaderConfig);
        PipelineConfig key = key_of();
        c.undefined(key.shaderConfig);
        // Shows that the value really is one that validation refuses, so the later success comes
        // from settling.
        EXPECT_FALSE(validate_pipeline_config(key));
        // Both rounds start from the same damaged key. Each must be settled fully, but the second
        // must not warn again.
        for (int round = 0; round < 2; ++round) {
            PipelineConfig settled = key;
            settle_pipeline_config(settled);
            EXPECT_TRUE(same_bytes(settled, expected));
            EXPECT_TRUE(validate_pipeline_config(settled));
        }
        // Counted after both rounds: one warning in total means the first reported the value and
        // the second stayed silent.
        EXPECT_EQ(test::count_log(test::take_pipeline_log(), KILN_LOG_WARNING, "GX "), 1u);
    }
}

// An uber key drops what describes the shader and keeps what the pipeline itself fixes, so many
// specialised keys can fall back on one pipeline.
TEST_F(PipelineKey, UberKeysKeepTheFixedFunctionStateAndTheirPrimitiveFlags) {
    GXState& s = g_gxState;
    s.depthFreeze = 1;
    s.fogRangeEnabled = 1;
    s.pixelFormat = 1;
    s.blendMode = 1;
    s.dstAlpha = 77;
    const PipelineConfig key = key_of();
    const PipelineConfig uber = uber_pipeline_config(key);
    EXPECT_EQ(uber.tag, kUberTag);
    // The first eight bytes are version 13 as a little-endian 32-bit number followed by the tag's
    // four characters. The U is not a hexadecimal digit, so it ends the escape before it.
    EXPECT_EQ(std::memcmp(&uber, "\x0D\x00\x00\x00UEBR", 8), 0);
    // Depth freeze stays; fog range adjustment was switched on as well and leaves no flag.
    EXPECT_EQ(uber.shaderConfig.configFlags, ConfigDepthFreeze);
    EXPECT_EQ(uber.shaderConfig.numTevStages, 0u);
    // The constant 77 is reduced to 1. The plan depends on whether there is a constant above zero,
    // not on its value, so different constants can share an uber key.
    EXPECT_EQ(uber.dstAlpha, 1);
    EXPECT_EQ(uber.blendMode, 1);
    // Compares 24 bytes starting at depthFunc, which relies on those fields lying next to each
    // other in PipelineConfig. Reordering them or inserting a field changes what this covers.
    EXPECT_EQ(std::memcmp(&uber.depthFunc, &key.depthFunc, 24), 0);  // depth, cull and blend fields
    // Zero stays 0, matching the plan's rule that a constant of 0 counts as none.
    s.dstAlpha = 0;
    EXPECT_EQ(uber_pipeline_config(key_of()).dstAlpha, 0);
    // Two specialised keys that differ only in their shader share one uber key.
    s.numTevStages = 4;
    // Four stages here against one below, with all other state equal, so the two specialised keys
    // differ in their shader part alone.
    const PipelineConfig other = key_of();
    s.numTevStages = 1;
    EXPECT_TRUE(same_bytes(uber_pipeline_config(other), uber_pipeline_config(key_of())));
}

TEST(PipelineRender, ADrawWhosePipelineIsNotReadyIsSkippedAndCounted) {
    // The counter is shared by the process, so the test checks the increase and not an absolute
    // value.
    const uint32_t before = test::stat(&KilnStats::skippedDraws);
    DrawData draw;
    // A pipeline reference that no build was started for, so looking it up cannot give a finished
    // pipeline.
    draw.pipeline = 0x1234;
    draw.indexCount = 6;
    render(draw, wgpu::RenderPassEncoder());  // a pass it must not touch
    // The second call shows that skips are counted per draw and not once per pipeline.
    render(draw, wgpu::RenderPassEncoder());
    EXPECT_EQ(test::stat(&KilnStats::skippedDraws), before + 2);
}

}  // namespace
}  // namespace kiln::gx
