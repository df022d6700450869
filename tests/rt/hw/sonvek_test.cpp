// The sound DSP emulation: the mail protocol, the command lists and the voices they render from ARAM, the
// discrete output blocks and the "SONV" section. Lists, voice blocks and samples are written into MEM1 and ARAM
// by the tests; expected samples are worked out by hand from the formats.
#include "rt/cpu.h"
#include "rt/hw/dsp.h"
#include "rt/hw/sonvek.h"
#include "rt/hw/sonvek_voice.h"
#include "rt/memory.h"
#include "rt/region.h"
#include "rt/savestate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

constexpr uint32_t kList = 0x00100000, kStudio = 0x00110000, kOut = 0x00120000, kSurround = 0x00121000,
                   kZeros = 0x00122000, kMix = 0x00123000, kSetUp = 0x00124000, kAux = 0x00125000,
                   kAux2 = 0x00126000, kVoice = 0x00130000, kUpdates = 0x00140000;
constexpr uint32_t kSampleBase = 0x1000;  // ARAM sample address of the PCM16 test sound (byte 0x2000)

int s_origCalls = 0;
uint32_t s_origR4 = 0xFFFFFFFF;
void fakeOrig(rt::Ctx& ctx) {
    ++s_origCalls;
    s_origR4 = ctx.gpr[4];
}
const rt::HleOrigEntry kHle[] = {{"salBuildCommandList", fakeOrig}, {nullptr, nullptr}};
const rt::RegionCode kRelease = {"GKVE52", nullptr, 0, nullptr, nullptr, kHle, nullptr, 0, nullptr};

uint8_t* mem(uint32_t a, uint32_t n) { return rt::physPtr(a, n); }
void be16(uint32_t a, uint16_t v) {
    uint8_t* p = mem(a, 2);
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void be32(uint32_t a, uint32_t v) {
    be16(a, uint16_t(v >> 16));
    be16(a + 2, uint16_t(v));
}
uint16_t rd16(uint32_t a) { return uint16_t(mem(a, 2)[0] << 8 | mem(a, 2)[1]); }
int32_t rd32(uint32_t a) { return int32_t(uint32_t(rd16(a)) << 16 | rd16(a + 2)); }

// Builds a command list from big-endian half-words.
struct List {
    uint32_t at = kList;
    List& h(uint16_t v) { be16(at, v), at += 2; return *this; }
    List& w(uint32_t v) { return h(uint16_t(v >> 16)).h(uint16_t(v)); }
};

void runList() {
    uint32_t reply = 0;
    ASSERT_FALSE(rt::sonvekDspMail(0xBABE0000, reply));
    ASSERT_TRUE(rt::sonvekDspMail(kList, reply));
    EXPECT_EQ(reply, 0xDCD10001u);
}

// An L/R/S buffer with constant channels.
void lrs(uint32_t a, int32_t l, int32_t r, int32_t s) {
    for (int i = 0; i < 160; ++i) {
        be32(a + 4 * i, uint32_t(l));
        be32(a + 640 + 4 * i, uint32_t(r));
        be32(a + 1280 + 4 * i, uint32_t(s));
    }
}

int16_t outL(int i) { return int16_t(rd16(kOut + 4 * i)); }
int16_t outR(int i) { return int16_t(rd16(kOut + 4 * i + 2)); }

// A voice block: words as given, the rest zero.
void voice(uint32_t a, std::initializer_list<std::pair<int, uint16_t>> words) {
    memset(mem(a, 188), 0, 188);
    for (auto [w, v] : words) be16(a + 2 * w, v);
}
uint16_t voiceWord(uint32_t a, int w) { return rd16(a + 2 * w); }

int16_t sine(int n) { return int16_t(std::lround(10000 * std::sin(2 * M_PI * n / 32))); }

class Sonvek : public ::testing::Test {
protected:
    void SetUp() override {
        static const bool ok = rt::memInit();
        ASSERT_TRUE(ok);
        if (!rt::g_region) rt::selectRegion(&kRelease);
        memset(mem(0x00100000, 0x100000), 0, 0x100000);
        memset(rt::aramBase(), 0, 0x100000);
        rt::sonvekBuildPoly();
        for (int n = 0; n < 512; ++n) {
            uint8_t* p = rt::aramBase() + (kSampleBase + n) * 2;
            p[0] = uint8_t(uint16_t(sine(n)) >> 8);
            p[1] = uint8_t(sine(n));
        }
        rt::sonvekDspStats();
    }

    // Set-up of zeros, the voice chain, the studio upload, then the studio through the output to kOut.
    static void voiceList(uint32_t firstVoice) {
        List().h(0).w(kZeros).h(2).w(firstVoice).h(6).w(kStudio).h(17).w(kZeros).h(9).w(kStudio).h(14).w(kSurround)
            .w(kOut).h(15);
        runList();
    }
};

TEST_F(Sonvek, ListMailRepliesOnceAndIgnoresOtherMails) {
    List().h(15);
    uint32_t reply = 77;
    EXPECT_FALSE(rt::sonvekDspMail(0x12345678, reply));
    EXPECT_FALSE(rt::sonvekDspMail(0xBABE0040, reply));
    EXPECT_TRUE(rt::sonvekDspMail(kList, reply));
    EXPECT_EQ(reply, 0xDCD10001u);
    reply = 77;
    EXPECT_FALSE(rt::sonvekDspMail(kList, reply));  // no new announcement: just a mail
    EXPECT_EQ(reply, 77u);
    EXPECT_EQ(rt::sonvekDspStats(), "1 lists, 0 voice frames");
    EXPECT_EQ(rt::sonvekDspStats(), "0 lists, 0 voice frames");
}

TEST_F(Sonvek, FilterRows) {
    const struct {
        int row;
        int16_t c[4];
    } rows[] = {{0, {0, 32767, 0, 0}}, {1, {-178, 32763, 184, -2}}, {64, {-2624, 19008, 19008, -2625}}};
    for (const auto& r : rows)
        for (int k = 0; k < 4; ++k) EXPECT_EQ(rt::sonvekPolyRow(r.row)[k], r.c[k]) << "row " << r.row << " tap " << k;
    for (int m = 0; m < 128; ++m) {
        const int16_t* c = rt::sonvekPolyRow(m);
        EXPECT_EQ(c[0] + c[1] + c[2] + c[3], 32767) << m;
    }
}

TEST_F(Sonvek, SetUpRampsAndDownloadVolumes) {
    // Set-up: main L from 100 by 3, main R from -5 by -1, the rest zero.
    be32(kSetUp, 100), be16(kSetUp + 4, 3), be32(kSetUp + 6, uint32_t(-5)), be16(kSetUp + 10, uint16_t(-1));
    lrs(kMix, 1000, -1000, 7);
    // Main at unity, auxA at half; the auxA round trip uploads auxA and adds kAux2's zeros... and back its copy.
    List().h(0).w(kSetUp).h(1).w(kMix).h(0x8000).h(0x4000).h(0).h(4).w(kAux).w(kAux2).h(6).w(kStudio).h(15);
    runList();
    for (int i : {0, 1, 159}) {
        EXPECT_EQ(rd32(kStudio + 4 * i), 100 + 3 * i + 1000) << i;
        EXPECT_EQ(rd32(kStudio + 640 + 4 * i), -5 - i - 1000) << i;
        EXPECT_EQ(rd32(kStudio + 1280 + 4 * i), 7) << i;
        EXPECT_EQ(rd32(kAux + 4 * i), 500) << i;  // (0x4000 x 1000) >> 15
        EXPECT_EQ(rd32(kAux + 640 + 4 * i), -500) << i;
        EXPECT_EQ(rd32(kAux + 1280 + 4 * i), 3) << i;  // 3.5 rounds down
    }
}

TEST_F(Sonvek, CommandLengthsAndListEnds) {
    struct Case {
        const char* name;
        void (*build)(List& l);
        bool uploads;
    };
    const Case cases[] = {
        {"2 then 3 takes 8 bytes", [](List& l) { l.h(2).w(0).h(3).h(6).w(kStudio).h(15); }, true},
        {"2 alone takes 6 bytes", [](List& l) { l.h(2).w(0).h(6).w(kStudio).h(15); }, true},
        {"18 is skipped", [](List& l) { l.h(18).w(0).w(0).h(6).w(kStudio).h(15); }, true},
        {"13 jumps", [](List& l) { l.h(13).w(kList + 0x100); List{kList + 0x100}.h(6).w(kStudio).h(15); }, true},
        {"unknown 7 ends the list", [](List& l) { l.h(7).h(6).w(kStudio).h(15); }, false},
        {"15 ends the list", [](List& l) { l.h(15).h(6).w(kStudio); }, false},
        {"a jump outside MEM1 ends the list", [](List& l) { l.h(13).w(0x01FFFFF8); }, false},
    };
    for (const Case& c : cases) {
        memset(mem(kList, 0x200), 0, 0x200);
        be32(kStudio, 0xAAAAAAAA);  // an upload of the zeroed main bus overwrites it
        List l;
        l.h(0).w(kZeros);
        c.build(l);
        runList();
        EXPECT_EQ(rd32(kStudio) == 0, c.uploads) << c.name;
    }
}

TEST_F(Sonvek, OutputClampsWhileDiscreteChannelsUseTheFullSum) {
    for (int i = 0; i < 160; ++i) be32(kSurround + 4 * i, 10000);
    lrs(kMix, 0, 30000, 0);
    List().h(17).w(kSurround).h(9).w(kMix).h(14).w(kZeros + 0x800).w(kOut).h(15);
    runList();
    EXPECT_EQ(outL(5), -10000);
    EXPECT_EQ(outR(5), 32767);  // 10000 + 30000
    const int16_t* d = rt::sonvekDiscreteBlock(mem(kOut, 640), 160);
    ASSERT_NE(d, nullptr);
    // FL = S + L, FR = R - S: the matrix takes the surround back out of the unclamped pair.
    const int16_t expected[8] = {0, 30000, 7070, 7070, 5000, 5000, 5000, 5000};
    for (int c = 0; c < 8; ++c) EXPECT_EQ(d[8 * 5 + c], expected[c]) << c;
    EXPECT_EQ(rt::sonvekDiscreteBlock(mem(kOut, 640), 159), nullptr);

    std::vector<uint8_t> first(mem(kOut, 640), mem(kOut, 640) + 640);
    for (int k = 1; k <= 8; ++k) {
        lrs(kMix, k, 0, 0);
        List().h(17).w(kZeros).h(9).w(kMix).h(14).w(kZeros + 0x800).w(kOut + 0x1000).h(15);
        runList();
        EXPECT_EQ(rt::sonvekDiscreteBlock(first.data(), 160) != nullptr, k < 8) << k;
    }
}

TEST_F(Sonvek, RearMixFollowsTheEffectIntoDiscreteChannels) {
    // auxB L = 1000, R = 500 from the set-up; the effect returns them unchanged, into the upload or a copy.
    be32(kSetUp + 36, 1000), be32(kSetUp + 42, 500);
    for (const bool inPlace : {true, false}) {
        const uint32_t down = inPlace ? kAux : kAux2;
        // Main L starts at 0 or 1, so that the two runs' stereo differs and each finds its own discrete block.
        const int16_t front = inPlace ? 0 : 1;
        be32(kSetUp, uint32_t(front));
        for (int i = 0; i < 160; ++i) be32(kAux2 + 4 * i, 1000), be32(kAux2 + 640 + 4 * i, 500);
        List().h(0).w(kSetUp).h(16).w(kAux).w(down).h(6).w(kStudio).h(17).w(kZeros).h(9).w(kStudio).h(14)
            .w(kZeros + 0x800).w(kOut).h(15);
        runList();
        EXPECT_EQ(outL(0), 1000 + front);  // the matrix: L plus, R minus
        EXPECT_EQ(outR(0), -500);
        const int16_t* d = rt::sonvekDiscreteBlock(mem(kOut, 640), 160);
        ASSERT_NE(d, nullptr);
        // Fronts lose the rear; the 5.1 surrounds get it; an untouched return keeps the voices' split (none
        // here), a changed one counts as side sound.
        const int16_t side = inPlace ? 0 : 1;
        const int16_t expected[8] = {front, 0, 1000, 500, 0, 0, int16_t(side * 1000), int16_t(side * 500)};
        for (int c = 0; c < 8; ++c) EXPECT_EQ(d[c], expected[c]) << "in place " << inPlace << " channel " << c;
    }
}

TEST_F(Sonvek, Pcm16SineThroughOneList) {
    voice(kVoice, {{7, 1}, {4, 2}, {9, 0x8000}, {11, 0x4000}, {50, 0x8000}, {56, 10}, {59, 0x00FF}, {60, 0xFFFF},
                   {61, 0}, {62, uint16_t(kSampleBase)}, {79, 0x800}});
    voiceList(kVoice);
    for (int i = 0; i < 160; ++i) {
        ASSERT_EQ(outL(i), sine(i)) << i;
        ASSERT_EQ(outR(i), sine(i) >> 1) << i;
    }
    EXPECT_EQ(voiceWord(kVoice, 62), kSampleBase + 160);
    EXPECT_EQ(int16_t(voiceWord(kVoice, 41)), sine(159));
    EXPECT_EQ(int16_t(voiceWord(kVoice, 44)), sine(159) >> 1);
    EXPECT_EQ(voiceWord(kVoice, 42), 0);  // auxA is off
    EXPECT_EQ(rt::sonvekDspStats(), "1 lists, 1 voice frames");
}

TEST_F(Sonvek, ResamplingTypes) {
    struct Case {
        uint16_t type;
        int32_t (*expected)(int i);
    };
    const Case cases[] = {
        {2, [](int i) { return int32_t(sine(i)); }},
        // Linear at ratio 1 and fraction 0 gives h1, two samples behind the newest.
        {1, [](int i) { return i < 2 ? 0 : int32_t(sine(i - 2)); }},
        // Filter row 0 is (0, 32767, 0, 0): h1 x 32767 >> 15, one less for positive samples.
        {0, [](int i) { const int32_t h = i < 2 ? 0 : sine(i - 2); return h > 0 ? h - 1 : h; }},
    };
    for (const Case& c : cases) {
        voice(kVoice, {{7, 1}, {4, c.type}, {9, 0x8000}, {50, 0x8000}, {56, 10}, {59, 0x00FF}, {60, 0xFFFF},
                       {62, uint16_t(kSampleBase)}, {79, 0x800}, {83, 1}, {84, 0}});
        voiceList(kVoice);
        for (int i = 0; i < 160; ++i) ASSERT_EQ(outL(i), c.expected(i)) << "type " << c.type << " sample " << i;
    }
}

TEST_F(Sonvek, UpdateStartsTheVoiceInItsSubFrame) {
    voice(kVoice, {{4, 2}, {9, 0x8000}, {50, 0x8000}, {56, 10}, {59, 0x00FF}, {60, 0xFFFF},
                   {62, uint16_t(kSampleBase)}, {79, 0x800}, {34, 1}, {36, 2}, {39, 0x0014}, {40, 0x0000}});
    // Sub-frame 0: word 94 (none such); sub-frame 2: the envelope at half, then running.
    be16(kUpdates, 94), be16(kUpdates + 2, 1);
    be16(kUpdates + 4, 50), be16(kUpdates + 6, 0x4000);
    be16(kUpdates + 8, 7), be16(kUpdates + 10, 1);
    voiceList(kVoice);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(outL(i), 0) << i;
    for (int i = 64; i < 160; ++i) ASSERT_EQ(outL(i), sine(i - 64) >> 1) << i;
    EXPECT_EQ(voiceWord(kVoice, 62), kSampleBase + 96);
}

TEST_F(Sonvek, AdpcmDecodesFramesAndRestartsAfterTheEnd) {
    // Two frames at ARAM byte 0x1000: predictor pair 1 = (1.0, 0), shift 0, every nibble 1, so each sample is
    // the one before plus 1. The voice ends (without looping) at the fourth nibble of the second frame.
    uint8_t* a = rt::aramBase() + 0x1000;
    for (int f = 0; f < 2; ++f) {
        a[8 * f] = 0x10;
        memset(a + 8 * f + 1, 0x11, 7);
    }
    voice(kVoice, {{7, 1}, {4, 2}, {9, 0x8000}, {50, 0x8000}, {56, 0}, {57, 0}, {58, 0x2000}, {59, 0},
                   {60, 0x2015}, {61, 0}, {62, 0x2000}, {65, 2048}});
    voiceList(kVoice);
    for (int i = 0; i < 160; ++i) {
        const int j = i % 18;  // 14 nibbles of the first frame, 4 of the second
        ASSERT_EQ(outL(i), j < 17 ? j + 1 : 0) << i;
    }
    EXPECT_EQ(voiceWord(kVoice, 93), 0);  // not looping: no loop count
}

TEST_F(Sonvek, ChainStopsAfter256Blocks) {
    for (uint32_t n = 0; n < 300; ++n) {
        const uint32_t a = kVoice + 0xC0 * n;
        voice(a, {});
        be32(a, n + 1 < 300 ? a + 0xC0 : 0);
    }
    voiceList(kVoice);
    EXPECT_EQ(rt::sonvekDspStats(), "1 lists, 256 voice frames");
}

TEST_F(Sonvek, SectionRoundTripAndShortSections) {
    uint32_t reply = 0;
    rt::sonvekDspMail(0xBABE1234, reply);  // a list is now expected
    rt::state::Writer w;
    rt::sonvekSaveState(w);
    ASSERT_EQ(w.buf.size(), 9u);

    struct Case {
        size_t keep;
        bool ok, listRuns;
    };
    for (const Case& c : {Case{9, true, true}, Case{8, false, false}, Case{6, false, false}}) {
        rt::state::Reader r(w.buf.data(), c.keep);
        rt::sonvekLoadState(r);
        EXPECT_EQ(r.ok, c.ok) << c.keep;
        List().h(15);
        EXPECT_EQ(rt::sonvekDspMail(kList, reply), c.listRuns) << c.keep;
    }
}

TEST_F(Sonvek, HookIgnoresTheLatenessMeasure) {
    for (const uint32_t late : {5000u, 100u}) {
        rt::Ctx ctx{};
        ctx.gpr[4] = late;
        s_origR4 = 0xFFFFFFFF;
        rt::hle_salBuildCommandList(ctx);
        EXPECT_EQ(s_origR4, 0u) << late;
    }
    EXPECT_EQ(s_origCalls, 2);
}

}  // namespace
