// The GX debugging aids: the parsers of CVN_GX_DUMP and CVN_GX_SKIP with malformed texts, the skip rules over
// draws, the register overrides, the merge barrier, and the command dump file.
#include "rt/gfx/gx_debug.h"

#include "rt/events.h"
#include "rt/memory.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace rt::gfx::gxdebug;

// Time base ticks in one second. The times below are whole or half multiples of it, so a check one
// tick before a limit tests the exact edge.
constexpr uint64_t kSec = rt::kTbPerSecond;

// What parseDumpSpec must return for one text. A malformed text gives no first frame, a count of 1
// and no times.
struct DumpCase {
    const char* text;
    uint64_t first;
    uint64_t count;
    std::vector<uint64_t> times;
};

TEST(GxDumpSpec, Table) {
    // One bad part voids the whole text: "t5;12" loses its good "t5", and "120," loses its 120.
    // The skip rules below differ, as they keep what was read before the error. A count after the
    // comma belongs to the whole list of times, as in "t5+t12.5,4".
    const DumpCase cases[] = {
        {"120", 120, 1, {}},
        {"120,3", 120, 3, {}},
        {"t5,2", kNoFrame, 2, {5 * kSec}},
        {"t5;t12.5", kNoFrame, 1, {5 * kSec, 12 * kSec + kSec / 2}},
        {"t5+t12.5,4", kNoFrame, 4, {5 * kSec, 12 * kSec + kSec / 2}},
        {"t0", kNoFrame, 1, {1}},  // due at once
        // Malformed: nothing is dumped.
        {"", kNoFrame, 1, {}},
        {"abc", kNoFrame, 1, {}},
        {"12x", kNoFrame, 1, {}},
        {"120,", kNoFrame, 1, {}},
        {"t", kNoFrame, 1, {}},
        {"t5;", kNoFrame, 1, {}},
        {"t5;12", kNoFrame, 1, {}},
        {"99999999999999999999", kNoFrame, 1, {}},
    };
    for (const DumpCase& c : cases) {
        SCOPED_TRACE(c.text);
        const DumpSpec s = parseDumpSpec(c.text);
        EXPECT_EQ(s.firstFrame, c.first);
        EXPECT_EQ(s.count, c.count);
        EXPECT_EQ(s.times, c.times);
    }
    // Null, which is what getenv returns for an unset variable, must act like a malformed text.
    EXPECT_EQ(parseDumpSpec(nullptr).firstFrame, kNoFrame);
}

struct SkipCase {
    const char* text;
    std::vector<SkipRule> rules;
};

// value2 matters for kind 'i', where it is the upper end of the index range. A single index such
// as "s3:i5" is parsed as 5 to 5, so its row passes 5 twice instead of leaving the default 0.
SkipRule rule(uint64_t first, uint64_t last, bool seconds, char kind, uint32_t value, uint32_t value2 = 0) {
    SkipRule r;
    r.first = first;
    r.last = last;
    r.seconds = seconds;
    r.kind = uint8_t(kind);
    r.value = value;
    r.value2 = value2;
    return r;
}

TEST(GxSkipRules, ParserTable) {
    // A range with one number has equal ends, and a leading s makes it count seconds instead of
    // retraces. The values of p, t and b are hexadecimal: b0105 is 0x105. Nine digits after t do
    // not fit 32 bits and are refused. Rules before a bad one survive, while rules after it are
    // lost even when well formed, as in "1:p;2:*".
    const SkipCase cases[] = {
        {"100-200:p90", {rule(100, 200, false, 'p', 0x90)}},
        {"s3:i5-7", {rule(3, 3, true, 'i', 5, 7)}},
        {"s3:i5", {rule(3, 3, true, 'i', 5, 5)}},
        {"50:*;60", {rule(50, 50, false, '*', 0)}},
        {"1:t8001A0;2-3:b0105", {rule(1, 1, false, 't', 0x8001A0), rule(2, 3, false, 'b', 0x105)}},
        {"1:q7", {rule(1, 1, false, 'q', 7)}},  // parsed; never matches
        {"1:*;", {rule(1, 1, false, '*', 0)}},
        // A malformed rule ends the list.
        {"50", {}},
        {"50:", {}},
        {"1-:*", {}},
        {"x1:*", {}},
        {"1:p;2:*", {}},
        {"1:*;2:zx", {rule(1, 1, false, '*', 0)}},
        {"1:*x", {}},
        {"1:i", {}},
        {"1:i5-", {}},
        {"1:t123456789", {}},
        {"1:p90 ;2:*", {}},
        {"", {}},
    };
    for (const SkipCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseSkipRules(c.text), c.rules);
    }
}

struct MatchCase {
    const char* label;
    SkipRule rule;
    DrawFacts draw;
    bool drops;
};

// Arguments follow the order of the DrawFacts fields. The defaults let a table row give just the
// fields its rule kind looks at.
DrawFacts draw(uint8_t op, uint32_t index = 0, uint32_t vcd = 0, uint32_t bp40 = 0, uint32_t bp41 = 0,
               uint32_t bp94 = 0) {
    return {op, index, vcd, bp40, bp41, bp94};
}

TEST(GxSkipRules, KindTable) {
    // ruleMatches takes no time or retrace, so the 0 to 0 ranges play no part here. Kind p leaves
    // out the vertex format in the low three bits, so 0x93 counts as 0x90, and also bit 6, so 0xC1
    // counts as 0x80. Kinds z and b mask the register first: 0xFFFFF7 & 0x1F is 0x17, and 0xFF4AC1
    // & 0xFFFF is 0x4AC1.
    const MatchCase cases[] = {
        {"* any", rule(0, 0, false, '*', 0), draw(0x98), true},
        {"p triangles", rule(0, 0, false, 'p', 0x90), draw(0x93), true},
        {"p strip is not triangles", rule(0, 0, false, 'p', 0x90), draw(0x98), false},
        {"p ignores bit 6", rule(0, 0, false, 'p', 0x80), draw(0xC1), true},
        {"t map 0 address", rule(0, 0, false, 't', 0x0A1234), draw(0x90, 0, 0, 0, 0, 0x0A1234), true},
        {"t other address", rule(0, 0, false, 't', 0x0A1234), draw(0x90, 0, 0, 0, 0, 0x0A1235), false},
        {"v descriptor", rule(0, 0, false, 'v', 0x600), draw(0x90, 0, 0x600), true},
        {"v other descriptor", rule(0, 0, false, 'v', 0x600), draw(0x90, 0, 0x601), false},
        {"i inside", rule(0, 0, false, 'i', 5, 7), draw(0x90, 7), true},
        {"i below", rule(0, 0, false, 'i', 5, 7), draw(0x90, 4), false},
        {"i above", rule(0, 0, false, 'i', 5, 7), draw(0x90, 8), false},
        {"z depth mode bits 0-4", rule(0, 0, false, 'z', 0x17), draw(0x90, 0, 0, 0xFFFFF7), true},
        {"z other mode", rule(0, 0, false, 'z', 0x17), draw(0x90, 0, 0, 0x16), false},
        {"b blend bits 0-15", rule(0, 0, false, 'b', 0x4AC1), draw(0x90, 0, 0, 0, 0xFF4AC1), true},
        {"b other blend", rule(0, 0, false, 'b', 0x4AC1), draw(0x90, 0, 0, 0, 0x4AC0), false},
        {"unknown kind", rule(0, 0, false, 'q', 0), draw(0x90), false},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ruleMatches(c.rule, c.draw), c.drops);
    }
}

TEST(GxSkipRules, RetraceAndSecondRanges) {
    DrawSkipper retraces;
    retraces.setRules(parseSkipRules("100-200:p90"));
    struct {
        uint64_t retrace;
        uint8_t op;
        bool drops;
    } const byRetrace[] = {{99, 0x90, false}, {100, 0x90, true}, {200, 0x92, true}, {201, 0x90, false},
                           {150, 0xA0, false}};
    // The time stays fixed, so the retrace alone decides the range. Both ends belong to it: 100
    // and 200 drop, 99 and 201 do not. At 150 the range holds but the primitive 0xA0 does not
    // match.
    for (const auto& c : byRetrace) {
        EXPECT_EQ(retraces.drop(draw(c.op), 1000 * kSec, c.retrace, 1), c.drops) << c.retrace;
    }

    // Seconds count from the first evaluation: "s3" holds while 3 whole seconds have passed.
    DrawSkipper seconds;
    seconds.setRules(parseSkipRules("s3:i5-7"));
    const uint64_t t0 = 77 * kSec;
    // This call must come first, because it sets the start that later times are measured from.
    // Nothing is dropped, as no second has passed yet.
    EXPECT_FALSE(seconds.drop(draw(0x90, 5), t0, 0, 0));
    struct {
        uint64_t at;
        uint32_t index;
        bool drops;
    } const bySecond[] = {{t0 + 3 * kSec - 1, 5, false}, {t0 + 3 * kSec, 5, true}, {t0 + 3 * kSec, 7, true},
                          {t0 + 3 * kSec, 4, false},     {t0 + 3 * kSec, 8, false}, {t0 + 4 * kSec - 1, 6, true},
                          {t0 + 4 * kSec, 6, false}};
    // Elapsed time is cut to whole seconds: one tick before 3 s counts as 2 and keeps the draw,
    // while one tick before 4 s still counts as 3 and drops it. The retrace of 5000 has no
    // influence on a rule in seconds.
    for (const auto& c : bySecond) {
        EXPECT_EQ(seconds.drop(draw(0x90, c.index), c.at, 5000, 9), c.drops) << c.at - t0 << " " << c.index;
    }

    // The malformed second rule is ignored: retrace 60 keeps its draws.
    DrawSkipper partial;
    partial.setRules(parseSkipRules("50:*;60"));
    EXPECT_TRUE(partial.drop(draw(0x90), 0, 50, 0));
    EXPECT_FALSE(partial.drop(draw(0x90), 0, 60, 0));
}

// An empty sent means the override leaves the word to the usual path. A value means the word was
// taken over, even if that value equals the input.
struct OverrideCase {
    const char* text;
    uint32_t word;
    std::optional<uint32_t> sent;
};

TEST(GxOverrides, EditTable) {
    // The top byte of a word is the BP register and the low 24 bits its value. nocull clears bits
    // 14 and 15 unless both are set. zalways sets bits 1 to 3 and keeps bits 0 and 4, so 0x11
    // becomes 0x1F and 0x01 becomes 0x0F. nofog clears bits 21 to 23, turning E1 into 01. aalways
    // replaces bits 16 to 23 with 3F and keeps the lower 16.
    const OverrideCase cases[] = {
        {"nocull", 0x00004010, 0x00000010},  // cull front: cleared
        {"nocull", 0x00008010, 0x00000010},  // cull back: cleared
        {"nocull", 0x0000C010, 0x0000C010},  // cull all stays
        {"zalways", 0x40000011, 0x4000001F},
        {"nofog", 0xF1E12345, 0xF1012345},
        {"aalways", 0xF3C12345, 0xF33F2345},
        {"aalways", 0xF3000000, 0xF33F0000},
        {"nocull,zalways", 0x40000001, 0x4000000F},
        // Taken over but not edited when the word is missing from the text.
        {"zalways", 0x00008010, 0x00008010},
        {"nocull", 0xF3C12345, 0xF3C12345},
        {"1", 0xF1E12345, 0xF1E12345},
        // Other registers, or the variable off: forwarded as usual.
        {"nocull zalways nofog aalways", 0x41004AC1, std::nullopt},
        {"0", 0x00008010, std::nullopt},
        {"", 0x00008010, std::nullopt},
    };
    for (const OverrideCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " " << std::hex << c.word);
        EXPECT_EQ(overrideBp(parseOverrides(c.text), c.word), c.sent);
    }
    // A null text is the same as the variable being off, so even a register that can be edited is
    // left alone.
    EXPECT_EQ(overrideBp(parseOverrides(nullptr), 0x00008010), std::nullopt);
}

TEST(GxNoMerge, BarrierUnlessAMaskIsPending) {
    // The first argument asks for the barrier and the second, a pending mask, holds it back.
    EXPECT_TRUE(noMergeBarrierDue(true, false));
    EXPECT_FALSE(noMergeBarrierDue(true, true));
    EXPECT_FALSE(noMergeBarrierDue(false, false));
}

TEST(GxVsyncToggle, OnceAfterTheSeconds) {
    VsyncToggle toggle(2.5);
    EXPECT_FALSE(toggle.due(10 * kSec));  // the first present starts the clock
    EXPECT_FALSE(toggle.due(12 * kSec + kSec / 2 - 1));
    EXPECT_TRUE(toggle.due(12 * kSec + kSec / 2));
    EXPECT_FALSE(toggle.due(20 * kSec));
    // Zero seconds disables the toggle altogether; it does not mean due at once.
    VsyncToggle off(0);
    EXPECT_FALSE(off.due(0));
    EXPECT_FALSE(off.due(100 * kSec));
}

// ---- The dump file.

std::string readFile(const fs::path& p) {
    // Binary mode keeps the bytes as written for the exact comparison. A file that cannot be
    // opened yields an empty string, so the comparison fails without an exception.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(uint8_t(b));
    return out;
}

void putBe32(uint32_t phys, uint32_t v) {
    uint8_t* p = rt::physPtr(phys, 4);
    // ASSERT_NE leaves just this helper, not the calling test, but it does so before the null
    // pointer is written through.
    ASSERT_NE(p, nullptr);
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

class GxCommandDump : public testing::Test {
protected:
    // Memory is set up once for the suite, so its contents carry over between tests. A test that
    // reads memory has to write the bytes it expects first.
    static void SetUpTestSuite() { ASSERT_TRUE(rt::memInit()); }
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        // Each register gets a recognisable value: the number in the top byte and again in each of
        // the three value bytes, so 0x40 holds 0x40404040.
        for (int i = 0; i < 256; ++i) bp_[i] = uint32_t(i) << 24 | uint32_t(i) * 0x10101;
        // Bases lie 0x1000 apart and strides differ, so a wrong array shows in the dump. Array 12
        // is at 0x0010C000 with stride 16.
        for (int i = 0; i < 16; ++i) base_[i] = 0x00100000 + uint32_t(i) * 0x1000, stride_[i] = uint32_t(i) + 4;
        // Three words for each of eight vertex formats. Format 1 therefore owns words 3 to 5,
        // A0000003 to A0000005.
        for (int i = 0; i < 24; ++i) vat_[i] = 0xA0000000 + uint32_t(i);
        view_ = {bp_, base_, stride_, 0, 0, vat_};
    }
    // Hands over one complete command together with the current view_. A test changes view_ itself
    // before sending, since the commands sent here do not update it.
    void send(CommandDump& dump, const std::vector<uint8_t>& cmd, uint64_t frame, uint64_t tb = 0) {
        dump.onCommand(cmd.data(), uint32_t(cmd.size()), frame, tb, view_);
    }
    // Must stay above dir_, which is initialised from it; members are initialised in declaration
    // order.
    testsupport::TempDir tmp_{"gx_debug_test"};
    const fs::path dir_ = tmp_.path();
    uint32_t bp_[256], base_[16], stride_[16], vat_[24];
    ShadowView view_;
};

TEST_F(GxCommandDump, OneFrameWithEveryLineKind) {
    // Position matrices (array 12) at index 2: base + stride x 2.
    const uint32_t from = base_[12] + stride_[12] * 2;
    // 1.0 and 2.0 in big-endian order, at 0x0010C000 + 16 x 2 = 0x0010C020.
    putBe32(from, 0x3F800000);
    putBe32(from + 4, 0x40000000);
    // Array 0 element 3 and 0x0102 for the indexed position.
    for (uint32_t i = 0; i < 12; ++i) rt::physPtr(base_[0] + stride_[0] * 3 + i, 1)[0] = uint8_t(0xB0 + i);
    // Index 0x0102 is element 258, at 0x00100000 + 4 x 258 = 0x00100408.
    for (uint32_t i = 0; i < 4; ++i) rt::physPtr(base_[0] + stride_[0] * 0x0102 + i, 1)[0] = uint8_t(0xC0 + i);

    CommandDump dump(dir_.string());
    dump.configure(parseDumpSpec("7"));
    send(dump, bytes({0x61, 0x40, 0, 0, 0x17}), 6);  // before the frame: nothing
    EXPECT_FALSE(dump.isOpen());
    send(dump, bytes({0x08, 0x50, 0x00, 0x00, 0x06, 0x00}), 7);
    // The length field holds the word count less one, so 1 announces two words, starting at XF
    // 0x1020.
    send(dump, bytes({0x10, 0x00, 0x01, 0x10, 0x20, 0x3F, 0x80, 0x00, 0x00, 0xBF, 0x00, 0x00, 0x00}), 7);
    send(dump, bytes({0x61, 0x40, 0x00, 0x00, 0x17}), 7);
    // The last two bytes, 0x100C, pack the word count less one in the top four bits and the XF
    // address in the low twelve.
    send(dump, bytes({0x20, 0x00, 0x02, 0x10, 0x0C}), 7);  // LOAD_INDX A, index 2, 2 words, XF 0x00C
    // A draw of 2 triangles' vertices in format 1 with a matrix index byte, then a 16-bit position index.
    view_.vcdLo = 0x1 | (3u << 9);
    // Opcode 0x91 is primitive 0x90 with format 1. Each vertex is a matrix index byte and a
    // two-byte position index, three bytes in all: 11 0003, then 22 0102.
    send(dump, bytes({0x91, 0x00, 0x02, 0x11, 0x00, 0x03, 0x22, 0x01, 0x02}), 7);
    view_.vcdLo = 0;
    send(dump, bytes({0x48}), 7);
    EXPECT_TRUE(dump.isOpen());
    // 2.0 becomes 8.0 while the file is still open. The dump must read the loaded range again on
    // closing and report it in a LATER line, with the unchanged first word included.
    putBe32(from + 4, 0x41000000);  // changed after the load
    send(dump, bytes({0x00}), 8);  // the frame after: closes the file
    EXPECT_FALSE(dump.isOpen());

    std::string expected = "=== presented frame 7\nBP state:";
    char part[64];
    // The opening state comes from view_, sixteen registers to a row, and the mask drops the
    // register number. Register 40 therefore shows 404040 here, although a later BP line sets it
    // to 000017.
    for (int i = 0; i < 256; ++i) {
        snprintf(part, sizeof part, "%s%02X=%06X", i % 16 == 0 ? "\n  " : " ", i, (i * 0x10101) & 0xFFFFFF);
        expected += part;
    }
    expected += "\nCP arrays:";
    for (int i = 0; i < 16; ++i) {
        snprintf(part, sizeof part, " %d:%08X/%u", i, 0x00100000 + i * 0x1000, i + 4);
        expected += part;
    }
    expected += "\n";
    expected += "CP 50 = 00000600\n";
    expected += "XF 1020 x2: 3F800000(1) BF000000(-0.5)\n";
    expected += "BP 40 = 000017\n";
    expected += "LOAD_INDX A idx 2 len 2 dst 00C from 0010C020: 3F800000 40000000\n";
    expected += "DRAW prim 90 fmt 1 count 2 vsize 3 vcd 00000601/00000000 vat A0000003 A0000004 A0000005: 11 00 03 22 "
                "01 02\n";
    expected += "  POS array 00100000 stride 4: [3]B0B1B2B3 [258]C0C1C2C3\n";
    expected += "OP 48 len 1\n";
    expected += "LATER 0010C020: 3F800000 41000000\n";
    // The whole text is compared, so the order of the lines counts, and the commands of frames 6
    // and 8 must leave no trace.
    EXPECT_EQ(readFile(dir_ / "gx_frame_7.txt"), expected);
    EXPECT_FALSE(fs::exists(dir_ / "gx_frame_8.txt"));
}

TEST_F(GxCommandDump, TimedDumpTakesTheFramesAfterTheFirstCommandAtTheTime) {
    CommandDump dump(dir_.string());
    dump.configure(parseDumpSpec("t5,2"));
    const std::vector<uint8_t> bp = bytes({0x61, 0x45, 0, 0, 1});
    send(dump, bp, 10, 5 * kSec - 1);
    // Frame 10 is already under way, so the dump starts with the next one. Further commands in
    // frame 10 must not open the file.
    send(dump, bp, 10, 5 * kSec);  // due: frames 11 and 12
    send(dump, bp, 10, 6 * kSec);
    EXPECT_FALSE(dump.isOpen());
    send(dump, bp, 11, 6 * kSec);
    send(dump, bp, 12, 6 * kSec);
    EXPECT_TRUE(dump.isOpen());
    send(dump, bp, 13, 6 * kSec);
    EXPECT_FALSE(dump.isOpen());
    const std::string text = readFile(dir_ / "gx_frame_11.txt");
    EXPECT_NE(text.find("=== presented frame 11\n"), std::string::npos);
    EXPECT_NE(text.find("=== presented frame 12\n"), std::string::npos);
    EXPECT_EQ(text.find("=== presented frame 13"), std::string::npos);
    // That is 260 for each frame and 520 in total. The register state is written again for the
    // second frame, and a stray command from frame 10 or 13 would raise the count.
    EXPECT_EQ(std::count(text.begin(), text.end(), '='), 2 * (3 + 256 + 1));  // header, BP registers, the line
    EXPECT_FALSE(fs::exists(dir_ / "gx_frame_12.txt"));
}

TEST_F(GxCommandDump, TimedDumpsWaitWhileOneIsOpenAndFollowInOrder) {
    CommandDump dump(dir_.string());
    dump.configure(parseDumpSpec("t1;t5"));
    const std::vector<uint8_t> op = bytes({0x00});
    send(dump, op, 1, 1 * kSec);            // due: the first frame is 2
    send(dump, op, 2, 1 * kSec + kSec / 2);  // opens frame 2's file
    // This call closes the file but does not also take up the waiting time, so the next command
    // has to do that.
    send(dump, op, 3, 5 * kSec);            // the second time is due but waits; frame 2's file closes
    EXPECT_FALSE(dump.isOpen());
    // Same frame and time as the call before. Now that no file is open, the waiting time is taken
    // and the dump set for frame 3 + 1.
    send(dump, op, 3, 5 * kSec);  // now it takes frame 4
    send(dump, op, 4, 5 * kSec);
    EXPECT_TRUE(dump.isOpen());
    send(dump, op, 5, 5 * kSec);
    EXPECT_FALSE(dump.isOpen());
    EXPECT_TRUE(fs::exists(dir_ / "gx_frame_2.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "gx_frame_4.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "gx_frame_3.txt"));
}

TEST_F(GxCommandDump, AFileThatCannotBeOpenedIsIgnored) {
    // The directory does not exist, so opening the file inside it fails.
    CommandDump dump((dir_ / "missing").string());
    dump.configure(parseDumpSpec("1"));
    send(dump, bytes({0x00}), 1);
    // A second command in the same frame has to pass quietly after the failed opening.
    send(dump, bytes({0x00}), 1);
    EXPECT_FALSE(dump.isOpen());
    send(dump, bytes({0x00}), 2);
    // The dump must not create the directory on its own either.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
