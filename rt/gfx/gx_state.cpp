// The bridge's shadow of the GX registers it needs and the forwarding of CP, XF, indexed XF and BP loads and draws
// into the graphics layer's command buffer. The graphics layer cannot read guest memory, so vertex arrays reach it
// as host addresses (subcommands 0x0010 + n), sent only as far as the draws use them.
#include "rt/gfx/gx_bridge_internal.h"

#include "rt/events.h"
#include "rt/gfx/gfx_pending.h"
#include "rt/gfx/gx_debug.h"
#include "rt/log.h"
#include "rt/memory.h"
#include "rt/state_stream.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

namespace rt::gfx {

// The last value of each BP register with the write mask already applied, stored before the
// scissor correction or an override changes what is sent, so a replay of it can pass through the
// same steps again.
uint32_t s_bp[256];
uint32_t s_cp[256];
uint32_t s_frameDraws = 0;
uint64_t s_arraySends = 0, s_arrayBytes = 0;
// XF words 0x000-0x0FF as floats, filled by mirrorXf; the raw words of the whole range stay in
// s_xfMem.
float s_xfMtx[256];
float s_xfVp[6];
uint32_t s_xfProj[7];
bool s_projKnown = false;
uint32_t s_vcdLo = 0, s_vcdHi = 0;
uint32_t s_vatA[8];
uint32_t s_cpMtxA = 0;

namespace {

constexpr uint32_t kXfWords = 0x1058;

// One bit per register that has been loaded at least once. The replay after a load skips the
// others, whose zeros were never sent by the game.
uint64_t s_bpValid[4];
uint64_t s_cpValid[4];
// The mask of the next BP load only: handleBp puts it back to all ones after one use.
uint32_t s_bpMask = 0xFFFFFF;
uint32_t s_xfMem[kXfWords];
// For each XF address, the longest load that began there, in words; 0 when none did.
// bridgeAfterLoad rebuilds its loads from these starts and lengths.
uint16_t s_xfBlock[kXfWords];
uint32_t s_vatB[8], s_vatC[8];

struct Array {
    // Changing the base makes everything handed over so far worthless, so handleCp clears sent
    // with it.
    uint32_t base = 0;
    uint32_t stride = 0;
    // Bytes from base the graphics layer already holds; 0 means it must be sent again before use.
    uint32_t sent = 0;
};
Array s_arrays[16];

uint32_t be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
uint32_t be24(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// Register 0x45 (69) is bit 5 of word 1.
void markValid(uint64_t* set, uint32_t reg) { set[reg >> 6] |= uint64_t{1} << (reg & 63); }

// The count must stay below 32, or the shift is undefined; the callers here ask for three bits at
// most.
uint32_t bits(uint32_t v, int from, int count) { return (v >> from) & ((1u << count) - 1); }

// Bytes of one component of a direct attribute: formats 0-1 a byte, 2-3 two, 4 four, the rest none.
uint32_t componentBytes(uint32_t format) {
    static constexpr uint32_t kSize[8] = {1, 1, 2, 2, 4, 0, 0, 0};
    return kSize[format & 7];
}

struct Indexed {
    int array = 0;
    uint32_t offset = 0;     // in the vertex
    uint32_t indexBytes = 0;  // 1 or 2
    uint32_t indices = 0;     // 1, or 3 for a three-index normal
};

struct Layout {
    uint32_t size = 0;
    // Room for the largest case: position, normal, two colours and eight texture coordinates.
    Indexed indexed[12];
    int count = 0;
};

// The vertex layout of a format under the current descriptor, in the console's attribute order.
Layout vertexLayout(uint32_t fmt) {
    Layout l;
    const uint32_t a = s_vatA[fmt], b = s_vatB[fmt], c = s_vatC[fmt];
    // The matrix indices come first, one byte for each of the nine low descriptor bits that is
    // set.
    l.size += s_vcdLo & 1;
    for (int i = 1; i <= 8; ++i) l.size += (s_vcdLo >> i) & 1;
    // Type 0 is absent, 1 direct, 2 an 8-bit index and 3 a 16-bit index. The running size is the
    // offset of the next attribute, so the calls below must keep the order of the attributes in
    // the vertex.
    auto attribute = [&](uint32_t type, int array, uint32_t directBytes, uint32_t indices) {
        if (type == 0) return;
        if (type == 1) {
            l.size += directBytes;
            return;
        }
        const uint32_t indexBytes = type == 2 ? 1 : 2;
        l.indexed[l.count++] = {array, l.size, indexBytes, indices};
        l.size += indexBytes * indices;
    };
    // A direct position of three floats adds 4 * 3 = 12 bytes; with a 16-bit index it adds 2,
    // whatever its format.
    attribute(bits(s_vcdLo, 9, 2), 0, componentBytes(bits(a, 1, 3)) * (bits(a, 0, 1) ? 3 : 2), 1);
    const bool nine = bits(a, 9, 1) != 0;
    // Three indices count only for a nine-component normal with bit 31 set; with 16-bit indices it
    // then takes 6 bytes instead of 2.
    const uint32_t normalIndices = nine && bits(a, 31, 1) ? 3 : 1;
    attribute(bits(s_vcdLo, 11, 2), 1, componentBytes(bits(a, 10, 3)) * (nine ? 9 : 3), normalIndices);
    static constexpr uint32_t kColourBytes[8] = {2, 3, 4, 2, 3, 4, 0, 0};
    attribute(bits(s_vcdLo, 13, 2), 2, kColourBytes[bits(a, 14, 3)], 1);
    attribute(bits(s_vcdLo, 15, 2), 3, kColourBytes[bits(a, 18, 3)], 1);
    // Texture coordinates 0-7: (format word, format bit, count bit).
    const uint32_t words[8] = {a, b, b, b, b, c, c, c};
    // Both tables go with words[k]: coordinate 4, for example, has its count in bit 27 and its
    // format in bits 28-30 of the second word, while coordinate 5 starts in the third.
    static constexpr int kFormatBit[8] = {22, 1, 10, 19, 28, 6, 15, 24};
    static constexpr int kCountBit[8] = {21, 0, 9, 18, 27, 5, 14, 23};
    for (int k = 0; k < 8; ++k) {
        const uint32_t w = words[k];
        attribute(bits(s_vcdHi, 2 * k, 2), 4 + k,
                  componentBytes(bits(w, kFormatBit[k], 3)) * (bits(w, kCountBit[k], 1) ? 2 : 1), 1);
    }
    return l;
}

// Does no range check: callers keep address below kXfWords. The flag is only ever raised, so one
// variable can collect the result over a whole load.
void mirrorXf(uint32_t address, uint32_t word, bool& viewportOrProjection) {
    s_xfMem[address] = word;
    if (address < 0x100) s_xfMtx[address] = std::bit_cast<float>(word);
    if (address >= 0x101A && address <= 0x101F) {
        s_xfVp[address - 0x101A] = std::bit_cast<float>(word);
        viewportOrProjection = true;
    }
    if (address >= 0x1020 && address <= 0x1026) {
        s_xfProj[address - 0x1020] = word;
        s_projKnown = true;
        viewportOrProjection = true;
    }
}

// Keeps the maximum: after loads of 12 and then 4 words at one address the length stays 12, and a
// replay of 12 words from s_xfMem covers both.
void raiseBlock(uint32_t address, uint32_t count) {
    if (address < kXfWords && s_xfBlock[address] < count) s_xfBlock[address] = static_cast<uint16_t>(count);
}

}  // namespace

uint32_t vertexSize(uint32_t format) { return vertexLayout(format & 7).size; }

// Gives null for an array whose base is 0, which is also the state before any base load. The
// offset is computed in 64 bits, so a large index cannot overflow the product.
const uint8_t* arrayElement(int n, uint32_t index, uint32_t bytes) {
    const Array& a = s_arrays[n];
    if (a.base == 0) return nullptr;
    return physPtr(static_cast<uint32_t>(a.base + uint64_t{index} * a.stride), bytes);
}

// True for the first 16 calls; dropped draws and dropped indexed loads share this one budget, so a
// damaged stream cannot flood the log.
bool warnDropped() {
    static std::atomic<int> s_warnings{0};
    return s_warnings.fetch_add(1, std::memory_order_relaxed) < 16;
}

void resetShadowForTests() {
    std::memset(s_bp, 0, sizeof s_bp);
    std::memset(s_cp, 0, sizeof s_cp);
    std::memset(s_bpValid, 0, sizeof s_bpValid);
    std::memset(s_cpValid, 0, sizeof s_cpValid);
    // All ones, not zero: a zero mask would make the next BP load change nothing.
    s_bpMask = 0xFFFFFF;
    std::memset(s_xfMem, 0, sizeof s_xfMem);
    std::memset(s_xfBlock, 0, sizeof s_xfBlock);
    s_projKnown = false;
    s_vcdLo = s_vcdHi = s_cpMtxA = 0;
    std::memset(s_vatA, 0, sizeof s_vatA);
    std::memset(s_vatB, 0, sizeof s_vatB);
    std::memset(s_vatC, 0, sizeof s_vatC);
    for (Array& a : s_arrays) a = {};
    s_frameDraws = 0;
    s_arraySends = s_arrayBytes = 0;
}

void handleCp(const uint8_t* bytes, uint32_t length) {
    // Too short to hold a register and its value: passed on as it is, with the shadow untouched.
    if (length < 6) {
        putData(bytes, length);
        return;
    }
    const uint32_t reg = bytes[1], value = be32(bytes + 2);
    s_cp[reg] = value;
    markValid(s_cpValid, reg);
    if (reg >= 0xA0 && reg <= 0xAF) {
        // Array bases reach the graphics layer only as host addresses.
        Array& a = s_arrays[reg - 0xA0];
        const uint32_t base = value & 0x3FFFFFF;
        // Loading the same base again keeps sent, so the array is not handed over a second time.
        // The command itself is not forwarded; sendArray gives the address when a draw or an
        // indexed load needs it.
        if (base != a.base) {
            a.base = base;
            a.sent = 0;
        }
        return;
    }
    if (reg >= 0xB0 && reg <= 0xBF) s_arrays[reg - 0xB0].stride = value & 0xFF;
    else if (reg == 0x50) s_vcdLo = value;
    else if (reg == 0x60) s_vcdHi = value;
    else if (reg >= 0x90 && reg <= 0x97) s_vatC[reg - 0x90] = value;
    else if (reg >= 0x80 && reg <= 0x87) s_vatB[reg - 0x80] = value;
    else if (reg >= 0x70 && reg <= 0x77) s_vatA[reg - 0x70] = value;
    else if (reg == 0x30) s_cpMtxA = value;
    putData(bytes, length);
}

void handleXf(const uint8_t* bytes, uint32_t length) {
    if (length < 5) {
        putData(bytes, length);
        return;
    }
    const uint32_t address = be16(bytes + 3);
    // Counted from the bytes present, not from the count in the command's header, so a cut-off
    // load is not read past its end.
    const uint32_t words = (length - 5) / 4;
    raiseBlock(address, words);
    bool viewportOrProjection = false;
    for (uint32_t j = 0; j < words && address + j < kXfWords; ++j) {
        mirrorXf(address + j, be32(bytes + 5 + 4 * j), viewportOrProjection);
    }
    putData(bytes, length);
    // Must follow the forwarded load, which would otherwise overwrite the adjusted projection with
    // the game's own.
    if (viewportOrProjection && boxOffsetSet()) resendProjection();
}

void handleXfIndexed(const uint8_t* bytes, uint32_t length) {
    if (length < 5) {
        putData(bytes, length);
        return;
    }
    // The four opcodes 0x20, 0x28, 0x30 and 0x38 use arrays 12 to 15: 0x30 gives 12 + 16 / 8 = 14.
    const int n = 12 + (bytes[0] - 0x20) / 8;
    const uint32_t index = be16(bytes + 1);
    // Count and address share two bytes: B0 00 means 0xB + 1 = 12 words to address 0. The count is
    // therefore 1 to 16.
    const uint32_t count = (bytes[3] >> 4) + 1;
    const uint32_t address = be16(bytes + 3) & 0xFFF;
    const Array& a = s_arrays[n];
    const uint32_t stride = a.stride == 0 ? 4 : a.stride;
    const uint64_t offset = uint64_t{index} * stride;
    if (const uint8_t* p = physPtr(static_cast<uint32_t>(a.base + offset), 4 * count);
        p != nullptr && offset < 0x2000000) {
        raiseBlock(address, count);
        // Needs no check afterwards: the highest address reachable is 0xFFF + 15 = 0x100E, below
        // the viewport at 0x101A.
        bool unused = false;
        for (uint32_t j = 0; j < count && address + j < kXfWords; ++j) {
            const uint32_t word = be32(p + 4 * j);
            // Below 0x100 only opcode 0x20 updates the float copy in s_xfMtx; the other three
            // change the raw words alone.
            if (bytes[0] == 0x20 || address + j >= 0x100) mirrorXf(address + j, word, unused);
            else s_xfMem[address + j] = word;
        }
    }
    // The result is not tested, because 0 also means that enough was sent before; a.sent, seen
    // through the reference, tells whether the load is covered.
    sendArray(n, offset + 4 * count);
    // The graphics layer ends the process on a load from an array it does not hold that far: such a load of a
    // damaged stream (or one from outside guest memory) is dropped instead.
    if (a.sent < offset + 4 * count) {
        if (warnDropped()) logf("gx", "indexed XF load from array %d at %08X dropped: outside guest memory", n,
                                uint32_t(a.base + offset));
        return;
    }
    putData(bytes, length);
}

void dumpCommand(const uint8_t* bytes, uint32_t length) {
    // Leaves before the copies below, which are needed only while a dump is running.
    if (gxdebug::dumpIdle()) return;
    uint32_t base[16], stride[16], vat[24];
    for (int i = 0; i < 16; ++i) {
        base[i] = s_arrays[i].base;
        stride[i] = s_arrays[i].stride;
    }
    for (int f = 0; f < 8; ++f) {
        // Three words per format, side by side: format 2 starts at vat[6].
        vat[3 * f] = s_vatA[f];
        vat[3 * f + 1] = s_vatB[f];
        vat[3 * f + 2] = s_vatC[f];
    }
    const gxdebug::ShadowView view{s_bp, base, stride, s_vcdLo, s_vcdHi, vat};
    gxdebug::dumpHook(bytes, length, s_frames, tbNow(), view);
}

void handleBp(const uint8_t* bytes, uint32_t length) {
    if (length < 5) {
        putData(bytes, length);
        return;
    }
    const uint32_t reg = bytes[1], value = be24(bytes + 2);
    if (reg == 0x7E) {
        // Bit 0 only tells begin from end, so it is cleared for the comparison. A marker returns
        // before the shadow and the mask are touched, so a pending mask still applies to the next
        // real load; other values of 0x7E go on as ordinary loads.
        const uint32_t high = value & ~1u;
        if (high == 0x5C5200 || high == 0x5C5220 || high == 0x5C5210) {
            markerLoad(value);
            return;
        }
    }
    if (reg == 0xFE) {
        s_bpMask = value;
        putData(bytes, length);
        return;
    }
    // Bits outside the mask keep their old value: with 0x123456 stored, mask 0x0000FF and value
    // 0xABCDEF the result is 0x1234EF.
    const uint32_t merged = (s_bp[reg] & ~s_bpMask) | (value & s_bpMask);
    s_bpMask = 0xFFFFFF;
    s_bp[reg] = merged;
    markValid(s_bpValid, reg);
    if ((reg >= 0x80 && reg <= 0x9B) || (reg >= 0xA0 && reg <= 0xBB)) {
        // The low two bits pick the texture map within a bank of four: 0x8A is map 2, 0xA9 is map
        // 1 + 4 = 5.
        markTextureChanged(static_cast<int>((reg & 3) + (reg >= 0xA0 ? 4 : 0)));
    } else if (reg == 0x59 || reg == 0x20 || reg == 0x21) {
        // True means the load has been dealt with there, so the game's own value must not follow
        // it.
        if (scissorBp(reg, merged)) return;
    } else if (reg == 0x52) {
        // Takes over the whole command, as paletteLoad does below; neither load is forwarded from
        // here.
        efbCopy(merged);
        return;
    } else if (reg == 0x65) {
        paletteLoad(merged);
        return;
    }
    if (reg == 0x00 || reg == 0x40 || reg == 0xF1 || reg == 0xF3) {
        // The shadow above keeps the game's value, so an override changes only what is sent, not
        // what is saved.
        if (const auto word = gxdebug::overrideBp(gxdebug::overrides(), reg << 24 | merged)) {
            bpFull(*word);
            return;
        }
    }
    putData(bytes, length);
    // After putData, so that the command is already in the buffer when the sync runs. Register
    // 0x45 counts only with bit 1 set.
    if (reg == 0x47 || reg == 0x48 || (reg == 0x45 && (merged & 2) != 0)) gpSync();
}

// Returns the bytes handed over, or 0 when nothing was sent, either because enough was there
// already or because the array cannot be reached. Callers that must tell these apart compare
// a.sent with what they need.
uint32_t sendArray(int n, uint64_t needed) {
    Array& a = s_arrays[n];
    if (a.base == 0 || (a.sent != 0 && a.sent >= needed)) return 0;
    // Doubling keeps resends few as indices grow: a need of 5000 bytes on a fresh array sends
    // 8192.
    uint64_t size = a.sent == 0 ? 256 : a.sent;
    while (size < needed) size *= 2;
    // Cuts the size at the end of the 32 MiB block the base lies in: a base ending in 0x1FFFF00
    // leaves 256 bytes. What is sent can thus be less than what was needed.
    const uint64_t left = 0x2000000 - (a.base & 0x1FFFFFF);
    if (size > left) size = left;
    const uint8_t* p = physPtr(a.base, static_cast<uint32_t>(size));
    if (p == nullptr) return 0;
    // These four writes form one command and must stay together in this order.
    aur(static_cast<uint16_t>(0x0010 + n));
    putHost(p);
    put32(static_cast<uint32_t>(size));
    put8(0);
    a.sent = static_cast<uint32_t>(size);
    ++s_arraySends;
    s_arrayBytes += size;
    return a.sent;
}

void handleDraw(const uint8_t* bytes, uint32_t length) {
    // A dropped draw still counts as a draw of the frame.
    const gxdebug::DrawFacts facts{bytes[0], s_frameDraws++, s_vcdLo, s_bp[0x40], s_bp[0x41], s_bp[0x94]};
    // Returns before any array or texture work, so a skipped draw sends nothing.
    if (gxdebug::skipDraw(facts, tbNow(), retraces(), s_frames)) return;
    seamTrigger(false);
    drawFlags();
    if (length >= 3) {
        const Layout l = vertexLayout(bytes[0] & 7);
        const uint32_t count = be16(bytes + 1);
        const uint8_t* vertices = bytes + 3;
        // Vertices the command really holds: a damaged stream must not make the scan read past it.
        const uint64_t held = l.size == 0 ? 0 : (length - 3) / l.size;
        const uint64_t scanned = count < held ? count : held;
        for (int i = 0; i < l.count; ++i) {
            const Indexed& x = l.indexed[i];
            const Array& a = s_arrays[x.array];
            const uint64_t stride = a.stride == 0 ? 16 : a.stride;
            // The most an index of this width can ask for: stride 12 with 8-bit indices needs 12 *
            // 256 + 16 = 3088 bytes. Once that much is sent, the scan over the vertices can be
            // left out.
            const uint64_t largestNeed = stride * (x.indexBytes == 1 ? 256 : 65536) + 16;
            if (a.sent != 0 && a.sent >= largestNeed) continue;
            uint32_t largest = 0;
            bool any = false;
            for (uint64_t v = 0; v < scanned; ++v) {
                const uint8_t* at = vertices + v * l.size + x.offset;
                for (uint32_t k = 0; k < x.indices; ++k) {
                    const uint32_t index = x.indexBytes == 1 ? at[k] : be16(at + 2 * k);
                    if (index > largest) largest = index;
                    any = true;
                }
            }
            // No vertex, no index: the array is not needed and a missing one must not drop the
            // draw.
            if (!any) continue;
            // The 16 extra bytes cover a last element longer than the stride. Largest index 99 at
            // stride 12 needs 12 * 100 + 16 = 1216 bytes, for which sendArray offers 2048 on a
            // fresh array.
            const uint64_t needed = stride * (uint64_t{largest} + 1) + 16;
            sendArray(x.array, needed);
            // The graphics layer ends the process on a draw that indexes an array it does not hold that far.
            if (a.sent < needed) {
                if (warnDropped())
                    logf("gx", "draw dropped: its array %d (base %08X) ends before index %u", x.array, a.base, largest);
                // Arrays sent for earlier attributes stay sent and are counted in their sent
                // fields; only the draw itself is left out.
                return;
            }
        }
    }
    // Textures go in only once every array is known to reach far enough, and before the draw that
    // uses them.
    prepareTextures();
    if (gxdebug::noMergeBarrierDue(s_bpMask != 0xFFFFFF)) putData(gxdebug::kNoMergeBarrier, 5);
    putData(bytes, length);
    kiln::gx::fifo::finish_draw();
    afterDraw(bytes, length);
}

}  // namespace rt::gfx

// ---- save states: the shadow registers in the section "GFX ", replayed through the translator after a load

namespace rt::gfx {

namespace {

constexpr char kSection[] = "GFX ";

// Fields 2-8 of the section, as read, before anything of the running bridge changes.
struct Saved {
    // Order and sizes are those of the stream: a change here must be made in bridgeSaveState,
    // readSection and kFixed as well.
    uint32_t bp[256];
    uint64_t bpValid[4];
    uint32_t bpMask;
    uint32_t cp[256];
    uint64_t cpValid[4];
    uint32_t xfMem[kXfWords];
    uint16_t xfBlock[kXfWords];
};

bool isValid(const uint64_t* set, uint32_t reg) { return (set[reg >> 6] >> (reg & 63) & 1) != 0; }

// BP registers the replay leaves out: draw done, the tokens and the EFB copy act rather than set state; the
// private markers and the mask are not state of the graphics layer.
bool replaysBp(uint32_t reg) {
    switch (reg) {
    case 0x45:
    case 0x47:
    case 0x48:
    case 0x52:
    case 0x64:
    case 0x65:
    // Palette loads (0x65) come back from their own saved list, through restoreTlutLoads.
    case 0x66:
    case 0x67:
    case 0x7E:
    case 0xFE: return false;
    default: return true;
    }
}

}  // namespace

void bridgeSaveState(state::Writer& w) {
    // Drains the worker before the first read of the shadow, so that everything written below
    // belongs to one moment.
    workerDrain();
    w.tag(kSection);
    w.raw(s_bp, sizeof s_bp);
    w.raw(s_bpValid, sizeof s_bpValid);
    w.raw(&s_bpMask, sizeof s_bpMask);
    w.raw(s_cp, sizeof s_cp);
    w.raw(s_cpValid, sizeof s_cpValid);
    w.raw(s_xfMem, sizeof s_xfMem);
    w.raw(s_xfBlock, sizeof s_xfBlock);
    const std::vector<SavedTlutLoad> loads = savedTlutLoads();
    // The count goes before the entries, since bridgeSectionEndsAt works out the section's start
    // from it.
    const uint64_t count = loads.size();
    w.raw(&count, sizeof count);
    w.raw(loads.data(), loads.size() * sizeof(SavedTlutLoad));
    const uint8_t windows[2] = {screenSpaceWindowFlag(), fillWindowFlag()};
    w.raw(windows, sizeof windows);
}

namespace {

// Reads the section as bridgeSaveState wrote it, without touching the running bridge; false (and the reader failed)
// when it does not read back.
bool readSection(state::Reader& r, Saved& saved, std::vector<SavedTlutLoad>& loads, uint8_t (&windows)[2]) {
    r.tag(kSection);
    r.raw(saved.bp, sizeof saved.bp);
    r.raw(saved.bpValid, sizeof saved.bpValid);
    r.raw(&saved.bpMask, sizeof saved.bpMask);
    r.raw(saved.cp, sizeof saved.cp);
    r.raw(saved.cpValid, sizeof saved.cpValid);
    r.raw(saved.xfMem, sizeof saved.xfMem);
    r.raw(saved.xfBlock, sizeof saved.xfBlock);
    uint64_t count = 0;
    r.raw(&count, sizeof count);
    // Written as a division: a damaged count times 12 would overflow.
    if (r.ok && count <= size_t(r.end - r.pos) / sizeof(SavedTlutLoad)) {
        // The test above bounds the count by the bytes left, so a damaged count cannot ask for a
        // huge allocation.
        loads.resize(size_t(count));
        r.raw(loads.data(), loads.size() * sizeof(SavedTlutLoad));
    } else {
        r.ok = false;
    }
    r.raw(windows, sizeof windows);
    return r.ok;
}

// Both bridgeSectionEndsAt and bridgeLoadState overwrite it, so they must not run at the same
// time, and its contents mean nothing between calls.
Saved s_saved;  // 27 KiB: not on the stack of the load

}  // namespace

bool bridgeSectionEndsAt(const uint8_t* stream, size_t end) {
    // Summed field by field because the stream has no gaps; sizeof Saved could include padding
    // before an aligned member such as cpValid.
    constexpr size_t kFixed = 4 + sizeof Saved::bp + sizeof Saved::bpValid + sizeof Saved::bpMask + sizeof Saved::cp +
                              sizeof Saved::cpValid + sizeof Saved::xfMem + sizeof Saved::xfBlock;
    constexpr size_t kEmpty = kFixed + sizeof(uint64_t) + 2;  // the section with no palette loads
    // The section's length follows from its palette count: the one start whose tag and count agree with it.
    if (end < kEmpty) return false;
    const uint64_t most = (end - kEmpty) / sizeof(SavedTlutLoad);
    for (uint64_t count = 0; count <= most; ++count) {
        // Each further palette load moves the assumed start back by one entry. The start may be
        // unaligned, hence the memcpy for the count.
        const uint8_t* at = stream + end - kEmpty - count * sizeof(SavedTlutLoad);
        uint64_t stored = 0;
        std::memcpy(&stored, at + kFixed, sizeof stored);
        if (stored != count || std::memcmp(at, kSection, 4) != 0) continue;
        state::Reader r(at, size_t(stream + end - at));
        std::vector<SavedTlutLoad> loads;
        uint8_t windows[2] = {0, 0};
        // Tag and count could match by chance, so the section is also read in full and must stop
        // exactly at the end. This fills s_saved but leaves the running bridge alone.
        if (readSection(r, s_saved, loads, windows) && r.pos == stream + end) return true;
    }
    return false;
}

// Restores the shadow only. The values derived from it, such as the vertex descriptor, the array
// bases and the float matrices, and the graphics layer itself follow when bridgeAfterLoad replays
// the registers.
bool bridgeLoadState(state::Reader& r) {
    workerDrain();
    Saved& saved = s_saved;
    std::vector<SavedTlutLoad> loads;
    uint8_t windows[2] = {0, 0};
    // A damaged section changes nothing of the running bridge; the caller refuses the state.
    if (!readSection(r, saved, loads, windows)) return false;
    std::memcpy(s_bp, saved.bp, sizeof s_bp);
    std::memcpy(s_bpValid, saved.bpValid, sizeof s_bpValid);
    // Kept to 24 bits, because a mask counts as pending when it differs from 0xFFFFFF.
    s_bpMask = saved.bpMask & 0xFFFFFF;
    std::memcpy(s_cp, saved.cp, sizeof s_cp);
    std::memcpy(s_cpValid, saved.cpValid, sizeof s_cpValid);
    std::memcpy(s_xfMem, saved.xfMem, sizeof s_xfMem);
    std::memcpy(s_xfBlock, saved.xfBlock, sizeof s_xfBlock);
    restoreTlutLoads(loads);
    restoreMarkerWindows(windows[0] != 0, windows[1] != 0);
    return true;
}

void bridgeAfterLoad() {
    if (!s_enabled) return;
    workerDrain();
    // Set aside because the first replayed BP load would use it up and store only part of its
    // value.
    const uint32_t mask = s_bpMask;
    s_bpMask = 0xFFFFFF;  // the replayed loads are whole
    for (uint32_t reg = 0; reg < 256; ++reg) {
        if (!isValid(s_cpValid, reg)) continue;
        const uint32_t v = s_cp[reg];
        // Built in the form handleCp reads: opcode, register, then the value with its high byte
        // first.
        const uint8_t bytes[6] = {0x08, uint8_t(reg), uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        onCommand(bytes, sizeof bytes);
    }
    static std::vector<uint8_t> xf;
    // Steps by one address, not by the block's length, since loads may overlap. All blocks take
    // the newest words from s_xfMem, so their order does not matter; indexed loads come back as
    // direct ones with the words they fetched.
    for (uint32_t a = 0; a < kXfWords; ++a) {
        if (s_xfBlock[a] == 0) continue;
        // A recorded load may run past the end of the mirrored memory; the replay stops there.
        const uint32_t n = std::min<uint32_t>(s_xfBlock[a], kXfWords - a);
        xf.assign(5 + 4 * n, 0);
        // The header holds the count less one above the address: 12 words to address 0 give
        // 0x000B0000.
        const uint32_t head = (n - 1) << 16 | a;
        xf[0] = 0x10;
        for (int i = 0; i < 4; ++i) xf[1 + i] = uint8_t(head >> (24 - 8 * i));
        for (uint32_t j = 0; j < n; ++j) {
            const uint32_t v = s_xfMem[a + j];
            for (int i = 0; i < 4; ++i) xf[5 + 4 * j + i] = uint8_t(v >> (24 - 8 * i));
        }
        onCommand(xf.data(), uint32_t(xf.size()));
    }
    for (uint32_t reg = 0; reg < 256; ++reg) {
        if (!isValid(s_bpValid, reg) || !replaysBp(reg)) continue;
        const uint32_t v = s_bp[reg];
        const uint8_t bytes[5] = {0x61, uint8_t(reg), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        onCommand(bytes, sizeof bytes);
    }
    resendScissorAndProjection();
    if (mask != 0xFFFFFF) {
        // Set by hand and sent straight to the buffer, after the replayed loads, so that the
        // bridge and the graphics layer both wait with the same mask for the game's next load.
        s_bpMask = mask;
        const uint8_t bytes[5] = {0x61, 0xFE, uint8_t(mask >> 16), uint8_t(mask >> 8), uint8_t(mask)};
        putData(bytes, sizeof bytes);
    }
    // A replayed base equal to the current one leaves sent as it was, so it is cleared here and
    // each array is handed over again at its next use.
    for (Array& a : s_arrays) a.sent = 0;
    resendTexturesAfterLoad();
    setMenuTiling(false);
    logf("state", "renderer state replayed");
}

}  // namespace rt::gfx
