// The write-gather pipe collects the GX library's stores into 32-byte bursts written to the CPU FIFO in guest
// memory; while the command processor is linked to that FIFO its read pointer follows, and the bytes between the
// pointers are cut into whole GX commands (display lists followed in guest memory) and handed to the sink.
#include "rt/hw/gx_fifo.h"

#include "rt/debug.h"
#include "rt/guest_access.h"
#include "rt/hw/hw.h"
#include "rt/hw/pi.h"
#include "rt/log.h"
#include "rt/memory.h"
#include "rt/state_stream.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace rt {

uint8_t g_gpBytes[64] = {};
uint32_t g_gpLength = 0;

namespace {

// CP_CR bits.
constexpr uint16_t kCrRead = 0x01, kCrBpEnable = 0x02, kCrHiIrq = 0x04, kCrLoIrq = 0x08, kCrLink = 0x10,
                   kCrBpIrq = 0x20;
constexpr uint32_t kWrapFlag = 0x4000000;
constexpr int kMaxChunks = 1'000'000;
constexpr uint32_t kRecent = 48;
constexpr size_t kCmdReserve = 2u << 20;

// Stored bytes that have left the pipe (sent, flushed or reset): with g_gpLength the stats' gpBytes, so that a store
// does not count itself.
uint64_t s_gpSent = 0;

uint32_t s_piBase = 0, s_piEnd = 0, s_piWp = 0;

uint16_t s_cpReg[64] = {};
uint16_t s_cpCr = 0;
uint32_t s_cpBase = 0, s_cpEnd = 0, s_cpHi = 0, s_cpLo = 0;
uint32_t s_cpWp = 0, s_cpRp = 0, s_cpBp = 0;
uint8_t s_bpHit = 0;
uint32_t s_gpFifoSets = 0;

// The bytes of commands not yet whole are the first s_cmdLength bytes of s_cmd, which only grows: a burst's bytes
// go in with one copy.
std::vector<uint8_t> s_cmd;
size_t s_cmdLength = 0;

uint32_t s_vcdLo = 0, s_vcdHi = 0;
uint32_t s_vatA[8] = {}, s_vatB[8] = {}, s_vatC[8] = {};
// Vertex sizes per format as the VCD and VAT now give them; bit f of s_sizesKnown says entry f is current. A long
// draw still arriving asks for its size at every burst.
uint8_t s_sizesKnown = 0;

// The length of the command at the front of s_cmd when it was still short of it (0 when unknown): no cut is tried
// before that many bytes are there. Only executed commands change vertex formats, and none runs before it.
size_t s_pendingLength = 0;

GxFifoStats s_stats;

struct Recent {
    uint32_t length;
    uint8_t fromDl;
    uint8_t bytes[12];
};
Recent s_recent[kRecent] = {};
uint32_t s_recentPos = 0;

GxSink s_sink = nullptr;
GxSyncHook s_syncHook = nullptr;

bool s_log = false;
bool s_wrapLog = false;
unsigned long s_cmdLog = 0;

uint32_t cpReg(uint32_t r) { return s_cpReg[(r & 0x7E) >> 1]; }

// An address register pair: the low half 32-byte aligned, the high half's ten bits above it.
uint32_t cpAddress(uint32_t lo) { return (cpReg(lo) & 0xFFE0) | (cpReg(lo + 2) & 0x3FF) << 16; }

uint32_t cpWatermark(uint32_t lo) { return cpReg(lo) | (cpReg(lo + 2) & 0x3FF) << 16; }

bool fifoValid() { return s_cpEnd != 0 && s_cpBase < s_cpEnd; }

uint32_t fifoSpan() { return s_cpEnd - s_cpBase + 32; }

uint32_t rawDistance() { return s_cpWp - s_cpRp + (s_cpWp < s_cpRp ? fifoSpan() : 0); }

uint32_t distance() { return fifoValid() ? rawDistance() : 0; }

std::string hexBytes(const uint8_t* p, uint32_t n, bool trailingSpace) {
    std::string s;
    char b[4];
    for (uint32_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02X ", p[i]);
        s += b;
    }
    if (!trailingSpace && !s.empty()) s.pop_back();
    return s;
}

void cpUpdateIrq() {
    bool on;
    if (s_bpHit && (s_cpCr & kCrBpIrq))
        on = true;
    else if ((s_cpCr & kCrHiIrq) && fifoValid() && rawDistance() > s_cpHi)
        on = true;
    else if (!(s_cpCr & kCrLoIrq))
        on = false;
    else
        on = distance() < s_cpLo;
    piSetIrq(kIrqFifo, on);
}

uint32_t componentSize(uint32_t format) {
    static constexpr uint8_t kSize[8] = {1, 1, 2, 2, 4, 0, 0, 0};
    return kSize[format & 7];
}

uint32_t colourSize(uint32_t format) {
    static constexpr uint8_t kSize[8] = {2, 3, 4, 2, 3, 4, 0, 0};
    return kSize[format & 7];
}

// A direct attribute whose format has no size: the decoder refuses such a vertex format outright.
struct VertexSize {
    uint32_t size = 0;
    bool badFormat = false;
};

// Size of an indexed or direct attribute with descriptor type t.
void addAttr(VertexSize& v, uint32_t t, uint32_t direct, uint32_t indexFactor = 1) {
    switch (t & 3) {
    case 1:
        v.size += direct;
        if (direct == 0) v.badFormat = true;
        break;
    case 2: v.size += indexFactor; break;
    case 3: v.size += 2 * indexFactor; break;
    default: break;
    }
}

void addTexCoord(VertexSize& v, uint32_t t, uint32_t vat, int countBit, int formatBit) {
    const uint32_t components = (vat >> countBit) & 1 ? 2 : 1;
    addAttr(v, t, components * componentSize(vat >> formatBit));
}

VertexSize computeVertexSize(uint32_t format) {
    const uint32_t a = s_vatA[format], b = s_vatB[format], c = s_vatC[format];
    VertexSize v;
    for (int bit = 0; bit <= 8; ++bit) v.size += (s_vcdLo >> bit) & 1;
    addAttr(v, s_vcdLo >> 9, ((a & 1) ? 3 : 2) * componentSize(a >> 1));
    const bool nbt = (a >> 9) & 1;
    addAttr(v, s_vcdLo >> 11, (nbt ? 9 : 3) * componentSize(a >> 10), nbt && (a >> 31) ? 3 : 1);
    addAttr(v, s_vcdLo >> 13, colourSize(a >> 14));
    addAttr(v, s_vcdLo >> 15, colourSize(a >> 18));
    addTexCoord(v, s_vcdHi >> 0, a, 21, 22);
    addTexCoord(v, s_vcdHi >> 2, b, 0, 1);
    addTexCoord(v, s_vcdHi >> 4, b, 9, 10);
    addTexCoord(v, s_vcdHi >> 6, b, 18, 19);
    addTexCoord(v, s_vcdHi >> 8, b, 27, 28);
    addTexCoord(v, s_vcdHi >> 10, c, 5, 6);
    addTexCoord(v, s_vcdHi >> 12, c, 14, 15);
    addTexCoord(v, s_vcdHi >> 14, c, 23, 24);
    return v;
}

VertexSize s_sizes[8];

VertexSize vertexSize(uint32_t format) {
    if (!(s_sizesKnown & (1u << format))) {
        s_sizes[format] = computeVertexSize(format);
        s_sizesKnown |= uint8_t(1u << format);
    }
    return s_sizes[format];
}

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// An opcode's length where it is fixed; 0 where the bytes after it give it (XF loads and draws).
constexpr uint8_t fixedLength(uint8_t op) {
    switch (op) {
    case 0x08: return 6;
    case 0x10: return 0;
    case 0x20:
    case 0x28:
    case 0x30:
    case 0x38:
    case 0x61: return 5;
    case 0x40: return 9;
    default: return op >= 0x80 && op <= 0xBF ? 0 : 1;
    }
}

// The same by table, for the cutter's loop.
constexpr std::array<uint8_t, 256> kFixedLength = [] {
    std::array<uint8_t, 256> t{};
    for (size_t op = 0; op < t.size(); ++op) t[op] = fixedLength(uint8_t(op));
    return t;
}();

uint32_t cmdLength(const uint8_t* bytes, size_t available) {
    const uint8_t op = bytes[0];
    if (const uint32_t n = kFixedLength[op]) return n;
    if (op == 0x10) return available <= 4 ? 0 : 9 + 4 * be16(bytes + 1);
    if (available < 3) return 0;
    const uint32_t count = be16(bytes + 1);
    const uint32_t size = vertexSize(op & 7).size;
    if (size == 0 && count != 0) {
        static int s_logged = 0;
        if (s_logged < 8) {
            ++s_logged;
            logf("gx", "draw %02X with %u vertices of size 0: VCD %08X/%08X VAT %08X %08X %08X", op, count, s_vcdLo,
                 s_vcdHi, s_vatA[op & 7], s_vatB[op & 7], s_vatC[op & 7]);
        }
        return 3;
    }
    return 3 + count * size;
}

// The graphics layer ends the process on a GX_QUADS2 draw, on a vertex format without a size and on vertices
// without a position (which the console cannot draw either), so such a draw is cut and counted but never handed
// over.
bool drawRefused(const uint8_t* bytes) {
    const uint8_t op = bytes[0];
    const char* why = nullptr;
    if ((op & 0xF8) == 0x88)
        why = "GX_QUADS2 is not drawn";
    else if (vertexSize(op & 7).badFormat)
        why = "its vertex format has a direct attribute of unknown format";
    else if (((s_vcdLo >> 9) & 3) == 0)
        why = "its vertex descriptor has no position";
    if (!why) return false;
    static int s_logged = 0;
    if (s_logged < 8) {
        ++s_logged;
        logf("gx", "draw %02X with %u vertices dropped: %s", op, be16(bytes + 1), why);
    }
    return true;
}

void dumpRecent() {
    const uint32_t n = s_recentPos < kRecent ? s_recentPos : kRecent;
    for (uint32_t i = 0; i < n; ++i) {
        const Recent& e = s_recent[(s_recentPos - n + i) % kRecent];
        if (!e.length) continue;
        const uint32_t shown = e.length < 12 ? e.length : 12;
        logf("gx", "  %s len %5u: %s", e.fromDl ? "DL  " : "FIFO", e.length, hexBytes(e.bytes, shown, false).c_str());
    }
}

void runDisplayList(uint32_t address, uint32_t size);

void execute(const uint8_t* bytes, uint32_t length, bool fromDl) {
    const uint8_t op = bytes[0];
    if (s_cmdLog > 1 && s_gpFifoSets > 1 && op != 0) {
        logf("cmd", "%s%s(len %zu)", fromDl ? "DL " : "", hexBytes(bytes, length < 16 ? length : 16, true).c_str(),
             size_t(length));
    }
    bool forward = true;
    switch (op) {
    case 0x08: {
        ++s_stats.cpLoads;
        const uint8_t r = bytes[1];
        const uint32_t value = detail::loadBe<uint32_t>(bytes + 2);
        if (r == 0x50 || r == 0x60 || (r >= 0x70 && r <= 0x97)) s_sizesKnown = 0;
        if (r == 0x60)
            s_vcdHi = value;
        else if (r == 0x50)
            s_vcdLo = value;
        else if (r >= 0x70 && r <= 0x77)
            s_vatA[r & 7] = value;
        else if (r >= 0x80 && r <= 0x87)
            s_vatB[r & 7] = value;
        else if (r >= 0x90 && r <= 0x97)
            s_vatC[r & 7] = value;
        break;
    }
    case 0x00:
    case 0x48: break;
    case 0x10:
    case 0x20:
    case 0x28:
    case 0x30:
    case 0x38: ++s_stats.xfLoads; break;
    case 0x40: {
        ++s_stats.dlCalls;
        forward = false;
        const uint32_t address = detail::loadBe<uint32_t>(bytes + 1);
        const uint32_t size = detail::loadBe<uint32_t>(bytes + 5);
        if (s_cmdLog > 1 && s_gpFifoSets > 1) logf("gx", "call display list %08X size %X", address, size);
        // Display lists do not nest.
        if (!fromDl) runDisplayList(address, size);
        break;
    }
    case 0x61: {
        ++s_stats.bpLoads;
        const uint8_t r = bytes[1];
        const uint32_t value = uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 8 | bytes[4];
        if (s_log && (r == 0x45 || r == 0x47 || r == 0x48 || r == 0x52))
            logf("gx", "BP %02X = %06X%s", r, value, fromDl ? " (display list)" : "");
        // The game waits on these interrupts, so they are raised before the sink sees the command.
        if (r == 0x45 && (value & 2))
            peFinish();
        else if (r == 0x48)
            peToken(uint16_t(value), false);
        else if (r == 0x47)
            peToken(uint16_t(value), true);
        break;
    }
    default:
        if (op >= 0x80 && op <= 0xBF) {
            ++s_stats.draws;
            s_stats.vertices += be16(bytes + 1);
            if (drawRefused(bytes)) forward = false;
            break;
        }
        ++s_stats.unknownOps;
        forward = false;
        static int s_logged = 0;
        if (s_logged < 16) {
            ++s_logged;
            logf("gx", "unknown FIFO opcode %02X (%s); last commands, oldest first:", op,
                 fromDl ? "display list" : "FIFO");
            dumpRecent();
        }
        break;
    }
    Recent& e = s_recent[s_recentPos % kRecent];
    e.length = length;
    e.fromDl = fromDl;
    // Copies of fixed length are a few stores, not a library call: a short command as two that overlap.
    if (length >= sizeof e.bytes) {
        memcpy(e.bytes, bytes, sizeof e.bytes);
    } else {
        memset(e.bytes, 0, sizeof e.bytes);
        if (length >= 8) {
            memcpy(e.bytes, bytes, 8);
            memcpy(e.bytes + length - 8, bytes + length - 8, 8);
        } else if (length >= 4) {
            memcpy(e.bytes, bytes, 4);
            memcpy(e.bytes + length - 4, bytes + length - 4, 4);
        } else {
            for (uint32_t i = 0; i < length; ++i) e.bytes[i] = bytes[i];
        }
    }
    ++s_recentPos;
    if (forward && s_sink) s_sink(bytes, length);
}

void holdCmd(const uint8_t* bytes, size_t n) {
    if (n == 0) return;  // the buffer may not exist yet
    if (s_cmd.size() - s_cmdLength < n) s_cmd.resize(std::max(2 * s_cmd.size(), s_cmdLength + n + 4096));
    memcpy(s_cmd.data() + s_cmdLength, bytes, n);
    s_cmdLength += n;
}

// A whole burst onto the held bytes: one fixed copy where the buffer has room for it.
void holdBurst(const uint8_t* bytes) {
    if (s_cmd.size() - s_cmdLength < 32) return holdCmd(bytes, 32);
    memcpy(s_cmd.data() + s_cmdLength, bytes, 32);
    s_cmdLength += 32;
}

// Executes the whole commands at the front of [bytes, bytes + size); returns the bytes they took.
size_t cutAndExecute(const uint8_t* bytes, size_t size, bool fromDl) {
    size_t pos = 0;
    while (pos < size) {
        size_t n = kFixedLength[bytes[pos]];
        if (n == 0) n = cmdLength(bytes + pos, size - pos);
        if (n == 0 || n > size - pos) break;
        execute(bytes + pos, uint32_t(n), fromDl);
        pos += n;
    }
    return pos;
}

// The length of the held command at the front (0 while unknown), once nothing before it is left.
size_t pendingLength() {
    if (s_cmdLength == 0) return 0;
    const size_t n = kFixedLength[s_cmd[0]];
    return n ? n : cmdLength(s_cmd.data(), s_cmdLength);
}

// Drops the first done held bytes, which commands took.
void dropHeld(size_t done) {
    s_cmdLength -= done;
    // What is left is most often the start of one short command.
    if (s_cmdLength <= 16 && done + 16 <= s_cmd.size())
        memmove(s_cmd.data(), s_cmd.data() + done, 16);
    else
        memmove(s_cmd.data(), s_cmd.data() + done, s_cmdLength);
}

void runDisplayList(uint32_t address, uint32_t size) {
    const uint8_t* src = physPtr(address, size);
    if (!src) {
        // A damaged stream calls such lists at every few bytes: the log is capped like the others.
        static int s_logged = 0;
        if (s_logged < 16) {
            ++s_logged;
            logf("gx", "display list outside memory: %08X size %X", address, size);
        }
        return;
    }
    cutAndExecute(src, size, true);
}

// Returns false when the command processor does not read (the interrupt line was left as it was).
bool cpRun() {
    if (!(s_cpCr & kCrRead) || !fifoValid()) return false;
    const bool bpOn = s_cpCr & kCrBpEnable;
    // With no partial command held, one piece of the FIFO is cut where it lies in guest memory, and only an
    // incomplete command at its end is copied.
    const uint8_t* direct = nullptr;
    size_t directLength = 0;
    for (int i = 0; i < kMaxChunks && s_cpRp != s_cpWp; ++i) {
        if (bpOn && s_cpRp == s_cpBp) {
            if (!s_bpHit) {
                s_bpHit = 1;
                cpUpdateIrq();
            }
            break;
        }
        uint32_t limit = s_cpRp >= s_cpWp ? s_cpEnd + 32 : s_cpWp;
        if (bpOn && s_cpBp > s_cpRp && s_cpBp < limit) limit = s_cpBp;
        // A read pointer the guest set at or past the FIFO's end has nothing to read before the wrap.
        const uint8_t* src = limit > s_cpRp ? physPtr(s_cpRp, limit - s_cpRp) : nullptr;
        if (!src) {
            logf("gx", "CP FIFO outside memory: rp %08X wp %08X", s_cpRp, s_cpWp);
            s_cpRp = s_cpWp;
            break;
        }
        const size_t n = limit - s_cpRp;
        if (s_cmdLength == 0 && !direct) {
            direct = src;
            directLength = n;
        } else {
            if (direct) holdCmd(direct, directLength);
            direct = nullptr;
            holdCmd(src, n);
        }
        s_cpRp = limit;
        if (s_cpRp == s_cpEnd + 32) s_cpRp = s_cpBase;
    }
    if (direct) {
        const size_t done = cutAndExecute(direct, directLength, false);
        holdCmd(direct + done, directLength - done);
        s_pendingLength = pendingLength();
    } else if (s_cmdLength != 0 && s_cmdLength >= s_pendingLength) {
        dropHeld(cutAndExecute(s_cmd.data(), s_cmdLength, false));
        s_pendingLength = pendingLength();
    }
    cpUpdateIrq();
    return true;
}

// cpRun for the burst just counted in, when the processor had read everything before it and no breakpoint is
// set: the burst is the one piece to read.
bool cpRunBurst(uint32_t wpBefore) {
    if ((s_cpCr & (kCrRead | kCrBpEnable)) != kCrRead || !fifoValid() || s_cpRp != wpBefore ||
        wpBefore < s_cpBase || wpBefore > s_cpEnd)
        return cpRun();
    const uint8_t* src = physPtr(s_cpRp, 32);
    if (!src) return cpRun();
    s_cpRp = s_cpRp == s_cpEnd ? s_cpBase : s_cpRp + 32;
    if (s_cmdLength == 0) {
        const size_t done = cutAndExecute(src, 32, false);
        holdCmd(src + done, 32 - done);
        s_pendingLength = pendingLength();
    } else {
        holdBurst(src);
        if (s_cmdLength >= s_pendingLength) {
            dropHeld(cutAndExecute(s_cmd.data(), s_cmdLength, false));
            s_pendingLength = pendingLength();
        }
    }
    cpUpdateIrq();
    return true;
}

void burst() {
    uint8_t* dst = physPtr(s_piWp & 0x3FFFFE0, 32);
    if (!dst || s_piEnd == 0) {
        static int s_logged = 0;
        if (s_logged < 8) {
            ++s_logged;
            logf("gx", "gather pipe burst lost: no CPU FIFO (base %08X end %08X wp %08X)", s_piBase, s_piEnd, s_piWp);
        }
        return;
    }
    memcpy(dst, g_gpBytes, 32);
    uint32_t next = (s_piWp & 0x3FFFFE0) + 32;
    uint32_t wrap = s_piWp & kWrapFlag;
    if (next >= s_piEnd + 32) {
        next = s_piBase;
        wrap ^= kWrapFlag;
        if (s_wrapLog) {
            static int s_fifoWraps = 0, s_listWraps = 0;
            if (s_cpCr & kCrLink) {
                if (s_fifoWraps < 400) {
                    ++s_fifoWraps;
                    logf("fifo", "CPU FIFO wrapped (base %08X end %08X): wrap flag %d", s_piBase, s_piEnd, wrap ? 1 : 0);
                }
            } else if (s_piBase < s_piEnd && s_listWraps < 50) {
                ++s_listWraps;
                logf("fifo", "display list buffer wrapped (base %08X end %08X): wrap flag %d", s_piBase, s_piEnd,
                     wrap ? 1 : 0);
            }
        }
    }
    s_piWp = next | wrap;
    // Unlinked, the game is writing a display list into a buffer: the bytes only land in memory.
    if (!(s_cpCr & kCrLink)) return;
    const uint32_t wpBefore = s_cpWp;
    s_cpWp += 32;
    if (s_cpWp == s_cpEnd + 32) s_cpWp = s_cpBase;
    if (!cpRunBurst(wpBefore)) cpUpdateIrq();
}

}  // namespace

void gxInit() {
    s_log = envFlag("CVN_GX_LOG");
    s_wrapLog = envFlag("CVN_FIFO_WRAP_LOG");
    const char* v = getenv("CVN_FIFO_LOG");
    s_cmdLog = v ? strtoul(v, nullptr, 10) : 0;
    // A long draw collects in s_cmd: its pages are touched here, at set-up, rather than by the first frame that
    // has one (a fault per 4 KiB, some 500 of them for a 65,000-vertex strip).
    if (s_cmd.size() < kCmdReserve) s_cmd.resize(kCmdReserve);
}

bool fifoLog() {
    static const bool s_on = envFlag("CVN_FIFO_LOG");
    return s_on;
}

void gxSetSink(GxSink sink) { s_sink = sink; }

void gxSetSyncHook(GxSyncHook hook) { s_syncHook = hook; }

// Apart from the store path, which then keeps its few values in registers.
[[gnu::noinline]] void gxSendBurst() {
    burst();
    g_gpLength -= 32;
    s_gpSent += 32;
    // A store that completed the burst left at most 3 bytes past it (and the buffer has room for 4).
    memcpy(g_gpBytes, g_gpBytes + 32, 4);
}

void gxFifoWrite(uint32_t value, int size) {
    if (size == 4)
        detail::pipeStore<uint32_t>(value);
    else if (size == 2)
        detail::pipeStore<uint16_t>(uint16_t(value));
    else
        detail::pipeStore<uint8_t>(uint8_t(value));
}

void gxFlushGatherPipe() {
    if (g_gpLength == 0) return;
    memset(g_gpBytes + g_gpLength, 0, 32 - g_gpLength);
    s_gpSent += g_gpLength;
    burst();
    g_gpLength = 0;
}

void gxResetGatherPipe() {
    static int s_logged = 0;
    if (g_gpLength && s_logged < 16) {
        ++s_logged;
        logf("gx", "gather pipe reset with %u bytes pending: %s", g_gpLength,
             hexBytes(g_gpBytes, g_gpLength < 32 ? g_gpLength : 32, false).c_str());
    }
    s_gpSent += g_gpLength;
    g_gpLength = 0;
}

uint32_t gxPiRead(uint32_t offset) {
    switch (offset) {
    case 0x0C: return s_piBase;
    case 0x10: return s_piEnd;
    case 0x14: return s_piWp;
    default: return 0;
    }
}

void gxPiWrite(uint32_t offset, uint32_t value) {
    if (fifoLog()) logf("fifo", "PI %02X = %08X (gp pending %u)", offset, value, g_gpLength);
    switch (offset) {
    case 0x0C: s_piBase = value & 0x3FFFFE0; break;
    case 0x10: s_piEnd = value & 0x7FFFFE0; break;
    case 0x14: s_piWp = value & 0x7FFFFE0; break;
    case 0x18:
        if (value & 1) s_piWp = s_piBase;
        break;
    default: break;
    }
}

uint16_t gxCpRead(uint32_t offset) {
    if (s_syncHook) s_syncHook();
    switch (offset & 0x7E) {
    case 0x00: {
        const uint32_t d = distance();
        return uint16_t((d > s_cpHi) | (d < s_cpLo) << 1 | (s_cpRp == s_cpWp) << 2 |
                        !((s_cpCr & kCrRead) && s_cpRp != s_cpWp) << 3 | (s_bpHit ? 1 : 0) << 4);
    }
    case 0x02: return s_cpCr;
    case 0x30: return uint16_t(rawDistance());
    case 0x32: return uint16_t(rawDistance() >> 16);
    case 0x34: return uint16_t(s_cpWp);
    case 0x36: return uint16_t(s_cpWp >> 16);
    case 0x38: return uint16_t(s_cpRp);
    case 0x3A: return uint16_t(s_cpRp >> 16);
    default: return s_cpReg[(offset & 0x7E) >> 1];
    }
}

void gxCpWrite(uint32_t offset, uint16_t value) {
    const uint32_t r = offset & 0x7E;
    if (fifoLog() && r != 0) {
        logf("fifo", "CP %02X = %04X (rp %08X wp %08X pi wp %08X)", r, value, s_cpRp, s_cpWp, s_piWp);
        if (s_cmdLog > 2 && (r == 0x02 || r == 0x20 || r == 0x3C)) logf("fifo", "  from %s", traceRing(10).c_str());
    }
    s_cpReg[r >> 1] = value;
    switch (r) {
    case 0x02:
        if (s_log && value != s_cpCr) logf("gx", "CP_CR %04X (read %d, link %d)", value, value & 1, (value >> 4) & 1);
        s_cpCr = value;
        if (!(value & kCrBpEnable)) s_bpHit = 0;
        cpUpdateIrq();
        cpRun();
        break;
    case 0x04: cpUpdateIrq(); break;
    case 0x20:
    case 0x22:
        s_cpBase = cpAddress(0x20);
        if (r == 0x20) ++s_gpFifoSets;
        break;
    case 0x24:
    case 0x26: s_cpEnd = cpAddress(0x24); break;
    case 0x28:
    case 0x2A: s_cpHi = cpWatermark(0x28); break;
    case 0x2C:
    case 0x2E: s_cpLo = cpWatermark(0x2C); break;
    case 0x34:
    case 0x36:
        s_cpWp = cpAddress(0x34);
        if (r == 0x36) cpRun();
        break;
    case 0x38:
    case 0x3A:
        s_cpRp = cpAddress(0x38);
        s_cmdLength = 0;
        s_pendingLength = 0;
        break;
    case 0x3C:
    case 0x3E:
        s_cpBp = cpAddress(0x3C);
        if (s_bpHit && s_cpBp != s_cpRp) {
            s_bpHit = 0;
            cpUpdateIrq();
        }
        if (r == 0x3E) cpRun();
        break;
    default: break;
    }
}

std::string gxFifoText() {
    char text[256];
    snprintf(text, sizeof text,
             "GP FIFO %08X-%08X read %08X write %08X (%u bytes unread), breakpoint %08X %s%s, CP_CR %04X; CPU FIFO "
             "write %08X, %u bytes in the gather pipe",
             s_cpBase, s_cpEnd, s_cpRp, s_cpWp, distance(), s_cpBp, (s_cpCr & kCrBpEnable) ? "on" : "off",
             s_bpHit ? " (the GP stopped there)" : "", s_cpCr, s_piWp, g_gpLength);
    return text;
}

const GxFifoStats* gxStats() {
    s_stats.gpBytes = s_gpSent + g_gpLength;
    return &s_stats;
}

namespace {

// One walk over the section's fields, so the saved and the loaded order cannot drift apart.
template <typename Io>
void gxffFields(Io&& io) {
    io(s_piBase);
    io(s_piEnd);
    io(s_piWp);
    io(s_cpReg);
    io(s_cpBase);
    io(s_cpEnd);
    io(s_cpWp);
    io(s_cpRp);
    io(s_cpHi);
    io(s_cpLo);
    io(s_cpBp);
    io(s_cpCr);
}

template <typename Io>
void gxffTail(Io&& io) {
    io(s_vcdLo);
    io(s_vcdHi);
    io(s_vatA);
    io(s_vatB);
    io(s_vatC);
    io(s_bpHit);
    io(g_gpBytes);
    io(g_gpLength);
    io(s_gpFifoSets);
}

}  // namespace

void gxFifoSaveState(state::Writer& w) {
    const auto put = [&](const auto& v) { w.raw(&v, sizeof v); };
    w.tag("GXFF");
    gxffFields(put);
    const uint64_t count = s_cmdLength;
    put(count);
    w.raw(s_cmd.data(), s_cmdLength);
    gxffTail(put);
}

void gxFifoLoadState(state::Reader& r) {
    const auto get = [&](auto& v) { r.raw(&v, sizeof v); };
    // Loaded pending bytes were not stored in this run.
    const uint64_t stored = s_gpSent + g_gpLength;
    r.tag("GXFF");
    gxffFields(get);
    uint64_t count = 0;
    get(count);
    s_cmdLength = 0;
    s_pendingLength = 0;
    if (r.ok && count > uint64_t(r.end - r.pos)) r.ok = false;
    if (r.ok) {
        if (s_cmd.size() < count) s_cmd.resize(count);
        r.raw(s_cmd.data(), count);
        if (r.ok) s_cmdLength = count;
    }
    gxffTail(get);
    s_sizesKnown = 0;
    // A burst is sent at 32 bytes, so more could never have been pending.
    if (g_gpLength >= 32) {
        r.ok = false;
        g_gpLength = 0;
    }
    s_gpSent = stored - g_gpLength;
    cpUpdateIrq();
}

}  // namespace rt
