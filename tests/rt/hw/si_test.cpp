// The serial interface: the per-retrace poll of the port records, the input buffers and their status bits, the
// read-status and transfer interrupts, direct commands, rumble requests and the section.
#include "rt/events.h"
#include "rt/hw/hw.h"
#include "rt/hw/pi.h"
#include "rt/hw/si.h"
#include "rt/savestate.h"
#include "rt/threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// Tests fill the port records through padState, then either run siPollAll for the enabled channels
// or start a direct command through register 0x34, and check the buffers, the status bits and the
// serial cause in the processor interface. Reads have side effects: reading the high word of an
// input buffer clears that port's read status, so the order of reads is part of a test. Rumble
// requests and mouse buttons pass through two variables that the fixture clears.
constexpr uint32_t kSi = 0xCC006400;
std::vector<std::pair<int, uint32_t>> s_rumble;
uint16_t s_mouseButtons = 0;

void reg(uint32_t offset, uint32_t value) { rt::ioWrite(kSi + offset, value, 4); }
uint32_t reg(uint32_t offset) { return rt::ioRead(kSi + offset, 4); }

std::vector<uint8_t> bufferBytes() {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < 128; ++i) out.push_back(uint8_t(rt::ioRead(kSi + 0x80 + i, 1)));
    return out;
}

class Si : public ::testing::Test {
protected:
    void SetUp() override {
        rt::state::Reader none(nullptr, 0);
        rt::hwLoadState(none);
        // The port records aren't part of the saved hardware state, so the empty load doesn't
        // cover them. After this call the tests expect port 0 alone to be connected, with buttons
        // 0x0080.
        rt::siResetPorts();
        rt::g_irqLine = 0;
        s_rumble.clear();
        s_mouseButtons = 0;
    }
};

}  // namespace

// The test stands in for the game hooks and takes the rumble requests on their way to the input layer.
namespace rt {
uint16_t mouseMenuPadButtons() { return s_mouseButtons; }
}  // namespace rt
// Relies on the linker's --wrap option: calls to rt::input::rumble(int, unsigned) land here, so
// this name must match that function's mangled signature exactly.
extern "C" void __wrap__ZN2rt5input6rumbleEij(int port, uint32_t state) { s_rumble.emplace_back(port, state); }

namespace {

TEST_F(Si, PollReportsConnectedPortsIntoTheInputBuffers) {
    rt::padState(0)->buttons = 0x0180;
    // Bits 7 down to 4 enable polling of ports 0 to 3.
    reg(0x30, 0x80);
    rt::siPollAll();
    EXPECT_EQ(reg(0x04), 0x01808080u);
    EXPECT_EQ(reg(0x08), 0x80800000u);
    EXPECT_EQ(reg(0x34) & (1u << 28), 1u << 28);
}

TEST_F(Si, PollFieldsLandInTheirBytes) {
    rt::PadPortState* p = rt::padState(2);
    *p = {1, 0x1234, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    reg(0x30, 0x20);
    rt::siPollAll();
    EXPECT_EQ(reg(0x38), 0x00002000u);
    // Channels are 12 bytes apart, so port 2 starts at 24. The low word is read first to show that
    // the status, bit 13 for this port, survives it.
    EXPECT_EQ(reg(0x08 + 24), 0x33445566u);
    EXPECT_EQ(reg(0x38), 0x00002000u) << "the low word leaves read status";
    EXPECT_EQ(reg(0x04 + 24), 0x12341122u);
    EXPECT_EQ(reg(0x38), 0u);
}

TEST_F(Si, DisconnectedPortReportsNoResponseAndKeepsItsBuffers) {
    reg(0x04 + 12, 0xAAAA5555);
    reg(0x30, 0x40);
    rt::siPollAll();
    EXPECT_EQ(reg(0x38), 1u << 19);
    EXPECT_EQ(reg(0x04 + 12), 0xAAAA5555u);
    EXPECT_EQ(reg(0x34) & (1u << 28), 0u) << "no read status, no read interrupt";
    // Only enabled channels are polled.
    reg(0x38, 0x0F0F0F0F);
    rt::padState(3)->connected = 1;
    rt::siPollAll();
    EXPECT_EQ(reg(0x04 + 36), 0u);
}

TEST_F(Si, ReadingTheHighWordClearsReadStatusButNotTheInterrupt) {
    reg(0x30, 0x80);
    reg(0x34, 1u << 27);
    rt::siPollAll();
    EXPECT_EQ(reg(0x38) & (1u << 29), 1u << 29);
    EXPECT_NE(rt::piRead(0) & rt::kIrqSerial, 0u);
    reg(0x04);
    EXPECT_EQ(reg(0x38) & (1u << 29), 0u);
    EXPECT_EQ(reg(0x34) & (1u << 28), 1u << 28);
    EXPECT_NE(rt::piRead(0) & rt::kIrqSerial, 0u);
    // The mask in bit 27 is written again along with the acknowledging 1 in bit 28, so it is the
    // acknowledgement that drops the cause.
    reg(0x34, (1u << 28) | (1u << 27));
    EXPECT_EQ(reg(0x34) & (1u << 28), 0u);
    EXPECT_EQ(rt::piRead(0) & rt::kIrqSerial, 0u);
}

TEST_F(Si, MouseMenuButtonsReachPortZeroOnly) {
    s_mouseButtons = 0x0100;
    rt::padState(1)->connected = 1;
    reg(0x30, 0xC0);
    rt::siPollAll();
    EXPECT_EQ(reg(0x04) >> 16, 0x0180u);
    EXPECT_EQ(reg(0x04 + 12) >> 16, 0x0080u);
    // The direct poll command too.
    reg(0x80, 0x40000000);
    reg(0x34, 1);
    EXPECT_EQ(bufferBytes()[0], 0x01);
    EXPECT_EQ(rt::padState(0)->buttons, 0x0080) << "the record itself is not changed";
}

TEST_F(Si, DirectTransfers) {
    struct Case {
        const char* what;
        int port;
        bool connected;
        uint8_t command;
        std::vector<uint8_t> response;  // empty: the transfer fails
    } const cases[] = {
        {"type", 0, true, 0x00, {0x09, 0x00, 0x00}},
        {"reset", 1, true, 0xFF, {0x09, 0x00, 0x00}},
        {"poll", 2, true, 0x40, {0x12, 0x34, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
        {"origin", 3, true, 0x41, {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x55, 0x66}},
        {"recalibrate", 0, true, 0x42, {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x55, 0x66}},
        {"unknown command", 1, true, 0x54, {}},
        {"disconnected port", 2, false, 0x40, {}},
    };
    for (const Case& c : cases) {
        SetUp();
        *rt::padState(c.port) = {uint8_t(c.connected), 0x1234, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
        // The filler makes leftover bytes visible: past the reply, and in the whole buffer after a
        // failure, the test expects zeros.
        for (uint32_t i = 0; i < 32; ++i) reg(0x80 + 4 * i, 0xA5A5A5A5);
        reg(0x80, uint32_t(c.command) << 24 | 0x00A5A5);
        // Bit 30 unmasks completion, bits 1 and 2 pick the port and bit 0 starts the transfer, so
        // port 2 gives 0x40000005.
        reg(0x34, (1u << 30) | uint32_t(c.port) << 1 | 1);
        std::vector<uint8_t> want = c.response;
        want.resize(128, 0);
        EXPECT_EQ(bufferBytes(), want) << c.what;
        const uint32_t comm = reg(0x34);
        // The transfer is over by the time the write returns: the start bit is clear and bit 31
        // set, even for failures, which also set bit 29.
        EXPECT_EQ(comm & 1, 0u) << c.what;
        EXPECT_EQ(comm >> 31, 1u) << c.what;
        EXPECT_EQ((comm >> 29) & 1, c.response.empty() ? 1u : 0u) << c.what;
        // The no-response bit is 27 for port 0 and 8 lower for each next port, so port 2 uses
        // 0x800.
        EXPECT_EQ(reg(0x38) & (0x08000000u >> (8 * c.port)), c.response.empty() ? 0x08000000u >> (8 * c.port) : 0)
            << c.what;
        EXPECT_NE(rt::piRead(0) & rt::kIrqSerial, 0u) << c.what << ": completion with its mask";
        reg(0x34, 1u << 31);
        EXPECT_EQ(rt::piRead(0) & rt::kIrqSerial, 0u) << c.what;
    }
}

TEST_F(Si, StatusWriteSendsRumbleToAllPorts) {
    reg(0x00, 0x00400300);
    reg(0x0C, 0x00400301);
    reg(0x18, 0x00400302);
    reg(0x24, 0x00400303);
    // Without bit 31 a status write sends nothing. With it, the low bits of each output register
    // go out in port order, so 0x00400302 arrives as 2.
    reg(0x38, 0x0F000000);
    EXPECT_TRUE(s_rumble.empty());
    reg(0x38, 1u << 31);
    EXPECT_EQ(s_rumble, (std::vector<std::pair<int, uint32_t>>{{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
}

TEST_F(Si, StatusWritesClearOnlyTheLowBitsOfEachChannel) {
    rt::padState(1)->connected = 1;
    reg(0x30, 0xF0);
    rt::siPollAll();
    ASSERT_EQ(reg(0x38), 0x20200808u);
    // Ports 0 and 1 answered (0x20 each), 2 and 3 didn't (0x08 each). Writing ones clears the
    // no-response bits and leaves read status.
    reg(0x38, 0xFFFFFFFF);
    EXPECT_EQ(reg(0x38), 0x20200000u);
}

TEST_F(Si, SectionRoundTripsTheRegistersButNotThePorts) {
    reg(0x30, 0x80);
    reg(0x80 + 4 * 31, 0xDEADBEEF);
    rt::padState(0)->buttons = 0x1111;
    rt::siPollAll();
    rt::state::Writer w;
    rt::hwSaveState(w);
    SetUp();
    // Set before the load, so a load that restored the records would bring back 0x1111 and fail
    // the last check.
    rt::padState(0)->buttons = 0x2222;
    rt::state::Reader r(w.buf.data(), w.buf.size());
    rt::hwLoadState(r);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(reg(0x80 + 4 * 31), 0xDEADBEEFu);
    // Read before the buffer at 0x04, whose read would clear bit 29.
    EXPECT_EQ(reg(0x38), 0x20000000u);
    EXPECT_EQ(reg(0x04), 0x11118080u);
    EXPECT_EQ(rt::padState(0)->buttons, 0x2222);
}

}  // namespace
