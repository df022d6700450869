// The frame recorder on lavapipe: arena appends and their alignment, room checks, viewport and scissor
// deduplication, dropped commands, the checks of custom draws and encoder tasks in their order, the last-draw
// lookup, colour passes, finish, where the hooks to the GX side run and a frame without them, and the fatal misuses.
#include "gfx_fixture.h"

#include "kiln/core/vi.h"
#include "kiln/gfx/clear.h"
#include "kiln/gfx/encode.h"
#include "kiln/gfx/frame_hooks.h"
#include "kiln/gfx/readback.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace gfx = kiln::gfx;
namespace detail = kiln::gfx::detail;
using kiln_test::Layer;
using kiln_test::logged_prefix;
using kiln_test::submit_encoder;

// A draw callback that encodes nothing. A registered type needs one because the render worker can
// call it once the frame ends, but the tests look at what was recorded and not at pixels.
void nothing(const gfx::DrawContext&, const wgpu::RenderPassEncoder&, const void*, uint32_t, void*) {}

// The hooks the layer's start installed, and the names of those the recording thread called, in order.
gfx::FrameHooks g_installedHooks;
std::vector<std::string> g_hookCalls;

// Like the other wrappers here, it notes its name and then forwards to the installed hook, so the
// frame still behaves as usual. g_installedHooks has to be filled before a wrapper is installed,
// or the call would go through a null pointer.
void noted_drain() {
    g_hookCalls.emplace_back("drain");
    g_installedHooks.drain();
}
// The start values are handed on by reference, so what the installed hook writes into them reaches
// the recorder.
void noted_frame_start(gfx::FrameStart& start) {
    g_hookCalls.emplace_back("frame_start");
    g_installedHooks.frame_start(start);
}
void noted_frame_recorded() {
    g_hookCalls.emplace_back("frame_recorded");
    g_installedHooks.frame_recorded();
}
void noted_begin_pipeline_frame() {
    g_hookCalls.emplace_back("begin_pipeline_frame");
    g_installedHooks.begin_pipeline_frame();
}
void noted_end_pipeline_frame() {
    g_hookCalls.emplace_back("end_pipeline_frame");
    g_installedHooks.end_pipeline_frame();
}

// Other hooks for one test; the installed ones come back once the render worker has nothing left to encode.
class SwappedHooks {
public:
    // The current hooks are saved in the initialiser, before the body replaces them; the other way
    // round the new hooks would be saved and restored.
    explicit SwappedHooks(const gfx::FrameHooks& hooks) : m_saved(gfx::frame_hooks()) {
        gfx::install_frame_hooks(hooks);
    }
    // Runs when the test body ends, which is before the fixture's TearDown. A test whose frame
    // should end under the swapped hooks has to end it itself.
    ~SwappedHooks() {
        gfx::synchronize();
        gfx::install_frame_hooks(m_saved);
    }
    // A copy would restore the saved hooks a second time, possibly while a later swap is in place.
    SwappedHooks(const SwappedHooks&) = delete;
    SwappedHooks& operator=(const SwappedHooks&) = delete;

private:
    gfx::FrameHooks m_saved;
};
void no_task(const gfx::EncoderTaskContext&, const wgpu::CommandEncoder&, const void*, uint32_t, void*) {}

class Recorder : public kiln_test::LayerTest {
protected:
    // A test may leave its frame open, or fail halfway through it. The frame is closed here in the
    // required order, since end_frame() ends the process if finish() has not run, and the worker
    // is then waited for so that nothing runs on into the next test.
    void TearDown() override {
        if (detail::open_packet() != nullptr) {
            gfx::finish();
            gfx::end_frame(submit_encoder);
        }
        gfx::synchronize();
    }
    // Uses EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a reference.
    detail::FramePacket& begin() {
        EXPECT_TRUE(gfx::begin_frame());
        return kiln_test::current_packet();
    }
};

TEST_F(Recorder, ArenaAppendsAlignAndReportTheirRanges) {
    const uint8_t bytes[16]{};
    EXPECT_EQ(gfx::push_uniform(bytes, 8), (gfx::Range{}));
    EXPECT_TRUE(logged_prefix(KILN_LOG_WARNING, "kiln::gfx", "push_uniform: called outside an active frame"));
    // The room check limits an open frame's arenas. Without a frame there is nothing to overflow,
    // so even the largest sizes are accepted.
    EXPECT_TRUE(gfx::frame_has_room(~0ull, ~0ull, ~0ull, ~0ull));  // no frame open

    detail::FramePacket& packet = begin();
    EXPECT_EQ(gfx::push_verts(bytes, 10, 0), (gfx::Range{0, 10}));
    // The arena stands at 10 bytes, and alignment 16 moves the start up to 16. The next eight
    // bytes end at 24, which is the arena size checked below; the six bytes of padding belong to
    // no range.
    EXPECT_EQ(gfx::push_verts(bytes, 8, 16), (gfx::Range{16, 8}));
    EXPECT_EQ(packet.vertices.size(), 24u);
    // Uniform offsets follow the device's limit and not a constant, so the expected values are
    // built from it. With a limit of 256 the second push starts at 256, align_uniform(1) is 256
    // and align_uniform(257) is 512.
    const uint32_t align = detail::resources()->limits.minUniformBufferOffsetAlignment;
    EXPECT_EQ(gfx::push_uniform(bytes, 4), (gfx::Range{0, 4}));
    EXPECT_EQ(gfx::push_uniform(bytes, 4), (gfx::Range{align, 4}));
    EXPECT_EQ(gfx::align_uniform(1), align);
    EXPECT_EQ(gfx::align_uniform(align + 1), 2 * align);

    // Taken from the live arena, so the boundary is exact: as many bytes as are left still fit,
    // and one more does not.
    const uint64_t left = packet.indices.capacity() - packet.indices.size();
    EXPECT_TRUE(gfx::frame_has_room(0, left, 0, 0));
    EXPECT_FALSE(gfx::frame_has_room(0, left + 1, 0, 0));
}

TEST_F(Recorder, EqualViewportsAndScissorsAreRecordedOnce) {
    detail::FramePacket& packet = begin();
    // A reference into the packet, so the command count read later includes what the calls below
    // append.
    const detail::RenderPass& pass = packet.passes[0];
    ASSERT_EQ(pass.commands.size(), 2u);  // every pass starts with its viewport and scissor
    EXPECT_EQ(pass.commands[0].type, detail::CommandType::SetViewport);
    EXPECT_EQ(pass.commands[1].type, detail::CommandType::SetScissor);
    const kiln::webgpu::Viewport v{1, 2, 300, 200, 0, 1};
    gfx::set_viewport(v);
    gfx::set_viewport(v);
    // Differs from v in the far depth alone. It must still be recorded, so the comparison has to
    // cover the depth range as well as the rectangle.
    kiln::webgpu::Viewport depth = v;
    depth.zfar = 0.5f;
    gfx::set_viewport(depth);
    gfx::set_scissor({1, 2, 3, 4});
    gfx::set_scissor({1, 2, 3, 4});
    // Two commands from the start of the pass, two different viewports and one scissor. The
    // repeated viewport and the repeated scissor add nothing.
    ASSERT_EQ(pass.commands.size(), 5u);
    EXPECT_EQ(pass.commands[2].data.setViewport, v);
    EXPECT_EQ(pass.commands[3].data.setViewport, depth);
    EXPECT_EQ(pass.commands[4].data.setScissor, (gfx::ClipRect{1, 2, 3, 4}));
}

TEST_F(Recorder, ADrawWithoutAnOpenPassIsDroppedWithAWarning) {
    detail::FramePacket& packet = begin();
    // Seals the EFB pass and opens no other, so the frame is active but has no pass to record
    // into.
    gfx::end_color_pass();
    const size_t commands = packet.passes[0].commands.size();
    gfx::push_draw_command(gfx::clear::DrawData{});
    EXPECT_TRUE(logged_prefix(KILN_LOG_WARNING, "kiln::gfx", "Dropping command Draw"));
    // The draw must neither open a pass of its own nor be appended to the sealed one.
    EXPECT_EQ(packet.passes.size(), 1u);
    EXPECT_EQ(packet.passes[0].commands.size(), commands);
    EXPECT_TRUE(packet.passes[0].sealed);
}

TEST_F(Recorder, CustomDrawsAreCheckedInOrder) {
    const uint64_t type = gfx::register_draw_type({"custom", nothing, nullptr});
    // One byte more than the 128 that fit inside a command, so the same array serves the largest
    // accepted size and the smallest refused one.
    const uint8_t payload[129]{};
    struct Case {
        uint64_t type;
        const void* payload;
        uint64_t size;
        bool ok;
        const char* warning;
    };
    // The first row breaks several rules at once: type 0, no payload and size 500. The warning it
    // gets shows that the type is looked at before the size. The last two rows are the limits that
    // pass: a full 128 bytes, and no payload at all.
    const Case cases[] = {
        {0, nullptr, 500, false, "push_custom_draw: invalid draw type"},
        {type, payload, 129, false, "push_custom_draw: payload size 129 exceeds inline payload size 128"},
        {type, nullptr, 4, false, "push_custom_draw: non-zero payload size with null payload"},
        {type + 1, payload, 4, false, "push_custom_draw: unregistered draw type 0x"},
        {type, payload, 128, true, nullptr},
        {type, nullptr, 0, true, nullptr},
    };
    // Outside a frame the checks before the pass still come first.
    EXPECT_FALSE(gfx::push_custom_draw(type, payload, 4));
    EXPECT_TRUE(logged_prefix(KILN_LOG_WARNING, "kiln::gfx", "push_custom_draw: called outside an active render pass"));
    detail::FramePacket& packet = begin();
    for (const Case& c : cases) {
        // Without this, a warning left by an earlier case could satisfy the check of a later one.
        kiln_test::clear_log();
        EXPECT_EQ(gfx::push_custom_draw(c.type, c.payload, c.size), c.ok) << c.size;
        if (c.warning != nullptr) {
            EXPECT_TRUE(logged_prefix(KILN_LOG_WARNING, "kiln::gfx", c.warning)) << c.warning;
        }
    }
    const detail::RenderPass& pass = packet.passes[0];
    EXPECT_TRUE(pass.hasDraws);
    EXPECT_EQ(pass.commands.back().type, detail::CommandType::CustomDraw);
    EXPECT_EQ(pass.commands.back().data.customDraw.type, type);
}

TEST_F(Recorder, TheLastDrawIsFoundOnlyWhenItIsADrawOfThatKind) {
    detail::FramePacket& packet = begin();
    EXPECT_EQ(gfx::get_last_draw_command<gfx::clear::DrawData>(), nullptr);  // the pass ends with its scissor
    gfx::clear::DrawData clear;
    clear.depth = 0.25f;
    gfx::push_draw_command(clear);
    // The pointer leads to the data stored in the pass's last command, so a caller can read or
    // change the draw it has just recorded.
    gfx::clear::DrawData* last = gfx::get_last_draw_command<gfx::clear::DrawData>();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->depth, 0.25f);
    const uint64_t type = gfx::register_draw_type({"custom", nothing, nullptr});
    ASSERT_TRUE(gfx::push_custom_draw(type, nullptr, 0));
    // The last command is a draw, but of another kind. The lookup gives up there and does not go
    // back to the clear before it.
    EXPECT_EQ(gfx::get_last_draw_command<gfx::clear::DrawData>(), nullptr);
    // Viewport, scissor, clear and custom draw: looking up the last draw adds no command.
    EXPECT_EQ(packet.passes[0].commands.size(), 4u);
}

TEST_F(Recorder, AnEncoderTaskSplitsThePassAndTheRestContinuesByLoading) {
    const uint64_t type = gfx::register_encoder_task_type({"task", no_task, nullptr, nullptr});
    EXPECT_FALSE(gfx::push_encoder_task(0, nullptr, 0));
    EXPECT_TRUE(logged_prefix(KILN_LOG_WARNING, "kiln::gfx", "push_encoder_task: invalid encoder task type"));
    // The payload is null as well as too long, and the size is what gets reported. Like the
    // refusal before it, this needs no open frame.
    EXPECT_FALSE(gfx::push_encoder_task(type, nullptr, 129));
    EXPECT_TRUE(logged_prefix(KILN_LOG_WARNING, "kiln::gfx", "push_encoder_task: payload size 129 exceeds"));
    detail::FramePacket& packet = begin();
    // Set before the split to show that the continued pass starts with the viewport in use and not
    // with the default one.
    gfx::set_viewport({0, 0, 100, 100, 0, 1});
    // A task is encoded between render passes, so the open pass has to be sealed and a new one
    // begun on the same targets. The size 3 leaves out the string's terminator.
    ASSERT_TRUE(gfx::push_encoder_task(type, "abc", 3));
    ASSERT_EQ(packet.passes.size(), 2u);
    EXPECT_TRUE(packet.passes[0].sealed);
    EXPECT_FALSE(packet.passes[0].skip);  // the first pass clears the EFB
    const detail::RenderPass& next = packet.passes[1];
    EXPECT_EQ(next.label, "EFB");
    // The continued pass loads what is already in the EFB. Clearing again would erase everything
    // drawn before the task.
    EXPECT_FALSE(next.colorAttachments[0].clear);
    EXPECT_FALSE(next.clearDepth);
    ASSERT_EQ(next.commands.size(), 2u);
    EXPECT_EQ(next.commands[0].data.setViewport, (kiln::webgpu::Viewport{0, 0, 100, 100, 0, 1}));
    ASSERT_EQ(packet.encoderTasks.size(), 1u);
    EXPECT_EQ(packet.encoderTasks[0].size, 3u);
    // A pass with nothing in it and nobody reading it is skipped.
    ASSERT_TRUE(gfx::push_encoder_task(type, nullptr, 0));
    EXPECT_TRUE(packet.passes[1].skip);
    // The operations are pass 0, task 0, pass 1 and task 1, in the order they are to be encoded. A
    // skipped pass keeps its place, and the pass still open is not listed until it is sealed.
    ASSERT_EQ(packet.ops.size(), 4u);
    EXPECT_EQ(packet.ops[3].type, detail::FrameOpType::EncoderTask);
    EXPECT_EQ(packet.ops[3].index, 1u);
}

TEST_F(Recorder, ColourPassesRecordOnTheirOwnTargetsAndFinishLeavesTheUniformTail) {
    detail::FramePacket& packet = begin();
    wgpu::TextureDescriptor td{};
    td.size = {32, 16, 1};
    td.format = wgpu::TextureFormat::RGBA8Unorm;
    td.usage = wgpu::TextureUsage::RenderAttachment;
    const wgpu::Texture target = kiln::webgpu::g_device.CreateTexture(&td);
    gfx::ColorPassDescriptor desc;
    desc.label = "overlay";
    desc.colorView = target.CreateView();
    desc.colorFormat = td.format;
    desc.size = td.size;
    desc.clearColor = {0.5, 0.25, 0, 1};
    // Seals the EFB pass and makes the 32 x 16 texture the current target, without a depth or a
    // normal attachment.
    gfx::begin_color_pass(desc);
    EXPECT_EQ(gfx::get_render_target_size().width, 32u);
    const gfx::RenderTargetLayout layout = gfx::get_render_target_layout();
    EXPECT_EQ(layout.colorCount, 1u);
    EXPECT_EQ(layout.depthFormat, wgpu::TextureFormat::Undefined);
    EXPECT_FALSE(gfx::has_normal_attachment());
    ASSERT_EQ(packet.passes.size(), 2u);
    EXPECT_TRUE(packet.passes[0].sealed);
    EXPECT_EQ(packet.passes[1].colorAttachments[0].clearColor[1], 0.25f);
    // The viewport starts out covering the new target and is not carried over from the EFB.
    EXPECT_EQ(packet.passes[1].commands[0].data.setViewport, (kiln::webgpu::Viewport{0, 0, 32, 16, 0, 1}));
    // Measured right before finish(), so the difference is what finish() alone appends to the
    // uniform arena.
    const size_t uniforms = packet.uniforms.size();
    gfx::finish();
    EXPECT_EQ(packet.uniforms.size(), uniforms + 4096);
    EXPECT_TRUE(packet.passes[1].sealed);
    gfx::end_frame(submit_encoder);
    gfx::synchronize();
}

TEST_F(Recorder, SuppressedOperationsAreCapturedButNotHandedOver) {
    // The switch is shared by the process. While it is on, operations are still stored in the
    // packet but the render worker does not receive them.
    detail::testing::suppress_render_worker(true);
    detail::FramePacket& packet = begin();
    gfx::finish();
    EXPECT_EQ(packet.ops.size(), 1u);
    // This count is filled in while encoding, so zero shows that the worker has not touched the
    // packet.
    EXPECT_EQ(packet.copied.uniformBytes, 0u);  // nothing encoded it
    // Switched back before TearDown, which ends the frame left open here and waits for the worker.
    detail::testing::suppress_render_worker(false);
}

TEST_F(Recorder, TheHooksRunWhereTheFrameNeedsTheGxSide) {
    // Has to come before the swap, since the wrappers forward through this copy.
    g_installedHooks = gfx::frame_hooks();
    ASSERT_NE(g_installedHooks.drain, nullptr);  // the GX side's, installed as the program started
    // Starts from a full copy, so a hook that has no wrapper here keeps its installed function.
    gfx::FrameHooks noted = g_installedHooks;
    noted.drain = noted_drain;
    noted.frame_start = noted_frame_start;
    noted.frame_recorded = noted_frame_recorded;
    noted.begin_pipeline_frame = noted_begin_pipeline_frame;
    noted.end_pipeline_frame = noted_end_pipeline_frame;
    const SwappedHooks swap(noted);
    g_hookCalls.clear();

    begin();
    EXPECT_EQ(g_hookCalls, (std::vector<std::string>{"frame_start", "begin_pipeline_frame"}));
    uint32_t width = 0, height = 0;
    // Refused for its unknown stream, after the queued GX commands went first.
    EXPECT_FALSE(gfx::readback::capture_color(~0ull, 0, &width, &height));
    EXPECT_EQ(g_hookCalls, (std::vector<std::string>{"frame_start", "begin_pipeline_frame", "drain"}));
    g_hookCalls.clear();
    // The frame is ended here and not left to TearDown, because by then the wrappers are gone and
    // the last two hooks would not be noted.
    gfx::finish();
    gfx::end_frame(submit_encoder);
    EXPECT_EQ(g_hookCalls, (std::vector<std::string>{"frame_recorded", "end_pipeline_frame"}));
}

TEST_F(Recorder, AFrameOpensOnTheGxClearValuesAndItsViewportAndScissorMappedOntoTheEfb) {
    // The state is changed before the frame begins, because the first pass reads its clear values,
    // viewport and scissor as it opens.
    kiln::gx::GXState& gx = kiln::gx::g_gxState;
    gx.clearColor = {0.25f, 0.5f, 0.75f, 0.125f};
    gx.clearDepth = 0x400000;
    gx.logicalViewport = {10, 20, 320, 240, 0.25f, 0.75f};
    gx.logicalScissor = {30, 40, 101, 99};
    detail::FramePacket& packet = begin();
    const detail::RenderPass& pass = packet.passes[0];
    EXPECT_EQ(pass.colorAttachments[0].clearColor, (std::array<float, 4>{0.25f, 0.5f, 0.75f, 0.125f}));
    // The clear depth is a 24-bit integer: 0x400000 is 4194304, about a quarter of the largest
    // value 16777215. Reversed depth turns that quarter into about 0.75.
    EXPECT_FLOAT_EQ(pass.depthClearValue, 1.0f - 4194304.0f / 16777215.0f);  // reversed depth

    // Logical frame-buffer pixels scale onto the EFB's; the scissor's edges round outwards.
    const float w = float(packet.efb.frameBuffer.size.width), h = float(packet.efb.frameBuffer.size.height);
    const kiln::vi::FbSize logical = kiln::vi::configured_fb_size();
    // Separate factors for the two axes, as the EFB need not have the shape of the logical frame
    // buffer.
    const float sx = w / float(logical.width), sy = h / float(logical.height);
    ASSERT_EQ(pass.commands.size(), 2u);
    const kiln::webgpu::Viewport v = pass.commands[0].data.setViewport;
    const kiln::webgpu::Viewport want{10 * sx, 20 * sy, 320 * sx, 240 * sy, 0.25f, 0.75f};
    EXPECT_FLOAT_EQ(v.left, want.left);
    EXPECT_FLOAT_EQ(v.top, want.top);
    EXPECT_FLOAT_EQ(v.width, want.width);
    EXPECT_FLOAT_EQ(v.height, want.height);
    // The depth range is passed through unscaled, so it can be compared exactly, unlike the
    // rectangle.
    EXPECT_EQ(v.znear, want.znear);
    EXPECT_EQ(v.zfar, want.zfar);
    const auto x0 = int32_t(std::floor(30 * sx)), y0 = int32_t(std::floor(40 * sy));
    // 131 and 139 are the scissor's far edges, 30 + 101 and 40 + 99. The edges are scaled and
    // rounded, and the size is taken from them afterwards: at a scale of 1.5 the range 45 to 196.5
    // becomes 45 to 197, a width of 152. Scaling the width by itself would give 151.5 and could
    // cut off a partly covered pixel.
    const auto x1 = int32_t(std::ceil(131 * sx)), y1 = int32_t(std::ceil(139 * sy));
    EXPECT_EQ(pass.commands[1].data.setScissor, (gfx::ClipRect{x0, y0, x1 - x0, y1 - y0}));
    kiln::gx::reset_state();  // the later tests of this process open on the usual state
}

TEST_F(Recorder, WithoutHooksAFrameOpensOverItsWholeTargetAndAClearHasNoPipeline) {
    // With no hook set, the recorder has to check for a missing hook before calling it and fall
    // back on its own defaults.
    const SwappedHooks swap(gfx::FrameHooks{});
    detail::FramePacket& packet = begin();
    const detail::RenderPass& pass = packet.passes[0];
    const auto width = packet.efb.frameBuffer.size.width, height = packet.efb.frameBuffer.size.height;
    ASSERT_GT(width, 0u);
    ASSERT_EQ(pass.commands.size(), 2u);
    EXPECT_EQ(pass.commands[0].data.setViewport,
              (kiln::webgpu::Viewport{0, 0, static_cast<float>(width), static_cast<float>(height), 0, 1}));
    EXPECT_EQ(pass.commands[1].data.setScissor,
              (gfx::ClipRect{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)}));
    EXPECT_EQ(pass.colorAttachments[0].clearColor, (std::array<float, 4>{0, 0, 0, 1}));  // opaque black
    EXPECT_EQ(pass.depthClearValue, 0.0f);  // reversed depth: the far plane

    gfx::clear_rect({0, 0, 8, 8}, true, true, false, {1, 0, 0, 1}, 0.0f);
    ASSERT_EQ(pass.commands.size(), 5u);  // the clear draw, then the viewport and scissor again
    ASSERT_EQ(pass.commands[2].type, detail::CommandType::Draw);
    gfx::clear::DrawData clear;
    // The command stores its draw data as raw bytes, so it is copied into a proper object before
    // it is read.
    std::memcpy(&clear, pass.commands[2].data.draw.payload, sizeof(clear));
    EXPECT_EQ(clear.pipeline, 0u);  // skipped when encoded: nothing compiles clears without the GX side
    // The render worker encodes the frame with neither the pipeline lookup nor the texture bind group.
    gfx::finish();
    gfx::end_frame(submit_encoder);
    // Waits while the empty hooks are still in place, so the frame is encoded without them and not
    // with the restored ones.
    gfx::synchronize();
}

TEST(RecorderDeath, MisusesEndTheProcess) {
    // The layer runs a worker thread, and forking a process with threads is unreliable. This style
    // starts the test program afresh for the child process instead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child, so the layer is brought up there and the parent process
    // keeps its state. Here finish() is left out, and end_frame() must refuse to go on with a pass
    // that is still open.
    EXPECT_DEATH(
        {
            Layer layer;
            layer.up();
            gfx::begin_frame();
            gfx::end_frame(submit_encoder);
        },
        "end_frame called before finish finalized the current render pass");
    // The pass is marked as sealed by hand while it is still the current one. The scissor must
    // differ from the one in force, or it would be dropped as a repeat before reaching the check.
    EXPECT_DEATH(
        {
            Layer layer;
            layer.up();
            gfx::begin_frame();
            kiln_test::current_packet().passes[0].sealed = true;
            gfx::set_scissor({9, 9, 9, 9});
        },
        "Attempted to append command SetScissor to sealed render pass 0");
    // 0x600000 is 6291456 bytes, more than the 5242880 that the index arena holds. The array is
    // static because it is too large for a typical stack.
    EXPECT_DEATH(
        {
            Layer layer;
            layer.up();
            gfx::begin_frame();
            static uint8_t big[0x600000];
            gfx::push_indices(big, sizeof(big), 4);
        },
        "frame buffer overflow pushing 6291456 bytes: verts 0/10485760 indices 0/5242880");
    // A zero width is fatal even though the height is valid. The expected text is a regular
    // expression, so its parentheses are escaped.
    EXPECT_DEATH(
        {
            Layer layer;
            layer.up();
            gfx::begin_frame();
            gfx::begin_offscreen(0, 64);
        },
        "begin_offscreen requires nonzero dimensions \\(0x64\\)");
}

}  // namespace
