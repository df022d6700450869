// The hardware register dispatch: address decode and access widths, first-access diagnostics, the set-up and
// the "HW  " section. Time comes from the test clock.
#include "rt/events.h"
#include "rt/hw/dsp.h"
#include "rt/hw/gx_fifo.h"
#include "rt/hw/hw.h"
#include "rt/hw/si.h"
#include "rt/savestate.h"
#include "rt/threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The frozen start time, and the distance in ticks from there to the first retrace: after hwInit
// at kT0 the saved "vi due" field is kT0 + kPeriod, which is 1,000,675,675.
constexpr uint64_t kT0 = 1'000'000'000;
constexpr uint64_t kPeriod = 675'675;

// Every device back at its zero state (a failed load zeroes the section's fields), the clock at kT0.
void resetHardware() {
    // The clock is set before anything else so that whatever the load below does with time already
    // sees kT0. The interrupt words and event slots are cleared after the load, so nothing it
    // raises or schedules survives. ARAM is the exception: a failed load leaves its contents
    // alone, so a test that needs it clean has to clear it by hand.
    rt::tbSetForTests(kT0);
    rt::state::Reader none(nullptr, 0);
    rt::hwLoadState(none);
    for (int s = 0; s < rt::kEventSlots; ++s) rt::unschedule(s);
    rt::g_irqLine = 0;
    rt::g_irqPending = 0;
}

class Hw : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        setenv("CVN_NO_CARD", "1", 1);  // these tests look at the bus, not at a card image in the user folder
        resetHardware();
    }
    // The test clock is global state, so it is handed back here and later tests in the same
    // process do not run on a frozen time.
    void TearDown() override { rt::tbUseClock(); }
};

// One bus access. The size is in bytes (1, 2 or 4), and the value sits in the low bits whatever
// lane the address picks: a byte store of 0xAB to an odd address still passes 0xAB.
struct Access {
    uint32_t address;
    int size;
    uint32_t value;
};

// One row of the decode table: the writes run in order from the reset state, then a single read is
// compared with its value.
struct DecodeCase {
    const char* what;
    std::vector<Access> writes;
    Access read;  // value = expected
};

TEST_F(Hw, AccessesReachTheirRegistersAtEveryWidth) {
    // The bus is big-endian, so the lowest address holds the highest byte. The word 0x11223344 at
    // CC002018 puts 0x1122 in register 2018 and 0x3344 in 201A, and byte 2019 is then 0x22. The
    // repeat rows pair addresses one register file apart: 2094 and 2014 differ by 0x80, 4110 and
    // 4010 by 0x100. For PE the file is 32 bytes, so a word at 0x1E takes its second half from
    // offset 0.
    const DecodeCase cases[] = {
        {"VI byte store to an odd address keeps the high byte",
         {{0xCC002000, 2, 0x1234}, {0xCC002001, 1, 0xAB}},
         {0xCC002000, 2, 0x12AB}},
        {"VI byte store to an even address keeps the low byte",
         {{0xCC002004, 2, 0x1234}, {0xCC002004, 1, 0xAB}},
         {0xCC002004, 2, 0xAB34}},
        {"bits 16-27 are not decoded", {{0xCC002010, 2, 0x5A5A}}, {0xCD002010, 2, 0x5A5A}},
        {"the top of the range repeats the map", {{0xDFFF2012, 2, 0x7788}}, {0xCC002012, 2, 0x7788}},
        {"the VI file repeats inside its window", {{0xCC002094, 2, 0x0F0F}}, {0xCC002014, 2, 0x0F0F}},
        {"a VI word store fills two registers, high one first", {{0xCC002018, 4, 0x11223344}}, {0xCC00201A, 2, 0x3344}},
        {"a VI byte read of an odd address is the low byte", {{0xCC002018, 4, 0x11223344}}, {0xCC002019, 1, 0x22}},
        {"a VI word read joins two registers",
         {{0xCC002020, 2, 0xAAAA}, {0xCC002022, 2, 0xBBBB}},
         {0xCC002020, 4, 0xAAAABBBB}},
        {"a PI half read of the register's low half", {{0xCC00300C, 4, 0x01234560}}, {0xCC00300E, 2, 0x4560}},
        {"a PI half read of the register's high half", {{0xCC00300C, 4, 0x01234560}}, {0xCC00300C, 2, 0x0123}},
        {"a PI byte read by lane", {{0xCC00300C, 4, 0x01234560}}, {0xCC00300F, 1, 0x60}},
        {"a PI half store merges into the register",
         {{0xCC003004, 4, 0x12340000}, {0xCC003006, 2, 0x00F0}},
         {0xCC003004, 4, 0x123400F0}},
        {"a PI byte store merges into its lane",
         {{0xCC003004, 4, 0x12345678}, {0xCC003005, 1, 0x00}},
         {0xCC003004, 4, 0x12005678}},
        {"the console revision", {}, {0xCC00302C, 4, 0x246500B1}},
        {"an unknown PI register reads 0", {{0xCC003040, 4, 0xFFFFFFFF}}, {0xCC003040, 4, 0}},
        {"MI word store, half read", {{0xCC004010, 4, 0xAABBCCDD}}, {0xCC004012, 2, 0xCCDD}},
        {"MI byte store to an odd address",
         {{0xCC004010, 4, 0xAABBCCDD}, {0xCC004011, 1, 0x99}},
         {0xCC004010, 2, 0xAA99}},
        {"the MI file repeats every 256 bytes", {{0xCC004110, 2, 0x4242}}, {0xCC004010, 2, 0x4242}},
        {"a PE word read at the last entry wraps to the first",
         {{0xCC001000, 2, 0xBEEF}, {0xCC00101E, 2, 0x1111}},
         {0xCC00101E, 4, 0x1111BEEF}},
        {"a PE byte store merges", {{0xCC001004, 2, 0x1234}, {0xCC001005, 1, 0xCD}}, {0xCC001004, 2, 0x12CD}},
        {"a DSP word store, half read", {{0xCC005010, 4, 0x11112222}}, {0xCC005012, 2, 0x2222}},
        {"a DSP byte store reads the register and merges",
         {{0xCC005010, 4, 0x11112222}, {0xCC005013, 1, 0x33}},
         {0xCC005012, 2, 0x2233}},
        {"a DI byte store merges into the word",
         {{0xCC006024, 4, 0x11223344}, {0xCC006026, 1, 0xAA}},
         {0xCC006024, 4, 0x1122AA44}},
        {"a DI half store merges into the word",
         {{0xCC006024, 4, 0x11223344}, {0xCC006026, 2, 0xBEEF}},
         {0xCC006024, 4, 0x1122BEEF}},
        {"an SI buffer byte read", {{0xCC006480, 4, 0xCAFEF00D}}, {0xCC006481, 1, 0xFE}},
        {"an SI half store merges",
         {{0xCC006480, 4, 0xCAFEF00D}, {0xCC006482, 2, 0x1234}},
         {0xCC006480, 4, 0xCAFE1234}},
        {"an EXI half read", {{0xCC00682C, 4, 0x01234560}}, {0xCC00682E, 2, 0x4560}},
        {"an AI half read", {{0xCC006C04, 4, 0x00010002}}, {0xCC006C06, 2, 0x0002}},
        {"the embedded frame buffer reads 0", {{0xC8001000, 4, 0x12345678}}, {0xC8001000, 4, 0}},
        {"an unmapped window reads 0", {{0xCC007000, 4, 5}}, {0xCC007000, 4, 0}},
        {"past the gather pipe is unmapped", {{0xCC009000, 2, 5}}, {0xCC009000, 2, 0}},
    };
    for (const DecodeCase& c : cases) {
        // Rows reuse registers, so each needs a clean start. Two VI rows store the same word at
        // CC002018, and without the reset the second could pass on what the first left behind.
        resetHardware();
        // ioWrite takes the value before the size, the reverse of the member order in Access.
        for (const Access& w : c.writes) rt::ioWrite(w.address, w.value, w.size);
        EXPECT_EQ(rt::ioRead(c.read.address, c.read.size), c.read.value) << c.what;
    }
}

TEST_F(Hw, GatherPipeStoresGoToThePipeWithoutDiagnostics) {
    // Empties the pipe of bytes an earlier test may have left. Such a reset can print a report, so
    // the output is captured and dropped.
    testing::internal::CaptureStderr();
    rt::gxResetGatherPipe();
    testing::internal::GetCapturedStderr();

    testing::internal::CaptureStderr();
    // The stores add 4 + 1 + 2 = 7 bytes. Offset 5 is skipped on purpose: the pipe appends in
    // store order and ignores the offset, so no gap shows between 55 and 66.
    rt::ioWrite(0xCC008000, 0x11223344, 4);
    rt::ioWrite(0xCC008004, 0x55, 1);
    rt::ioWrite(0xCC008006, 0x6677, 2);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), IsEmpty());

    // The reset's own report of pending bytes is the window onto the pipe's contents, which is why
    // the check reads stderr and not memory.
    testing::internal::CaptureStderr();
    rt::gxResetGatherPipe();
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("gather pipe reset with 7 bytes pending: 11 22 33 44 55 66 77\n"));
}

TEST_F(Hw, FirstAccessOfEachRegisterIsLoggedOnce) {
    testing::internal::CaptureStderr();
    rt::ioRead(0xCC007000, 4);
    rt::ioRead(0xCC007000, 4);
    rt::ioRead(0xCC007001, 1);  // the same 16-bit register
    // Reads and writes are remembered separately, so the earlier reads do not silence this line.
    // The next store, of 6, must stay silent, which the check for "(00000006)" confirms.
    rt::ioWrite(0xCC007000, 5, 4);
    rt::ioWrite(0xCC007000, 6, 4);
    rt::ioRead(0xCD107000, 2);  // outside the register window: the set
    rt::ioRead(0xCD107001, 1);
    rt::ioRead(0xC8000010, 4);
    const std::string log = testing::internal::GetCapturedStderr();

    const char* once[] = {
        "first read of unmapped reg CC007000 (00000000)\n",
        "first write of unmapped reg CC007000 (00000005)\n",
        "first read of unmapped reg CD107000 (00000000)\n",
        "first read of EFB reg C8000010 (00000000)\n",
    };
    for (const char* line : once) {
        // Finding the line, then failing to find it again from one character further on, proves it
        // was printed exactly once.
        const size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << line;
    }
    EXPECT_THAT(log, Not(HasSubstr("CC007001")));
    EXPECT_THAT(log, Not(HasSubstr("(00000006)")));
    EXPECT_THAT(log, Not(HasSubstr("CD107001")));
}

TEST_F(Hw, IoLogSwitchLogsEveryAccess) {
    // hwInit is what picks up the variable, so it has to be set before the call. Capturing starts
    // only afterwards, which keeps anything hwInit prints out of the log.
    setenv("CVN_IO_LOG", "1", 1);
    rt::hwInit();
    testing::internal::CaptureStderr();
    rt::ioWrite(0xCC002040, 0x1234, 2);
    rt::ioRead(0xCC002040, 2);
    rt::ioRead(0xCC002040, 2);
    const std::string log = testing::internal::GetCapturedStderr();
    // Clearing the variable alone is not enough: the second hwInit makes the switch take effect,
    // or logging would stay on for later tests.
    unsetenv("CVN_IO_LOG");
    rt::hwInit();

    EXPECT_THAT(log, HasSubstr("VI W CC002040 = 00001234\n"));
    // Both reads must appear, unlike in the default mode, so the same line is searched for a
    // second time past the first hit.
    const size_t first = log.find("VI R CC002040 = 00001234\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("VI R CC002040 = 00001234\n", first + 1), std::string::npos);
    EXPECT_THAT(log, Not(HasSubstr("first")));
}

// A do-nothing function whose address serves as a marker: a slot still holding it was not touched
// by hwInit. It can also be called without harm if such a slot comes due.
void markHandler() {}

TEST_F(Hw, InitInstallsTheDeviceHandlersAndStartsTheRetrace) {
    for (int s = 0; s < rt::kEventSlots; ++s) rt::g_eventHandlers[s] = markHandler;
    // Pad 2 is dirtied first, so the checks below can tell that hwInit puts it back to the
    // disconnected, neutral state and does not merely find it that way.
    rt::padState(2)->connected = 1;
    rt::padState(2)->buttons = 0x1234;
    rt::hwInit();

    for (int s : {0, 2, 3, 4, 6, 9}) EXPECT_NE(rt::g_eventHandlers[s], markHandler) << "slot " << s;
    for (int s : {0, 2, 3, 4, 6, 9}) EXPECT_NE(rt::g_eventHandlers[s], nullptr) << "slot " << s;
    for (int s : {1, 5, 7, 8}) EXPECT_EQ(rt::g_eventHandlers[s], markHandler) << "slot " << s;
    EXPECT_EQ(rt::padState(0)->connected, 1);
    EXPECT_EQ(rt::padState(2)->connected, 0);
    EXPECT_EQ(rt::padState(2)->buttons, 0x0080);
    EXPECT_EQ(rt::padState(2)->stickX, 0x80);

    rt::tbSetForTests(kT0 + kPeriod - 1);
    rt::runDueEvents();
    EXPECT_TRUE(rt::scheduled(rt::kSlotRetrace));
    // An event is due at the exact tick, not one later. The retrace has no outside timer: its
    // handler has to book the next one each time, or the frames would stop after the first.
    rt::tbSetForTests(kT0 + kPeriod);
    rt::runDueEvents();
    EXPECT_TRUE(rt::scheduled(rt::kSlotRetrace)) << "the retrace schedules the next one";
    // The handler table is global, so the markers are removed here and do not leak into other
    // tests.
    for (int s = 0; s < rt::kEventSlots; ++s) rt::g_eventHandlers[s] = nullptr;
}

// The section's rows as the format lays them out; the two lists are empty here.
struct Row {
    const char* field;
    size_t width;
};
// The order is the order in the byte stream, and an offset is the sum of the widths before it: "vi
// start" lies at 4 + 4 + 4 + 128 = 140. Changing a width or moving a row shifts everything after
// it. The two list counts take 8 bytes each but their entries have no row, so the offsets hold
// only while both lists are empty.
constexpr Row kRows[] = {
    {"tag", 4},        {"pi_intsr", 4},    {"pi_intmr", 4},   {"vi", 128},        {"vi start", 8},
    {"vi due", 8},     {"vi frames", 4},   {"fb count", 8},   {"vi top", 8},      {"di", 64},
    {"di err", 4},     {"di op", 20},      {"si", 256},       {"exi", 60},        {"sram", 64},
    {"ipl", 12},       {"card A", 16},     {"card B", 16},    {"ai", 16},         {"dsp", 64},
    {"mail to", 4},    {"mail full", 1},   {"mail count", 8}, {"mail out", 4},    {"mail valid", 1},
    {"dsp state", 4},  {"boot params", 64}, {"boot idx", 4},  {"ai dma", 12},     {"aram done", 8},
    {"ai base tb", 8}, {"ai base", 4},     {"ai due", 8},     {"pe", 32},         {"mi", 256},
    {"aram count", 8}, {"aram", rt::kAramSize},
};

size_t rowAt(const char* field) {
    size_t at = 0;
    for (const Row& r : kRows) {
        if (strcmp(r.field, field) == 0) return at;
        at += r.width;
    }
    // A misspelled field marks the test as failed but does not stop it; the caller goes on with
    // offset 0, the tag.
    ADD_FAILURE() << field;
    return 0;
}

// Copies the value out with memcpy because fields are packed without padding: "vi start" at 140 is
// not a multiple of 8. The buffer must reach to the end of the field, as nothing here checks its
// length.
template <typename T>
T fieldOf(const std::vector<uint8_t>& s, const char* field, size_t extra = 0) {
    T v;
    memcpy(&v, s.data() + rowAt(field) + extra, sizeof v);
    return v;
}

std::vector<uint8_t> saveHw() {
    rt::state::Writer w;
    rt::hwSaveState(w);
    return w.buf;
}

void loadHw(const std::vector<uint8_t>& bytes, int64_t delta, bool expectOk) {
    rt::state::Reader r(bytes.data(), bytes.size());
    // The delta has to be set before the load, which applies it to the saved ticks as it reads
    // them.
    r.tbDelta = delta;
    rt::hwLoadState(r);
    EXPECT_EQ(r.ok, expectOk);
}

// State in every kind of device, through the guest's own accesses where there is one.
void fillDevices() {
    // Mask and cause share bit 0x40, so the interrupt is really raised and the round-trip test has
    // a line to see restored.
    rt::ioWrite(0xCC003004, 0x40, 4);
    rt::piSetIrq(0x40, true);
    rt::ioWrite(0xCC002008, 0x5151, 2);
    rt::ioWrite(0xCC006020, 0xD1D1D1D1, 4);
    rt::ioWrite(0xCC006490, 0x51515151, 4);
    rt::ioWrite(0xCC006810, 0xE1E1E1E1, 4);
    rt::ioWrite(0xCC006C0C, 0xA1A1A1A1, 4);
    rt::ioWrite(0xCC005010, 0xD5D5, 2);
    rt::ioWrite(0xCC001002, 0xBEBE, 2);
    rt::ioWrite(0xCC004020, 0x3131, 2);
    rt::aramBase()[12345] = 0x77;
}

TEST_F(Hw, SectionHasTheFormatsLayout) {
    rt::hwInit();
    fillDevices();
    const std::vector<uint8_t> s = saveHw();

    size_t total = 0;
    for (const Row& r : kRows) total += r.width;
    // Fatal on purpose: with another size the offsets from kRows would mean nothing, or point past
    // the end.
    ASSERT_EQ(s.size(), total);
    // The characters "HW" and two spaces, read as a little-endian word: 48 57 20 20 gives
    // 0x20205748.
    EXPECT_EQ(fieldOf<uint32_t>(s, "tag"), 0x20205748u);
    EXPECT_EQ(fieldOf<uint32_t>(s, "pi_intsr"), 0x40u);
    EXPECT_EQ(fieldOf<uint32_t>(s, "pi_intmr"), 0x40u);
    // The extra offset is the register's place in its file, so the store to CC002008 is found at
    // byte 8 of "vi". The other register checks work the same way.
    EXPECT_EQ(fieldOf<uint16_t>(s, "vi", 8), 0x5151);
    EXPECT_EQ(fieldOf<uint64_t>(s, "vi start"), kT0);
    EXPECT_EQ(fieldOf<uint64_t>(s, "vi due"), kT0 + kPeriod);
    EXPECT_EQ(fieldOf<uint32_t>(s, "di", 0x20), 0xD1D1D1D1u);
    EXPECT_EQ(fieldOf<uint32_t>(s, "si", 0x90), 0x51515151u);
    EXPECT_EQ(fieldOf<uint32_t>(s, "exi", 0x10), 0xE1E1E1E1u);
    EXPECT_EQ(fieldOf<uint8_t>(s, "card A"), 0) << "the zero state a reset load leaves";
    EXPECT_EQ(fieldOf<uint32_t>(s, "ai", 0x0C), 0xA1A1A1A1u);
    EXPECT_EQ(fieldOf<uint16_t>(s, "dsp", 0x10), 0xD5D5);
    EXPECT_EQ(fieldOf<uint16_t>(s, "pe", 2), 0xBEBE);
    EXPECT_EQ(fieldOf<uint16_t>(s, "mi", 0x20), 0x3131);
    EXPECT_EQ(fieldOf<uint64_t>(s, "aram count"), uint64_t(rt::kAramSize));
    EXPECT_EQ(fieldOf<uint8_t>(s, "aram", 12345), 0x77);
}

TEST_F(Hw, SectionRoundTripsAndRaisesTheLineFromCauseAndMask) {
    rt::hwInit();
    fillDevices();
    const std::vector<uint8_t> before = saveHw();

    resetHardware();
    // The reset does not touch ARAM, so the marked byte is cleared by hand; otherwise its return
    // would prove nothing.
    rt::aramBase()[12345] = 0;
    ASSERT_NE(saveHw(), before);
    ASSERT_EQ(rt::g_irqLine & 1, 0u);

    loadHw(before, 0, true);
    EXPECT_EQ(saveHw(), before);
    // The line is not part of the section. The load works it out again from the restored cause and
    // mask, here 0x40 & 0x40.
    EXPECT_EQ(rt::g_irqLine & 1, 1u);
    EXPECT_EQ(rt::g_irqPending, 1u);
}

TEST_F(Hw, LoadMovesTheTicksByTheTimeBaseDelta) {
    rt::hwInit();
    const std::vector<uint8_t> saved = saveHw();
    ASSERT_EQ(fieldOf<uint64_t>(saved, "aram done"), 0u);

    struct Case {
        int64_t delta;
        uint64_t start, due;
    };
    // Worked through for the last row: start would become -675,675 and due exactly 0. Both are
    // held at 1, since 0 stays 0 under any delta and so must not be produced from a live tick.
    const Case cases[] = {
        {int64_t(5 * rt::kTbPerSecond), kT0 + 5 * rt::kTbPerSecond, kT0 + kPeriod + 5 * rt::kTbPerSecond},
        {-int64_t(kT0 / 2), kT0 / 2, kT0 / 2 + kPeriod},
        // Into a run younger than the saved one: due at once rather than wrapped into the far future.
        {-int64_t(kT0 + kPeriod), 1, 1},
    };
    for (const Case& c : cases) {
        // Each case loads the same saved bytes, so the deltas do not add up from one row to the
        // next.
        loadHw(saved, c.delta, true);
        const std::vector<uint8_t> moved = saveHw();
        EXPECT_EQ(fieldOf<uint64_t>(moved, "vi start"), c.start) << c.delta;
        EXPECT_EQ(fieldOf<uint64_t>(moved, "vi due"), c.due) << c.delta;
        for (const char* zero : {"aram done", "ai base tb", "ai due"})
            EXPECT_EQ(fieldOf<uint64_t>(moved, zero), 0u) << zero << " stays 0";
    }
}

TEST_F(Hw, LoadOfABadSectionFailsTheReader) {
    rt::hwInit();
    fillDevices();
    const std::vector<uint8_t> good = saveHw();

    {
        SCOPED_TRACE("a wrong tag zeroes every field but ARAM");
        std::vector<uint8_t> bad = good;
        bad[0] = 'X';
        loadHw(bad, 0, false);
        std::vector<uint8_t> now = saveHw();
        EXPECT_EQ(fieldOf<uint8_t>(now, "aram", 12345), 0x77);
        EXPECT_EQ(rt::g_irqLine & 1, 0u) << "the line follows the zeroed cause and mask";
        const size_t aram = rowAt("aram count");
        // The range starts after the 4 tag bytes, which saving writes afresh, and stops before the
        // ARAM count, which is the ARAM size and never zero.
        EXPECT_TRUE(std::all_of(now.begin() + 4, now.begin() + aram, [](uint8_t b) { return b == 0; }));
    }
    {
        SCOPED_TRACE("an ARAM of another size leaves ARAM unchanged");
        std::vector<uint8_t> bad = good;
        const uint64_t other = rt::kAramSize / 2;
        memcpy(bad.data() + rowAt("aram count"), &other, 8);
        // Three different values tell the outcomes apart: 0x99 would mean the bad bytes were
        // copied in, 0x77 the old contents, and 0x55 that the load kept its hands off.
        bad[rowAt("aram") + 12345] = 0x99;
        rt::aramBase()[12345] = 0x55;
        loadHw(bad, 0, false);
        EXPECT_EQ(rt::aramBase()[12345], 0x55);
        EXPECT_EQ(fieldOf<uint16_t>(saveHw(), "pe", 2), 0xBEBE) << "the fields before ARAM are loaded";
    }
    {
        SCOPED_TRACE("a frame-buffer count beyond the list's bound");
        std::vector<uint8_t> bad = good;
        const uint64_t count = 33;
        memcpy(bad.data() + rowAt("fb count"), &count, 8);
        loadHw(bad, 0, false);
        // With the count back at 0 the list adds no bytes, so the new section has the fixed layout
        // again and rowAt can be trusted on it.
        EXPECT_EQ(fieldOf<uint64_t>(saveHw(), "fb count"), 0u);
    }
    {
        SCOPED_TRACE("a mail count beyond the bytes left");
        std::vector<uint8_t> bad = good;
        // 2^60 entries could never be allocated, so the count has to be checked against the
        // remaining bytes before any room is made for it.
        const uint64_t count = uint64_t(1) << 60;
        memcpy(bad.data() + rowAt("mail count"), &count, 8);
        loadHw(bad, 0, false);
        EXPECT_EQ(fieldOf<uint64_t>(saveHw(), "mail count"), 0u);
    }
    {
        SCOPED_TRACE("a short section");
        // Keeps the first 264 bytes, from the tag to the end of "di op", so the data ends exactly
        // on a field boundary and "si" is the first field to be missing.
        std::vector<uint8_t> bad(good.begin(), good.begin() + rowAt("si"));
        loadHw(bad, 0, false);
        const std::vector<uint8_t> now = saveHw();
        EXPECT_EQ(fieldOf<uint32_t>(now, "pi_intsr"), 0x40u) << "what fits is loaded";
        EXPECT_EQ(fieldOf<uint32_t>(now, "si", 0x90), 0u) << "what is missing is zero";
    }
}

}  // namespace
