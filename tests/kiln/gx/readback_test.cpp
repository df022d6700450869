// The GX side of readback without a device: the checks of a capture request in their order with their messages,
// the command bytes written, the decoder's handlers building the job (on a frame recorded without a device), the
// read-out by key.
#include "gx_fixture.h"

#include "kiln/core/vi.h"
#include "kiln/gfx/frame.h"
#include "kiln/gfx/readback.h"
#include "kiln/gfx/recorder.h"
#include "kiln/gx/readback.h"

#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kiln::gx::test {
namespace {

namespace rb = gfx::readback;

// Sets the size fields alone and leaves the rest zero. SetUp hands the result to vi::configure,
// and its 640 x 528 is the EFB size that the refusal messages quote.
GXRenderModeObj mode_of(uint16_t width, uint16_t height) {
    GXRenderModeObj mode{};
    mode.fbWidth = width;
    mode.efbHeight = height;
    mode.xfbHeight = height;
    mode.viWidth = width;
    mode.viHeight = height;
    return mode;
}

class GxReadback : public GxTest {
protected:
    // The readback module is shut down first and the stream created after support is switched on,
    // so each test starts with a new stream whose first capture draws sequence 1. The FIFO and the
    // log are emptied last, because the tests compare both exactly and must not see what the setup
    // itself produced.
    void SetUp() override {
        GxTest::SetUp();
        rb::shutdown();
        rb::set_supported(true);
        m_stream = rb::create_stream();
        m_mode = mode_of(640, 528);
        vi::configure(&m_mode);
        fifo::clear_buffer();
        log_lines().clear();
    }
    // A failed ASSERT can leave a test with its frame open, so the frame is closed here while
    // m_packet still exists. The mode is withdrawn from vi before the fixture that holds it goes
    // away, and the base class is torn down last, the reverse of SetUp.
    void TearDown() override {
        if (m_frameOpen) close_frame();
        vi::configure(nullptr);
        rb::set_supported(false);
        rb::shutdown();
        GxTest::TearDown();
    }

    // Replaces m_packet, which destroys the previous one, so an earlier frame must be closed
    // before this is called again. The render worker is held back before the frame opens: the
    // tasks and arenas then stay in the packet for the test to read.
    void open_frame(uint32_t width, uint32_t height) {
        m_packet = std::make_unique<gfx::detail::FramePacket>();
        gfx::detail::testing::suppress_render_worker(true);
        gfx::detail::testing::open_frame(*m_packet, width, height);
        m_frameOpen = true;
    }
    // Undoes open_frame in reverse order. The packet itself is kept until the next open_frame or
    // the end of the test.
    void close_frame() {
        gfx::detail::testing::close_frame();
        gfx::detail::testing::suppress_render_worker(false);
        m_frameOpen = false;
    }
    // Null stands for "no such task", which lets a test assert that a failed capture recorded
    // nothing. A frame must have been opened before, since m_packet is read without a check.
    std::shared_ptr<rb::Job> recorded_job(size_t i = 0) const {
        return i < m_packet->readbackTasks.size() ? m_packet->readbackTasks[i].job : nullptr;
    }
    // Copies records out of one of the packet's arenas. The caller picks the arena that the range
    // belongs to: storage for the gather requests, uniforms for the parameter blocks. memcpy is
    // used because nothing promises that the byte offset is aligned for T, so T must be trivially
    // copyable.
    template <typename T>
    std::vector<T> arena_records(const ByteBuffer& arena, gfx::Range range) const {
        std::vector<T> out(range.size / sizeof(T));
        std::memcpy(out.data(), arena.data() + range.offset, out.size() * sizeof(T));
        return out;
    }
    // Decodes what the capture wrote, then a BP write behind it that must land: the handler kept to its bytes.
    void decode_written() {
        // Taking the bytes also empties the FIFO, so a test can capture and decode several times
        // in a row.
        std::vector<uint8_t> bytes = take_fifo();
        const size_t commandBytes = bytes.size();
        const uint8_t bp[] = {0x61, 0x40, 0x00, 0x00, 0x17};  // depth test on, compare 3, update on
        bytes.insert(bytes.end(), std::begin(bp), std::end(bp));
        // Both the shadow register and the decoded field are cleared. A BP write equal to its
        // shadow is dropped, so on a second call in the same test the probe would otherwise do
        // nothing, and a depthFunc of 3 left from the first call would pass unnoticed.
        g_gxState.bpRegs[0x40] = 0;
        g_gxState.depthFunc = 0;
        // The low 32 bits of the result are the count of bytes consumed; it must cover the capture
        // and the probe behind it.
        EXPECT_EQ(fifo::process(bytes.data(), uint32_t(bytes.size())) & 0xFFFFFFFFu, bytes.size());
        EXPECT_EQ(g_gxState.depthFunc, 3) << "the handler did not stop at the end of its " << commandBytes << " bytes";
        // Errors fail here for every caller. Warnings are left to the test, because a capture that
        // fails in the decoder reports its reason at that level.
        EXPECT_TRUE(lines_at(KILN_LOG_ERROR).empty());
    }
    std::vector<std::string> warnings() const { return lines_at(KILN_LOG_WARNING); }

    // Zero is no stream: captures and reads with it are refused.
    uint64_t m_stream = 0;
    GXRenderModeObj m_mode{};
    // Must outlive the open frame, which records into it.
    std::unique_ptr<gfx::detail::FramePacket> m_packet;
    // Tells TearDown whether a frame is left to close, so that one already closed by the test is
    // not closed twice.
    bool m_frameOpen = false;
};

// Walks the refusals a capture can meet before it writes anything, then makes one capture that is
// accepted. Its sequence number must be 1, which proves that the refused calls before it used none
// up.
TEST_F(GxReadback, RequestsAreCheckedInOrderAndRefusalsDrawNoSequence) {
    // One more than the limit of 4096. The keys are all different, so the duplicate check cannot
    // be what refuses them, and the same array serves for the largest accepted capture at the end.
    std::vector<KilnReadbackPeekRequest> many(4097);
    for (uint32_t i = 0; i < many.size(); ++i) many[i] = {i, 0, 1, 1};
    const KilnReadbackPeekRequest ok{1, 1, 10, 20};
    // Two keys repeat, yet a single warning is expected, naming 0x10: the check stops at one
    // finding.
    const KilnReadbackPeekRequest dup[] = {{0x10, 0, 1, 1}, {0x20, 0, 2, 2}, {0x10, 1, 3, 3}, {0x20, 1, 4, 4}};
    // The first item has a valid kind, so the warning must come from looking past it. The next
    // array works the same way: (639, 527) is the last point inside 640 x 528, and x = 640 is the
    // first one out.
    const KilnReadbackPeekRequest badKind[] = {{1, 1, 0, 0}, {2, 2, 0, 0}};
    const KilnReadbackPeekRequest outside[] = {{1, 0, 639, 527}, {2, 0, 640, 0}};
    const KilnReadbackPeekRequest below[] = {{1, 0, 0, 528}};
    struct Case {
        const char* name;
        std::function<bool()> call;
        std::string warning;  // empty: refused silently
    };
    // The lambdas hold references to the arrays above and run inside this test. The stream in the
    // second case differs from the live one in its upper 32 bits alone, so an id must match as a
    // whole, not just by its lower half.
    const std::vector<Case> cases{
        {"stream 0", [&] { return readback::capture_peeks(0, &ok, 1, 1); }, "invalid capture arguments"},
        {"destroyed stream", [&] { return readback::capture_peeks(m_stream + (uint64_t{1} << 32), &ok, 1, 1); },
         "invalid capture arguments"},
        {"no items", [&] { return readback::capture_peeks(m_stream, &ok, 0, 1); }, "invalid capture arguments"},
        {"null items", [&] { return readback::capture_peeks(m_stream, nullptr, 1, 1); }, "invalid capture arguments"},
        {"4097 items", [&] { return readback::capture_peeks(m_stream, many.data(), 4097, 1); },
         "capture exceeds the item limit"},
        {"duplicates", [&] { return readback::capture_peeks(m_stream, dup, 4, 1); }, "duplicate key 0x10"},
        {"kind", [&] { return readback::capture_peeks(m_stream, badKind, 2, 1); }, "invalid peek kind 2"},
        {"x outside", [&] { return readback::capture_peeks(m_stream, outside, 2, 1); },
         "EFB point (640, 0) is outside the 640x528 EFB"},
        {"y outside", [&] { return readback::capture_peeks(m_stream, below, 1, 1); },
         "EFB point (0, 528) is outside the 640x528 EFB"},
        {"null copy", [&] {
             const KilnReadbackCopySrc src[] = {{1, &m_mode}, {2, nullptr}};
             return readback::capture_copies(m_stream, src, 2);
         },
         "null copy source"},
        {"copy duplicates", [&] {
             // The second item is wrong twice, with a repeated key and a null source. The expected
             // warning names the key, which fixes the order of the two checks.
             const KilnReadbackCopySrc src[] = {{0x33, &m_mode}, {0x33, nullptr}};
             return readback::capture_copies(m_stream, src, 2);
         },
         "duplicate key 0x33"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_lines().clear();
        EXPECT_FALSE(c.call());
        // Comparing the whole list also proves that each refusal warns exactly once.
        EXPECT_EQ(warnings(), (std::vector<std::string>{"capture rejected: " + c.warning}));
        EXPECT_EQ(log_lines()[0].module, "kiln::gx::readback");
        // A refusal must come before the first byte is written; half a command in the FIFO would
        // make the decoder misread whatever follows.
        EXPECT_EQ(fifo::get_buffer_size(), 0u);
    }

    // While a display list is being recorded the same valid request is refused, and the list ends
    // with a length of 0.
    uint8_t list[256] = {};
    fifo::begin_display_list(list, sizeof(list));
    log_lines().clear();
    EXPECT_FALSE(readback::capture_peeks(m_stream, &ok, 1, 1));
    EXPECT_EQ(warnings(), (std::vector<std::string>{"capture rejected: captures cannot be recorded into display lists"}));
    EXPECT_EQ(fifo::end_display_list(), 0u);

    // Without support the call fails with no log line at any level, so a game that asks every
    // frame does not flood the log.
    rb::set_supported(false);
    log_lines().clear();
    EXPECT_FALSE(readback::capture_peeks(m_stream, &ok, 1, 1));
    EXPECT_TRUE(log_lines().empty());
    rb::set_supported(true);

    // None of the refusals drew a sequence number.
    EXPECT_TRUE(readback::capture_peeks(m_stream, many.data(), 4096, 1));
    const std::vector<uint8_t> bytes = take_fifo();
    // The header takes 24 bytes: 3 of command, 8 of stream, 8 of sequence, 4 of count and 1 of
    // alpha mode. Each peek adds 13: 8 of key, 1 of kind and 2 each for x and y.
    EXPECT_EQ(bytes.size(), 24u + 13u * 4096);
    // Bytes 11 to 18 are the sequence, behind the command and the stream, highest byte first.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 11, bytes.begin() + 19), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
}

// Pins the byte layout of both commands. The decoder reads these bytes back, so writer and reader
// have to change together.
TEST_F(GxReadback, CommandBytes) {
    const KilnReadbackPeekRequest peeks[] = {
        {0x0102030405060708, 1, 0x0123, 0x0045}, {0x20, 0, 7, 9}, {0x10, 1, 639, 527}};
    ASSERT_TRUE(readback::capture_peeks(m_stream, peeks, 3, 2));
    const uint64_t s = m_stream;
    const auto be64 = [](std::vector<uint8_t>& v, uint64_t x) {
        for (int i = 7; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
    };
    // The items follow in the order of the request, here keys 0x0102030405060708, 0x20, 0x10:
    // sorting by key happens later, when the job is built. The length is 24 + 3 * 13 = 63.
    std::vector<uint8_t> want{0x50, 0x00, 0x50};
    be64(want, s);
    be64(want, 1);
    want.insert(want.end(), {0, 0, 0, 3, 2});
    be64(want, 0x0102030405060708);
    want.insert(want.end(), {1, 0x01, 0x23, 0x00, 0x45});
    be64(want, 0x20);
    want.insert(want.end(), {0, 0, 7, 0, 9});
    be64(want, 0x10);
    want.insert(want.end(), {1, 0x02, 0x7F, 0x02, 0x0F});
    EXPECT_EQ(take_fifo(), want);
    EXPECT_EQ(want.size(), 63u);

    // These addresses are made up. The writer puts the pointer value into the command as 8 bytes
    // and has no need to read what it points to.
    const KilnReadbackCopySrc copies[] = {{5, reinterpret_cast<const void*>(0x80001234)},
                                          {6, reinterpret_cast<const void*>(0x81000000)}};
    ASSERT_TRUE(readback::capture_copies(m_stream, copies, 2));
    // Copies carry no alpha mode, so the header is 23 bytes, and each item is a key and an
    // address: 23 + 2 * 16 = 55. The sequence is 2 because peeks and copies on one stream share a
    // counter.
    want = {0x50, 0x00, 0x51};
    be64(want, s);
    be64(want, 2);
    want.insert(want.end(), {0, 0, 0, 2});
    be64(want, 5);
    be64(want, 0x80001234);
    be64(want, 6);
    be64(want, 0x81000000);
    EXPECT_EQ(take_fifo(), want);
    EXPECT_EQ(want.size(), 55u);
}

TEST_F(GxReadback, DecodedPeeksBecomeAGatherJobScaledToTheTarget) {
    open_frame(1280, 1056);  // twice the 640 x 528 logical EFB
    g_gxState.pixelFormat = 2;
    // The larger key comes first, so that request order and key order differ and the checks below
    // can tell them apart.
    const KilnReadbackPeekRequest peeks[] = {{0x30, 1, 639, 0}, {0x10, 0, 5, 527}};
    ASSERT_TRUE(readback::capture_peeks(m_stream, peeks, 2, 0));
    decode_written();
    EXPECT_TRUE(warnings().empty());
    const std::shared_ptr<rb::Job> job = recorded_job();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->kind, rb::JobKind::EfbGather);
    // Each peek yields one 32-bit word, so two peeks make 8 bytes.
    EXPECT_EQ(job->byteSize, 8u);
    EXPECT_EQ(job->wordCount, 2u);
    EXPECT_EQ(job->packet->sequence, 1u);
    ASSERT_EQ(job->packet->outputs.size(), 2u);  // by key: 0x10 is item 1, at byte 4
    EXPECT_EQ((std::vector<uint64_t>{job->packet->outputs[0].key, job->packet->outputs[0].offset}),
              (std::vector<uint64_t>{0x10, 4}));
    EXPECT_EQ((std::vector<uint64_t>{job->packet->outputs[1].key, job->packet->outputs[1].offset}),
              (std::vector<uint64_t>{0x30, 0}));
    const auto requests = arena_records<rb::GatherRequest>(m_packet->storage, job->storage);
    ASSERT_EQ(requests.size(), 2u);
    const auto fields = [](const rb::GatherRequest& r) {
        return std::vector<uint32_t>{r.x, r.y, r.width, r.height, r.outputWord, r.color, r.alphaMode, r.pixelFormat};
    };
    // The points stay in logical EFB coordinates here; the scale to the target travels separately
    // in the parameters. outputWord follows the order of the request, 0 and then 1.
    EXPECT_EQ(fields(requests[0]), (std::vector<uint32_t>{639, 0, 1, 1, 0, 1, 0, 2}));
    EXPECT_EQ(fields(requests[1]), (std::vector<uint32_t>{5, 527, 1, 1, 1, 0, 0, 2}));
    const auto params = arena_records<rb::GatherParams>(m_packet->uniforms, job->uniform);
    ASSERT_EQ(params.size(), 1u);
    const rb::GatherParams& p = params[0];
    // The scale is kept as a fraction of integers, so it stays exact: 1280 / 640 puts logical x
    // 639 at 1278 in the target.
    EXPECT_EQ((std::vector<uint32_t>{p.requestCount, p.totalWords, p.numeratorX, p.denominatorX, p.numeratorY,
                                     p.denominatorY, p.targetWidth, p.targetHeight}),
              (std::vector<uint32_t>{2, 2, 1280, 640, 1056, 528, 1280, 1056}));
}

// These requests pass the checks at capture time and draw a sequence number; what is wrong with
// them shows only when the decoder reaches the command and knows the frame, its size and the pixel
// format.
TEST_F(GxReadback, DecodedPeeksThatCannotBeGatheredFailWithTheirReason) {
    const KilnReadbackPeekRequest colour{1, 1, 10, 10};
    const KilnReadbackPeekRequest corner{1, 0, 639, 527};
    struct Case {
        const char* name;
        std::function<void()> setup;
        const KilnReadbackPeekRequest* peek;
        uint32_t alphaMode;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"no frame", [] {}, &colour, 1, "no active frame to capture"},
        {"zero-sized pass", [&] { open_frame(0, 528); }, &colour, 1, "EFB size is unknown"},
        {"read none without alpha", [&] {
             // Alpha mode 2 is refused with pixel format 2, while the last part of this test gets
             // the same mode accepted with format 1.
             open_frame(640, 528);
             g_gxState.pixelFormat = 2;
         },
         &colour, 2, "GX_READ_NONE alpha requires an EFB format with alpha"},
        // Without the logical-to-render mapping the smaller target does not reach the corner.
        {"outside the target", [&] {
             // The target is half the logical EFB. Policy 2 switches the mapping off, so (639,
             // 527) is held against 320 x 264 as it stands.
             open_frame(320, 264);
             g_gxState.viewportPolicy = 2;
         },
         &corner, 1, "EFB point (639, 527) is outside the render target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to run before the case's setup, which writes into the state that this call resets.
        reset_state();
        c.setup();
        ASSERT_TRUE(readback::capture_peeks(m_stream, c.peek, 1, c.alphaMode));
        // Cleared between capture and decode, so the warning compared below can come from the
        // decoder alone.
        log_lines().clear();
        decode_written();
        EXPECT_EQ(warnings(), (std::vector<std::string>{"capture failed: " + c.reason}));
        // The first case opens no frame, so there is no packet to look into. The others close
        // theirs here, because the next setup replaces the packet.
        if (m_frameOpen) {
            EXPECT_EQ(recorded_job(), nullptr);
            close_frame();
        }
    }
    // With the mapping off the target is read 1:1.
    open_frame(640, 528);
    g_gxState.viewportPolicy = 2;
    g_gxState.pixelFormat = 1;
    ASSERT_TRUE(readback::capture_peeks(m_stream, &colour, 1, 2));
    decode_written();
    ASSERT_NE(recorded_job(), nullptr);
    const auto p = arena_records<rb::GatherParams>(m_packet->uniforms, recorded_job()->uniform)[0];
    // Ratios of 1 / 1 leave the coordinates unscaled.
    EXPECT_EQ((std::vector<uint32_t>{p.numeratorX, p.denominatorX, p.numeratorY, p.denominatorY}),
              (std::vector<uint32_t>{1, 1, 1, 1}));
}

// A capture of several copies is all or nothing: one source that cannot be packed fails the whole
// command and no job is recorded.
TEST_F(GxReadback, DecodedCopiesBecomeAPackJobOrFailWhole) {
    open_frame(640, 528);
    // Only the addresses of these arrays matter: they are the keys of the copy texture table, and
    // no pixel is stored in them.
    uint8_t destA[4], destB[4], destC[4];
    // Enters a copy texture in the state as if the game had copied to dest. w and h are the size
    // of the copy, srcW and srcH that of the texture behind it. Adding the same dest again
    // overwrites the entry, which the size limit cases below rely on.
    const auto add = [](const void* dest, uint32_t format, uint32_t w, uint32_t h, uint32_t srcW, uint32_t srcH,
                        uint32_t pixelFormat) {
        auto texture = std::make_shared<gfx::TextureRef>();
        texture->size = {srcW, srcH, 1};
        GXState::CopyTextureRef& ref = g_gxState.copyTextures[reinterpret_cast<uintptr_t>(dest)];
        ref.texture = texture;
        ref.key = {dest, srcW, srcH, format};
        ref.copyWidth = w;
        ref.copyHeight = h;
        ref.pixelFormat = pixelFormat;
    };
    add(destA, 5, 10, 6, 20, 12, 1);  // RGB5A3: 3 x 2 tiles of 32 bytes
    add(destB, 6, 1, 1, 1, 1, 1);     // RGBA8 from an RGBA6 EFB: quantised, one 64-byte tile
    add(destC, 14, 8, 8, 8, 8, 1);    // CMPR cannot be packed

    // The source with the larger key comes first, so it gets offset 0 in the payload although it
    // is listed last by key.
    const KilnReadbackCopySrc good[] = {{0x2, destB}, {0x1, destA}};
    ASSERT_TRUE(readback::capture_copies(m_stream, good, 2));
    decode_written();
    EXPECT_TRUE(warnings().empty());
    const std::shared_ptr<rb::Job> job = recorded_job();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->kind, rb::JobKind::CopyPack);
    EXPECT_EQ(job->byteSize, 64u + 192u);
    ASSERT_EQ(job->copySources.size(), 2u);
    EXPECT_EQ(job->copySources[0].wordCount, 16u);
    EXPECT_EQ(job->copySources[1].wordCount, 48u);
    const auto b = arena_records<rb::CopyPackParams>(m_packet->uniforms, job->copySources[0].uniform)[0];
    const auto a = arena_records<rb::CopyPackParams>(m_packet->uniforms, job->copySources[1].uniform)[0];
    const auto fields = [](const rb::CopyPackParams& p) {
        return std::vector<uint32_t>{p.family, p.encoding, p.tileWidth, p.tileHeight, p.tileBytes, p.tilesPerRow,
                                     p.width, p.height, p.sourceWidth, p.sourceHeight, p.wordCount, p.outputWord,
                                     p.quantise};
    };
    EXPECT_EQ(fields(b), (std::vector<uint32_t>{3, 6, 4, 4, 64, 1, 1, 1, 1, 1, 16, 0, 1}));
    // 10 x 6 texels need 3 tiles across and 2 down, 6 * 32 = 192 bytes or 48 words. The output
    // starts at word 16, right behind the 64 bytes of the first copy.
    EXPECT_EQ(fields(a), (std::vector<uint32_t>{2, 5, 4, 4, 32, 3, 10, 6, 20, 12, 48, 16, 0}));
    ASSERT_EQ(job->packet->outputs.size(), 2u);
    EXPECT_EQ((std::vector<uint32_t>{job->packet->outputs[0].offset, job->packet->outputs[0].size}),
              (std::vector<uint32_t>{64, 192}));  // key 1
    EXPECT_EQ((std::vector<uint32_t>{job->packet->outputs[1].offset, job->packet->outputs[1].size}),
              (std::vector<uint32_t>{0, 64}));

    // Never entered in the table. The good source ahead of it must not be captured alone.
    uint8_t unknown[4];
    const KilnReadbackCopySrc withUnknown[] = {{0x1, destA}, {0x2, unknown}};
    ASSERT_TRUE(readback::capture_copies(m_stream, withUnknown, 2));
    log_lines().clear();
    decode_written();
    EXPECT_EQ(warnings(), (std::vector<std::string>{"capture failed: " + fmt::format("{} is not a texture copy destination",
                                                                                      static_cast<const void*>(unknown))}));
    const KilnReadbackCopySrc cmpr[] = {{0x1, destC}};
    ASSERT_TRUE(readback::capture_copies(m_stream, cmpr, 1));
    log_lines().clear();
    decode_written();
    EXPECT_EQ(warnings(), (std::vector<std::string>{"capture failed: native readback of copy format 0xe is unsupported"}));
    // Still the one job from the good capture; neither failure added a task.
    EXPECT_EQ(m_packet->readbackTasks.size(), 1u);

    // 32 MiB in all is the limit: two 4096 x 1024 RGBA8 copies (16 MiB each) fit, a third byte does not.
    add(destA, 6, 4096, 1024, 4096, 1024, 1);
    add(destB, 6, 4096, 1024, 4096, 1024, 1);
    add(destC, 1, 8, 4, 8, 4, 1);
    const KilnReadbackCopySrc big[] = {{1, destA}, {2, destB}, {3, destC}};
    ASSERT_TRUE(readback::capture_copies(m_stream, big, 3));
    log_lines().clear();
    decode_written();
    EXPECT_EQ(warnings(), (std::vector<std::string>{"capture failed: capture payload limit reached"}));
    // The first two sources alone reach the limit exactly, and that is still accepted.
    ASSERT_TRUE(readback::capture_copies(m_stream, big, 2));
    log_lines().clear();
    decode_written();
    EXPECT_TRUE(warnings().empty());
    EXPECT_EQ(m_packet->readbackTasks.size(), 2u);
}

// Reads results back by key. Each destination reports for itself through filled, and the call as a
// whole succeeds even when some of them could not be served.
TEST_F(GxReadback, GetCopiesResultsOutByKeyWithoutConsumingThem) {
    uint32_t a = 0xAAAAAAAA, b = 0xBBBBBBBB;
    uint64_t wide = 0;
    // Four situations in one call: 0x10 and 0x30 match, 0x20 asks for 8 bytes where the result has
    // 4, and 0x99 does not exist. filled starts at 1 so that the call has to clear it.
    KilnReadbackDest dests[] = {{0x10, &a, 4, 1}, {0x20, &wide, 8, 1}, {0x30, &b, 4, 1}, {0x99, &b, 4, 1}};
    EXPECT_FALSE(readback::get(m_stream, dests, 4));  // nothing published yet
    for (const auto& d : dests) EXPECT_EQ(d.filled, 0);
    EXPECT_TRUE(warnings().empty());

    // The outputs are given out of key order, each as key, offset and size, within 12 bytes.
    // complete_job then publishes the data without a device.
    const std::shared_ptr<rb::Job> job =
        rb::create_job(m_stream, rb::next_sequence(m_stream), rb::JobKind::EfbGather,
                       {{0x30, 8, 4}, {0x10, 0, 4}, {0x20, 4, 4}}, 12);
    rb::complete_job(*job, std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    // The second round must give the same answers as the first, which shows that reading leaves
    // the result in place.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        log_lines().clear();
        for (auto& d : dests) d.filled = 1;
        EXPECT_TRUE(readback::get(m_stream, dests, 4));
        // The missing key 0x99 is passed over in silence; the wrong size of 0x20 is worth a
        // warning.
        EXPECT_EQ((std::vector<int>{dests[0].filled, dests[1].filled, dests[2].filled, dests[3].filled}),
                  (std::vector<int>{1, 0, 1, 0}));
        // The bytes are copied as they lie, so 1, 2, 3, 4 read as 0x04030201 on a little-endian
        // host.
        EXPECT_EQ(a, 0x04030201u);
        EXPECT_EQ(b, 0x0C0B0A09u);
        // A size mismatch copies nothing, not even the four bytes that exist.
        EXPECT_EQ(wide, 0u);
        EXPECT_EQ(warnings(), (std::vector<std::string>{"invalid read: key 0x20 has a 4-byte result, not 8"}));
    }

    // One null pointer refuses the whole call, and the first entry, valid by itself, still has its
    // filled cleared.
    KilnReadbackDest nullData[] = {{0x10, &a, 4, 1}, {0x30, nullptr, 4, 1}};
    log_lines().clear();
    EXPECT_FALSE(readback::get(m_stream, nullData, 2));
    EXPECT_EQ(nullData[0].filled, 0);
    EXPECT_FALSE(readback::get(0, dests, 1));
    EXPECT_FALSE(readback::get(m_stream, dests, 0));
    EXPECT_FALSE(readback::get(m_stream, nullptr, 1));
    EXPECT_EQ(warnings(), std::vector<std::string>(4, "invalid read arguments"));

    rb::set_supported(false);
    log_lines().clear();
    // With support off the read fails silently, but filled is still cleared, so a caller that
    // tests that flag alone does not take old data for new.
    dests[0].filled = 1;
    EXPECT_FALSE(readback::get(m_stream, dests, 1));
    EXPECT_EQ(dests[0].filled, 0);
    EXPECT_TRUE(log_lines().empty());
}

}  // namespace
}  // namespace kiln::gx::test
