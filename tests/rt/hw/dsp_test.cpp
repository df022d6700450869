// The DSP interface: the boot handshake, the mailboxes in both directions, the control register's interrupt
// bits, ARAM DMA in both directions with its masks, mirror, timing and completion, and the section. Time comes
// from the test clock.
#include "rt/events.h"
#include "rt/hw/dsp.h"
#include "rt/hw/hw.h"
#include "rt/hw/pi.h"
#include "rt/memory.h"
#include "rt/savestate.h"
#include "rt/threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using ::testing::HasSubstr;

constexpr uint64_t kT0 = 1'000'000'000;
constexpr uint32_t kDsp = 0xCC005000;
std::vector<uint32_t> s_sonvekMails;

void reg(uint32_t offset, uint16_t value) { rt::ioWrite(kDsp + offset, value, 2); }
uint16_t reg(uint32_t offset) { return uint16_t(rt::ioRead(kDsp + offset, 2)); }
void mail(uint32_t m) { rt::ioWrite(kDsp, m, 4); }
uint32_t mailOut() { return rt::ioRead(kDsp + 4, 4); }
bool dspCause() { return rt::piRead(0) & rt::kIrqDsp; }

// Reset and un-halt, the way the sound library starts the DSP.
void startDsp() {
    reg(0x0A, 0x0005);
    reg(0x0A, 0x0000);
}

void boot() {
    startDsp();
    mailOut();
    for (uint32_t m : {0x80F3A001u, 0x00123400u, 0x80F3C002u, 0x00000010u, 0x80F3A002u, 0x00001000u, 0x80F3D001u,
                       0x00000010u})
        mail(m);
}

class Dsp : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        static const bool mem = rt::memInit();
        ASSERT_TRUE(mem);
        rt::tbSetForTests(kT0);
        rt::state::Reader none(nullptr, 0);
        rt::hwLoadState(none);
        for (int s = 0; s < rt::kEventSlots; ++s) rt::unschedule(s);
        rt::g_eventHandlers[rt::kSlotAramDma] = rt::onAram;
        rt::g_irqLine = 0;
        rt::piWrite(4, rt::kIrqDsp);
        s_sonvekMails.clear();
    }
    void TearDown() override { rt::tbUseClock(); }
};

}  // namespace

// The test stands in for the sound DSP emulation (the link wraps rt::sonvekDspMail): every mail is answered with
// its complement.
extern "C" bool __wrap__ZN2rt13sonvekDspMailEjRj(uint32_t m, uint32_t& reply) {
    s_sonvekMails.push_back(m);
    if (m == 0xBABE0000) return false;
    reply = ~m;
    return true;
}

namespace {

TEST_F(Dsp, ResetAndUnhaltPostTheBootMailWithoutInterrupt) {
    startDsp();
    EXPECT_EQ(reg(0x04), 0x8071 | 0x8000);
    EXPECT_EQ(reg(0x06), 0xFEED);
    EXPECT_EQ(reg(0x04), 0x0071) << "read, the mailbox is empty";
    EXPECT_EQ(reg(0x06), 0xFEED);
    EXPECT_FALSE(dspCause());
    EXPECT_EQ(reg(0x0A) & 0x80, 0);
}

TEST_F(Dsp, BootParametersEndTheHandshake) {
    testing::internal::CaptureStderr();
    boot();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("ucode boot: iram mmem=00123400 len=1000 dsp=0010, start 0010"));
    EXPECT_EQ(mailOut(), 0xDCD10000u | 0x80000000u);
    EXPECT_NE(reg(0x0A) & 0x80, 0);
    reg(0x0A, 0x100);
    EXPECT_TRUE(dspCause()) << "mail status with its mask";
    reg(0x0A, 0x180);
    EXPECT_FALSE(dspCause()) << "acknowledged";
    // From now on every mail goes to the program.
    mail(0x12345678);
    EXPECT_EQ(s_sonvekMails, std::vector<uint32_t>{0x12345678});
    EXPECT_EQ(mailOut(), 0x80000000u | (~0x12345678u & 0x7FFFFFFF));
    mail(0xBABE0000);
    EXPECT_EQ(reg(0x04) & 0x8000, 0) << "no answer, nothing posted";
}

TEST_F(Dsp, MailsBeforeBootAreNotTheProgramsAndUnknownParametersAreDropped) {
    mail(0x80F3D001);
    mail(0x10);
    EXPECT_EQ(reg(0x04) & 0x8000, 0) << "state 0 ignores mail";
    startDsp();
    mailOut();
    mail(0x80F30007);  // a command the boot code does not know
    mail(0x80F3D001);  // taken as its parameter and dropped
    mail(0x80F3D001);
    mail(0x20);
    EXPECT_EQ(mailOut(), 0x80000000u | 0xDCD10000u);
    EXPECT_TRUE(s_sonvekMails.empty());
}

TEST_F(Dsp, PostedMailsComeOutInOrder) {
    rt::dspPostMail(0x11112222, false);
    rt::dspPostMail(0x33334444, true);
    rt::dspPostMail(0x55556666, false);
    EXPECT_EQ(mailOut(), 0x91112222u);
    EXPECT_EQ(mailOut(), 0xB3334444u);
    EXPECT_EQ(reg(0x04), 0x8000 | 0x5555);
    EXPECT_EQ(reg(0x06), 0x6666);
    EXPECT_EQ(reg(0x04), 0x5555);
}

TEST_F(Dsp, ControlWritesKeepStatusAndClearItByWritingOne) {
    rt::dspPostMail(1, true);  // status bit 7
    reg(0x0A, 0xFC02 | 0x0100 | 0x0010 | 0x0040);
    EXPECT_EQ(reg(0x0A), 0xFC02 | 0x0100 | 0x0010 | 0x0040 | 0x0080);
    reg(0x0A, 0x0080);
    EXPECT_EQ(reg(0x0A), 0x0000) << "stored bits follow the write; status cleared by 1";
}

TEST_F(Dsp, AramDmaCopiesBothWaysAndCompletesLater) {
    uint8_t* mem = rt::physPtr(0x00300000, 0x100);
    for (int i = 0; i < 0x100; ++i) mem[i] = uint8_t(i ^ 0x5A);
    reg(0x0A, 0x40);  // ARAM interrupt mask
    // Main memory to ARAM: the low five bits of every field are masked off.
    rt::ioWrite(kDsp + 0x20, 0x0030001F, 4);
    rt::ioWrite(kDsp + 0x24, 0x0000101F, 4);
    rt::ioWrite(kDsp + 0x28, 0x0000011F, 4);
    EXPECT_EQ(memcmp(rt::aramBase() + 0x1000, mem, 0x100), 0);
    EXPECT_EQ(rt::aramBase()[0x1100], 0);
    EXPECT_NE(reg(0x0A) & 0x200, 0) << "busy";
    const uint64_t done = kT0 + ((0x100ull * 40'500'000) >> 31) + 50;
    rt::tbSetForTests(done - 1);
    rt::runDueEvents();
    EXPECT_NE(reg(0x0A) & 0x200, 0);
    EXPECT_FALSE(dspCause());
    rt::tbSetForTests(done);
    rt::runDueEvents();
    EXPECT_EQ(reg(0x0A) & 0x220, 0x20);
    EXPECT_TRUE(dspCause());
    reg(0x0A, 0x60);
    EXPECT_FALSE(dspCause());
    // Back to main memory.
    memset(mem, 0, 0x100);
    rt::ioWrite(kDsp + 0x20, 0x00300000, 4);
    rt::ioWrite(kDsp + 0x24, 0x00001000, 4);
    rt::ioWrite(kDsp + 0x28, 0x80000100, 4);
    for (int i = 0; i < 0x100; ++i) ASSERT_EQ(mem[i], uint8_t(i ^ 0x5A)) << i;
}

TEST_F(Dsp, ReadingControlAfterTheDueTimeCompletesTheDma) {
    rt::ioWrite(kDsp + 0x28, 0x00000020, 4);
    rt::tbSetForTests(kT0 + 50);
    EXPECT_EQ(reg(0x0A) & 0x220, 0x20);
    EXPECT_FALSE(rt::scheduled(rt::kSlotAramDma));
}

TEST_F(Dsp, AramEdgesReadZeroDropWritesAndMirror) {
    uint8_t* mem = rt::physPtr(0x00300000, 0x40);
    memset(mem, 0x77, 0x40);
    // Into ARAM straddling its end: the part past 16 MiB is dropped.
    rt::ioWrite(kDsp + 0x20, 0x00300000, 4);
    rt::ioWrite(kDsp + 0x24, rt::kAramSize - 0x20, 4);
    rt::ioWrite(kDsp + 0x28, 0x00000040, 4);
    EXPECT_EQ(rt::aramBase()[rt::kAramSize - 1], 0x77);
    // Out of ARAM past its end: zeros.
    rt::ioWrite(kDsp + 0x28, 0x80000040, 4);
    EXPECT_EQ(mem[0x1F], 0x77);
    EXPECT_EQ(mem[0x20], 0);
    EXPECT_EQ(mem[0x3F], 0);
    // With the 4 MiB configuration, writes below 4 MiB also land 4 MiB higher.
    memset(mem, 0x33, 0x40);
    reg(0x12, 0x0004);
    rt::ioWrite(kDsp + 0x24, 0x00000010, 4);  // masked to 0
    rt::ioWrite(kDsp + 0x28, 0x00000020, 4);
    EXPECT_EQ(rt::aramBase()[0x400000], 0x33);
    EXPECT_EQ(rt::aramBase()[0x40001F], 0x33);
    EXPECT_EQ(rt::aramBase()[0x400020], 0);
    EXPECT_EQ(reg(0x16) & 1, 1);
}

TEST_F(Dsp, AramDmaOutsideMainMemoryEndsTheRun) {
    EXPECT_DEATH(
        {
            rt::ioWrite(kDsp + 0x20, 0x01FFFFE0, 4);
            rt::ioWrite(kDsp + 0x28, 0x00000040, 4);
        },
        "ARAM DMA with bad main memory address 01FFFFE0 len 40");
}

TEST_F(Dsp, SectionRoundTripsMailboxesBootStateAramAndTheRunningDma) {
    boot();
    rt::dspPostMail(0xAAAA0001, false);
    rt::dspPostMail(0xAAAA0002, false);
    rt::aramBase()[0xABCDEF] = 0x42;
    rt::ioWrite(kDsp + 0x28, 0x00010000, 4);
    rt::state::Writer w;
    rt::hwSaveState(w);
    SetUp();
    rt::aramBase()[0xABCDEF] = 0;
    rt::state::Reader r(w.buf.data(), w.buf.size());
    rt::hwLoadState(r);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(rt::aramBase()[0xABCDEF], 0x42);
    EXPECT_EQ(mailOut(), 0xDCD10000u | 0x80000000u);
    EXPECT_EQ(mailOut(), 0xAAAA0001u | 0x80000000u);
    EXPECT_EQ(mailOut(), 0xAAAA0002u | 0x80000000u);
    EXPECT_NE(reg(0x0A) & 0x200, 0);
    rt::tbSetForTests(kT0 + 10'000'000);
    EXPECT_EQ(reg(0x0A) & 0x220, 0x20) << "the loaded completion time still completes";
    mail(0x00C0FFEE);
    EXPECT_EQ(s_sonvekMails, std::vector<uint32_t>{0x00C0FFEE}) << "the program still runs";
}

}  // namespace
