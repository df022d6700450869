// The host FIFO: buffer growth, the publication gates of each processing mode, draw batching, draining,
// display-list recording, patching, and the same decoded state in all three modes.
#include "gx_fixture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace kiln::gx::test {
namespace {

using fifo::ProcessingMode;

// Each test drives the FIFO with BP writes to a few register numbers and then asks which of them
// were decoded. Register 0x40 is mostly the early write and 0x41 and 0x42 the later ones, so the
// set of decoded numbers shows how far the decoder has come.
class Fifo : public GxTest {
protected:
    // The decoded state is cleared after the mode is set up, so written flags left by an earlier
    // case in the same test cannot satisfy decoded(). Tests call this several times to begin again
    // with an empty FIFO.
    static void start(ProcessingMode mode) {
        fifo::init(mode);
        reset_state();
    }
    static void write_bp(uint8_t reg, uint32_t value) { GxStream().bp(reg, value).write_to_fifo(); }
    // The bit tells that the register was written since the last reset, not which value it got, so
    // a test needs a register number it has not yet used to detect a later write.
    static bool decoded(uint8_t reg) { return g_gxState.bpWritten.test(reg); }
};
using FifoDeath = Fifo;

// decodedByPublish is the expectation for register 0x40 after a publication and sixteen finished
// draws but before the drain; after the drain the register is decoded in every case.
struct GateCase {
    ProcessingMode mode;
    bool frame;
    bool displayList;
    bool decodedByPublish;
};

TEST_F(Fifo, PublishDecodesOnlyInlineInsideAFrameOutsideDisplayLists) {
    // The first row is the one combination in which publishing decodes. The second takes away the
    // frame, the third adds a display list and the fourth changes the mode, so each gate is tested
    // alone; the last row changes all three.
    const GateCase cases[] = {
        {ProcessingMode::Inline, true, false, true},    {ProcessingMode::Inline, false, false, false},
        {ProcessingMode::Inline, true, true, false},    {ProcessingMode::Deferred, true, false, false},
        {ProcessingMode::Deferred, false, true, false},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.mode) << " frame " << c.frame << " list " << c.displayList);
        start(c.mode);
        if (c.frame) fifo::begin_frame();
        // This write comes before any recording starts, so it lands in the FIFO buffer even in the
        // display-list cases. What holds it back there is the gate, not the recording.
        write_bp(0x40, 0x17);
        uint8_t list[64];
        if (c.displayList) fifo::begin_display_list(list, sizeof(list));
        write_bp(0x41, 0x10);  // into the display list when one is recorded
        fifo::publish();
        // Sixteen finished draws make up a whole batch, which publishes by itself. The loop
        // therefore puts the second route to a publication through the same gates as the explicit
        // call.
        for (int i = 0; i < 16; ++i) fifo::finish_draw();
        EXPECT_EQ(decoded(0x40), c.decodedByPublish);
        if (c.displayList) fifo::end_display_list();
        fifo::drain();  // drains whatever the gates held back
        EXPECT_TRUE(decoded(0x40));
        // With a display list, the 0x41 write went into the list array. Nothing plays that array
        // back, so draining the FIFO leaves the register unwritten.
        EXPECT_EQ(decoded(0x41), !c.displayList);
        EXPECT_EQ(fifo::get_buffer_size(), 0u);
    }
}

TEST_F(Fifo, EverySixteenthDrawPublishes) {
    start(ProcessingMode::Inline);
    fifo::begin_frame();
    write_bp(0x40, 0x17);
    fifo::publish();
    ASSERT_TRUE(decoded(0x40));
    // With nothing new a publication keeps the draws counted so far.
    for (int i = 0; i < 10; ++i) fifo::finish_draw();
    fifo::publish();
    write_bp(0x41, 0x10);
    // The ten draws before the empty publication and these five make fifteen, one short of a
    // batch. Had that publication reset the count, the next draw would be the sixth and 0x41 would
    // stay undecoded below.
    for (int i = 0; i < 5; ++i) fifo::finish_draw();
    EXPECT_FALSE(decoded(0x41));
    fifo::finish_draw();
    EXPECT_TRUE(decoded(0x41));
    // The batch just published started the count again from zero, so it takes a full sixteen draws
    // to reach this write: fifteen leave it waiting and one more decodes it.
    write_bp(0x42, 0x10);
    for (int i = 0; i < 15; ++i) fifo::finish_draw();
    EXPECT_FALSE(decoded(0x42));
    fifo::finish_draw();
    EXPECT_TRUE(decoded(0x42));
}

// Atomic because in Threaded mode the worker increments it while the test thread polls it. It
// outlives a test, so each user sets it to zero first.
std::atomic<int> s_drawDone{0};
bool s_secondWriteSeenAtFirstStop = false;

// fetch_add returns the count before the increment, so zero marks the first call. The flag then
// records whether the decoder had already gone past the first draw-done write to the 0x41 write
// behind it.
void on_draw_done() {
    if (s_drawDone.fetch_add(1) == 0) s_secondWriteSeenAtFirstStop = g_gxState.bpWritten.test(0x41);
}

TEST_F(Fifo, EachDrawDoneWriteCallsTheCallbackAfterItsBytes) {
    start(ProcessingMode::Inline);
    s_drawDone = 0;
    // Starts as true, so the expectation of false below holds only if the callback ran and stored
    // what it saw.
    s_secondWriteSeenAtFirstStop = true;
    EXPECT_EQ(fifo::set_draw_done_callback(on_draw_done), nullptr);
    fifo::begin_frame();
    // The two 0x45 writes with value 2 are the draw-done commands. One stands between 0x40 and
    // 0x41, the other between 0x41 and 0x42, so 0x42 being decoded shows that decoding goes on
    // after both stops.
    GxStream().bp(0x40, 1).bp(0x45, 2).bp(0x41, 1).bp(0x45, 2).bp(0x42, 1).write_to_fifo();
    fifo::publish();
    EXPECT_EQ(s_drawDone.load(), 2);
    EXPECT_FALSE(s_secondWriteSeenAtFirstStop);
    EXPECT_TRUE(decoded(0x42));
    EXPECT_EQ(fifo::set_draw_done_callback(nullptr), on_draw_done);
}

TEST_F(Fifo, ThreadedModeDecodesOnTheWorkerAndDrainWaitsForIt) {
    start(ProcessingMode::Threaded);
    EXPECT_EQ(fifo::processing_mode(), ProcessingMode::Threaded);
    s_drawDone = 0;
    fifo::set_draw_done_callback(on_draw_done);
    fifo::begin_frame();
    GxStream().bp(0x40, 1).bp(0x45, 2).write_to_fifo();
    fifo::publish();
    // The worker runs the callback on its own; wait for it without a deadline on the result.
    for (int i = 0; i < 10000 && s_drawDone.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(s_drawDone.load(), 1);
    // No publication follows this write. The drain has to hand it to the worker and wait, or the
    // check of the written flag on this thread would come too early.
    GxStream().bp(0x41, 1).write_to_fifo();
    fifo::drain();
    EXPECT_TRUE(decoded(0x41));
    EXPECT_EQ(fifo::get_buffer_size(), 0u);
    fifo::end_frame();
    // A restart stops the old worker and begins a new stream.
    fifo::init(ProcessingMode::Threaded);
    GxStream().bp(0x42, 1).write_to_fifo();
    fifo::drain();
    EXPECT_TRUE(decoded(0x42));
}

TEST_F(Fifo, GrowthAtLeastDoublesAndKeepsTheBytes) {
    start(ProcessingMode::Deferred);
    // The last byte opens a BP load that has no operands, so these ten bytes are dropped with
    // clear_buffer and never decoded. They need hardly any room, so the capacity of 131072 comes
    // from the growth rule, not from the request.
    const uint8_t ten[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x61};
    fifo::write_data_grow(ten, sizeof(ten));
    EXPECT_EQ(fifo::detail::sBufferCapacity, 131072u);
    EXPECT_EQ(fifo::get_buffer_size(), 10u);
    fifo::clear_buffer();

    start(ProcessingMode::Deferred);
    // 200000 bytes are more than the 131072 that the first growth gave, so here the requested size
    // decides the new capacity.
    std::vector<uint8_t> big(200000, 0);
    fifo::write_data_grow(big.data(), uint32_t(big.size()));
    EXPECT_EQ(fifo::detail::sBufferCapacity, 200000u);

    // Appends past the first capacity land behind the earlier bytes and decode in order.
    start(ProcessingMode::Deferred);
    GxStream s;
    // With the 0x41 write there are 30001 loads of five bytes, 150005 in all, which passes 131072.
    // The last value in this loop is 29999 & 0xFF = 0x2F, so the register must end as 0x4000002F
    // if the order was kept.
    for (uint32_t i = 0; i < 30000; ++i) s.bp(0x40, i & 0xFF);
    s.bp(0x41, 0x10);
    s.write_to_fifo();
    EXPECT_EQ(fifo::get_buffer_size(), s.bytes.size());
    EXPECT_EQ(std::memcmp(fifo::get_buffer_data(), s.bytes.data(), s.bytes.size()), 0);
    fifo::drain();
    EXPECT_EQ(g_gxState.bpRegs[0x40], 0x40000000u | ((30000 - 1) & 0xFF));
    EXPECT_TRUE(decoded(0x41));
}

TEST_F(Fifo, ClearBufferDropsUnpublishedCommands) {
    start(ProcessingMode::Inline);
    fifo::begin_frame();
    write_bp(0x40, 1);
    fifo::publish();
    // The 0x40 write before it is already decoded and stays so. This one is still waiting when the
    // buffer is cleared and is lost, while the 0x42 write after the clearing decodes as usual.
    write_bp(0x41, 1);
    fifo::clear_buffer();
    EXPECT_EQ(fifo::get_buffer_size(), 0u);
    write_bp(0x42, 1);
    fifo::drain();
    EXPECT_TRUE(decoded(0x40));
    EXPECT_FALSE(decoded(0x41));
    EXPECT_TRUE(decoded(0x42));
}

TEST_F(Fifo, DisplayListsArePaddedToWholeBlocks) {
    start(ProcessingMode::Deferred);
    std::vector<uint8_t> list(96, 0xCC);
    GxStream s;
    // Six loads of five bytes and three no-operations give 33 bytes, one more than a 32-byte
    // block, so the list is padded to 64. The array has 96 bytes, which leaves a guard area of
    // 0xCC behind the padding.
    for (int i = 0; i < 6; ++i) s.bp(0x40, uint32_t(i));
    s.nop().nop().nop();  // 33 bytes
    fifo::begin_display_list(list.data(), uint32_t(list.size()));
    EXPECT_TRUE(fifo::in_display_list());
    s.write_to_fifo();
    EXPECT_EQ(fifo::end_display_list(), 64u);
    EXPECT_FALSE(fifo::in_display_list());
    EXPECT_EQ(std::memcmp(list.data(), s.bytes.data(), 33), 0);
    for (size_t i = 33; i < 64; ++i) EXPECT_EQ(list[i], 0) << i;
    EXPECT_EQ(list[64], 0xCC);
    EXPECT_EQ(fifo::get_buffer_size(), 0u);  // the FIFO buffer was untouched

    // A list that does not fit is padded within its buffer and reported unusable.
    std::vector<uint8_t> small(48, 0xCC);
    // The 33 bytes fit into 40, but their padded length of 64 does not. Padding must stop at byte
    // 40, and the eight bytes of the array behind it show an overrun.
    fifo::begin_display_list(small.data(), 40);
    s.write_to_fifo();
    EXPECT_EQ(fifo::end_display_list(), 0u);
    for (size_t i = 33; i < 40; ++i) EXPECT_EQ(small[i], 0) << i;
    EXPECT_EQ(small[40], 0xCC);
    fifo::begin_display_list(small.data(), 40);
    // Now 33 + 10 = 43 bytes exceed the 40 before any padding, so it is the write itself that does
    // not fit.
    GxStream(s).raw(std::vector<uint8_t>(10, 0)).write_to_fifo();
    EXPECT_EQ(fifo::end_display_list(), 0u);
    EXPECT_EQ(small[40], 0xCC);
    EXPECT_EQ(lines_at(KILN_LOG_WARNING).size(), 2u);
}

TEST_F(FifoDeath, PatchesMustStayInsideTheUnpublishedBuffer) {
    start(ProcessingMode::Inline);
    std::vector<uint8_t> bytes(16, 0);
    fifo::write_data(bytes.data(), 16);
    // Offset 12 is the last valid one in 16 bytes, because the patch covers 12 to 15. The value is
    // stored with its high byte first, as the next two checks show; offset 13 would end at 17.
    fifo::patch_u32(12, 0x01020304);  // still no-operations
    EXPECT_EQ(fifo::get_buffer_data()[12], 0x01);
    EXPECT_EQ(fifo::get_buffer_data()[15], 0x04);
    EXPECT_DEATH(fifo::patch_u32(13, 0), "fifo::patch_u32: invalid patch offset 13 \\(buffer size 16\\)");
    fifo::begin_frame();
    fifo::publish();
    // The publication put the watermark at 16, and these eight bytes extend the buffer to 24.
    // Offset 16 is thus the first that may still be patched, while 8 lies inside the buffer but in
    // its decoded part.
    fifo::write_data(bytes.data(), 8);
    fifo::patch_u32(16, 0);
    EXPECT_DEATH(fifo::patch_u32(8, 0), "fifo::patch_u32: offset 8 is below the published watermark");
}

// A frame's worth of state in groups of whole commands: registers of every unit, XF memory, draws and extension
// commands.
std::vector<GxStream> frame_stream(const std::vector<float>& matrices) {
    std::vector<GxStream> groups(4);
    groups[0].bp(0x00, 0x1234).bp(0x41, 0x4AC).bp(0xC0, 0x8FA1F).bp(0xF3, 0x3F00FF).bp(0xE0, 0x7FF123);
    groups[1].cp(0x50, (1 << 9) | (1 << 13)).cp(0x70, 1 | (GX_F32 << 1) | (1 << 13) | (GX_RGBA8 << 14));
    groups[2].xf(0x100E, {0x703}).xf(0x1040, {0x280}).xf_floats(0x000, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -5});
    groups[3]
        .array_base(GX_POS_MTX_ARRAY, matrices.data(), uint32_t(matrices.size() * 4), true)
        .cp(0xB0 + (GX_POS_MTX_ARRAY - GX_VA_POS), 48)
        .xf_indexed(0x20, 1, 0x00C, 12);
    // A vertex takes 16 bytes because the CP registers above describe a direct position of three
    // floats and a direct RGBA8 colour: 12 + 4.
    const std::vector<uint8_t> tri(3 * 16, 0x3F);
    for (int i = 0; i < 40; ++i) {
        groups.emplace_back().bp(0xE2, uint32_t(i)).draw(GX_TRIANGLES, 0, 3, tri);
        groups.emplace_back().kiln(0x003E).u8(1).f32(float(i)).f32(0);
    }
    groups.emplace_back().bp(0x45, 2).xf_floats(0x101A, {160.0f, -120.0f, 8388607.5f, 510.0f, 460.0f, 16777215.0f});
    return groups;
}

// Compares representations, so padding bytes count and 0.0 differs from -0.0. The assertion keeps
// out types whose bytes may not be compared like this.
template <typename T>
bool same_bytes(const T& a, const T& b) {
    static_assert(std::is_trivially_copyable_v<T>);
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

class FifoModes : public Fifo, public testing::WithParamInterface<ProcessingMode> {};

TEST_P(FifoModes, DecodeTheSameStateAsADirectDecode) {
    std::vector<float> matrices(24);
    for (size_t i = 0; i < matrices.size(); ++i) matrices[i] = float(i) * 0.5f;
    const std::vector<GxStream> groups = frame_stream(matrices);
    GxStream whole;
    for (const GxStream& g : groups) whole.raw(g.bytes);
    decode_all(whole);
    // Taking the draws also empties the pending list, so the later take returns just the draws of
    // the FIFO run. The state is copied field by field below because start() resets g_gxState.
    const std::vector<DrawData> expectedDraws = pending::take_draws();
    auto bp = g_gxState.bpRegs;
    auto cp = g_gxState.cpRegs;
    auto xf = g_gxState.xfRegs;
    auto written = std::make_tuple(g_gxState.bpWritten, g_gxState.cpWritten, g_gxState.xfWritten);
    auto pn = g_gxState.pnMtx;
    auto tev = g_gxState.tevStages;
    auto channels = g_gxState.colorChannels;
    auto gens = g_gxState.texGens;
    auto viewport = g_gxState.logicalViewport;
    const float offsetX = g_gxState.drawOffsetX;

    start(GetParam());
    fifo::begin_frame();
    // Publications and batches of finished draws between the groups.
    for (size_t i = 0; i < groups.size(); ++i) {
        groups[i].write_to_fifo();
        if (i % 5 == 0) fifo::publish();
        fifo::finish_draw();
    }
    fifo::drain();
    fifo::end_frame();
    EXPECT_EQ(g_gxState.bpRegs, bp);
    EXPECT_EQ(g_gxState.cpRegs, cp);
    EXPECT_EQ(g_gxState.xfRegs, xf);
    EXPECT_EQ(std::make_tuple(g_gxState.bpWritten, g_gxState.cpWritten, g_gxState.xfWritten), written);
    EXPECT_TRUE(same_bytes(g_gxState.pnMtx, pn));
    EXPECT_TRUE(same_bytes(g_gxState.tevStages, tev));
    EXPECT_TRUE(same_bytes(g_gxState.colorChannels, channels));
    EXPECT_TRUE(same_bytes(g_gxState.texGens, gens));
    EXPECT_EQ(g_gxState.logicalViewport, viewport);
    // From the last group: left 510 - 340 - 160 = 10, top 460 - 340 - 120 = 0, size twice 160 and
    // 120, and near (16777215 - 8388607.5) / 16777215 = 0.5.
    EXPECT_EQ(viewport, (webgpu::Viewport{10, 0, 320, 240, 0.5f, 1}));
    EXPECT_EQ(g_gxState.drawOffsetX, offsetX);
    // The indexed load takes element 1 of the array, floats 12 to 23 at a stride of 48 bytes, into
    // the second position matrix. Its last float is 23 * 0.5 = 11.5.
    EXPECT_EQ(g_gxState.pnMtx[1].pos[2][3], 11.5f);
    const std::vector<DrawData> draws = pending::take_draws();
    ASSERT_EQ(draws.size(), expectedDraws.size());
    EXPECT_EQ(draws.size(), 40u);
    for (size_t i = 0; i < draws.size(); ++i) {
        // The ranges are resolved to their bytes before comparing, so the two runs may store equal
        // vertices at different offsets.
        EXPECT_EQ(pending::vertex_bytes(draws[i].vertexRange), pending::vertex_bytes(expectedDraws[i].vertexRange));
    }
}

INSTANTIATE_TEST_SUITE_P(AllModes, FifoModes,
                         testing::Values(ProcessingMode::Deferred, ProcessingMode::Inline, ProcessingMode::Threaded));

}  // namespace
}  // namespace kiln::gx::test
