// The GX state's start values, and the mapping of the game's viewports and scissors to the render target.
#include "frame_fixture.h"

#include <cmath>
#include <limits>

namespace kiln::gx::test {
namespace {

// The render target is the open frame's pass: a test that needs a size of its own opens a frame.
class State : public FrameTest {
protected:
    // Leaves an already open frame alone, so the scissor test can resize its target once per case
    // within one frame.
    void target(uint32_t width, uint32_t height) {
        if (!gfx::frame_open()) open_frame();
        set_render_target_size(width, height);
    }
};

// Pins the values that GxTest's SetUp leaves behind through reset_state(). Other tests here lean
// on them, such as the 640 x 480 viewports and policy 0.
TEST_F(State, StartsWithTheConsoleDefaults) {
    const GXState& s = g_gxState;
    EXPECT_EQ(s.dirtyFlags, 15);
    EXPECT_EQ(s.cullMode, 2);
    EXPECT_EQ(s.blendSrcFactor, 4);
    EXPECT_EQ(s.blendDstFactor, 5);
    EXPECT_EQ(s.depthFunc, 3);
    EXPECT_EQ(s.clearDepth, 0xFFFFFFu);
    EXPECT_EQ(s.clearColor, (Vec4{0, 0, 0, 1}));
    EXPECT_EQ(s.fogB, 0.5f);
    // The four switches are added up, so with values of 0 or 1 only a state with all four on gives
    // 4.
    EXPECT_EQ(s.depthTest + s.depthWrite + s.colorUpdate + s.alphaUpdate, 4);
    EXPECT_EQ(s.alphaCompare.comp0, 7);
    EXPECT_EQ(s.alphaCompare.comp1, 7);
    EXPECT_EQ(s.bpRegs[0xFE], 0xFFFFFFu);
    EXPECT_EQ(s.vtxSizeCacheFmt, 8);
    EXPECT_EQ(s.drawTransform, (std::array<float, 5>{1, 1, 1, 0, 0}));
    for (const TexGen& t : s.texGens) {
        EXPECT_EQ(t.type, 1);
        EXPECT_EQ(t.src, 21);
        EXPECT_EQ(t.mtx, 60);
        EXPECT_EQ(t.postMtx, 125);
    }
    // Row i is the expected table i in the order red, green, blue, alpha. Table 0 passes the
    // channels through, and tables 1 to 3 spread one colour channel over red, green and blue while
    // alpha stays 3.
    const int swaps[4][4] = {{0, 1, 2, 3}, {0, 0, 0, 3}, {1, 1, 1, 3}, {2, 2, 2, 3}};
    for (int i = 0; i < 4; ++i) {
        const SwapTable& t = s.tevSwapTable[i];
        EXPECT_EQ((std::array{t.red, t.green, t.blue, t.alpha}),
                  (std::array{swaps[i][0], swaps[i][1], swaps[i][2], swaps[i][3]}));
    }
    for (const TevStage& t : s.tevStages) {
        EXPECT_EQ(t.colorA, 15);
        EXPECT_EQ(t.alphaD, 7);
        EXPECT_EQ(t.texMapId, 255);
        EXPECT_EQ(t.channelId, 255);
        EXPECT_EQ(t.colorOp.clamp, 1);
        EXPECT_EQ(t.alphaOp.clamp, 1);
    }
    for (const ColorChannelConfig& c : s.colorChannels) EXPECT_EQ(c.attnFn, 2);
    for (const GXTexObj_& m : s.texMaps) {
        EXPECT_EQ(m.image0, 0xFFFFFFFFu);
        EXPECT_EQ(m.format, 0xFFFFFFFFu);
    }
    for (const VtxArray& a : s.arrays) EXPECT_EQ(a.littleEndian, 1);
    EXPECT_EQ(s.logicalViewport, (webgpu::Viewport{0, 0, 640, 480, 0, 1}));
    EXPECT_EQ(s.renderViewport, (webgpu::Viewport{0, 0, 640, 480, 0, 1}));
    EXPECT_EQ(s.logicalScissor, (gfx::ClipRect{0, 0, 640, 480}));
    EXPECT_EQ(s.renderScissor, (gfx::ClipRect{0, 0, 640, 480}));
    EXPECT_EQ(s.displayCopyRect, (Rect{0, 0, 640, 480}));
}

// A scissor in the 640 x 480 logical frame buffer and the rectangle expected for it in target
// pixels.
struct ScissorCase {
    uint32_t targetWidth, targetHeight;
    int32_t policy;
    gfx::ClipRect in, out;
};

// The edges are scaled and the size is their difference. At 1920 x 1080 the scales are 3 and 2.25:
// the top edge 10 becomes 22.5, cut to 22, and the bottom edge 60 becomes 135, so the height is
// 113 and not 50 * 2.25 = 112.5.
TEST_F(State, ScissorsMapToTheRenderTarget) {
    const ScissorCase cases[] = {
        {1920, 1080, 0, {10, 10, 100, 50}, {30, 22, 300, 113}},
        {640, 480, 0, {10, 10, 100, 50}, {10, 10, 100, 50}},
        {1920, 1080, 2, {10, 10, 100, 50}, {10, 10, 100, 50}},  // policy 2 maps nothing
        {0, 1080, 0, {10, 10, 100, 50}, {10, 10, 100, 50}},     // a zero size maps nothing
        {1280, 960, 0, {600, 400, 100, 100}, {1200, 800, 80, 160}},  // cut at the target edge
        {1280, 960, 0, {-20, 10, 5, 5}, {0, 20, 0, 10}},             // far edge below 0: width 0
    };
    for (const ScissorCase& c : cases) {
        target(c.targetWidth, c.targetHeight);
        // Written straight into the state, because set_viewport_policy() would take effect only at
        // the next update().
        g_gxState.viewportPolicy = c.policy;
        EXPECT_EQ(map_logical_scissor(c.in), c.out) << c.targetWidth << "x" << c.targetHeight << " " << c.in.x;
    }
}

TEST_F(State, ViewportsMapInSinglePrecision) {
    target(1920, 1080);
    // The scales are 3 and 2.25: 10 becomes 30, 20 becomes 45, 620 becomes 1860 and 440 becomes
    // 990. The depth range passes through unscaled.
    EXPECT_EQ(map_logical_viewport({10, 20, 620, 440, 0.25f, 0.75f}),
              (webgpu::Viewport{30, 45, 1860, 990, 0.25f, 0.75f}));
    g_gxState.viewportPolicy = 2;
    EXPECT_EQ(map_logical_viewport({10, 20, 620, 440, 0, 1}), (webgpu::Viewport{10, 20, 620, 440, 0, 1}));
}

TEST_F(State, OffscreenRenderingIsItsOwnLogicalFrameBuffer) {
    open_frame();
    allow_offscreen(256, 128);
    gfx::begin_offscreen(256, 128);
    EXPECT_EQ(logical_fb_size().width, 256u);
    // The logical size follows the offscreen pass, so both scales are 1 here. With 640 x 480 still
    // in force the rectangle would come out smaller.
    EXPECT_EQ(map_logical_viewport({0, 0, 256, 128, 0, 1}), (webgpu::Viewport{0, 0, 256, 128, 0, 1}));
    gfx::end_offscreen();
    EXPECT_EQ(logical_fb_size().width, 640u);
}

TEST_F(State, LogicalViewportSetsTheUniformBitOnlyOnAChangeOutsideTheTopEdge) {
    target(1280, 960);
    // A fresh state starts with flags set, which would hide whether the calls below set the
    // uniform bit.
    g_gxState.dirtyFlags = 0;
    set_logical_viewport({0, 0, 640, 480, 0, 1});
    // The render viewport changed (it was 640 x 480 before the first mapping).
    EXPECT_EQ(g_gxState.dirtyFlags, DirtyUniforms);
    EXPECT_EQ(g_gxState.renderViewport, (webgpu::Viewport{0, 0, 1280, 960, 0, 1}));
    g_gxState.dirtyFlags = 0;
    // An equal viewport leaves the flags alone but is still passed on: the recorder list at the
    // end holds four calls for the four sets.
    set_logical_viewport({0, 0, 640, 480, 0, 1});
    EXPECT_EQ(g_gxState.dirtyFlags, 0);
    // Only the top edge moves, from 0 to 8 and so from 0 to 16 in target pixels. Both stored
    // viewports follow, yet no uniform is marked.
    set_logical_viewport({0, 8, 640, 480, 0, 1});
    EXPECT_EQ(g_gxState.dirtyFlags, 0);
    EXPECT_EQ(g_gxState.logicalViewport.top, 8.0f);
    EXPECT_EQ(g_gxState.renderViewport.top, 16.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The near value goes from 0 to NaN, which compares unequal to any number, so this counts as a
    // change.
    set_logical_viewport({0, 8, 640, 480, nan, 1});
    EXPECT_EQ(g_gxState.dirtyFlags, DirtyUniforms);
    EXPECT_EQ(take_calls(),
              (std::vector<std::string>{"set_viewport(0, 0, 1280, 960, 0, 1)", "set_viewport(0, 0, 1280, 960, 0, 1)",
                                        "set_viewport(0, 16, 1280, 960, 0, 1)",
                                        "set_viewport(0, 16, 1280, 960, nan, 1)"}));
}

TEST_F(State, RenderViewportAndScissorBypassTheMapping) {
    target(1280, 960);
    g_gxState.dirtyFlags = 0;
    // Equal to the render viewport's start value, so no flag is set, and at this 1280 x 960 target
    // a mapped call would have stored 1280 x 960 instead.
    set_render_viewport({0, 0, 640, 480, 0, 1});
    EXPECT_EQ(g_gxState.dirtyFlags, 0);
    EXPECT_EQ(g_gxState.logicalViewport, (webgpu::Viewport{0, 0, 640, 480, 0, 1}));
    set_render_scissor({1, 2, 3, 4});
    EXPECT_EQ(g_gxState.renderScissor, (gfx::ClipRect{1, 2, 3, 4}));
    EXPECT_EQ(g_gxState.logicalScissor, (gfx::ClipRect{0, 0, 640, 480}));
}

// The setter only stores a pending value, and the second call replaces the first. The 7 written by
// hand shows that update() uses the pending value up: were it kept, the second update() would put
// 2 back.
TEST_F(State, ViewportPolicyAppliesAtTheNextUpdateAndOnlyTheLastOne) {
    set_viewport_policy(1);
    set_viewport_policy(2);
    EXPECT_EQ(g_gxState.viewportPolicy, 0);
    update();
    EXPECT_EQ(g_gxState.viewportPolicy, 2);
    g_gxState.viewportPolicy = 7;
    update();  // nothing pending
    EXPECT_EQ(g_gxState.viewportPolicy, 7);
}

TEST_F(State, ShutdownResetsTheTextureSlots) {
    g_gxState.texMaps[3].id = 5;
    // Moved away from its start value of all ones, so that the check after shutdown() proves a
    // reset of the whole slot and not just of its id.
    g_gxState.texMaps[3].image0 = 0;
    g_gxState.tluts[19].id = 9;
    shutdown();
    EXPECT_EQ(g_gxState.texMaps[3].id, 0u);
    EXPECT_EQ(g_gxState.texMaps[3].image0, 0xFFFFFFFFu);
    EXPECT_EQ(g_gxState.tluts[19].id, 0u);
}

}  // namespace
}  // namespace kiln::gx::test
