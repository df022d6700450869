// Guest memory: the map and its backings, the accessors, the virtual window's page walk, faults, the
// single/double conversions, the layout identity and the "MEM1" section.
#include "rt/cpu.h"
#include "rt/memory.h"
#include "rt/region.h"
#include "rt/savestate.h"
#include "rt/threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// A second process of this test binary, started by TwoProcessesHaveTheirOwnMemory: it reports what it sees
// at the parent's marker, writes its own marker and prints its layout words.
constexpr uint32_t kMarker = 0x80001000;
// The initialiser runs during static initialisation, before gtest starts. In an ordinary run the
// variable is unset and it returns false. In a child it ends the process itself, so no test runs
// there. Exit status 2 marks a failed memInit, and the parent expects 0 from pclose.
const bool s_childDone = [] {
    if (!getenv("CVN_MEMTEST_CHILD")) return false;
    if (!rt::memInit()) _exit(2);
    // The word is read before it is overwritten: the value seen must be the child's own zero,
    // while the write that follows would damage the parent's marker if the two shared memory.
    const uint32_t seen = rt::rd32(kMarker);
    rt::wr32(kMarker, 0x0C41D0C4);
    const auto l = rt::hostLayout();
    printf("seen %08X layout %016llX %016llX %016llX %016llX\n", seen, (unsigned long long)l[0],
           (unsigned long long)l[1], (unsigned long long)l[2], (unsigned long long)l[3]);
    // _exit skips the stdio cleanup, and stdout is a pipe to the parent, so without this flush the
    // line could be lost in the buffer.
    fflush(stdout);
    _exit(0);
}();

// The test's page table: 64 KiB (HTABMASK 0) at physical 16 MiB, one segment for the whole window.
constexpr uint32_t kHtab = 0x01000000;
// The segment id serves twice: it goes into each table entry from bit 7 up, and its low 19 bits go
// into the hash that picks the entry's group.
constexpr uint32_t kVsid = 0x000ABC;
// The virtual tests store this address in guest memory as the page fault handler, and kFuncs ties
// it to testFaultHandler.
constexpr uint32_t kHandler = 0x80500000;
// SetUp puts this into lastEntry, so it is the function the diagnostics name and the SRR0 value a
// fault reports.
constexpr uint32_t kCaller = 0x80001234;

// Loads whose only purpose is their fault or their page walk land here, so they are not optimised away.
volatile uint32_t s_sink;

// What the fault handler does in the current test. Hooks often capture locals by reference, so one
// must not outlive its test; VirtualMemory::SetUp clears it before the next one.
std::function<void(rt::Ctx&)> s_onFault;
int s_faults = 0;

// The count goes up before the hook runs, so a hook that prints s_faults sees 1 for the first
// delivery. With no hook the page stays unmapped and the fault is merely counted.
void testFaultHandler(rt::Ctx& ctx) {
    ++s_faults;
    if (s_onFault) s_onFault(ctx);
}

const rt::FuncEntry kFuncs[] = {{kHandler, testFaultHandler}};
// The names are passed on without a count; the table ends with a zero address and a null name.
const rt::SymEntry kSyms[] = {{kCaller, "GameCaller"}, {0, nullptr}};
const rt::RegionCode kRegion = {"GKVE52", kFuncs, 1, kSyms, nullptr, nullptr, nullptr, 0, nullptr};

// The first byte is widened before its shift, because 0x80 or more shifted left by 24 would not
// fit a signed int. The other three bytes fit as they are.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Writes through a host pointer, so a test can prepare frames and table entries without using the
// accessors it is about to check.
void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// This must agree with the mask bits last given to vmSetSdr1, or putPte writes entries into groups
// the page walk does not search. resetMmu puts both back to 0.
uint32_t htabMask = 0;

// Where the group of a hash lies, worked out for this test's SDR1 by the architecture's rule.
uint32_t groupOf(uint32_t hash) {
    // The low ten hash bits pick a 64-byte group, and the bits above them, as far as the mask lets
    // them through, pick a 64 KiB block. Hash 0xEABC with mask 0 gives 0x2BC << 6 = 0xAF00, so the
    // group lies at 0x0100AF00.
    return kHtab | (((hash >> 10) & htabMask) << 16) | ((hash & 0x3FF) << 6);
}

// Puts a valid entry for ea into slot `slot` of its primary or secondary group; returns the entry's address.
uint32_t putPte(uint32_t ea, uint32_t rpn, uint32_t pp, bool secondary = false, uint32_t rc = 0, uint32_t slot = 0) {
    // For ea 0x7E001010 the page index is 0xE001; xor 0xABC gives 0xEABD, and its low ten bits
    // 0x2BD lead to group 0x0100AF40.
    uint32_t hash = (kVsid & 0x7FFFF) ^ ((ea >> 12) & 0xFFFF);
    if (secondary) hash = ~hash;
    const uint32_t at = groupOf(hash) + 8 * slot;
    uint8_t* p = rt::physPtr(at, 8);
    // The first word holds the valid bit, the segment id, the flag for the secondary group and the
    // top six bits of the page index. For ea 0x7E001010 in the primary group that is 0x80000000 |
    // 0x55E00 | 0x38 = 0x80055E38.
    putBe32(p, 0x80000000 | kVsid << 7 | (secondary ? 0x40 : 0) | ((ea >> 22) & 0x3F));
    // The second word holds the frame address, the referenced (0x100) and changed (0x80) bits and
    // the two protection bits. rpn is therefore a page-aligned physical address and not a frame
    // number.
    putBe32(p + 4, rpn | rc | pp);
    return at;
}

// Reads the entry afresh from guest memory, so it shows the referenced and changed bits that a
// page walk has written back.
uint32_t pteWord1(uint32_t at) { return be32(rt::physPtr(at + 4, 4)); }

// Asks for the whole page, so a frame that is not entirely inside MEM1 gives null.
uint8_t* frame(uint32_t phys) { return rt::physPtr(phys, 0x1000); }

// Index into g_vmRead and g_vmWrite: 0x7E001010 gives 1 and 0x7E7FF000 gives 0x7FF. An address
// below the window would wrap to a huge index, so callers pass window addresses.
uint32_t pageOf(uint32_t ea) { return (ea - 0x7E000000) >> 12; }

// Clears 128 KiB, enough for a table with HTABMASK 1 as well as the usual 64 KiB. Segment register
// 7 covers the window because the top four bits of its addresses are 7. Setting SDR1 or a segment
// register also drops the host's cached pages, so nothing from an earlier table survives. The
// flags may be 0x40000000 (Ks) or 0x80000000 (not an ordinary paged segment).
void resetMmu(uint32_t segmentFlags = 0) {
    htabMask = 0;
    memset(rt::physPtr(kHtab, 0x20000), 0, 0x20000);
    rt::vmSetSdr1(kHtab);
    rt::mtsr(rt::curCtx(), 7, segmentFlags | kVsid);
}

// Base for tests that need guest memory and a known guest context, but no page table.
class GuestMemory : public ::testing::Test {
protected:
    void SetUp() override {
        // In this style a death test starts the binary again and runs the test from its beginning,
        // so the child goes through SetUp and every statement ahead of the EXPECT_EXIT. State
        // prepared there exists in the child too.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(rt::memInit());
        rt::g_region = &kRegion;
        rt::tableInit();
        // The fresh context removes registers left by an earlier test. lastEntry has to be set
        // afterwards, since this assignment overwrites the whole structure.
        rt::curCtx() = rt::Ctx{};
        rt::curCtx().lastEntry = kCaller;
    }
};

// Adds an empty page table, a fault handler and a guest stack, so a test has only to add entries
// and, where it expects faults, a hook.
class VirtualMemory : public GuestMemory {
protected:
    void SetUp() override {
        GuestMemory::SetUp();
        resetMmu();
        // The guest word that holds the address of the game's page fault handler. One test sets it
        // to 0 to send faults through the guest's exception path instead.
        rt::wr32(0x80095D00, kHandler);
        // The frame takes 716 bytes, so it starts at 0x803FFD34, well inside MEM1.
        rt::curCtx().gpr[1] = 0x80400000;  // the exception frame goes below it
        s_faults = 0;
        s_onFault = nullptr;
    }
};

// Each store goes through one view and is read through the other, in both directions. The last
// pair is the final word of the 32 MiB.
TEST_F(GuestMemory, Mem1MirrorIsTheSameBytes) {
    rt::wr32(0xC0001000, 0x11223344);
    EXPECT_EQ(rt::rd32(0x80001000), 0x11223344u);
    rt::wr8(0x80001003, 0x55);
    EXPECT_EQ(rt::rd8(0xC0001003), 0x55u);
    rt::wr32(0x81FFFFFC, 0xCAFEF00D);
    EXPECT_EQ(rt::rd32(0xC1FFFFFC), 0xCAFEF00Du);
}

TEST_F(GuestMemory, AccessorsKeepGuestByteOrder) {
    struct Case {
        const char* what;
        std::function<void(uint32_t)> store;
        std::vector<uint8_t> bytes;
    };
    // Expected bytes are in rising address order. The plain stores put the highest byte first, and
    // the forms ending in r put the lowest first.
    const Case cases[] = {
        {"wr8 keeps the low byte", [](uint32_t a) { rt::wr8(a, 0x1FF); }, {0xFF}},
        {"wr16", [](uint32_t a) { rt::wr16(a, 0xA1B2); }, {0xA1, 0xB2}},
        {"wr32", [](uint32_t a) { rt::wr32(a, 0x11223344); }, {0x11, 0x22, 0x33, 0x44}},
        {"wr64", [](uint32_t a) { rt::wr64(a, 0x0102030405060708); }, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"wr16r", [](uint32_t a) { rt::wr16r(a, 0xA1B2); }, {0xB2, 0xA1}},
        {"wr32r", [](uint32_t a) { rt::wr32r(a, 0x11223344); }, {0x44, 0x33, 0x22, 0x11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One base in MEM1, one in the scratch area and one in the locked cache, each odd, so the
        // multi-byte stores are unaligned too.
        for (uint32_t base : {0x80004001u, 0x8F000011u, 0xE0000101u}) {
            c.store(base);
            // The bytes are taken straight from host memory, so a store and a load that both swap
            // wrongly cannot hide each other.
            EXPECT_EQ(std::vector<uint8_t>(rt::g_base + base, rt::g_base + base + c.bytes.size()), c.bytes);
        }
    }
    // Every byte has its top bit set, so a load that extended the sign would fail: 0x81 would come
    // back as 0xFFFFFF81.
    const uint8_t bytes[] = {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88};
    memcpy(rt::g_base + 0x80004101, bytes, sizeof bytes);
    EXPECT_EQ(rt::rd8(0x80004101), 0x81u);
    EXPECT_EQ(rt::rd16(0x80004101), 0x8182u);
    EXPECT_EQ(rt::rd32(0x80004101), 0x81828384u);
    EXPECT_EQ(rt::rd64(0x80004101), 0x8182838485868788u);
    EXPECT_EQ(rt::rd16r(0x80004101), 0x8281u);
    EXPECT_EQ(rt::rd32r(0x80004101), 0x84838281u);
}

// Translated accesses find main memory with a signed comparison of the address (and stores with the watch's end):
// the same addresses as the interpreter's check, at every edge of the range and of the 32-bit space.
TEST(MainMemoryCheck, SignedFormFindsTheSameRange) {
    // As signed numbers 0x80000000 is the smallest value, 0xC7FFFFFF lies just below 0xC8000000,
    // and 0x00000000 to 0x7FFFFFFF are positive. One signed comparison with 0xC8000000 therefore
    // covers exactly 0x80000000 to 0xC7FFFFFF.
    for (uint32_t ea : {0x00000000u, 0x00000001u, 0x7DFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0x817FFFFFu,
                        0xC0000000u, 0xC7FFFFFCu, 0xC7FFFFFFu, 0xC8000000u, 0xCC008000u, 0xE0000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(rt::detail::belowMainEnd(ea), rt::detail::isMainMemory(ea)) << std::hex << ea;
        EXPECT_EQ(int32_t(ea) < rt::storeEnd(0), rt::detail::isMainMemory(ea)) << std::hex << ea;
        // With the watch on, even 0x80000000, the smallest signed value, must fail the comparison,
        // so the end has to be that value itself.
        EXPECT_FALSE(int32_t(ea) < rt::storeEnd(1)) << "the watch keeps every store on the full path: " << std::hex << ea;
    }
    // The span is the distance from 0x80000000 to the end: 0xC8000000 - 0x80000000 = 0x48000000,
    // or 0 with the watch on.
    EXPECT_EQ(rt::storeSpan(rt::storeEnd(0)), 0x48000000u);
    EXPECT_EQ(rt::storeSpan(rt::storeEnd(1)), 0u);
}

TEST_F(GuestMemory, ScratchAreaAndLockedCacheAreMemory) {
    // The first and last words of the 512 KiB scratch area and of the 64 KiB that the locked cache
    // takes up in the guest space.
    for (uint32_t ea : {0x8F000000u, 0x8F07FFFCu, 0xE0000000u, 0xE000FFFCu}) {
        rt::wr32(ea, ea ^ 0x5A5A5A5A);
        EXPECT_EQ(rt::rd32(ea), ea ^ 0x5A5A5A5A) << std::hex << ea;
    }
}

TEST_F(GuestMemory, PastMem1ReadsZeroAndEachRangeIsItsOwn) {
    // Capturing starts before the first access because the message comes with the first touch of a
    // piece. The store to 82000004 follows a read of 82000000 in the same piece, so it must not
    // add a line.
    testing::internal::CaptureStderr();
    EXPECT_EQ(rt::rd32(0x82000000), 0u);
    rt::wr32(0x82000004, 7);
    EXPECT_EQ(rt::rd32(0x82000004), 7u);
    EXPECT_EQ(rt::rd32(0xC2000004), 0u) << "the two past-MEM1 ranges are not views of each other";
    rt::wr32(0xC7FFFFFC, 9);
    EXPECT_EQ(rt::rd32(0xC7FFFFFC), 9u);
    EXPECT_EQ(rt::rd32(0x8F080000), 0u);
    // A thread that is not the guest's has no current function, so the message ends with "by a
    // host thread" where the others name GameCaller.
    std::thread([] { EXPECT_EQ(rt::rd32(0x8E000000), 0u); }).join();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("read of 82000000, past the end of MEM1 (as on hardware: zeros, no fault) in 80001234 "
                               "(GameCaller)"));
    EXPECT_THAT(log, HasSubstr("read of C2000004, past the end of MEM1"));
    EXPECT_THAT(log, HasSubstr("write to C7FFFFFC, past the end of MEM1"));
    EXPECT_THAT(log, HasSubstr("read of 8E000000, past the end of MEM1 (as on hardware: zeros, no fault) by a host "
                               "thread\n"));
    EXPECT_THAT(log, Not(HasSubstr("82000004"))) << "a committed piece stays committed";
}

TEST_F(GuestMemory, HardwareRangeNeverTouchesMemory) {
    // The range is reserved without access: touching it as memory would end this process.
    for (uint32_t ea : {0xC8000000u, 0xCC008000u, 0xCC008004u, 0xDFFFFFFCu}) {
        rt::wr8(ea, 0x12345678);
        rt::wr16(ea, 0x12345678);
        rt::wr32(ea, 0x12345678);
        rt::wr16r(ea, 0x1234);
        rt::wr32r(ea, 0x12345678);
        // Compares two separate reads of the same register, so the addresses chosen must give a
        // stable value.
        EXPECT_EQ(rt::rd32(ea), rt::ioRead(ea, 4));
        // The reversed load swaps what ioRead returns, just as it would swap bytes from memory.
        // The register value itself counts as being in guest order.
        EXPECT_EQ(rt::rd16r(ea), __builtin_bswap16(uint16_t(rt::ioRead(ea, 2))));
    }
}

TEST_F(GuestMemory, PhysPtrStaysInsideMem1) {
    struct Case {
        uint32_t phys;
        uint32_t len;
        int64_t offset;  // into MEM1, -1 for null
    };
    // The top two address bits are dropped, so 0xC0001000 and 0x00001000 name the same byte. A
    // range may end exactly at 0x02000000 but not beyond it: 0x01FFFFFC with length 4 passes,
    // 0x01FFFFFD does not. In the last case 0x01FFFFFF + 0xFFFFFFFF wraps to 0x01FFFFFE in 32
    // bits, so a bounds check on a wrapped sum would wrongly accept it.
    const Case cases[] = {
        {0x00000000, 4, 0},           {0x80000010, 4, 0x10},        {0xC0001000, 16, 0x1000},
        {0x40000020, 4, 0x20},        {0x01FFFFFC, 4, 0x1FFFFFC},   {0x01FFF000, 0x1000, 0x1FFF000},
        {0x01FFFFFD, 4, -1},          {0x02000000, 1, -1},          {0x01FFF001, 0x1000, -1},
        {0x00000000, 0x02000001, -1}, {0x81FFFFFF, 0xFFFFFFFF, -1},
    };
    for (const Case& c : cases) {
        uint8_t* want = c.offset < 0 ? nullptr : rt::g_base + 0x80000000 + c.offset;
        EXPECT_EQ(rt::physPtr(c.phys, c.len), want) << std::hex << c.phys << " len " << c.len;
    }
}

TEST_F(GuestMemory, UnmappedAccessIsFatalWithRegisters) {
    struct Case {
        uint32_t ea;
        bool write;
    };
    // Addresses at the edges of the unmapped ranges: below the window, from the end of the scratch
    // space up to the MEM1 mirror, and above the locked cache. Loads and stores alternate so both
    // wordings appear.
    const Case cases[] = {{0x00000000, false}, {0x7DFFFFFC, true}, {0x90000000, false},
                          {0xBFFFFFFC, true},  {0xE0010000, false}, {0xFFFFFFFC, true}};
    for (const Case& c : cases) {
        char want[160];
        // The expected text runs on into "r0=", which checks that the register dump follows
        // directly after the message.
        snprintf(want, sizeof want, "FATAL: guest %s of unmapped address %08X (current fn 80001234 (GameCaller))\n  r0=",
                 c.write ? "write" : "read", c.ea);
        // The registers are set inside the statement, so they change in the child process and the
        // parent's context keeps its values. Exit status 1 is the runtime's own fatal exit; a host
        // crash ends with 3.
        EXPECT_EXIT(
            {
                rt::curCtx().gpr[5] = 0xDEADBEEF;
                rt::curCtx().gpr[31] = 0x0000001F;
                rt::curCtx().lr = 0x80001111;
                rt::curCtx().ctr = 0x22;
                if (c.write) rt::wr32(c.ea, 1);
                else s_sink = rt::rd32(c.ea);
            },
            testing::ExitedWithCode(1),
            AllOf(HasSubstr(want), HasSubstr(" r5=DEADBEEF "), HasSubstr("\n  r8=00000000 r9="),
                  HasSubstr(" r31=0000001F\n  lr=80001111 ctr=00000022\n")));
    }
}

TEST_F(GuestMemory, HostThreadFaultIsNamedAsSuch) {
    // Writes through g_base and not through an accessor, so the fault is caught by the host's
    // signal handling alone. The report has to tell it from a guest access, because the guest's
    // registers say nothing about another thread.
    EXPECT_EXIT(std::thread([] { rt::g_base[0x1000] = 1; }).join(), testing::ExitedWithCode(1),
                AllOf(HasSubstr(" wrote guest address 00001000 at 0x"),
                      HasSubstr("FATAL: host write of unmapped guest address 00001000 (not the guest's thread)")));
}

TEST_F(GuestMemory, FaultOutsideTheSpaceIsAHostCrash) {
    // Volatile keeps the compiler from seeing a constant invalid address and dropping or replacing
    // the store.
    static volatile uintptr_t outside = 0x10;
    EXPECT_EXIT(*reinterpret_cast<volatile int*>(outside) = 1, testing::ExitedWithCode(3),
                HasSubstr("host signal 11"));
}

TEST_F(GuestMemory, FaultDumpFollowsRegistersIntoMem1) {
    // Byte i holds the value i, so each dumped line shows its own offset and a wrong start address
    // is visible in the text.
    for (uint32_t i = 0; i < 0x20; ++i) rt::g_base[0x80002000 + i] = uint8_t(i);
    rt::wr32(0x80003000, 0x80002000);
    // Lengths are hexadecimal. r3:20 dumps 0x20 bytes as two lines. r4*+8:10 loads the word at r4,
    // which is 0x80002000, adds 8 and dumps from 0x80002008. r6:30 starts 16 bytes before the end
    // of MEM1, so one line appears and none for 82000000. Nothing behind the unreadable text is
    // dumped, so r7's address must be absent.
    setenv("CVN_FAULT_DUMP", "r3:20;r4*+8:10;r40;r5*:4;r6:30; trailing text;x;r7", 1);
    EXPECT_EXIT(
        {
            rt::Ctx& c = rt::curCtx();
            c.gpr[3] = 0x80002000;
            c.gpr[4] = 0x80003000;
            c.gpr[5] = 0x90000000;
            c.gpr[6] = 0x81FFFFF0;
            c.gpr[7] = 0x80002100;
            s_sink = rt::rd32(0x00000010);
        },
        testing::ExitedWithCode(1),
        AllOf(HasSubstr("80002000: 00010203 04050607 08090A0B 0C0D0E0F\n"),
              HasSubstr("80002010: 10111213 14151617 18191A1B 1C1D1E1F\n"),
              HasSubstr("80002008: 08090A0B 0C0D0E0F 10111213 14151617\n"),
              HasSubstr("dump: 00000000 not readable"), HasSubstr("dump: 90000000 not readable"),
              HasSubstr("81FFFFF0: "), Not(HasSubstr("82000000: ")), Not(HasSubstr("80002100: ")), HasSubstr("host call stack"),
              HasSubstr("FATAL: guest read of unmapped address 00000010")));
    // The environment belongs to the whole process, so a variable left set would reach later tests
    // and their children.
    unsetenv("CVN_FAULT_DUMP");
}

// The words are a fixed 0x200000, a hash of the program's code, the guest base and the fiber stack
// region. A second call must return the same four.
TEST_F(GuestMemory, LayoutWords) {
    const auto l = rt::hostLayout();
    EXPECT_EQ(l[0], 0x200000u);
    EXPECT_NE(l[1], 0u);
    EXPECT_EQ(l[2], uint64_t(reinterpret_cast<uintptr_t>(rt::g_base)));
    EXPECT_EQ(l[3], uint64_t(reinterpret_cast<uintptr_t>(rt::fiberStackRegion())));
    // At the fixed addresses, in the sanitizer builds too (theirs lie outside the sanitizers' own memory).
    EXPECT_EQ(l[2], rt::kGuestBaseAt);
    EXPECT_EQ(l[3], rt::kFiberStacksAt);
    EXPECT_EQ(rt::hostLayout(), l);
}

// Writes the address in lower-case hex without padding, the form the log line uses. The result
// holds no characters that are special in a regular expression.
std::string hexPtr(uintptr_t a) {
    char text[24];
    snprintf(text, sizeof text, "0x%lx", (unsigned long)a);
    return text;
}

// Uses no fixture, because GuestMemory::SetUp would call memInit in the child first and the
// placement would be decided before the address is taken. The exit codes 4, 5 and 6 tell which
// stage failed. Only the guest base is blocked, so the stacks are still expected at their fixed
// address.
TEST(GuestMemoryPlacement, FallsBackWhenTheFixedAddressIsTaken) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            void* taken = mmap(reinterpret_cast<void*>(rt::kGuestBaseAt), 0x1000, PROT_NONE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (taken != reinterpret_cast<void*>(rt::kGuestBaseAt)) _exit(4);
            if (!rt::memInit()) _exit(5);
            rt::wr32(0xC0000100, 0x600DF00D);
            const bool works = rt::rd32(0x80000100) == 0x600DF00D && rt::g_base != taken &&
                               rt::hostLayout()[2] == uint64_t(reinterpret_cast<uintptr_t>(rt::g_base));
            fflush(stderr);
            _exit(works ? 0 : 6);
        },
        testing::ExitedWithCode(0),
        testing::ContainsRegex("guest memory at 0x[0-9a-f]+, stacks at " + hexPtr(rt::kFiberStacksAt) +
                               " \\(not the fixed addresses: save states of other sessions will not load\\)"));
}

// The children are started while this process holds its marker. If MEM1 were shared, they would
// report A5A5A5A5, or their own marker would replace it here.
TEST_F(GuestMemory, TwoProcessesHaveTheirOwnMemory) {
    rt::wr32(kMarker, 0xA5A5A5A5);
    char exe[4096] = {};
    // readlink does not end the text with a zero, so the buffer starts zeroed and its last byte is
    // kept out of reach.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    // Set just for the two popen calls. The children inherit it, and s_childDone then takes over
    // in them before their main starts.
    setenv("CVN_MEMTEST_CHILD", "1", 1);
    // Two children at once, each against this process's live MEM1.
    FILE* a = popen(exe, "r");
    FILE* b = popen(exe, "r");
    unsetenv("CVN_MEMTEST_CHILD");
    ASSERT_TRUE(a && b);
    for (FILE* f : {a, b}) {
        char line[256] = {};
        ASSERT_TRUE(fgets(line, sizeof line, f));
        // pclose waits for the child and returns its status, so a memInit that failed there shows
        // up here.
        EXPECT_EQ(pclose(f), 0);
        unsigned seen = 1;
        unsigned long long l[4] = {};
        ASSERT_EQ(sscanf(line, "seen %X layout %llX %llX %llX %llX", &seen, &l[0], &l[1], &l[2], &l[3]), 5) << line;
        EXPECT_EQ(seen, 0u) << "a new process starts with zeroed MEM1 of its own";
        const auto mine = rt::hostLayout();
        EXPECT_EQ(l[0], mine[0]);
        EXPECT_EQ(l[1], mine[1]) << "same program, same code hash";
        // If this process had to fall back to another address, the base words may rightly differ,
        // so they are compared only when it has the fixed one.
        if (rt::g_base == reinterpret_cast<uint8_t*>(rt::kGuestBaseAt)) {
            EXPECT_EQ(l[2], mine[2]) << "both at the fixed address: states carry over between runs";
            EXPECT_EQ(l[3], mine[3]);
        }
    }
    EXPECT_EQ(rt::rd32(kMarker), 0xA5A5A5A5u) << "another process wrote into this one's MEM1";
}

TEST_F(GuestMemory, Mem1SectionRoundTrip) {
    // These words sit at the ends of the saved areas, so a section that is too short or shifted
    // shows up.
    rt::wr32(0x80000000, 0x01020304);
    rt::wr32(0x81FFFFFC, 0x05060708);
    rt::wr32(0xE0003FFC, 0x090A0B0C);
    rt::wr32(0xE0004000, 0x0D0E0F10);  // beyond the console's 16 KiB: not saved
    rt::wr32(0x8F07FFFC, 0x11121314);
    rt::state::Writer w;
    rt::memSaveState(w);
    // The tag, MEM1, 16 KiB of locked cache and the scratch area: 4 + 33,554,432 + 16,384 +
    // 524,288 bytes.
    ASSERT_EQ(w.buf.size(), 34'095'108u);
    EXPECT_EQ(memcmp(w.buf.data(), "MEM1", 4), 0);
    // The saved words are wiped first, so the values checked below can only come from the section.
    for (uint32_t ea : {0x80000000u, 0x81FFFFFCu, 0xE0003FFCu, 0x8F07FFFCu}) rt::wr32(ea, 0);

    rt::state::Reader r(w.buf.data(), w.buf.size());
    rt::memLoadState(r);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(rt::rd32(0x80000000), 0x01020304u);
    EXPECT_EQ(rt::rd32(0x81FFFFFC), 0x05060708u);
    EXPECT_EQ(rt::rd32(0xE0003FFC), 0x090A0B0Cu);
    EXPECT_EQ(rt::rd32(0x8F07FFFC), 0x11121314u);
}

TEST_F(GuestMemory, Mem1SectionShortOrWrongZeroFills) {
    rt::wr32(0x80000010, 0x01020304);
    rt::wr32(0xE0000010, 0x05060708);
    rt::wr32(0x8F000010, 0x090A0B0C);
    rt::state::Writer w;
    rt::memSaveState(w);
    // The live words are set to ones, so a zero after the load proves the area was cleared and not
    // just left alone.
    rt::wr32(0x80000010, 0xFFFFFFFF);
    rt::wr32(0xE0000010, 0xFFFFFFFF);
    rt::wr32(0x8F000010, 0xFFFFFFFF);

    // Cut inside the locked cache: MEM1 comes back, the cache and the scratch area load as zeros.
    rt::state::Reader cut(w.buf.data(), 4 + 0x2000000 + 0x100);
    rt::memLoadState(cut);
    EXPECT_FALSE(cut.ok);
    EXPECT_EQ(rt::rd32(0x80000010), 0x01020304u);
    EXPECT_EQ(rt::rd32(0xE0000010), 0u);
    EXPECT_EQ(rt::rd32(0x8F000010), 0u);

    // With a wrong tag the rest of the data is intact, but none of it is used. The previous load
    // left 0x01020304 in MEM1, so the zero below shows the fill.
    w.buf[3] = 'X';
    rt::state::Reader wrongTag(w.buf.data(), w.buf.size());
    rt::memLoadState(wrongTag);
    EXPECT_FALSE(wrongTag.ok);
    EXPECT_EQ(rt::rd32(0x80000010), 0u);
}

// A load may not map the page for stores while the changed bit is clear. The first store has to
// reach the page walk so that the bit gets set in the guest's entry; otherwise the guest would
// take a written page for an unmodified one.
TEST_F(VirtualMemory, LoadMapsForLoadsOnlyAndTheFirstStoreSetsChanged) {
    const uint32_t ea = 0x7E001010;
    const uint32_t pte = putPte(ea, 0x00400000, 2);
    putBe32(frame(0x00400000) + 0x10, 0xFEEDFACE);

    EXPECT_EQ(rt::rd32(ea), 0xFEEDFACEu);
    EXPECT_EQ(rt::g_vmRead[pageOf(ea)], frame(0x00400000));
    EXPECT_EQ(rt::g_vmWrite[pageOf(ea)], nullptr);
    EXPECT_EQ(pteWord1(pte) & 0x180, 0x100u) << "referenced, not changed";

    rt::wr32(ea, 0x0BADCAFE);
    EXPECT_EQ(rt::g_vmWrite[pageOf(ea)], frame(0x00400000));
    EXPECT_EQ(pteWord1(pte) & 0x180, 0x180u);
    EXPECT_EQ(be32(frame(0x00400000) + 0x10), 0x0BADCAFEu);

    // Later stores go through the table: a changed guest entry is not looked at again.
    putBe32(rt::physPtr(pte + 4, 4), 0x00500000 | 0x182);
    rt::wr32(ea + 4, 0x12345678);
    EXPECT_EQ(be32(frame(0x00400000) + 0x14), 0x12345678u);
    EXPECT_EQ(s_faults, 0);
}

TEST_F(VirtualMemory, LoadOfAChangedPageMapsItForStoresToo) {
    const uint32_t ea = 0x7E7FF000;
    // The changed bit is already set and PP 0 allows stores here, so no store has to be caught and
    // the load can fill both tables.
    putPte(ea, 0x00401000, 0, false, 0x80);
    s_sink = rt::rd8(ea);
    EXPECT_EQ(rt::g_vmRead[pageOf(ea)], frame(0x00401000));
    EXPECT_EQ(rt::g_vmWrite[pageOf(ea)], frame(0x00401000));
}

// The two pages lie in frames that are not neighbours, so an access that ran on past the end of
// the first frame in host memory would give wrong bytes.
TEST_F(VirtualMemory, AccessesCrossingAPageTakeEachPageFromItsOwnEntry) {
    putPte(0x7E000000, 0x00402000, 2);
    putPte(0x7E001000, 0x00404000, 2);  // not the next frame
    uint8_t* f0 = frame(0x00402000);
    uint8_t* f1 = frame(0x00404000);
    // The bytes at 0xFFC to 0xFFF are 10 11 AA BB and the next page starts with CC DD, so the load
    // at 0xFFE takes two bytes from each page.
    f0[0xFFC] = 0x10, f0[0xFFD] = 0x11, f0[0xFFE] = 0xAA, f0[0xFFF] = 0xBB, f1[0] = 0xCC, f1[1] = 0xDD;

    EXPECT_EQ(rt::rd32(0x7E000FFC), 0x1011AABBu);
    EXPECT_EQ(rt::g_vmRead[1], nullptr) << "a 4-byte load at 0xFFC stays in its page";
    EXPECT_EQ(rt::rd32(0x7E000FFE), 0xAABBCCDDu);
    EXPECT_EQ(rt::rd16(0x7E000FFF), 0xBBCCu);
    EXPECT_EQ(rt::rd16(0x7E000FFE), 0xAABBu);

    // Three bytes go to the first page and one to the second: 01 02 03, then 04. The 16-bit store
    // after it replaces 03 with 05 and 04 with 06.
    rt::wr32(0x7E000FFD, 0x01020304);
    EXPECT_EQ(f0[0xFFD], 1);
    EXPECT_EQ(f0[0xFFF], 3);
    EXPECT_EQ(f1[0], 4);
    rt::wr16(0x7E000FFF, 0x0506);
    EXPECT_EQ(f0[0xFFF], 5);
    EXPECT_EQ(f1[0], 6);
    // Ends exactly at the page boundary and needs no split. Its low word is made of what the
    // earlier stores left at 0xFFC: 10 01 02 05.
    EXPECT_EQ(rt::rd64(0x7E000FF8), uint64_t(be32(f0 + 0xFF8)) << 32 | 0x10010205u);
}

// The first byte comes from the last page of the window through the table, and the other three
// come from 0x80000000 on, which needs no entry.
TEST_F(VirtualMemory, WindowEndSplitsIntoMem1) {
    putPte(0x7FFFF000, 0x00406000, 2);
    frame(0x00406000)[0xFFF] = 0x77;
    rt::wr32(0x80000000, 0x88990000);
    EXPECT_EQ(rt::rd32(0x7FFFFFFF), 0x77889900u);
}

TEST_F(VirtualMemory, EntriesAreFoundInEitherGroupOfAnyTableSize) {
    for (uint32_t mask : {0u, 1u}) {
        for (bool secondary : {false, true}) {
            SCOPED_TRACE(testing::Message() << "HTABMASK " << mask << (secondary ? " secondary" : " primary"));
            resetMmu();
            // The mask changes after resetMmu, which sets it back to 0 and has cleared both
            // blocks. groupOf and SDR1 must get the same value here.
            htabMask = mask;
            rt::vmSetSdr1(kHtab | mask);
            // An entry of another segment ahead of it in the same slot pair must not match.
            const uint32_t ea = 0x7F9AB000 + (secondary ? 0x1000 : 0);
            // The decoy goes into slot 0 of the group that putPte uses with slot 1, so the walk
            // has to compare segment ids and go on. With mask 1 the secondary case uses the second
            // block: page index 0xF9AC xor 0xABC is 0xF310, its complement ends in 0x0CEF, and the
            // group is at 0x01013BC0.
            uint32_t otherHash = (kVsid & 0x7FFFF) ^ ((ea >> 12) & 0xFFFF);
            if (secondary) otherHash = ~otherHash;
            putBe32(rt::physPtr(groupOf(otherHash), 4), 0x80000000 | (kVsid + 1) << 7 | ((ea >> 22) & 0x3F));
            putPte(ea, 0x00408000, 2, secondary, 0, 1);
            frame(0x00408000)[4] = 0x42;
            EXPECT_EQ(rt::rd8(ea + 4), 0x42u);
            EXPECT_EQ(s_faults, 0);
        }
    }
}

TEST_F(VirtualMemory, StoreProtectionFollowsKeyAndPp) {
    struct Case {
        bool ks;
        uint32_t pp;
        bool stores;
    };
    // With Ks clear a store is refused for PP 3 alone; with Ks set it is allowed for PP 2 alone.
    const Case cases[] = {{false, 0, true}, {false, 1, true}, {false, 2, true}, {false, 3, false},
                          {true, 0, false}, {true, 1, false}, {true, 2, true},  {true, 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Ks " << c.ks << " PP " << c.pp);
        resetMmu(c.ks ? 0x40000000 : 0);
        const uint32_t ea = 0x7E003008;
        const uint32_t pte = putPte(ea, 0x0040A000, c.pp);
        memset(frame(0x0040A000), 0, 16);
        uint32_t dar = 0, dsisr = 0;
        s_faults = 0;
        // The hook records the fault registers and then rewrites the entry. The store is tried
        // again after the handler returns, so it must succeed with exactly one fault counted.
        s_onFault = [&](rt::Ctx& ctx) {
            dar = ctx.dar;
            dsisr = ctx.dsisr;
            putBe32(rt::physPtr(pte + 4, 4), 0x0040A000 | 2);  // the game's handler grants the store
        };
        // The load comes first and puts the page in the read table. The store must still check the
        // protection, although the page is known for loads.
        EXPECT_EQ(rt::rd32(ea), 0u) << "loads are never refused";
        rt::wr32(ea, 0x5555AAAA);
        EXPECT_EQ(be32(frame(0x0040A000) + 8), 0x5555AAAAu);
        EXPECT_EQ(s_faults, c.stores ? 0 : 1);
        if (!c.stores) {
            // 0x08000000 stands for a protection violation and 0x02000000 for a store.
            EXPECT_EQ(dsisr, 0x0A000000u);
            EXPECT_EQ(dar, ea);
        }
    }
}

TEST_F(VirtualMemory, MissingEntryFaultsWithTheAccessKind) {
    struct Case {
        bool store;
        uint32_t segmentFlags;
        uint32_t dsisr;
    };
    // A missing entry sets 0x40000000, and a store adds 0x02000000. The last case has a valid
    // segment id but a flag that marks the segment as not paged, and it reports the same as a
    // missing entry.
    const Case cases[] = {{false, 0, 0x40000000}, {true, 0, 0x42000000}, {false, 0x80000000, 0x40000000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.store ? "store" : "load") << " segment " << std::hex << c.segmentFlags);
        resetMmu(c.segmentFlags);
        s_faults = 0;
        uint32_t dsisr = 0;
        s_onFault = [&](rt::Ctx& ctx) {
            dsisr = ctx.dsisr;
            // Restores an ordinary segment; in the flagged case the retried access would otherwise
            // fault again even with the new entry.
            rt::mtsr(ctx, 7, kVsid);
            putPte(ctx.dar, 0x0040C000, 2);
        };
        frame(0x0040C000)[0x123] = 0x99;
        if (c.store) rt::wr8(0x7E004123, 0x66);
        else EXPECT_EQ(rt::rd8(0x7E004123), 0x99u);
        EXPECT_EQ(s_faults, 1);
        EXPECT_EQ(dsisr, c.dsisr);
        if (c.store) {
            EXPECT_EQ(frame(0x0040C000)[0x123], 0x66);
        }
    }
}

TEST_F(VirtualMemory, HandlerGetsTheExceptionFrameAndRegistersComeBack) {
    rt::Ctx& ctx = rt::curCtx();
    // Each register gets its own value, so one saved into the wrong place is noticed. r1 is then
    // set back to a real stack address, because the exception frame is written below it.
    for (uint32_t i = 0; i < 32; ++i) ctx.gpr[i] = 0x10000000 + i;
    ctx.gpr[1] = 0x80400000;
    ctx.ps0[3] = 1.5;
    ctx.ps1[3] = -2.5;
    ctx.mtcrf(0xFF, 0x12345678);
    ctx.lr = 0x80007770;
    ctx.ctr = 0x00000042;
    ctx.setxer(0xE000007F);
    ctx.msr = 0x0000B032;
    ctx.gqr[2] = 0x00070007;
    // Taken after every register is set and before the fault; the frame contents and the restored
    // context are both compared with this copy.
    const rt::Ctx before = ctx;

    struct Seen {
        uint32_t r1, r3, r4, lr, srr0, srr1, msr;
        std::vector<uint32_t> frame;
    } seen{};
    s_onFault = [&](rt::Ctx& c) {
        seen = {c.gpr[1], c.gpr[3], c.gpr[4], c.lr, c.srr0, c.srr1, c.msr, {}};
        // The frame is copied while the handler runs: 716 bytes are the 179 words checked below.
        for (uint32_t off = 0; off < 716; off += 4) seen.frame.push_back(rt::rd32(c.gpr[1] + off));
        putPte(c.dar, 0x0040E000, 2);
        // The handler spoils some registers on purpose. They must be restored from the saved
        // values, while lastEntry keeps what the handler wrote.
        c.gpr[5] = 0;
        c.ps0[3] = 0;
        c.lr = 0x12345678;
        c.lastEntry = kHandler;
    };
    s_sink = rt::rd32(0x7E005000);
    ASSERT_EQ(s_faults, 1);

    const uint32_t sp = 0x80400000;
    // r1 points at the new frame, r3 holds the exception number, and r4 points at the context
    // record 8 bytes into the frame: sp - 716 + 8 = sp - 708.
    EXPECT_EQ(seen.r1, sp - 716);
    EXPECT_EQ(seen.r3, 2u);
    EXPECT_EQ(seen.r4, sp - 708);
    EXPECT_EQ(seen.lr, 0u);
    EXPECT_EQ(seen.srr0, kCaller);
    EXPECT_EQ(seen.srr1, 0x0000B032u);
    // 0xB032 without 0x8000, the external interrupt bit, is 0x3032.
    EXPECT_EQ(seen.msr, 0x00003032u) << "external interrupts off, translation and FP on, ME kept";
    ASSERT_EQ(seen.frame.size(), 179u);
    EXPECT_EQ(seen.frame[0], sp) << "back chain";
    const uint32_t* rec = &seen.frame[2];  // the OS context record, 8 bytes into the frame
    for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(rec[i], before.gpr[i]) << "r" << i;
    EXPECT_EQ(rec[0x80 / 4], 0x12345678u);
    EXPECT_EQ(rec[0x84 / 4], 0x80007770u);
    EXPECT_EQ(rec[0x88 / 4], 0x42u);
    EXPECT_EQ(rec[0x8C / 4], 0xE000007Fu);
    EXPECT_EQ(rec[0x198 / 4], kCaller);
    EXPECT_EQ(rec[0x19C / 4], 0x0000B032u);

    // DAR and DSISR keep the values of the fault too. The whole structure is compared byte by
    // byte, so a field added to Ctx later is covered as well.
    rt::Ctx want = before;
    want.lastEntry = kHandler;
    want.dar = 0x7E005000;
    want.dsisr = 0x40000000;
    EXPECT_EQ(memcmp(&ctx, &want, sizeof want), 0) << "all but lastEntry come back as they were";
}

// The access is retried after each delivery, and the limit of eight stops a handler that maps
// nothing from looping forever. The count is printed from s_faults, which is already raised when
// the hook runs.
TEST_F(VirtualMemory, HandlerThatNeverMapsIsFatalAfterEightDeliveries) {
    EXPECT_EXIT(
        {
            s_onFault = [](rt::Ctx&) { fprintf(stderr, "delivery %d\n", s_faults); };
            s_sink = rt::rd32(0x7E005000);
        },
        testing::ExitedWithCode(1),
        AllOf(HasSubstr("delivery 8\n"), Not(HasSubstr("delivery 9")),
              HasSubstr("FATAL: the page fault handler did not map 7E005000 (read)")));
    // Without a handler of the game's the exception goes through the guest's exception path each time.
    EXPECT_EXIT(
        {
            rt::wr32(0x80095D00, 0);
            rt::wr32(0x800000D4, 0x80300000);  // the current OS context, and kHandler for exception 2
            rt::wr32(0x80003008, kHandler);
            rt::wr32(0x7E005000, 1);
        },
        testing::ExitedWithCode(1), HasSubstr("FATAL: the page fault handler did not map 7E005000 (write)"));
}

// 0x02000000 is the first frame past the 32 MiB, and the second table lies wholly beyond them.
// Both must stop with a message that gives the address, not read or write other host memory.
TEST_F(VirtualMemory, FrameOrTableOutsideMem1IsFatal) {
    EXPECT_EXIT(
        {
            putPte(0x7E006000, 0x02000000, 2);
            s_sink = rt::rd32(0x7E006000);
        },
        testing::ExitedWithCode(1), HasSubstr("FATAL: VM page 7E006000 maps to frame 02000000 outside MEM1"));
    // Segment 0xABC, page 0xE000: hash 0xEABC, group 0x2BC of a table at physical 48 MiB.
    EXPECT_EXIT(
        {
            rt::vmSetSdr1(0x03000000);
            s_sink = rt::rd32(0x7E000000);
        },
        testing::ExitedWithCode(1), HasSubstr("FATAL: page table read outside MEM1 at 0300AF00"));
}

TEST_F(VirtualMemory, HostTablesEmptyOnEveryMmuChange) {
    const uint32_t a = 0x7E010000, b = 0x7E011000;
    // The changed bit is set in both entries, so a single load fills the read and the write table,
    // which mapBoth relies on.
    const uint32_t pte = putPte(a, 0x00410000, 2, false, 0x80);
    putPte(b, 0x00411000, 2, false, 0x80);
    // An ASSERT inside the lambda leaves the lambda and not the test, so the checks after it still
    // run.
    auto mapBoth = [&] {
        s_sink = rt::rd8(a);
        s_sink = rt::rd8(b);
        ASSERT_NE(rt::g_vmRead[pageOf(a)], nullptr);
        ASSERT_NE(rt::g_vmWrite[pageOf(b)], nullptr);
    };
    mapBoth();
    // The offset 0x123 shows that any address inside the page clears it.
    rt::tlbie(rt::curCtx(), a + 0x123);
    EXPECT_EQ(rt::g_vmRead[pageOf(a)], nullptr);
    EXPECT_EQ(rt::g_vmWrite[pageOf(a)], nullptr);
    EXPECT_NE(rt::g_vmRead[pageOf(b)], nullptr) << "tlbie clears one page";
    rt::tlbie(rt::curCtx(), 0x80010000);
    rt::tlbie(rt::curCtx(), 0x00010000);
    EXPECT_NE(rt::g_vmRead[pageOf(b)], nullptr) << "addresses outside the window clear nothing";

    // The host tables are a cache: a changed guest entry shows only after the page was cleared.
    putBe32(rt::physPtr(pte + 4, 4), 0x00412000 | 0x182);
    frame(0x00412000)[0] = 0x31;
    EXPECT_EQ(rt::rd8(a), 0x31u);

    const std::function<void()> changes[] = {
        [] { rt::mtsr(rt::curCtx(), 7, kVsid); },
        [] { rt::vmSetSdr1(kHtab); },
        [] { rt::vmFlushAll(); },
    };
    for (const auto& change : changes) {
        // The tables are filled again before each change; otherwise the check for empty tables
        // would pass without the change doing anything.
        mapBoth();
        change();
        for (uint32_t i = 0; i < rt::kVmPages; ++i) {
            ASSERT_EQ(rt::g_vmRead[i], nullptr);
            ASSERT_EQ(rt::g_vmWrite[i], nullptr);
        }
    }
    // The segment number is taken modulo 16, so 0x17 reads register 7.
    EXPECT_EQ(rt::mfsr(rt::curCtx(), 0x17), kVsid);
}

TEST_F(VirtualMemory, MmuStateRoundTripEmptiesTables) {
    rt::mtsr(rt::curCtx(), 3, 0x40000123);
    putPte(0x7E000000, 0x00414000, 2);
    rt::state::Writer w;
    rt::vmSaveState(w);
    // Sixteen segment registers and SDR1, four bytes each.
    ASSERT_EQ(w.buf.size(), 68u);
    // Both are changed, so the values found after the load must come from the saved section. The
    // guest's table stays in memory; with SDR1 restored the walk finds its entry again.
    rt::mtsr(rt::curCtx(), 3, 0);
    rt::vmSetSdr1(0);

    rt::state::Reader r(w.buf.data(), w.buf.size());
    rt::vmLoadState(r);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(rt::mfsr(rt::curCtx(), 3), 0x40000123u);
    EXPECT_EQ(rt::mfsr(rt::curCtx(), 7), kVsid);
    frame(0x00414000)[0] = 0x21;
    EXPECT_EQ(rt::rd8(0x7E000000), 0x21u) << "SDR1 came back";

    // Puts the page back into the host table, so the null check at the end shows that even a
    // failed load empties it.
    s_sink = rt::rd8(0x7E000000);
    // Ten bytes cannot hold the section, so the segment registers must load as zero and not as a
    // mix of old and new values.
    rt::state::Reader shortR(w.buf.data(), 10);
    rt::vmLoadState(shortR);
    EXPECT_FALSE(shortR.ok);
    EXPECT_EQ(rt::mfsr(rt::curCtx(), 7), 0u);
    EXPECT_EQ(rt::g_vmRead[0], nullptr);
}

TEST_F(VirtualMemory, ReadWatchKeepsWatchedPagesUncached) {
    // The value is a start address and a length, here the eight bytes from 7E001000. The watch
    // works per page: page 1 must stay out of the read table so that each load from it is checked
    // against the range, while page 2 is cached as usual.
    setenv("CVN_RWATCH", "7E001000,8", 1);
    EXPECT_EXIT(
        {
            putPte(0x7E001000, 0x00416000, 2);
            putPte(0x7E002000, 0x00417000, 2);
            rt::curCtx().lr = 0x80005678;
            s_sink = rt::rd32(0x7E001000);
            s_sink = rt::rd32(0x7E001FF0);  // same page, outside the range: not noted
            s_sink = rt::rd32(0x7E002000);
            const bool ok = rt::g_vmRead[1] == nullptr && rt::g_vmRead[2] != nullptr;
            fflush(stderr);
            _exit(ok ? 0 : 5);
        },
        testing::ExitedWithCode(0),
        AllOf(HasSubstr("watching reads of 7E001000-7E001008"),
              HasSubstr("read 7E001000 in 80001234 (GameCaller) (lr 80005678), 1 reads"), Not(HasSubstr("read 7E001FF0")),
              Not(HasSubstr("read 7E002000"))));
    unsetenv("CVN_RWATCH");
}

// Of the five slots set up, the one at 7E000000 is missing from the count by MiB. The rest are two
// in 7F1 and two in 7F2, and the changes are grouped by 64 KiB. The second report compares with
// the first, so it must show none. The counts add up to 1536 slots: 1531 + 1 + 1 + 2 + 1.
TEST_F(VirtualMemory, PagingDiagnosticsReadTheGamesSlots) {
    setenv("CVN_VM_SLOTS", "1", 1);
    EXPECT_EXIT(
        {
            // The game's page-slot map: page 1 of 0x7F000000 has no slot yet.
            rt::wr32(0x80095CE4, 0x80600000);
            rt::wr16(0x80600002, 0xFFFF);
            s_onFault = [](rt::Ctx& c) { putPte(c.dar, 0x00418000, 2); };
            s_sink = rt::rd32(0x7F001234);
            // The slot table: two held slots in 0x7F1xxxxx, two reclaimable, one written, the rest free.
            const uint32_t t = 0x80610000;
            rt::wr32(0x80095CD0, t);
            auto slot = [&](uint32_t i, uint32_t state, uint32_t addr) {
                // Slots are 12 bytes long and start 4 bytes into the table, with the 16-bit state
                // first and the address 4 bytes after it.
                rt::wr16(t + 4 + 12 * i, state);
                rt::wr32(t + 8 + 12 * i, addr);
            };
            slot(0, 0xF000, 0x7F100000);
            slot(1, 0xF001, 0x7F1A0000);
            slot(2, 0xC000, 0x7F200000);
            slot(3, 0x8000, 0x7E000000);
            slot(4, 0x4000, 0x7F210000);
            rt::vmAramReport();
            rt::vmAramReport();
            fflush(stderr);
            _exit(0);
        },
        testing::ExitedWithCode(0),
        AllOf(HasSubstr("new page 7F001000 (read 7F001234) in 80001234 (GameCaller); \n"),
              HasSubstr("slots: free 1531, reclaimable 1/1, held 2, written 1 | by MiB: 7F1:2 7F2:2 | changed: "
                        "7F10:+1 7F1A:+1 7F20:+1 7F21:+1\n"),
              HasSubstr("| changed: none\n")));
    unsetenv("CVN_VM_SLOTS");
}

// The load-single and store-single conversions, to the bit.
uint64_t bitsOf(double d) { return std::bit_cast<uint64_t>(d); }

TEST(FloatConversion, LoadSingleTable) {
    struct Case {
        uint32_t single;
        uint64_t dbl;
    };
    // A denormal becomes a normal double, which has exponent range to spare. For 0x00000003 the
    // value is 3 x 2^-149 = 1.5 x 2^-148, so the exponent field is 1023 - 148 = 0x36B and the
    // fraction starts with 8, which gives 0x36B8000000000000.
    const Case cases[] = {
        {0x00000000, 0x0000000000000000}, {0x80000000, 0x8000000000000000},  // zeros keep their sign
        {0x3F800000, 0x3FF0000000000000}, {0xC0490FDB, 0xC00921FB60000000},  // normal: exact
        {0x00800000, 0x3810000000000000}, {0x7F7FFFFF, 0x47EFFFFFE0000000},  // range ends
        {0x00000001, 0x36A0000000000000},                                    // 2^-149
        {0x80000001, 0xB6A0000000000000}, {0x00400000, 0x3800000000000000},  // 2^-127
        {0x007FFFFF, 0x380FFFFFC0000000}, {0x00000003, 0x36B8000000000000},  // largest denormal, 3 x 2^-149
        {0x7F800000, 0x7FF0000000000000}, {0xFF800000, 0xFFF0000000000000},  // infinities
        {0x7F800001, 0x7FF0000020000000},                                    // a signalling NaN stays one
        {0x7FC00000, 0x7FF8000000000000}, {0xFFFFFFFF, 0xFFFFFFFFE0000000},  // quiet NaNs keep their payload
    };
    // Bits are compared and not values, because a NaN equals nothing and the two zeros are equal
    // to each other.
    for (const Case& c : cases) EXPECT_EQ(bitsOf(rt::s2d(c.single)), c.dbl) << std::hex << c.single;
}

TEST(FloatConversion, LoadSingleMatchesExactArithmetic) {
    // The first 64 denormals are taken one by one and the rest in steps of 997. A denormal single
    // is its fraction times 2^-149, which a double holds exactly, so ldexp gives the reference
    // without rounding.
    for (uint32_t f = 1; f < 0x800000; f += f < 64 ? 1 : 997) {
        for (uint32_t sign : {0u, 0x80000000u}) {
            const double want = std::ldexp(double(f), -149) * (sign ? -1 : 1);
            ASSERT_EQ(bitsOf(rt::s2d(sign | f)), bitsOf(want)) << std::hex << f;
        }
    }
    // The counter has 64 bits: a 32-bit one could not exceed 0xFFFFFFFF and the loop would not
    // end.
    for (uint64_t w = 0; w <= 0xFFFFFFFF; w += 65521) {
        const auto bits = uint32_t(w);
        const uint32_t e = (bits >> 23) & 0xFF;
        // Denormals are covered by the loop above. Infinities and NaNs are left out because the
        // host's own conversion may turn a signalling NaN into a quiet one.
        if (e == 0 || e == 0xFF) continue;
        ASSERT_EQ(bitsOf(rt::s2d(bits)), bitsOf(double(std::bit_cast<float>(bits)))) << std::hex << bits;
    }
}

TEST(FloatConversion, StoreSingleTable) {
    struct Case {
        uint64_t dbl;
        uint32_t single;
    };
    // The conversion moves bits and does not round. For 2^-130 the result is 2^19 units of 2^-149,
    // which is 0x00080000; 1.75 units are cut down to 1.
    const Case cases[] = {
        {bitsOf(std::ldexp(1.0, -130)), 0x00080000},    // single denormal
        {bitsOf(0.1), 0x3DCCCCCC},                        // truncated, not rounded to ...CD
        {bitsOf(std::ldexp(1.0, -149)), 0x00000001},    // smallest denormal
        {bitsOf(std::ldexp(-1.0, -149)), 0x80000001},
        {bitsOf(std::ldexp(1.75, -149)), 0x00000001},   // denormals truncate too
        {bitsOf(std::ldexp(1.0, -127)), 0x00400000},
        {bitsOf(std::ldexp(1.0, -126)), 0x00800000},    // smallest normal
        {0x7FF0000000000001, 0x7F800000},                 // NaN whose payload lies only in dropped bits
        {0x7FF0000020000000, 0x7F800001},
        {0x7FF8000000000000, 0x7FC00000},
        {0xFFF0000000000000, 0xFF800000},
        {bitsOf(1e-50), 0x2C6F73D2},                      // below the single range: bits, not zero
        {bitsOf(1e300), 0x71BF21E4},                      // above it: bits, not infinity
        {bitsOf(-0.0), 0x80000000},
        {bitsOf(0.0), 0x00000000},
        {bitsOf(1.0), 0x3F800000},
        {bitsOf(std::nextafter(1.0, 0.0)), 0x3F7FFFFF},  // truncated: rounding would give 1.0
        {bitsOf(-3.4028235677973366e38), 0xFF7FFFFF},
    };
    for (const Case& c : cases) EXPECT_EQ(rt::d2s(std::bit_cast<double>(c.dbl)), c.single) << std::hex << c.dbl;
}

TEST(FloatConversion, StoreOfALoadGivesBackEveryWord) {
    // Samples the 32-bit space in steps of 7919, which includes denormals, infinities and NaNs. A
    // load followed by a store must not alter a word, since guest code may copy data that is not a
    // number this way.
    for (uint64_t w = 0; w <= 0xFFFFFFFF; w += 7919) ASSERT_EQ(rt::d2s(rt::s2d(uint32_t(w))), uint32_t(w)) << std::hex << w;
    // Adds edges the steps may miss: the smallest and largest denormals, the smallest normal
    // number, and NaNs, both signalling and quiet.
    for (uint32_t w : {0x00000001u, 0x007FFFFFu, 0x807FFFFFu, 0x7F800001u, 0xFFBFFFFFu, 0x7FFFFFFFu, 0x00800000u})
        EXPECT_EQ(rt::d2s(rt::s2d(w)), w) << std::hex << w;
}

}  // namespace
