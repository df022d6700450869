// The EXI bus through its registers: the memory-card protocol on slot A, the card interrupt, the SRAM and clock
// device, and the flash ID derived from a card. The card is a file in a temporary folder.
#include "rt/cpu.h"
#include "rt/hw/card.h"
#include "rt/hw/card_format.h"
#include "rt/hw/exi.h"
#include "rt/hw/hw.h"
#include "rt/memory.h"
#include "rt/savestate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kParam = 0x00, kDmaAddr = 0x04, kDmaLen = 0x08, kControl = 0x0C, kData = 0x10;
constexpr uint32_t kSelectCard = 0x80, kSelectIpl = 0x100;
constexpr uint32_t kRead = 0, kWrite = 1, kReadWrite = 2;
constexpr uint32_t kBuffer = 0x00100000;  // physical MEM1 address for DMA

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// An immediate transfer of n bytes; the data register afterwards.
uint32_t imm(uint32_t dir, uint32_t n, uint32_t data = 0) {
    rt::exiWrite(kData, data);
    rt::exiWrite(kControl, ((n - 1) << 4) | (dir << 2) | 1);
    return rt::exiRead(kData);
}

void dma(uint32_t dir, uint32_t n) {
    rt::exiWrite(kDmaAddr, kBuffer);
    rt::exiWrite(kDmaLen, n);
    rt::exiWrite(kControl, (dir << 2) | 2 | 1);
}

void select(uint32_t bits) { rt::exiWrite(kParam, bits); }

// Sends bytes one at a time as writes on a selected card.
void send(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) imm(kWrite, 1, uint32_t(b) << 24);
}

class Exi : public ::testing::Test {
protected:
    std::string path;

    static void SetUpTestSuite() { ASSERT_TRUE(rt::memInit()); }

    void SetUp() override {
        char dir[] = "/tmp/cvn_exi_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        path = std::string(dir) + "/card.raw";
        std::vector<uint8_t> image(524288);
        rt::card::format(image, 0x0000123456789ABCull);
        for (size_t i = 0xA000; i < 0xA200; ++i) image[i] = uint8_t(i * 7);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), long(image.size()));
        setenv("CVN_CARD_A", path.c_str(), 1);
        rt::state::Reader none(nullptr, 0);
        rt::hwLoadState(none);  // registers, SRAM and the devices at zero
        rt::cardInit();
        ASSERT_TRUE(rt::cardSlot(0).present);
    }
    void TearDown() override {
        select(0);
        rt::cardDetach(0);
        unsetenv("CVN_CARD_A");
        std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    }
    uint8_t* mem() { return rt::physPtr(kBuffer, 0x1000); }
};

TEST_F(Exi, IdentifyReadAndStatus) {
    select(kSelectCard);
    EXPECT_EQ(imm(kReadWrite, 4, 0), 0xFF000000u);
    EXPECT_EQ(imm(kReadWrite, 2, 0), 0x00040000u) << "a 4 Mbit card";
    select(0);

    select(kSelectCard);
    send({0x52, 0x00, 0x50, 0x00, 0x00});  // address 0xA000
    imm(kWrite, 4, 0);                       // the four dummy bytes
    std::memset(mem(), 0, 0x200);
    dma(kRead, 0x200);
    select(0);
    const auto& image = rt::cardSlot(0).image;
    EXPECT_EQ(std::memcmp(mem(), image.data() + 0xA000, 0x200), 0);
    EXPECT_EQ(mem()[5], uint8_t(0xA005 * 7));

    rt::cardSlot(0).status = 0x59;
    select(kSelectCard);
    send({0x89});
    EXPECT_EQ(rt::cardSlot(0).status, 0x41) << "cleared as the command byte arrives";
    select(0);
    select(kSelectCard);
    EXPECT_EQ(imm(kReadWrite, 3, 0x83000000), 0xFF004100u);
    select(0);
}

// The game's page write reaches the file at the next retrace's write-back, and nothing else does.
TEST_F(Exi, PageWriteWrapsAndChangesExactlyThoseBytesOfTheFile) {
    auto before = readFile(path);
    for (int i = 0; i < 130; ++i) mem()[i] = uint8_t(0xA0 + i);
    select(kSelectCard);
    send({0xF2, 0x00, 0x10, 0x00, 0x00});  // address 0x2000
    dma(kWrite, 128);  // DMA lengths come in 32-byte units: the last two bytes go as an immediate write
    imm(kWrite, 2, 0x20210000);  // bytes 128 and 129 of the pattern
    select(0);
    rt::cardFlush(rt::cardSlot(0));
    for (int i = 0; i < 128; ++i) before[0x2000 + i] = uint8_t(0xA0 + i);
    before[0x2000] = uint8_t(0xA0 + 128);
    before[0x2001] = uint8_t(0xA0 + 129);
    EXPECT_TRUE(readFile(path) == before);
    EXPECT_TRUE(rt::cardSlot(0).image == before);
}

TEST_F(Exi, EraseAtDeselectAndTheCardInterrupt) {
    auto& image = rt::cardSlot(0).image;
    std::memset(image.data() + 0x6000, 0x12, 0x2000);
    const uint8_t below = image[0x5FFF];
    select(kSelectCard | 1);  // EXI interrupt unmasked
    send({0xF1, 0x00, 0x30, 0x00, 0x00});
    EXPECT_EQ(image[0x6000], 0x12) << "the work waits for the deselect";
    select(1);
    for (uint32_t i = 0x6000; i < 0x8000; ++i) ASSERT_EQ(image[i], 0xFF);
    EXPECT_EQ(image[0x5FFF], below);
    EXPECT_EQ(rt::exiRead(kParam) & 2, 0u) << "interrupts not enabled on the card";
    EXPECT_FALSE(rt::piPending());

    select(kSelectCard | 1);
    send({0x81, 0x01});
    select(1);
    select(kSelectCard | 1);
    send({0xF1, 0x00, 0x30, 0x00, 0x00});
    select(1);
    EXPECT_EQ(rt::exiRead(kParam) & 3, 3u);
    rt::exiWrite(kParam, 2 | 1);  // status cleared by writing 1
    EXPECT_EQ(rt::exiRead(kParam) & 3, 1u);
    rt::cardFlush(rt::cardSlot(0));
    const auto file = readFile(path);
    EXPECT_EQ(file[0x6000], 0xFF);
    EXPECT_EQ(file[0x7FFF], 0xFF);
}

TEST_F(Exi, NoCardAnswersAsAnEmptySlot) {
    EXPECT_EQ(rt::exiRead(kParam) & 0x1000, 0x1000u);
    rt::cardSlot(0).present = false;
    EXPECT_EQ(rt::exiRead(kParam) & 0x1000, 0u);
    select(kSelectCard);
    EXPECT_EQ(imm(kRead, 4), 0xFFFFFFFFu);
    select(0);
    EXPECT_EQ(imm(kRead, 4, 0x12345678), 0u);
    EXPECT_EQ(rt::exiRead(0x14 + kParam) & 0x1000, 0u) << "slot B never has a card";
    EXPECT_EQ(rt::exiRead(60), 0u);
    rt::cardSlot(0).present = true;
}

uint32_t iplRead(uint32_t address, uint32_t n = 4) {
    select(kSelectIpl);
    imm(kWrite, 4, address);
    const uint32_t v = imm(kRead, n);
    select(0);
    return v;
}

TEST_F(Exi, SramAndClock) {
    struct Case {
        const char* id;
        uint8_t byte17;
    } cases[] = {{"GKVE52", 0}, {"GKVJ71", 0}, {"GKVP52", 0x40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        rt::sramInitFor(c.id);
        select(kSelectIpl);
        imm(kWrite, 4, 0x20000100);
        dma(kRead, 64);
        select(0);
        const uint8_t* sram = mem();
        EXPECT_EQ(sram[17], c.byte17);
        EXPECT_EQ(sram[19], 0x2C);
        const uint16_t w16 = uint16_t(sram[16] << 8 | sram[17]), w18 = uint16_t(sram[18] << 8 | sram[19]);
        EXPECT_EQ(iplRead(0x20000100), uint32_t(uint16_t(w16 + w18)) << 16 |
                                           uint16_t(0xFFFF * 2 + uint16_t(~w16) + uint16_t(~w18)));
    }
    // A 2-byte read fills the top of the data register; a write through the SRAM's address lands.
    EXPECT_EQ(iplRead(0x20000100 | 0x80000000, 2) & 0xFFFF, 0u);
    select(kSelectIpl);
    imm(kWrite, 4, 0xA0000100);
    imm(kWrite, 2, 0xBEEF0000);
    select(0);
    EXPECT_EQ(iplRead(0x20000100, 2), 0xBEEF0000u);

    const uint32_t lo = rt::rtcSeconds();
    const uint32_t clock = iplRead(0x20000000);
    EXPECT_GE(clock, lo);
    EXPECT_LE(clock, rt::rtcSeconds());
    EXPECT_EQ(iplRead(0x20000200), 0u) << "no device at other addresses";
}

TEST_F(Exi, FlashIdUndoesTheSerialOfAFreshCard) {
    rt::sramInitFor("GKVE52");
    rt::sramSetFlashId(rt::cardSlot(0));
    select(kSelectIpl);
    imm(kWrite, 4, 0x20000100);
    std::memset(mem(), 0xAA, 64);
    dma(kRead, 64);
    select(0);
    for (int i = 20; i < 32; ++i) EXPECT_EQ(mem()[i], 0) << i;
    EXPECT_EQ(mem()[58], 0xFF);

    // A card whose serial is off by one in its first byte gives flash ID byte 0 = 1.
    rt::MemCard other = rt::cardSlot(0);
    other.image[0] += 1;
    rt::sramSetFlashId(other);
    select(kSelectIpl);
    imm(kWrite, 4, 0x20000100);
    dma(kRead, 64);
    select(0);
    EXPECT_EQ(mem()[20], 1);
    EXPECT_EQ(mem()[21], 0);
    EXPECT_EQ(mem()[58], 0xFE);
}

}  // namespace
