// The gather pipe and the command FIFO: bursts into the CPU FIFO, the command processor's registers, watermarks
// and breakpoint, the cutting into whole GX commands with display lists, their hand-over to the graphics
// bridge's sink, and the "GXFF" section. Streams are written through the register dispatch as the GX library does.
#include "rt/events.h"
#include "rt/gfx/gx_bridge.h"
#include "rt/hw/gx_fifo.h"
#include "rt/hw/hw.h"
#include "rt/hw/pi.h"
#include "rt/memory.h"
#include "rt/savestate.h"
#include "rt/threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kCp = 0xCC000000;
constexpr uint32_t kPipe = 0xCC008000;
constexpr uint32_t kPiCause = 0xCC003000;
constexpr uint32_t kPeCtrl = 0xCC00100A;
constexpr uint32_t kPeToken = 0xCC00100E;
constexpr uint32_t kFifo = 0x00200000;
constexpr uint32_t kFifoSize = 0x10000;
constexpr uint32_t kList = 0x00300000;

// CP_CR values.
constexpr uint16_t kRead = 0x01, kBpOn = 0x02, kHiIrq = 0x04, kLoIrq = 0x08, kLink = 0x10, kBpIrq = 0x20;

// One command as the sink got it. The cause and the token are read inside the callback, so a test
// can tell whether the pixel engine had already acted when the command was handed over.
struct Seen {
    Bytes bytes;
    uint32_t cause;  // the processor interface's cause when the sink saw the command
    uint16_t token;
};
std::vector<Seen> s_seen;

// Serves both as the FIFO's sink and as the bridge's command tap. The bytes are copied so that the
// records outlast the callback, and only the low 16 bits of the cause are kept.
void record(const uint8_t* bytes, uint32_t length) {
    s_seen.push_back({Bytes(bytes, bytes + length), rt::ioRead(kPiCause, 4) & 0xFFFF,
                      uint16_t(rt::ioRead(kPeToken, 2))});
}

// What reached the sink, without the NOPs that pad bursts.
std::vector<Bytes> commands() {
    // Only a one-byte command of value 0 is left out, so a test can compare exact lists however
    // much padding flush() added. s_seen itself still holds the NOPs, and a test that finds it
    // empty knows that nothing at all arrived.
    std::vector<Bytes> out;
    for (const Seen& s : s_seen)
        if (!(s.bytes.size() == 1 && s.bytes[0] == 0)) out.push_back(s.bytes);
    return out;
}

void cpWrite(uint32_t reg, uint16_t v) { rt::ioWrite(kCp + reg, v, 2); }
uint16_t cpRead(uint32_t reg) { return uint16_t(rt::ioRead(kCp + reg, 2)); }
// The low half goes to reg and the high half to reg + 2 as two separate writes, so the register
// pair holds a mixed value in between.
void cpWrite32(uint32_t reg, uint32_t v) {
    cpWrite(reg, uint16_t(v));
    cpWrite(reg + 2, uint16_t(v >> 16));
}
uint32_t cpRead32(uint32_t reg) { return cpRead(reg) | uint32_t(cpRead(reg + 2)) << 16; }
uint32_t cause() { return rt::ioRead(kPiCause, 4) & 0xFFFF; }

// The GX library's FIFO set-up: the CPU FIFO and the command processor's FIFO on the same buffer.
void setUpFifo(uint16_t cr = kRead | kLink, uint32_t base = kFifo, uint32_t size = kFifoSize) {
    // The end registers hold the address of the last 32-byte burst, not the byte after it:
    // 0x0020FFE0 for the default 0x10000 bytes at 0x00200000. CP_CR is written last, so that
    // reading and linking are switched on with the pointers and watermarks in place.
    rt::ioWrite(0xCC00300C, base, 4);
    rt::ioWrite(0xCC003010, base + size - 32, 4);
    rt::ioWrite(0xCC003014, base, 4);
    cpWrite32(0x20, base);
    cpWrite32(0x24, base + size - 32);
    cpWrite32(0x28, size - 0x4000);
    cpWrite32(0x2C, size / 2);
    cpWrite32(0x38, base);
    cpWrite32(0x34, base);
    cpWrite(0x02, cr);
}

// Stores as the GX library makes them: whole words where it can, then halves and bytes.
void pipe(const Bytes& b) {
    // The bytes go out in the order of b whatever the store size, since words and halves are built
    // most significant byte first. Seven bytes become one word, one half and one byte.
    size_t i = 0;
    for (; i + 4 <= b.size(); i += 4)
        rt::ioWrite(kPipe, uint32_t(b[i]) << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3], 4);
    if (i + 2 <= b.size()) {
        rt::ioWrite(kPipe, uint32_t(b[i]) << 8 | b[i + 1], 2);
        i += 2;
    }
    if (i < b.size()) rt::ioWrite(kPipe, b[i], 1);
}

// Pads to the end of the burst with NOPs, as GXFlush does.
void flush(size_t written) {
    // The outer remainder keeps a full burst from gaining 32 more bytes: 35 written bytes get 29
    // NOPs, 64 get none. The count must start at a burst boundary, or the padding ends in the
    // wrong place.
    pipe(Bytes((32 - written % 32) % 32, 0));
}

void cat(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) cat(b, p);
    return b;
}

void be32(Bytes& b, uint32_t v) {
    // Most significant byte first, the order in which FIFO commands carry their values.
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

Bytes cpLoad(uint8_t reg, uint32_t v) {
    Bytes b{0x08, reg};
    be32(b, v);
    return b;
}

// Five bytes in all. The value has 24 bits, so the top byte of v is dropped.
Bytes bpLoad(uint8_t reg, uint32_t v) { return {0x61, reg, uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// The count field holds one less than the number of values, so values must be at least 1. The
// command is 5 + 4 * values bytes long: 16 values give 69 bytes with 0x000F in the field. The
// values differ from one another, so a lost or swapped one shows up in a comparison.
Bytes xfLoad(uint16_t address, uint32_t values) {
    Bytes b{0x10, uint8_t((values - 1) >> 8), uint8_t(values - 1), uint8_t(address >> 8), uint8_t(address)};
    for (uint32_t i = 0; i < values; ++i) be32(b, 0x3F800000 + i);
    return b;
}

// Nine bytes: the opcode, then the physical address and the size of the list in bytes.
Bytes dlCall(uint32_t address, uint32_t size) {
    Bytes b{0x40};
    be32(b, address);
    be32(b, size);
    return b;
}

// A draw with count vertices of vertexSize bytes each, the vertex bytes counting up from seed.
Bytes draw(uint8_t op, uint16_t count, uint32_t vertexSize, uint8_t seed = 1) {
    // The low three bits of op choose the vertex format: 0x90 uses format 0 and 0x91 format 1. The
    // command does not carry its length, so the FIFO code has to work out the vertex size from the
    // CP loads before it. Three vertices of 16 bytes make 51 bytes with the header.
    Bytes b{op, uint8_t(count >> 8), uint8_t(count)};
    for (uint32_t i = 0; i < count * vertexSize; ++i) b.push_back(uint8_t(seed + i));
    return b;
}

// Position XYZ float and colour RGBA8, both direct, in vertex format 0: 16 bytes a vertex.
Bytes triangleFormat() {
    // Three CP loads of 6 bytes, 18 in all. Registers 0x50 and 0x60 say which attributes a vertex
    // has, and 0x70 says how format 0 stores them: 12 bytes of position and 4 of colour.
    Bytes b = cpLoad(0x50, 1u << 9 | 1u << 13);
    cat(b, cpLoad(0x60, 0));
    cat(b, cpLoad(0x70, 1u | 4u << 1 | 5u << 14));
    return b;
}

// Starts each test with cleared hardware and FIFO state, no pending interrupt and record() as the
// sink. Table tests call SetUp() for each case, which also forgets the vertex formats and the
// commands of the case before.
class GxFifo : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(rt::memInit());
        rt::tbSetForTests(1'000'000'000);
        rt::state::Reader none(nullptr, 0);
        rt::hwLoadState(none);
        rt::state::Reader none2(nullptr, 0);
        rt::gxFifoLoadState(none2);
        rt::g_irqLine = 0;
        rt::g_irqPending = 0;
        // Bytes that stay 0xEE show where no burst was written.
        memset(rt::physPtr(kFifo, kFifoSize), 0xEE, kFifoSize);
        s_seen.clear();
        rt::gxSetSink(record);
        rt::gxSetSyncHook(nullptr);
    }
    void TearDown() override {
        rt::gxSetSink(nullptr);
        rt::gxSetSyncHook(nullptr);
        rt::tbUseClock();
    }
};

// Runs body in a fresh process (so the capped logs start from zero) with its standard error captured; passes when
// body returns true and the text holds every one of mustContain.
template <typename Body>
void inFreshProcess(Body body, std::vector<std::string> mustContain) {
    // The capture starts before body and is collected after it returns. A body that collects the
    // text itself must therefore start a new capture before it returns. When a check fails, the
    // text goes to standard error and the exit code is 1.
    EXPECT_EXIT(
        {
            testing::internal::CaptureStderr();
            bool ok = body();
            const std::string err = testing::internal::GetCapturedStderr();
            for (const std::string& m : mustContain) ok = ok && err.find(m) != std::string::npos;
            if (!ok) fprintf(stderr, "%s", err.c_str());
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(GxFifo, TriangleStreamReachesTheBridgeAsWholeCommandsInOrder) {
    s_seen.clear();
    // Here the commands are recorded at the bridge, once connectFifo has joined it to the FIFO. If
    // the fixture's own sink recorded them too, each would appear twice and the comparison would
    // fail.
    rt::gfx::setCommandTapForTests(record);
    rt::gfx::connectFifo();
    setUpFifo();

    // The display list: a BP load, a strip, and a nested call that must not be followed.
    Bytes list = bpLoad(0x28, 0x123456);
    const Bytes strip = draw(0x98, 4, 16, 0x40);
    cat(list, strip);
    cat(list, dlCall(kList, 32));
    // A load of 5 bytes, a strip of 67 and a call of 9 make 81. Zeros, which read as NOPs, bring
    // the list to the 96 bytes named in the call.
    list.resize(96, 0);
    memcpy(rt::physPtr(kList, list.size()), list.data(), list.size());

    const Bytes tri = draw(0x90, 3, 16);
    const Bytes xf = xfLoad(0x0000, 12);
    std::vector<Bytes> expected;
    Bytes stream;
    for (const Bytes& c : {cpLoad(0x50, 1u << 9 | 1u << 13), cpLoad(0x60, 0), cpLoad(0x70, 1u | 4u << 1 | 5u << 14),
                           xf, bpLoad(0x00, 0x000010), tri}) {
        cat(stream, c);
        expected.push_back(c);
    }
    // The call itself is not expected at the sink. The list's commands stand in its place, ahead
    // of the load that follows the call in the stream.
    cat(stream, dlCall(kList, 96));
    expected.push_back(bpLoad(0x28, 0x123456));
    expected.push_back(strip);
    const Bytes done = bpLoad(0x45, 0x000002);
    cat(stream, done);
    expected.push_back(done);

    // The counters are not assumed to start at zero, so a copy is taken here and only the
    // differences are compared.
    const rt::GxFifoStats before = *rt::gxStats();
    pipe(stream);
    flush(stream.size());
    // TearDown resets the sink and the hook but not this tap.
    rt::gfx::setCommandTapForTests(nullptr);

    EXPECT_THAT(commands(), ElementsAreArray(expected));
    const rt::GxFifoStats& after = *rt::gxStats();
    // The stream is 141 bytes, sent as five bursts, so the count rises by 160. The 96 bytes of the
    // display list are not part of it.
    EXPECT_EQ(after.gpBytes - before.gpBytes, (stream.size() + 31) / 32 * 32);
    // Commands in the list count like those in the stream: the strip is the second draw, and its 4
    // vertices join the triangle's 3.
    EXPECT_EQ(after.draws - before.draws, 2u);
    EXPECT_EQ(after.vertices - before.vertices, 7u);
    EXPECT_EQ(after.cpLoads - before.cpLoads, 3u);
    EXPECT_EQ(after.xfLoads - before.xfLoads, 1u);
    EXPECT_EQ(after.bpLoads - before.bpLoads, 3u);
    EXPECT_EQ(after.dlCalls - before.dlCalls, 2u) << "the nested call is counted, not followed";
    EXPECT_EQ(after.unknownOps - before.unknownOps, 0u);
    // The whole stream went through the CPU FIFO in guest memory.
    EXPECT_EQ(memcmp(rt::physPtr(kFifo, stream.size()), stream.data(), stream.size()), 0);
    EXPECT_EQ(cpRead32(0x38), cpRead32(0x34)) << "everything was read";
}

// Bytes the command processor reads in two pieces, up to the FIFO's end and on from its base, are cut as one
// stream: commands across the end arrive whole and in order, also after a part of one arrived earlier.
TEST_F(GxFifo, CommandsAcrossTheFifoEndArriveWholeWhenReadingResumes) {
    // The four commands are 85, 5, 53 and 5 bytes long, 148 together. With 96 bytes left before
    // the FIFO's end, the cut falls 6 bytes into the second XF load; the other 52 bytes and 12
    // NOPs land at the base.
    const Bytes xf = xfLoad(0x0010, 20);
    for (const bool partHeld : {false, true}) {
        SCOPED_TRACE(partHeld ? "part of the first command held" : "nothing held");
        s_seen.clear();
        setUpFifo(kRead | kLink);
        const uint32_t nearEnd = kFifo + kFifoSize - 96;
        rt::ioWrite(0xCC003014, nearEnd, 4);
        cpWrite32(0x38, nearEnd);
        cpWrite32(0x34, nearEnd);
        const Bytes stream = join({xf, bpLoad(0x28, 0x000001), xfLoad(0x0020, 12), bpLoad(0x29, 0x000002)});
        size_t at = 0;
        if (partHeld) {
            // This burst holds 32 of the first XF load's 85 bytes. They are read at once and held,
            // so the later read has to join three pieces: these, 64 bytes up to the end and 64
            // from the base.
            pipe(Bytes(stream.begin(), stream.begin() + 32));
            EXPECT_THAT(commands(), IsEmpty()) << "the first command is not whole yet";
            at = 32;
        }
        // Linking stays on, so the write pointer moves ahead while the read pointer stands still.
        // Switching reading on again then has both pieces to take in one go.
        cpWrite(0x02, kLink);
        pipe(Bytes(stream.begin() + std::ptrdiff_t(at), stream.end()));
        flush(stream.size());
        EXPECT_THAT(commands(), IsEmpty()) << "nothing is read while reading is off";
        cpWrite(0x02, kRead | kLink);
        EXPECT_THAT(commands(), ElementsAre(xf, bpLoad(0x28, 0x000001), xfLoad(0x0020, 12), bpLoad(0x29, 0x000002)));
        EXPECT_EQ(cpRead32(0x38), cpRead32(0x34)) << "everything was read";
        EXPECT_LT(cpRead32(0x38), nearEnd) << "the read pointer wrapped to the base";
    }
}

TEST_F(GxFifo, ABurstIsSentAtThirtyTwoBytesAndTheRestStaysPending) {
    setUpFifo(kLink);  // read disabled: bytes stay in the FIFO
    // 30 bytes and a word make 34, so the word is split: A1 and A2 complete the burst, and A3 and
    // A4 wait in the pipe until the reset throws them away.
    pipe(Bytes(30, 0x11));
    EXPECT_EQ(rt::ioRead(0xCC003014, 4), kFifo) << "no burst before 32 bytes";
    rt::ioWrite(kPipe, 0xA1A2A3A4, 4);
    EXPECT_EQ(rt::ioRead(0xCC003014, 4), kFifo + 32);
    EXPECT_EQ(cpRead32(0x34), kFifo + 32) << "linked: the CP write pointer follows";
    const uint8_t* m = rt::physPtr(kFifo, 33);
    EXPECT_EQ(m[29], 0x11);
    EXPECT_EQ(m[30], 0xA1);
    EXPECT_EQ(m[31], 0xA2);
    EXPECT_EQ(m[32], 0xEE) << "nothing past the burst";
    EXPECT_THAT(rt::gxFifoText(), HasSubstr("2 bytes in the gather pipe"));
    testing::internal::CaptureStderr();
    rt::gxResetGatherPipe();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("gather pipe reset with 2 bytes pending: A3 A4"));
    EXPECT_THAT(rt::gxFifoText(), HasSubstr("0 bytes in the gather pipe"));
}

// Translated code and the interpreter store into the pipe through the guest accessors, which append in place:
// the same stream of bytes, halves and words, at every address of the pipe and across bursts, leaves the same
// commands, FIFO bytes, pointers and pending bytes as the register dispatch.
TEST_F(GxFifo, StoresThroughTheGuestAccessorsActAsTheRegisterDispatch) {
    struct Store {
        uint32_t value;
        int size;
    };
    // Odd-length commands, so that words and halves straddle the bursts' ends, then a partial burst left pending.
    std::vector<Store> stores;
    // Each round is 13 bytes: a BP load of 5, a CP load of 6 and two NOPs. As 13 and 32 share no
    // factor, the bursts end at different places in the pattern.
    for (int i = 0; i < 40; ++i) {
        stores.push_back({0x61, 1});
        stores.push_back({0x28000000u + uint32_t(i), 4});
        stores.push_back({0x08, 1});
        stores.push_back({0x50, 1});
        stores.push_back({0x00000200u + uint32_t(i & 1) * 0x2000, 4});
        stores.push_back({0x0000, 2});
    }
    stores.push_back({0x61, 1});
    stores.push_back({0x2A00, 2});
    struct After {
        std::vector<Bytes> commands;
        Bytes fifo;
        uint32_t piWp, cpRp, cpWp;
        std::string text;
    };
    // Runs the whole stream from a fresh state through one kind of store and gathers the results
    // that must agree. The 1024 bytes taken are twice the 512 that the bursts fill, so a stray
    // write after the last burst shows as well.
    const auto run = [&](auto&& store) {
        SetUp();
        setUpFifo();
        for (size_t i = 0; i < stores.size(); ++i) store(kPipe + uint32_t(i % 8), stores[i]);
        const uint8_t* f = rt::physPtr(kFifo, 1024);
        return After{commands(), Bytes(f, f + 1024), rt::ioRead(0xCC003014, 4), cpRead32(0x38), cpRead32(0x34),
                     rt::gxFifoText()};
    };
    const After dispatch = run([](uint32_t ea, const Store& s) { rt::ioWrite(ea, s.value, s.size); });
    const After plain = run([](uint32_t ea, const Store& s) {
        if (s.size == 4) rt::wr32(ea, s.value);
        else if (s.size == 2) rt::wr16(ea, s.value);
        else rt::wr8(ea, s.value);
    });
    // The D form with the address in a register, as a translated GX writer stores (lis r3,0xCC01).
    const After dForm = run([](uint32_t ea, const Store& s) {
        // The pipe lies 0x8000 below this address, the lowest displacement a signed 16-bit field
        // can hold. Over the eight addresses used, d runs from -0x8000 to -0x7FF9.
        const uint32_t r3 = 0xCC010000;
        const int32_t d = int32_t(ea - r3);
        if (s.size == 4) rt::wr32(r3, d, s.value);
        else if (s.size == 2) rt::wr16(r3, d, s.value);
        else rt::wr8(r3, d, s.value);
    });
    // 523 bytes: 16 bursts, and the last CP load with the partial BP load still in the pipe.
    ASSERT_EQ(dispatch.commands.size(), 79u);
    // The 11 bytes are a CP load of 6, two NOPs and the 3 bytes of the unfinished BP load. That is
    // why there are 79 commands, 40 BP loads and 39 CP loads.
    EXPECT_THAT(dispatch.text, HasSubstr("11 bytes in the gather pipe"));
    for (const After* a : {&plain, &dForm}) {
        EXPECT_THAT(a->commands, ElementsAreArray(dispatch.commands));
        EXPECT_TRUE(a->fifo == dispatch.fifo);
        EXPECT_EQ(a->piWp, dispatch.piWp);
        EXPECT_EQ(a->cpRp, dispatch.cpRp);
        EXPECT_EQ(a->cpWp, dispatch.cpWp);
        EXPECT_EQ(a->text, dispatch.text);
    }
}

TEST_F(GxFifo, WritePointersWrapToTheBaseAndToggleTheWrapFlag) {
    // Two bursts fill this FIFO. The processor interface's write pointer carries the wrap flag in
    // bit 0x4000000 and flips it at each wrap; the command processor's pointer has no flag and
    // just returns to the base.
    setUpFifo(kLink, kFifo, 64);
    pipe(Bytes(64, 0x22));
    EXPECT_EQ(rt::ioRead(0xCC003014, 4), kFifo | 0x4000000);
    EXPECT_EQ(cpRead32(0x34), kFifo);
    pipe(Bytes(64, 0x22));
    EXPECT_EQ(rt::ioRead(0xCC003014, 4), kFifo) << "the second wrap clears the flag";
    // Moves the pointer off the base, so that the reset has something to undo.
    rt::ioWrite(0xCC003014, kFifo + 32, 4);
    rt::ioWrite(0xCC003018, 1, 4);
    EXPECT_EQ(rt::ioRead(0xCC003014, 4), kFifo) << "the reset bit moves the write pointer to the base";
}

TEST_F(GxFifo, UnlinkedBurstsOnlyFillTheDisplayListBuffer) {
    // The switch has to be set before gxInit runs to take effect. The second gxInit, after
    // unsetenv, turns the log off again for the last check and for later tests.
    setenv("CVN_FIFO_WRAP_LOG", "1", 1);
    rt::gxInit();
    setUpFifo(kRead, kList, 64);
    const Bytes b = bpLoad(0x00, 1);
    testing::internal::CaptureStderr();
    Bytes stream;
    // Thirteen loads make 65 bytes, padded to three bursts for a 64-byte buffer. Byte 64, the last
    // of the thirteenth load, therefore lands on the base in place of the first load's opcode.
    for (int i = 0; i < 13; ++i) cat(stream, b);
    pipe(stream);
    flush(stream.size());
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("CVN_FIFO_WRAP_LOG");
    rt::gxInit();
    EXPECT_THAT(s_seen, IsEmpty());
    EXPECT_EQ(cpRead32(0x34), kList) << "the CP write pointer stays";
    EXPECT_EQ(memcmp(rt::physPtr(kList, 32), stream.data() + 64, 1), 0) << "the third burst wrapped to the base";
    EXPECT_THAT(err, HasSubstr("display list buffer wrapped (base 00300000 end 00300020): wrap flag 1"));

    testing::internal::CaptureStderr();
    // The write pointer stands at the base plus 32, so these two bursts wrap once more. The log
    // stays silent because of the switch and not for want of a wrap.
    pipe(Bytes(64, 0));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("wrapped"))) << "only with the switch";
}

TEST_F(GxFifo, BurstsWithoutACpuFifoAreLostWithACappedLog) {
    inFreshProcess(
        [] {
            // SetUp leaves the CPU FIFO registers clear and nothing sets them here. All twelve
            // bursts are lost but only eight are logged, and the memory at address 0 must not have
            // taken them.
            for (int i = 0; i < 12; ++i) pipe(Bytes(32, 0x33));
            const std::string err = testing::internal::GetCapturedStderr();
            size_t lines = 0;
            for (size_t at = 0; (at = err.find("gather pipe burst lost: no CPU FIFO", at)) != std::string::npos; ++at)
                ++lines;
            testing::internal::CaptureStderr();
            return lines == 8 && memcmp(rt::physPtr(0, 32), Bytes(32, 0x33).data(), 32) != 0;
        },
        {});
}

TEST_F(GxFifo, ADrawSpanningTwoBurstsArrivesOnceWhole) {
    setUpFifo();
    Bytes stream = triangleFormat();
    const Bytes tri = draw(0x90, 3, 16);
    cat(stream, tri);
    const size_t firstBurst = 32;
    // The format takes 18 bytes, which leaves room for 14 of the draw's 51 in the first burst.
    // Those 14 have to be held until the rest comes.
    pipe(Bytes(stream.begin(), stream.begin() + firstBurst));
    EXPECT_EQ(commands().size(), 3u) << "the three CP loads, not the draw";
    pipe(Bytes(stream.begin() + firstBurst, stream.end()));
    flush(stream.size());
    ASSERT_EQ(commands().size(), 4u);
    EXPECT_EQ(commands()[3], tri);
}

// The register values that describe a vertex, the descriptor's two halves and the format's three
// attribute tables, with the number of bytes one vertex then takes.
struct SizeCase {
    const char* what;
    uint32_t vcdLo, vcdHi, vatA, vatB, vatC;
    uint32_t size;
};

TEST_F(GxFifo, DrawLengthsFollowTheVertexDescriptorAndAttributeTables) {
    // An attribute is absent, direct, or an index of 8 or 16 bits; a direct one takes its size
    // from the tables. The leading 1 in many sums is an 8-bit position index: with RGBA8 at 4
    // bytes and RGB565 at 2, the vertex has 7. An index for normal, binormal and tangent counts
    // three times only with bit 31 of the first table set, so 16-bit indices then take 6 bytes.
    const SizeCase cases[] = {
        {"position XYZ float", 1u << 9, 0, 1u | 4u << 1, 0, 0, 12},
        {"position XY s16", 1u << 9, 0, 3u << 1, 0, 0, 4},
        {"nine matrix indices and an 8-bit position index", 0x1FFu | 2u << 9, 0, 0, 0, 0, 10},
        {"16-bit position index", 3u << 9, 0, 0, 0, 0, 2},
        {"normal, binormal and tangent s8", 2u << 9 | 1u << 11, 0, 1u << 9 | 1u << 10, 0, 0, 1 + 9},
        {"normal XYZ float", 2u << 9 | 1u << 11, 0, 4u << 10, 0, 0, 1 + 12},
        {"NBT 8-bit index counted three times", 2u << 9 | 2u << 11, 0, 1u << 9 | 1u << 31, 0, 0, 1 + 3},
        {"NBT 16-bit index counted three times", 2u << 9 | 3u << 11, 0, 1u << 9 | 1u << 31, 0, 0, 1 + 6},
        {"NBT index without bit 31 counted once", 2u << 9 | 2u << 11, 0, 1u << 9, 0, 0, 1 + 1},
        {"colour 0 RGBA8 and colour 1 RGB565", 2u << 9 | 1u << 13 | 1u << 15, 0, 5u << 14, 0, 0, 1 + 4 + 2},
        {"colour 0 RGB8 and colour 1 RGBA6", 2u << 9 | 1u << 13 | 1u << 15, 0, 1u << 14 | 4u << 18, 0, 0, 1 + 3 + 3},
        {"texture coordinate 0 ST float", 2u << 9, 1u, 1u << 21 | 4u << 22, 0, 0, 1 + 8},
        {"texture coordinates 1 S u8 and 4 ST s16", 2u << 9, 1u << 2 | 1u << 8, 0, 1u << 27 | 3u << 28, 0, 1 + 1 + 4},
        {"texture coordinates 2 and 3 ST u16", 2u << 9, 1u << 4 | 1u << 6, 0, 1u << 9 | 2u << 10 | 1u << 18 | 2u << 19,
         0, 1 + 4 + 4},
        {"texture coordinates 5 ST u16 and 7 S float", 2u << 9, 1u << 10 | 1u << 14, 0, 0,
         1u << 5 | 2u << 6 | 4u << 24, 1 + 4 + 4},
        {"texture coordinate 6 ST s8", 2u << 9, 1u << 12, 0, 0, 1u << 14 | 1u << 15, 1 + 2},
        {"texture coordinate 3 16-bit index", 2u << 9, 3u << 6, 0, 0, 0, 1 + 2},
    };
    for (const SizeCase& c : cases) {
        SetUp();
        setUpFifo();
        Bytes stream = cpLoad(0x50, c.vcdLo);
        cat(stream, cpLoad(0x60, c.vcdHi));
        cat(stream, cpLoad(0x71, c.vatA));
        cat(stream, cpLoad(0x81, c.vatB));
        cat(stream, cpLoad(0x91, c.vatC));
        const Bytes d = draw(0x91, 2, c.size);  // vertex format 1
        cat(stream, d);
        // This load checks the draw's length from both sides: a cut that is too short reads vertex
        // bytes as opcodes, and one that is too long swallows the load. The seven commands are
        // five CP loads, the draw and this one.
        const Bytes after = bpLoad(0x28, 0xABCDEF);
        cat(stream, after);
        pipe(stream);
        flush(stream.size());
        const std::vector<Bytes> got = commands();
        ASSERT_EQ(got.size(), 7u) << c.what;
        EXPECT_EQ(got[5], d) << c.what;
        EXPECT_EQ(got[6], after) << c.what;
    }
}

struct LengthCase {
    const char* what;
    Bytes command;
};

TEST_F(GxFifo, CommandsOfEveryKindAreCutAtTheirLength) {
    Bytes xf15 = xfLoad(0x1000, 16);
    ASSERT_EQ(xf15.size(), 69u);
    const LengthCase cases[] = {
        {"an XF load with count field 0x000F is 69 bytes", xf15},
        {"an XF load of one value", xfLoad(0x1000, 1)},
        {"indexed XF load A", {0x20, 0x00, 0x01, 0xB0, 0x00}},
        {"indexed XF load D", {0x38, 0x00, 0x02, 0x30, 0x10}},
        {"a vertex-cache invalidate", {0x48}},
        {"a CP load of an untracked register", cpLoad(0x30, 0x12345678)},
        {"a draw with count 0 is 3 bytes", {0x90, 0x00, 0x00}},
    };
    for (const LengthCase& c : cases) {
        SetUp();
        setUpFifo();
        // A direct position, so that the draw is one the graphics layer can take.
        const Bytes descriptor = cpLoad(0x50, 1u << 9);
        Bytes stream = join({descriptor, c.command});
        // The marker arrives intact, and directly after the command, only if the command was cut
        // at exactly its own length.
        const Bytes marker = bpLoad(0x28, 0x0000AA);
        cat(stream, marker);
        testing::internal::CaptureStderr();
        pipe(stream);
        flush(stream.size());
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(commands(), ElementsAre(descriptor, c.command, marker)) << c.what;
    }
}

TEST_F(GxFifo, ACpLoadOfTheAttributeTableChangesLaterDrawsOfThatFormat) {
    setUpFifo();
    // Both draws use format 1, and the table changes between them within one stream. The length
    // has to come from the table as it stands when the draw is reached, 8 bytes and then 12, not
    // from the last value loaded.
    Bytes stream = cpLoad(0x50, 1u << 9);
    cat(stream, cpLoad(0x71, 4u << 1));  // format 1: XY float, 8 bytes
    const Bytes d8 = draw(0x91, 1, 8);
    cat(stream, d8);
    cat(stream, cpLoad(0x71, 1u | 4u << 1));  // XYZ float, 12 bytes
    const Bytes d12 = draw(0x91, 1, 12);
    cat(stream, d12);
    pipe(stream);
    flush(stream.size());
    const std::vector<Bytes> got = commands();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[2], d8);
    EXPECT_EQ(got[4], d12);
}

TEST_F(GxFifo, DrawsTheGraphicsLayerCannotDecodeAreCutButNotHandedOver) {
    // format sets up the vertex, bad is the draw that must not reach the sink, and log is part of
    // the line that gives the reason.
    struct Case {
        const char* what;
        Bytes format;
        Bytes bad;
        const char* log;
    };
    const Case cases[] = {
        {"GX_QUADS2", triangleFormat(), draw(0x88, 4, 16), "draw 88 with 4 vertices dropped: GX_QUADS2 is not drawn"},
        {"GX_QUADS2 in vertex format 3", triangleFormat(), draw(0x8B, 0, 0), "draw 8B with 0 vertices dropped"},
        // Position of format 5 has no size; the RGBA8 colour gives the vertex its 4 bytes.
        {"a direct position of format 5", join({cpLoad(0x50, 1u << 9 | 1u << 13), cpLoad(0x70, 5u << 1 | 5u << 14)}),
         draw(0x80, 1, 4), "draw 80 with 1 vertices dropped: its vertex format has a direct attribute of unknown format"},
        {"vertices of size 0", cpLoad(0x50, 0), {0xB8, 0x00, 0x05},
         "draw B8 with 5 vertices dropped: its vertex descriptor has no position"},
        // A colour alone: 4 bytes a vertex, nothing to place them.
        {"no position", join({cpLoad(0x50, 1u << 13), cpLoad(0x70, 5u << 14)}), draw(0x90, 1, 4),
         "draw 90 with 1 vertices dropped: its vertex descriptor has no position"},
    };
    for (const Case& c : cases) {
        SetUp();
        setUpFifo();
        Bytes stream = join({c.format, c.bad});
        const Bytes next = bpLoad(0x28, 0x000BBB);
        cat(stream, next);
        // A dropped draw still counts in the statistics. Its length is still worked out as well,
        // since otherwise its vertex bytes would be read as opcodes and the load after it could be
        // lost.
        const uint64_t draws = rt::gxStats()->draws;
        testing::internal::CaptureStderr();
        pipe(stream);
        flush(stream.size());
        const std::string err = testing::internal::GetCapturedStderr();
        const std::vector<Bytes> got = commands();
        ASSERT_FALSE(got.empty()) << c.what;
        EXPECT_EQ(got.back(), next) << c.what << ": the stream goes on after the draw";
        // Draw opcodes start at 0x80, above the other commands used here, so this finds any draw
        // that was handed over.
        for (const Bytes& g : got) EXPECT_FALSE(g[0] >= 0x80) << c.what;
        EXPECT_EQ(rt::gxStats()->draws - draws, 1u) << c.what;
        EXPECT_THAT(err, HasSubstr(c.log)) << c.what;
    }
}

TEST_F(GxFifo, AnUnknownOpcodeIsDroppedAfterADumpAndTheNextByteIsAnOpcode) {
    inFreshProcess(
        [] {
            setUpFifo();
            Bytes stream = cpLoad(0x50, 0x200);
            // One stray byte between two whole commands. Only that byte is dropped, so the BP load
            // behind it arrives complete.
            stream.push_back(0x18);
            const Bytes next = bpLoad(0x28, 0x000CCC);
            cat(stream, next);
            pipe(stream);
            flush(stream.size());
            const std::vector<Bytes> got = commands();
            return got.size() == 2 && got[1] == next;
        },
        {"unknown FIFO opcode 18 (FIFO); last commands, oldest first:\n", "  FIFO len     6: 08 50 00 00 02 00\n"});
    // This part runs in the test's own process, so it compares a difference. Each of the four
    // bytes counts as one unknown opcode, 0xC0 included, as the draws end at 0xBF; the 28 NOPs
    // after them do not count.
    const uint64_t unknown = rt::gxStats()->unknownOps;
    setUpFifo();
    testing::internal::CaptureStderr();
    pipe({0x18, 0x19, 0x7F, 0xC0});
    flush(4);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rt::gxStats()->unknownOps - unknown, 4u);
    EXPECT_THAT(commands(), IsEmpty());
}

TEST_F(GxFifo, DisplayListsRunInPlaceWithoutNesting) {
    setUpFifo();
    // Inner list: a BP load. Outer list: a BP load, a call of the inner list, a BP load, then a draw cut off by the
    // list's end.
    const Bytes inner = bpLoad(0x01, 0x111111);
    memcpy(rt::physPtr(kList + 0x100, inner.size()), inner.data(), inner.size());
    Bytes outer = bpLoad(0x02, 0x222222);
    cat(outer, dlCall(kList + 0x100, 32));
    cat(outer, bpLoad(0x03, 0x333333));
    // With these two bytes the list is 21 bytes long and ends inside a draw's header. They must be
    // dropped with the list: joined to the stream behind the call, they would take the next byte
    // as the rest of the vertex count.
    cat(outer, {0x90, 0x00});
    memcpy(rt::physPtr(kList, outer.size()), outer.data(), outer.size());

    Bytes stream = dlCall(kList, uint32_t(outer.size()));
    cat(stream, dlCall(0x01FFFFF0, 0x20));  // runs past MEM1
    cat(stream, bpLoad(0x04, 0x444444));
    testing::internal::CaptureStderr();
    pipe(stream);
    flush(stream.size());
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("display list outside memory: 01FFFFF0 size 20"));
    EXPECT_THAT(commands(), ElementsAreArray(std::vector<Bytes>{bpLoad(0x02, 0x222222), bpLoad(0x03, 0x333333),
                                                                bpLoad(0x04, 0x444444)}));
}

TEST_F(GxFifo, DisplayListCallsOutsideMemoryAreSkippedWithACappedLog) {
    inFreshProcess(
        [] {
            setUpFifo();
            Bytes stream;
            // Forty calls give only sixteen log lines. The calls past that limit are still
            // skipped, and the load at the end of the stream is still found.
            for (int i = 0; i < 40; ++i) cat(stream, dlCall(0x02000000 + 0x100 * i, 0x20));
            cat(stream, bpLoad(0x04, 0x444444));
            pipe(stream);
            flush(stream.size());
            const std::string err = testing::internal::GetCapturedStderr();
            size_t lines = 0;
            for (size_t at = 0; (at = err.find("display list outside memory", at)) != std::string::npos; ++at)
                ++lines;
            testing::internal::CaptureStderr();
            return lines == 16 && commands() == std::vector<Bytes>{bpLoad(0x04, 0x444444)};
        },
        {});
}

// cause and token are what record() must have read during the callback, not what the registers
// hold after the stream has run.
struct PeCase {
    const char* what;
    Bytes command;
    uint32_t cause;  // at the sink
    uint16_t token;
};

TEST_F(GxFifo, DrawDoneAndTokenLoadsRaiseThePixelEngineBeforeTheSinkSeesThem) {
    // Register 0x45 acts on bit 1 alone, so the value 1 raises nothing. 0x47 and 0x48 both set the
    // token from the low 16 bits, 0x12CAFE giving 0xCAFE, but only 0x47 raises the interrupt.
    const PeCase cases[] = {
        {"draw done", bpLoad(0x45, 0x000002), rt::kIrqPeFinish, 0},
        {"draw-done register without bit 1", bpLoad(0x45, 0x000001), 0, 0},
        {"token with interrupt", bpLoad(0x47, 0x00BEEF), rt::kIrqPeToken, 0xBEEF},
        {"token without interrupt", bpLoad(0x48, 0x12CAFE), 0, 0xCAFE},
    };
    for (const PeCase& c : cases) {
        SetUp();
        // With both interrupts enabled, an expected cause of 0 means that the load raised none,
        // not that it was masked.
        rt::ioWrite(kPeCtrl, 3, 2);  // both interrupts enabled
        setUpFifo();
        pipe(c.command);
        flush(c.command.size());
        ASSERT_EQ(commands().size(), 1u) << c.what;
        EXPECT_EQ(s_seen[0].cause & (rt::kIrqPeFinish | rt::kIrqPeToken), c.cause) << c.what;
        EXPECT_EQ(s_seen[0].token, c.token) << c.what;
    }
}

// hi and lo are the watermarks in bytes, status is the expected value of the whole status
// register, and irq says whether the FIFO cause is raised.
struct StatusCase {
    const char* what;
    uint16_t cr;
    uint32_t bytes;  // written through the pipe with the read side disabled
    uint32_t hi, lo;
    uint16_t status;
    bool irq;
};

TEST_F(GxFifo, StatusAndWatermarkInterruptFollowTheDistance) {
    // Status bit 0x1 means above the high watermark and 0x2 below the low one; in these cases 0x4
    // is set only for an empty FIFO and 0x8 throughout. A watermark raises the interrupt only with
    // its own enable bit: 0x20 unread bytes are below 0x40, but with just kHiIrq set nothing is
    // raised.
    const StatusCase cases[] = {
        {"empty, idle", kLink, 0, 0x100, 0x40, 0x2 | 0x4 | 0x8, false},
        {"empty with the underflow interrupt", kLink | kLoIrq, 0, 0x100, 0x40, 0x2 | 0x4 | 0x8, true},
        {"between the watermarks", kLink | kLoIrq | kHiIrq, 0x80, 0x100, 0x40, 0x8, false},
        {"above the high watermark", kLink, 0x120, 0x100, 0x40, 0x1 | 0x8, false},
        {"above the high watermark with its interrupt", kLink | kHiIrq, 0x120, 0x100, 0x40, 0x1 | 0x8, true},
        {"below the low watermark without its interrupt", kLink | kHiIrq, 0x20, 0x100, 0x40, 0x2 | 0x8, false},
    };
    for (const StatusCase& c : cases) {
        SetUp();
        setUpFifo(c.cr);
        // setUpFifo writes watermarks of its own, so the case's values have to come after it. The
        // byte counts are multiples of 32, which leaves nothing in the gather pipe and makes the
        // distance equal to the count.
        cpWrite32(0x28, c.hi);
        cpWrite32(0x2C, c.lo);
        cpWrite(0x04, 0);
        pipe(Bytes(c.bytes, 0));
        EXPECT_EQ(cpRead(0x00), c.status) << c.what;
        EXPECT_EQ((cause() & rt::kIrqFifo) != 0, c.irq) << c.what;
        EXPECT_EQ(cpRead(0x30), c.bytes) << c.what;
    }
}

TEST_F(GxFifo, DistanceCountsAcrossTheWrapAndRegistersCombineTheirHalves) {
    setUpFifo(kLink);
    cpWrite32(0x38, kFifo + 0x8000);
    cpWrite32(0x34, kFifo + 0x100);
    // The write pointer is behind the read pointer, so the FIFO's size is added: 0x100 - 0x8000 +
    // 0x10000 = 0x8100.
    EXPECT_EQ(cpRead(0x30), uint16_t(kFifoSize - 0x8000 + 0x100));
    EXPECT_EQ(cpRead(0x32), 0);
    cpWrite(0x3C, 0x1234);
    // Of 0xFC21 only 0x021 counts, and 0x1234 is cut to 0x1220, which makes the breakpoint
    // 0x00211220.
    cpWrite(0x3E, 0xFC21);
    EXPECT_THAT(rt::gxFifoText(), HasSubstr("breakpoint 00211220 off"))
        << "low half 32-byte aligned, ten bits of the high half";
    EXPECT_EQ(cpRead(0x3C), 0x1234) << "other registers read back what was written";
    cpWrite(0x2C, 0x0007);
    cpWrite(0x2E, 0x0000);
    cpWrite(0x02, kLink | kLoIrq);
    // Watermarks keep their low bits: 7 is not rounded down to 0, so an empty FIFO is below it.
    cpWrite32(0x38, kFifo);
    cpWrite32(0x34, kFifo);
    EXPECT_EQ(cpRead(0x00) & 0x2, 0x2);
    EXPECT_THAT(rt::gxFifoText(), HasSubstr("GP FIFO 00200000-0020FFE0 read 00200000 write 00200000 (0 bytes unread), "
                                            "breakpoint 00211220 off, CP_CR 0018; CPU FIFO write 00200000, 0 bytes "
                                            "in the gather pipe"));
}

int s_hookCalls = 0;
// Counts its calls and leaves a value that the read under test must return. It writes through
// gxCpWrite and reads no register, so it does not set off another sync.
void syncHook() {
    ++s_hookCalls;
    rt::gxCpWrite(0x3C, 0x5A40);
}

TEST_F(GxFifo, TheSyncHookRunsBeforeEveryCommandProcessorRead) {
    s_hookCalls = 0;
    rt::gxSetSyncHook(syncHook);
    EXPECT_EQ(cpRead(0x3C), 0x5A40) << "the value is computed after the hook";
    rt::ioRead(kCp, 4);
    EXPECT_EQ(s_hookCalls, 3) << "a word read is two register reads";
    rt::ioRead(0xCC003000, 4);
    EXPECT_EQ(s_hookCalls, 3) << "only the command processor syncs";
}

TEST_F(GxFifo, TheBreakpointStopsTheReadPointerUntilItMoves) {
    // Reading is off while the two bursts go in, so both are waiting when the breakpoint is set on
    // the second. Switching reading on then takes 32 bytes, enough for the first load, and stops.
    setUpFifo(kLink);
    const Bytes a = bpLoad(0x01, 1), b = bpLoad(0x02, 2);
    Bytes stream = a;
    stream.resize(32, 0);
    cat(stream, b);
    stream.resize(64, 0);
    pipe(stream);
    cpWrite32(0x3C, kFifo + 32);
    cpWrite(0x02, kRead | kLink | kBpOn | kBpIrq);
    EXPECT_EQ(cpRead32(0x38), kFifo + 32);
    EXPECT_EQ(cpRead(0x00) & 0x10, 0x10) << "status bit 4: stopped at the breakpoint";
    EXPECT_TRUE(cause() & rt::kIrqFifo);
    EXPECT_THAT(rt::gxFifoText(), HasSubstr("on (the GP stopped there)"));
    EXPECT_EQ(commands(), std::vector<Bytes>{a});

    // This address lies past all that was written, so the second burst can be read without another
    // stop.
    cpWrite32(0x3C, kFifo + 0x1000);
    EXPECT_EQ(cpRead(0x00) & 0x10, 0) << "a new breakpoint clears the hit";
    EXPECT_FALSE(cause() & rt::kIrqFifo);
    EXPECT_EQ(cpRead32(0x38), kFifo + 64) << "and the read pointer goes on";
    EXPECT_EQ(commands(), (std::vector<Bytes>{a, b}));
}

TEST_F(GxFifo, WritingTheReadPointerDiscardsAPartialCommand) {
    setUpFifo();
    Bytes stream = triangleFormat();  // 18 bytes
    Bytes d = draw(0x90, 1, 16);      // 19 bytes: 14 in the first burst
    cat(stream, Bytes(d.begin(), d.begin() + 14));
    pipe(stream);
    // The pointer keeps its value; the write itself is what drops the 14 bytes of the draw held so
    // far.
    cpWrite32(0x38, cpRead32(0x38));
    // The rest of the draw would be read as opcodes: make it NOPs, then a marker.
    Bytes rest(5, 0);
    const Bytes marker = bpLoad(0x28, 0x000DDD);
    cat(rest, marker);
    pipe(rest);
    flush(32 + rest.size());
    const std::vector<Bytes> got = commands();
    // The four are three CP loads and the marker. Had the partial draw been kept, the five zeros
    // would have completed it and there would be five commands.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3], marker);
}

TEST_F(GxFifo, PointersOutsideMemoryOrTheFifoSkipTheUnreadPart) {
    struct Case {
        const char* what;
        uint32_t base, rp;
    };
    const Case cases[] = {
        {"a FIFO past MEM1", 0x02FF0000, 0x02FF0000},
        {"a read pointer at the FIFO's end", kFifo, kFifo + kFifoSize},
    };
    for (const Case& c : cases) {
        SetUp();
        setUpFifo(kLink, c.base);
        rt::ioWrite(0xCC003014, kFifo, 4);  // the CPU FIFO stays in memory
        cpWrite32(0x38, c.rp);
        pipe(Bytes(32, 0));
        testing::internal::CaptureStderr();
        cpWrite(0x02, kRead | kLink);
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("CP FIFO outside memory")) << c.what;
        // The unread bytes are given up by moving the read pointer to the write pointer, which
        // leaves no distance to read from the bad range.
        EXPECT_EQ(cpRead32(0x38), cpRead32(0x34)) << c.what;
        EXPECT_THAT(s_seen, IsEmpty()) << c.what;
    }
}

std::vector<uint8_t> saveGxff() {
    rt::state::Writer w;
    rt::gxFifoSaveState(w);
    return w.buf;
}

TEST_F(GxFifo, SectionRoundTripKeepsAPartialCommandAndTheVertexFormat) {
    setUpFifo();
    Bytes stream = triangleFormat();
    const Bytes d = draw(0x90, 3, 16);
    cat(stream, d);
    pipe(Bytes(stream.begin(), stream.begin() + 40));  // one burst: the format and part of the draw, 8 pending
    const std::vector<uint8_t> saved = saveGxff();
    ASSERT_GE(saved.size(), 4u);
    EXPECT_EQ(memcmp(saved.data(), "GXFF", 4), 0);

    // An empty reader clears the FIFO state, so what follows can come only from the saved bytes.
    rt::state::Reader none(nullptr, 0);
    rt::gxFifoLoadState(none);
    EXPECT_THAT(rt::gxFifoText(), HasSubstr("GP FIFO 00000000-00000000"));

    rt::state::Reader r(saved.data(), saved.size());
    rt::gxFifoLoadState(r);
    EXPECT_TRUE(r.ok);
    // Ending exactly at the last byte, and saving the same bytes again below, show that loading
    // and saving agree on the layout.
    EXPECT_EQ(r.pos, r.end);
    EXPECT_EQ(saveGxff(), saved);
    s_seen.clear();
    // The draw's 51 bytes now come from three places: 14 held as a partial command, 8 in the
    // gather pipe and 29 sent here. Cutting it at that length also needs the restored format with
    // its 16-byte vertices.
    pipe(Bytes(stream.begin() + 40, stream.end()));
    flush(stream.size());
    EXPECT_EQ(commands(), std::vector<Bytes>{d}) << "the partial draw and the pending bytes were restored";
}

TEST_F(GxFifo, DamagedSectionsFailTheReader) {
    setUpFifo();
    // The 32 bytes of the burst are read as six BP loads of 5 and the first 2 of another; the
    // other 8 bytes stay in the pipe. The section therefore holds both kinds of leftover.
    pipe(Bytes(40, 0x61));  // leaves partial bytes in the command buffer
    const std::vector<uint8_t> good = saveGxff();
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> wrongTag = good;
    wrongTag[0] = 'X';
    std::vector<uint8_t> hugeCount = good;
    // This offset, 174, and the one 8 bytes from the end follow the section's layout. A change to
    // the saved fields has to be matched here, or the damage lands on other data.
    const size_t countAt = 4 + 12 + 128 + 28 + 2;
    const uint64_t huge = uint64_t(1) << 40;
    memcpy(hugeCount.data() + countAt, &huge, 8);
    std::vector<uint8_t> badGpLen = good;
    // A pipe holds at most 31 bytes between stores, since 32 are sent as a burst, so a length of
    // 40 must be refused.
    const uint32_t gpLen = 40;
    memcpy(badGpLen.data() + good.size() - 8, &gpLen, 4);
    const Case cases[] = {
        {"wrong tag", wrongTag},
        {"short", std::vector<uint8_t>(good.begin(), good.begin() + 100)},
        {"a partial command longer than the section", hugeCount},
        {"a gather pipe holding a whole burst", badGpLen},
    };
    for (const Case& c : cases) {
        rt::state::Reader r(c.bytes.data(), c.bytes.size());
        rt::gxFifoLoadState(r);
        EXPECT_FALSE(r.ok) << c.what;
        // A refused section leaves the pipe empty, not partly filled with the 8 bytes it held
        // before or with what the section had.
        EXPECT_THAT(rt::gxFifoText(), HasSubstr("0 bytes in the gather pipe")) << c.what;
    }
    rt::state::Reader r(wrongTag.data(), wrongTag.size());
    rt::gxFifoLoadState(r);
    EXPECT_THAT(rt::gxFifoText(), HasSubstr("GP FIFO 00000000-00000000 read 00000000 write 00000000"));
}

}  // namespace
