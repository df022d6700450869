// Readback without a device: stream ids and their generations, sequences, which result a stream keeps, the
// completion checks, the BGRA row conversion on both pixel routines, the copy format table and the dispatch and
// staging size rules.
#include "kiln/core/config.h"
#include "kiln/gfx/readback.h"
#include "tests/kiln/log_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

namespace kiln::gfx::readback {
namespace {

// A stream id holds its slot, counted from 1, in the low 32 bits and the slot's generation in the
// high 32 bits. kGeneration + 1 is therefore slot 1 in its first generation, and 2 * kGeneration +
// 1 the same slot after one reuse.
constexpr uint64_t kGeneration = uint64_t{1} << 32;

// The configuration, the captured log and the stream table are shared by the whole process, so
// they are reset on both sides of a test. The exact ids expected below depend on slots and
// generations starting over.
class Readback : public ::testing::Test {
protected:
    void SetUp() override {
        g_config = {};
        g_config.logCallback = kiln_test::capture_log;
        g_config.logLevel = KILN_LOG_DEBUG;
        kiln_test::clear_log();
        shutdown();  // an empty stream table
    }
    void TearDown() override {
        shutdown();
        g_config = {};
    }

    // Creates a job with one 4-byte output and completes it at once, so the result has been
    // offered to the stream before this returns. The sequence comes from the caller and not from
    // next_sequence(), which lets a test deliver results late or twice.
    static std::shared_ptr<Job> job_for(uint64_t stream, uint64_t sequence, uint8_t fill) {
        std::shared_ptr<Job> job = create_job(stream, sequence, JobKind::EfbGather, {{7, 0, 4}}, 4);
        const std::array<uint8_t, 4> bytes{fill, fill, fill, fill};
        complete_job(*job, bytes);
        return job;
    }
    // Zero stands for "no result yet". It cannot be mistaken for a kept packet here, because the
    // tests number their jobs from 1.
    static uint64_t latest_sequence(uint64_t stream) {
        const auto packet = latest(stream);
        return packet ? packet->sequence : 0;
    }
};

TEST_F(Readback, StreamIdsCarryTheGenerationSoOldIdsNeverMatch) {
    const uint64_t first = create_stream();
    EXPECT_EQ(first, kGeneration + 1);
    EXPECT_TRUE(valid_stream(first));
    destroy_stream(first);
    const uint64_t second = create_stream();
    EXPECT_EQ(second, 2 * kGeneration + 1);  // the freed slot again, one generation on
    EXPECT_FALSE(valid_stream(first));
    EXPECT_EQ(next_sequence(first), 0u);
    destroy_stream(first);  // ignored
    EXPECT_TRUE(valid_stream(second));
    // Slot 1 is held by the second stream, so slot 2 opens in its own first generation:
    // generations are counted per slot, not for the whole table.
    EXPECT_EQ(create_stream(), kGeneration + 2);
    EXPECT_FALSE(valid_stream(0));
    EXPECT_FALSE(valid_stream(kGeneration + 9));
}

TEST_F(Readback, SequencesCountFromOnePerStream) {
    const uint64_t a = create_stream();
    const uint64_t b = create_stream();
    EXPECT_EQ(next_sequence(a), 1u);
    EXPECT_EQ(next_sequence(a), 2u);
    EXPECT_EQ(next_sequence(b), 1u);
    EXPECT_EQ(next_sequence(a), 3u);
    // Zero is the answer for an id that names no live stream, which is why real sequences start at
    // 1.
    EXPECT_EQ(next_sequence(0), 0u);
    destroy_stream(a);
    const uint64_t again = create_stream();
    // The count belongs to the stream and not to its slot: it starts over at 1 here instead of
    // going on to 4.
    EXPECT_EQ(next_sequence(again), 1u);
}

TEST_F(Readback, OnlyTheNewestResultSurvives) {
    const uint64_t s = create_stream();
    EXPECT_EQ(latest(s), nullptr);
    // Sequences arrive as 7, 5, 7, 8. A result replaces the kept one only if its sequence is
    // strictly greater, so 7 and 8 are taken, and 5 and the second 7 are dropped.
    job_for(s, 7, 0x77);
    job_for(s, 5, 0x55);  // late: dropped
    EXPECT_EQ(latest_sequence(s), 7u);
    job_for(s, 7, 0x99);  // the same sequence again keeps the first
    EXPECT_EQ(latest(s)->data, (std::vector<uint8_t>{0x77, 0x77, 0x77, 0x77}));
    job_for(s, 8, 0x88);
    EXPECT_EQ(latest_sequence(s), 8u);
    // Dropping a late result is normal and not a failure. The fixture logs from debug level up, so
    // a message of any severity would show here.
    EXPECT_TRUE(kiln_test::log_lines().empty());
}

TEST_F(Readback, ADestroyedStreamNeverReceivesAResult) {
    const uint64_t s = create_stream();
    // The shared pointer keeps the job alive after its stream is gone. The job names its stream by
    // the full id, generation included, so it cannot reach the stream that takes over the slot.
    const std::shared_ptr<Job> pending = create_job(s, 1, JobKind::CopyPack, {{1, 0, 4}}, 4);
    destroy_stream(s);
    const uint64_t reused = create_stream();  // same slot, new generation
    // Four bytes match the job's size, so the size check passes and the dead stream id alone
    // decides that the result is dropped.
    complete_job(*pending, std::array<uint8_t, 4>{1, 2, 3, 4});
    EXPECT_EQ(latest(s), nullptr);
    EXPECT_EQ(latest(reused), nullptr);
}

TEST_F(Readback, FailuresWarnAndKeepThePreviousResult) {
    const uint64_t s = create_stream();
    job_for(s, 1, 0x11);
    const std::shared_ptr<Job> job = create_job(s, 2, JobKind::EfbGather, {{7, 0, 4}}, 4);
    // Eight bytes for a job of four: completing with the wrong size ends as a failure, and the
    // packet of sequence 1 stays the latest.
    complete_job(*job, std::array<uint8_t, 8>{});
    fail_job(*job, "buffer mapping Aborted: lost");
    EXPECT_EQ(latest_sequence(s), 1u);
    ASSERT_EQ(kiln_test::log_lines().size(), 2u);
    EXPECT_EQ(kiln_test::log_lines()[0].module, "kiln::gfx::readback");
    EXPECT_EQ(kiln_test::log_lines()[0].level, KILN_LOG_WARNING);
    EXPECT_EQ(kiln_test::log_lines()[0].message, "capture failed: mapped size does not match the output");
    EXPECT_EQ(kiln_test::log_lines()[1].message, "capture failed: buffer mapping Aborted: lost");

    kiln_test::clear_log();
    // A failure is logged as a warning, which lies below the error threshold set here, so nothing
    // may reach the callback.
    g_config.logLevel = KILN_LOG_ERROR;
    fail_job(*job, "quiet");
    EXPECT_TRUE(kiln_test::log_lines().empty());
}

TEST_F(Readback, PacketsFindOutputsByKeyInAnyOrderGiven) {
    // The outputs are given as 30, 10, 20 and come out sorted by key, which find() can rely on.
    // Their offsets travel with them: key 20 still starts at byte 8 after the sort.
    const std::shared_ptr<Job> job =
        create_job(1, 1, JobKind::EfbGather, {{30, 0, 4}, {10, 4, 4}, {20, 8, 4}}, 12);
    const Packet& p = *job->packet;
    ASSERT_EQ(p.outputs.size(), 3u);
    EXPECT_EQ(p.outputs[0].key, 10u);
    EXPECT_EQ(p.outputs[2].key, 30u);
    ASSERT_NE(p.find(20), nullptr);
    EXPECT_EQ(p.find(20)->offset, 8u);
    // 15 lies between two existing keys, so a lookup that settled for the nearest neighbour would
    // be caught.
    EXPECT_EQ(p.find(15), nullptr);
    EXPECT_EQ(p.data, std::vector<uint8_t>(12, 0));
}

// Pixels B, G, R, A with distinct bytes: (b, g, r, a) = (4i, 4i+1, 4i+2, 4i+3).
std::vector<uint8_t> bgra_rows(uint32_t width, uint32_t rows, uint32_t stride) {
    // Padding between rows keeps the value 0xEE, so a copy that ignores the stride produces
    // visibly wrong pixels.
    std::vector<uint8_t> src(size_t(stride) * rows, 0xEE);
    for (uint32_t y = 0; y < rows; ++y) {
        // The row number shifts the pattern by 100, so bytes taken from the wrong row differ.
        // Pixel 2 of row 1 starts with 108. Values wrap at 256, but the widest row has 76 bytes
        // and stays free of repeats.
        for (uint32_t x = 0; x < width * 4; ++x) src[size_t(y) * stride + x] = uint8_t(y * 100 + x);
    }
    return src;
}

TEST_F(Readback, ColorRowsSwapBgraAndPackRowsOnBothRoutines) {
    struct Case {
        uint32_t width, rows, stride;
    };
    for (const bool plain : {false, true}) {
        gpu::testing::force_plain_rows(plain);
        // The strides cover wide padding (12 bytes in 256), none (76 in 76) and a little (36 in
        // 40). The odd widths leave pixels over for a routine that handles them in even groups.
        for (const Case c : {Case{3, 2, 256}, Case{19, 3, 76}, Case{9, 2, 40}, Case{1, 1, 4}}) {
            SCOPED_TRACE(testing::Message() << "plain " << plain << " width " << c.width << " stride " << c.stride);
            const std::vector<uint8_t> src = bgra_rows(c.width, c.rows, c.stride);
            // Four extra bytes of 0xCD follow the packed pixels as a guard against writing too
            // far.
            std::vector<uint8_t> swapped(size_t(c.width) * 4 * c.rows + 4, 0xCD);
            std::vector<uint8_t> copied = swapped;
            copy_color_rows(swapped.data(), src.data(), c.width, c.rows, c.stride, true);
            copy_color_rows(copied.data(), src.data(), c.width, c.rows, c.stride, false);
            for (uint32_t y = 0; y < c.rows; ++y) {
                for (uint32_t x = 0; x < c.width; ++x) {
                    const uint8_t* s = &src[size_t(y) * c.stride + x * 4];
                    // The destination has no padding: with width 9 and stride 40, row 1 starts at
                    // byte 40 in the source but at byte 36 here.
                    const size_t d = (size_t(y) * c.width + x) * 4;
                    EXPECT_EQ((std::array{swapped[d], swapped[d + 1], swapped[d + 2], swapped[d + 3]}),
                              (std::array{s[2], s[1], s[0], s[3]}));
                    EXPECT_EQ((std::array{copied[d], copied[d + 1], copied[d + 2], copied[d + 3]}),
                              (std::array{s[0], s[1], s[2], s[3]}));
                }
            }
            EXPECT_EQ(swapped.back(), 0xCD);  // nothing past the packed rows
            EXPECT_EQ(copied.back(), 0xCD);
        }
    }
    // The choice of routine outlives the test, so it is put back for those that follow.
    gpu::testing::force_plain_rows(false);
    uint8_t untouched = 0x42;
    // With no columns or no rows the copy has to return before touching the null source.
    copy_color_rows(&untouched, nullptr, 0, 4, 0, true);
    copy_color_rows(&untouched, nullptr, 4, 0, 16, true);
    EXPECT_EQ(untouched, 0x42);
}

TEST_F(Readback, CopyFormatTable) {
    struct Row {
        std::vector<uint32_t> formats;
        FormatInfo info;
    };
    const std::vector<Row> rows{
        {{0, 32, 48}, {0, 1, 8, 8, 32, false, true}},
        {{1, 17, 57, 58}, {1, 0, 8, 4, 32, false, true}},
        {{39, 40, 41, 42}, {1, 0, 8, 4, 32, true, true}},
        {{2, 34}, {1, 2, 8, 4, 32, false, true}},
        {{3, 19, 60}, {2, 3, 4, 4, 32, false, true}},
        {{35, 43, 44}, {2, 3, 4, 4, 32, true, true}},
        {{4}, {2, 4, 4, 4, 32, false, true}},
        {{5}, {2, 5, 4, 4, 32, false, true}},
        {{6}, {3, 6, 4, 4, 64, true, true}},
        {{22}, {3, 6, 4, 4, 64, false, true}},
    };
    // Marks the formats named in the table, so the loop below can require that the rest of the 256
    // values are unsupported.
    std::vector<bool> listed(256, false);
    const auto same = [](const FormatInfo& a, const FormatInfo& b) {
        return a.family == b.family && a.encoding == b.encoding && a.tileWidth == b.tileWidth &&
               a.tileHeight == b.tileHeight && a.tileBytes == b.tileBytes && a.quantisable == b.quantisable &&
               a.supported == b.supported;
    };
    for (const Row& row : rows) {
        for (uint32_t f : row.formats) {
            EXPECT_TRUE(same(format_info(f), row.info)) << "format " << f;
            listed[f] = true;
        }
    }
    for (uint32_t f = 0; f < 256; ++f) {
        if (!listed[f]) {
            EXPECT_FALSE(format_info(f).supported) << "format " << f;
        }
    }
    // A value far outside the range walked above must also yield an unsupported entry and not
    // index past a table.
    EXPECT_FALSE(format_info(0xFFFFFFFF).supported);
}

TEST_F(Readback, DispatchShapesAndStagingSizes) {
    struct Shape {
        uint32_t words, x, y;
    };
    // One group covers 64 words and a dimension holds at most 65535 groups. 65 words need two
    // groups; 64 * 65535 words fill x exactly, and one word more adds a second row in y. Zero
    // words still give one group.
    for (const Shape s : {Shape{0, 1, 1}, Shape{1, 1, 1}, Shape{64, 1, 1}, Shape{65, 2, 1},
                          Shape{64 * 65535, 65535, 1}, Shape{64 * 65535 + 1, 65535, 2}}) {
        const gpu::DispatchShape d = gpu::dispatch_shape(s.words);
        EXPECT_EQ((std::array{d.x, d.y, d.z}), (std::array{s.x, s.y, 1u})) << s.words << " words";
    }
    // The sizes match rounding up to a power of two with a floor of 256: 257 becomes 512, 4096
    // stays, and 4097 becomes 8192.
    EXPECT_EQ(gpu::staging_size(0), 256u);
    EXPECT_EQ(gpu::staging_size(4), 256u);
    EXPECT_EQ(gpu::staging_size(257), 512u);
    EXPECT_EQ(gpu::staging_size(4096), 4096u);
    EXPECT_EQ(gpu::staging_size(4097), 8192u);
}

}  // namespace
}  // namespace kiln::gfx::readback
