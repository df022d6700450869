// GX tests whose draws go to the real frame recorder: a frame opened on a packet of the test's own, without a
// device, and what its passes and arenas hold.
#pragma once

#include "gx_fixture.h"

#include "kiln/gfx/frame.h"
#include "kiln/gfx/recorder.h"
#include "kiln/gx/pipeline.h"
#include "kiln/webgpu/gpu.h"

#include <cstring>
#include <vector>

namespace kiln::gx::test {

inline gfx::detail::FramePacket& test_packet() {
    static gfx::detail::FramePacket packet;
    return packet;
}

inline std::vector<uint8_t> arena_slice(const ByteBuffer& arena, gfx::Range range) {
    if (range.offset > arena.size() || arena.size() - range.offset < range.size) return {};
    return {arena.data() + range.offset, arena.data() + range.offset + range.size};
}

// What the draws of an open frame (GxTest::open_frame) left in the recorder's arenas.
inline std::vector<uint8_t> vertex_arena(gfx::Range range) { return arena_slice(test_packet().vertices, range); }
inline std::vector<uint8_t> index_arena(gfx::Range range) { return arena_slice(test_packet().indices, range); }
inline std::vector<uint8_t> storage_arena(gfx::Range range) { return arena_slice(test_packet().storage, range); }

// The GX draw commands of the open frame's passes, in order, taken out of them: a later draw cannot merge into a
// taken one.
inline std::vector<DrawData> take_draws() {
    std::vector<DrawData> draws;
    for (gfx::detail::RenderPass& pass : test_packet().passes) {
        std::erase_if(pass.commands, [&](const gfx::detail::Command& command) {
            if (command.type != gfx::detail::CommandType::Draw ||
                command.data.draw.encode != &gfx::encode_draw<DrawData>) {
                return false;
            }
            std::memcpy(&draws.emplace_back(), command.data.draw.payload, sizeof(DrawData));
            return true;
        });
    }
    return draws;
}

// The open frame's vertex arena holds this many bytes in all (what it holds stays), so that the frame fills up.
inline void set_vertex_room(uint64_t bytes) {
    static std::vector<uint8_t> room;
    room.assign(bytes, 0);
    ByteBuffer bounded(room.data(), room.size());
    bounded.append(test_packet().vertices.data(), test_packet().vertices.size());
    test_packet().vertices = std::move(bounded);
}

inline uint32_t dropped_draws() { return gfx::detail::testing::dropped_draw_count(); }
inline uint32_t merged_draws() { return gfx::detail::testing::merged_draw_count(); }

// The size of the open frame's pass: the render target while a frame is open.
inline void set_render_target_size(uint32_t width, uint32_t height) {
    ASSERT_TRUE(gfx::frame_open());
    test_packet().passes.back().colorAttachments[0].size = {width, height, 1};
}

// GX tests that may open a frame; one that does closes it at its end.
class FrameTest : public GxTest {
protected:
    void TearDown() override {
        close_frame();
        GxTest::TearDown();
    }
    void open_frame() {
        test_packet() = {};
        gfx::detail::testing::open_frame(test_packet(), 640, 480);
        m_frameOpen = true;
    }
    void close_frame() {
        if (!m_frameOpen) return;
        gfx::detail::testing::close_frame();
        gfx::detail::testing::suppress_render_worker(false);
        test_packet() = {};
        m_frameOpen = false;
    }
    // Offscreen targets of this size are cached (nothing is created without a device) and the passes that close are
    // not handed to a render worker.
    static void allow_offscreen(uint32_t width, uint32_t height) {
        gfx::detail::testing::seed_offscreen_cache(width, height, webgpu::g_efbFormat,
                                                   webgpu::g_graphicsConfig.depthFormat);
        gfx::detail::testing::suppress_render_worker(true);
    }

private:
    bool m_frameOpen = false;
};

}  // namespace kiln::gx::test
