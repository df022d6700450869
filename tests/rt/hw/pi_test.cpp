// The processor interface's cause and mask driving the external interrupt line, and the pixel engine's token,
// finish and control registers.
#include "rt/events.h"
#include "rt/hw/hw.h"
#include "rt/hw/pi.h"
#include "rt/savestate.h"
#include "rt/threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using ::testing::HasSubstr;

// The tests act as both sides of the interrupt path: calls such as piSetIrq, peToken and peFinish
// play the devices, and ioWrite and ioRead play the program that masks, acknowledges and reads the
// causes. Results show in the registers and in two globals, g_irqLine for the present level and
// g_irqPending, which a raise sets. This state outlives a test, so the fixture resets it before
// each one, and inside a test the order of steps matters.
constexpr uint32_t kCause = 0xCC003000;
constexpr uint32_t kMask = 0xCC003004;
constexpr uint32_t kPeCtrl = 0xCC00100A;
constexpr uint32_t kPeToken = 0xCC00100E;

class Pi : public ::testing::Test {
protected:
    void SetUp() override {
        rt::tbSetForTests(1'000'000'000);
        // Loading a state from zero bytes serves as the hardware reset; the tests count on it
        // leaving cause, mask and pixel engine control at zero.
        rt::state::Reader none(nullptr, 0);
        rt::hwLoadState(none);
        rt::g_irqLine = 0;
        rt::g_irqPending = 0;
    }
    void TearDown() override { rt::tbUseClock(); }

    // Bit 0 is the processor interface's level; bit 1 belongs to the decrementer and has to be
    // masked off here.
    static bool line() { return rt::g_irqLine & 1; }
};

TEST_F(Pi, CauseReadsWithTheResetSwitchReleased) {
    EXPECT_EQ(rt::ioRead(kCause, 4), 0x00010000u);
    rt::piSetIrq(rt::kIrqVideo | rt::kIrqDvd, true);
    // Bit 16 is the released switch, read beside the causes: 0x10000 | 0x100 for video | 0x4 for
    // DVD.
    EXPECT_EQ(rt::ioRead(kCause, 4), 0x00010104u);
    rt::piSetIrq(rt::kIrqDvd, false);
    EXPECT_EQ(rt::ioRead(kCause, 4), 0x00010100u);
}

TEST_F(Pi, CauseWritesAcknowledgeOnlyTheErrorAndResetCauses) {
    rt::piSetIrq(0x3 | rt::kIrqDsp, true);
    // The low half starts at 0x43. Writing 0x41 drops bit 0 but not the DSP's bit 6, so 0x42
    // remains.
    rt::ioWrite(kCause, 0x40 | 0x1, 4);
    EXPECT_EQ(rt::ioRead(kCause, 4) & 0xFFFF, 0x42u) << "the DSP cause stays until the DSP clears it";
    rt::ioWrite(kCause, 0x2, 4);
    EXPECT_EQ(rt::ioRead(kCause, 4) & 0xFFFF, 0x40u);
}

TEST_F(Pi, LineFollowsCauseAndMask) {
    rt::piSetIrq(rt::kIrqSerial, true);
    EXPECT_FALSE(line()) << "masked";
    EXPECT_FALSE(rt::piPending());

    rt::ioWrite(kMask, rt::kIrqSerial, 4);
    EXPECT_TRUE(line());
    EXPECT_TRUE(rt::piPending());
    EXPECT_EQ(rt::g_irqPending, 1u);

    // Cleared by hand so that the later checks can tell a raise, which sets the flag again, from a
    // drop, which must not touch it.
    rt::g_irqPending = 0;
    rt::ioWrite(kMask, 0, 4);
    EXPECT_FALSE(line()) << "mask 0 lowers the line with the cause still set";
    EXPECT_EQ(rt::g_irqPending, 0u) << "lowering leaves the pending flag alone";
    EXPECT_EQ(rt::ioRead(kCause, 4) & rt::kIrqSerial, rt::kIrqSerial);

    // Unmasking a cause that is still set counts as a new raise, although no device call was made.
    rt::ioWrite(kMask, rt::kIrqSerial, 4);
    EXPECT_TRUE(line());
    EXPECT_EQ(rt::g_irqPending, 1u);
    EXPECT_EQ(rt::ioRead(kMask, 4), rt::kIrqSerial);

    rt::piSetIrq(rt::kIrqSerial, false);
    EXPECT_FALSE(line());
    EXPECT_FALSE(rt::piPending());
}

TEST_F(Pi, LineKeepsTheDecrementerLine) {
    rt::g_irqLine = 2;
    rt::ioWrite(kMask, rt::kIrqVideo, 4);
    rt::piSetIrq(rt::kIrqVideo, true);
    EXPECT_EQ(rt::g_irqLine, 3u);
    rt::piSetIrq(rt::kIrqVideo, false);
    EXPECT_EQ(rt::g_irqLine, 2u);
}

// One step on the pixel engine, then its control register and the two PE causes.
struct PeStep {
    const char* what;
    enum { kCtrlWrite, kToken, kTokenNoIrq, kFinish } kind;
    uint16_t value;
    // Expected control value: bits 0 and 1 enable the token and finish interrupts, bits 2 and 3
    // hold their statuses.
    uint16_t ctrl;
    uint32_t causes;
};

TEST_F(Pi, PixelEngineInterrupts) {
    rt::ioWrite(kMask, rt::kIrqPeToken | rt::kIrqPeFinish, 4);
    // The steps share one running state, so each expected value builds on the rows before it and
    // the order can't change. A cause is up while its enable and status are both set.
    const PeStep steps[] = {
        {"a token with irq while disabled sets the status only", PeStep::kToken, 0x11, 0x4, 0},
        {"a finish while disabled sets the status only", PeStep::kFinish, 0, 0xC, 0},
        {"enabling both with both status bits set raises both", PeStep::kCtrlWrite, 0x3, 0xF,
         rt::kIrqPeToken | rt::kIrqPeFinish},
        {"writing 0x0C clears both status bits and both causes, keeping the enables written", PeStep::kCtrlWrite,
         0xC | 0x2, 0x2, 0},
        {"a finish while enabled raises its cause", PeStep::kFinish, 0, 0xA, rt::kIrqPeFinish},
        {"a token without irq changes nothing else", PeStep::kTokenNoIrq, 0x22, 0xA, rt::kIrqPeFinish},
        {"clearing the finish status by writing 1 lowers its cause", PeStep::kCtrlWrite, 0x8 | 0x1, 0x1, 0},
        {"a token while enabled raises its cause", PeStep::kToken, 0x33, 0x5, rt::kIrqPeToken},
        {"disabling the token interrupt lowers its cause, the status stays", PeStep::kCtrlWrite, 0x0, 0x4, 0},
    };
    uint16_t lastToken = 0;
    for (const PeStep& s : steps) {
        switch (s.kind) {
        // Writing 1 clears a status bit and writing 0 keeps it, while the enables take the written
        // value: 0x9 over 0xA clears bit 3 and swaps the enables, giving 0x1.
        case PeStep::kCtrlWrite: rt::ioWrite(kPeCtrl, s.value, 2); break;
        case PeStep::kToken: rt::peToken(s.value, true); break;
        case PeStep::kTokenNoIrq: rt::peToken(s.value, false); break;
        case PeStep::kFinish: rt::peFinish(); break;
        }
        if (s.kind == PeStep::kToken || s.kind == PeStep::kTokenNoIrq) lastToken = s.value;
        EXPECT_EQ(rt::ioRead(kPeCtrl, 2), s.ctrl) << s.what;
        EXPECT_EQ(rt::ioRead(kCause, 4) & 0x600, s.causes) << s.what;
        EXPECT_EQ(line(), s.causes != 0) << s.what;
        EXPECT_EQ(rt::ioRead(kPeToken, 2), lastToken) << s.what;
    }
}

TEST_F(Pi, TokenWhileDisabledClearsARaisedTokenCause) {
    rt::ioWrite(kMask, rt::kIrqPeToken, 4);
    // Raised directly, past the pixel engine, whose enable and status are still 0. The token then
    // sets the status, and working out the cause again with the enable at 0 drops it.
    rt::piSetIrq(rt::kIrqPeToken, true);
    ASSERT_TRUE(line());
    rt::peToken(0x55, true);
    EXPECT_EQ(rt::ioRead(kPeCtrl, 2), 0x4u);
    EXPECT_EQ(rt::ioRead(kCause, 4) & rt::kIrqPeToken, 0u);
    EXPECT_FALSE(line());
}

TEST_F(Pi, TokenCauseNeedsItsStatusBitToo) {
    rt::ioWrite(kPeCtrl, 0x3, 2);
    EXPECT_EQ(rt::ioRead(kCause, 4) & 0x600, 0u) << "enables without a status raise nothing";
}

TEST_F(Pi, ResetCodeWriteIsLoggedOnly) {
    testing::internal::CaptureStderr();
    rt::ioWrite(0xCC003024, 0xABCD, 4);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("pi    ] reset code write 0000ABCD (the game asked for a reset)\n"));
    EXPECT_EQ(rt::ioRead(0xCC003024, 4), 0u);
}

TEST_F(Pi, CpuFifoRegistersPassThroughThePi) {
    rt::ioWrite(0xCC00300C, 0x00100000, 4);
    rt::ioWrite(0xCC003014, 0x00100400, 4);
    EXPECT_EQ(rt::ioRead(0xCC003014, 4), 0x00100400u);
    rt::ioWrite(0xCC003018, 1, 4);
    EXPECT_EQ(rt::ioRead(0xCC003014, 4), 0x00100000u) << "the FIFO reset takes the write pointer to the base";
    EXPECT_EQ(rt::ioRead(0xCC003018, 4), 0u);
}

TEST_F(Pi, StateTextBeforeAReleaseIsKnown) {
    // Finishing while disabled leaves status 0x8; enabling with 0x3 then gives 0xB and raises
    // 0x400. With video's 0x100 the cause prints as 00500, without the switch bit that a register
    // read adds.
    rt::peFinish();
    rt::ioWrite(kPeCtrl, 0x3, 2);
    rt::ioWrite(kMask, 0xF0, 4);
    rt::piSetIrq(rt::kIrqVideo, true);
    EXPECT_THAT(rt::gpuStateText(), ::testing::StartsWith("; PE_CTRL 000B, PI cause 00500 mask 000F0, frames in "
                                                          "flight 0"));
}

}  // namespace
