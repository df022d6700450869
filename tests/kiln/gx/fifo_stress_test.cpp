// The threaded processing mode under load: the writer appends, grows the buffer, publishes, finishes draws and
// drains while the FIFO processor decodes. Built with ThreadSanitizer as well, where it must run clean.
#include "gx_fixture.h"

#include <atomic>
#include <thread>

namespace kiln::gx::test {
namespace {

using FifoStress = GxTest;

std::atomic<uint32_t> s_drawDones{0};

void count_draw_done() { s_drawDones.fetch_add(1, std::memory_order_relaxed); }

TEST_F(FifoStress, WriterAndProcessorAgreeFrameAfterFrame) {
    observe_recorder(false);  // a long stream: nothing is logged
    fifo::init(fifo::ProcessingMode::Threaded);
    reset_state();
    s_drawDones = 0;
    fifo::set_draw_done_callback(count_draw_done);

    // Another thread changes the viewport policy while frames run; update() takes it at frame start.
    std::atomic<bool> running{true};
    std::thread policy([&running] {
        for (int32_t i = 0; running.load(std::memory_order_relaxed); ++i) {
            set_viewport_policy(i % 2);
            std::this_thread::yield();
        }
    });

    GxStream format;
    format.cp(0x50, 1 << 9).cp(0x70, 1 | (GX_U8 << 1));
    format.write_to_fifo();
    fifo::drain();

    const std::vector<uint8_t> vertices(3 * 60, 0x11);
    const std::vector<uint8_t> filler(300000, 0);  // no-operations that make the buffer grow mid-frame
    uint32_t expectedDrawDones = 0;
    constexpr uint32_t kFrames = 60;
    for (uint32_t frame = 0; frame < kFrames; ++frame) {
        update();
        fifo::begin_frame();
        for (uint32_t i = 0; i < 400; ++i) {
            GxStream s;
            s.bp(0x40, (frame * 400 + i) & 0xFF).bp(0xE0, i).draw(GX_TRIANGLES, 0, 60, vertices);
            if (i % 50 == 0) {
                s.bp(0x45, i);
                ++expectedDrawDones;
            }
            s.write_to_fifo();
            fifo::finish_draw();
            if (i % 37 == 0) fifo::publish();
            if (i == 200 && frame % 3 == 0) fifo::write_data(filler.data(), uint32_t(filler.size()));
        }
        GxStream last;
        last.bp(0x41, frame & 0xFF);
        last.write_to_fifo();
        fifo::drain();
        fifo::end_frame();
        ASSERT_EQ(g_gxState.bpRegs[0x41], 0x41000000u | (frame & 0xFF));
        ASSERT_EQ(g_gxState.bpRegs[0x40], 0x40000000u | ((frame * 400 + 399) & 0xFF));
        ASSERT_EQ(s_drawDones.load(std::memory_order_relaxed), expectedDrawDones);
        ASSERT_EQ(fifo::get_buffer_size(), 0u);
    }
    running = false;
    policy.join();
    fifo::shutdown();
}

}  // namespace
}  // namespace kiln::gx::test
