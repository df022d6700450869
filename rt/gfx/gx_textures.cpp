// Texture and palette forwarding: before each draw the graphics layer learns where each texture map's texels lie
// in host memory, with an identity that changes only when the bytes change, and palettes go to sixteen slots with
// ids by content. Memory that an EFB copy filled and the game then overwrote makes the layer drop that copy.
#include "rt/gfx/gx_bridge_internal.h"

#include "rt/events.h"
#include "rt/gfx/gx_debug.h"
#include "rt/gfx/prompt_banner.h"
#include "rt/gfx/texture_dump.h"
#include "rt/log.h"
#include "rt/memory.h"

#include <xxhash.h>

#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

namespace rt::gfx {

namespace {

// What was last forwarded for one texture map. prepareTextures skips a map that is unchanged and
// already handled this frame, so these starting values make the first call forward it.
struct MapState {
    uint8_t changed = 1;
    uint64_t frameStamp = ~uint64_t{0};
    uint32_t slot = ~0u;
    uint32_t paletteId = 0;
};
MapState s_tex[8];

// One palette load, keyed by its 10-bit offset. The bytes are hashed at the first use after the
// load; hashed tells whether that was done, because 0 can itself be a real hash.
struct TlutLoad {
    uint32_t source = 0;
    uint32_t count = 0;
    uint64_t hash = 0;
    uint8_t hashed = 0;
};
std::unordered_map<uint32_t, TlutLoad> s_tlutLoads;

// What the layer was last told about one palette slot. The all-ones tmem lies outside the 10-bit
// offsets, so an empty slot never matches a lookup.
struct TlutSlot {
    uint32_t tmem = ~0u;
    uint32_t format = 0;
    uint32_t source = 0;
    uint32_t count = 0;
    uint32_t id = 0;
};
TlutSlot s_tlutSlots[16];
uint32_t s_tlutNext = 0;
std::unordered_map<uint64_t, uint32_t> s_tlutIds;
uint32_t s_nextTlutId = 1;

// Identity of one texture's bytes: id stays fixed for the entry, and version goes up when a later
// hash differs. A hashTb of 0 means that no time limit holds back the next hash.
struct TexInfo {
    uint32_t id = 0;
    uint32_t version = 0;
    uint64_t hash = 0;
    uint64_t frameStamp = ~uint64_t{0};
    uint64_t hashTb = 0;
};
std::unordered_map<uint64_t, TexInfo> s_texInfo;
uint32_t s_nextTexId = 1;

std::unordered_map<uint32_t, CopyDest> s_copyDests;
std::unordered_set<uint32_t> s_dispDests;
int s_copyEvents = 0;

constexpr uint64_t kRehashTicks = 674999;  // 1/60 s of the time base

// Console texture tables for formats 0-14; format 15 is 16 bits in 4 x 4 blocks of 32 bytes.
struct TexFormat {
    uint8_t bits, blockW, blockH, blockBytes;
};
TexFormat texFormat(uint32_t f) {
    static constexpr TexFormat kFormats[15] = {
        {4, 8, 8, 32},  {8, 8, 4, 32},  {8, 8, 4, 32},  {16, 4, 4, 32}, {16, 4, 4, 32},
        {16, 4, 4, 32}, {32, 4, 4, 64}, {16, 4, 4, 32}, {4, 8, 8, 32},  {8, 8, 4, 32},
        {16, 4, 4, 32}, {16, 4, 4, 32}, {16, 4, 4, 32}, {16, 4, 4, 32}, {4, 8, 8, 32},
    };
    return f < 15 ? kFormats[f] : TexFormat{16, 4, 4, 32};
}

// Sizes round up to whole blocks: a 10 x 10 image in format 14 takes 2 x 2 blocks of 8 x 8 texels,
// which is 128 bytes.
uint64_t levelBytes(uint32_t format, uint32_t w, uint32_t h) {
    const TexFormat t = texFormat(format);
    return uint64_t{t.blockBytes} * ((w + t.blockW - 1) / t.blockW) * ((h + t.blockH - 1) / t.blockH);
}

// Maps 0-3 and 4-7 have register banks 0x20 apart: offset 0x18 gives 0x9A for map 2 and 0xB9 for
// map 5.
uint32_t mapReg(int map, uint32_t offset) {
    return map < 4 ? 0x80 + offset + map : 0xA0 + offset + (map - 4);
}

// The palette slot of a paletted map; sends the palette when the slot changes.
uint32_t preparePalette(uint32_t tlutReg) {
    const uint32_t tmem = tlutReg & 0x3FF;
    const uint32_t format = (tlutReg >> 10) & 3;
    const auto load = s_tlutLoads.find(tmem);
    if (load == s_tlutLoads.end()) return 0;
    TlutLoad& t = load->second;
    const uint8_t* entries = physPtr(t.source, t.count * 2);
    if (entries == nullptr) return 0;
    if (!t.hashed) {
        t.hash = XXH3_64bits(entries, size_t{t.count} * 2);
        t.hashed = 1;
    }
    // Equal bytes with another format or count need another id. The count is at most 0x7FF * 16 =
    // 32752, so it fills bits 40-54 and stays clear of the format in bits 60-61.
    const uint64_t key = t.hash ^ (uint64_t{format} << 60) ^ (uint64_t{t.count} << 40);
    auto [idAt, added] = s_tlutIds.try_emplace(key, s_nextTlutId);
    if (added) ++s_nextTlutId;
    const uint32_t id = idAt->second;
    // 16 means no slot was found. A slot with the same offset and format is reused, so reloading
    // that place replaces its palette instead of pushing out another; otherwise slots are taken in
    // turn.
    uint32_t slot = 16;
    for (uint32_t i = 0; i < 16; ++i) {
        if (s_tlutSlots[i].tmem == tmem && s_tlutSlots[i].format == format) {
            slot = i;
            break;
        }
    }
    if (slot == 16) slot = s_tlutNext++ % 16;
    TlutSlot& s = s_tlutSlots[slot];
    // The source is compared as well as the id, because the record carries a host pointer, and
    // equal bytes at a new place would leave the old pointer in use.
    if (s.tmem == tmem && s.format == format && s.id == id && s.source == t.source && s.count == t.count) return slot;
    s = {tmem, format, t.source, t.count, id};
    aur(0x0031);
    put8(static_cast<uint8_t>(slot));
    putHost(entries);
    put32(format);
    put16(static_cast<uint16_t>(t.count));
    put32(id);
    put32(0);
    return slot;
}

// A texture over an EFB copy's destination: still the copy, or the copy is dropped.
void checkCopy(uint32_t address, const uint8_t* host, uint32_t w, uint32_t h, uint32_t format) {
    const auto at = s_copyDests.find(address);
    if (at == s_copyDests.end() || at->second.frameStamp == s_frames) return;
    CopyDest& c = at->second;
    c.frameStamp = s_frames;
    const uint8_t* bytes = physPtr(address, c.size);
    if (bytes == nullptr) return;
    const uint64_t hash = XXH3_64bits(bytes, c.size);
    if (hash == c.hash) return;
    const uint32_t bitsPerTexel = texFormat(format).bits;
    // Changed memory still counts as the copy if the texture has the copy's size and texel depth,
    // or if the address is a display destination. A 320 x 240 copy of 16 bits survives being read
    // as 320 x 240 in format 4, but not as 160 x 240.
    const bool still = (w == c.width && h == c.height && bitsPerTexel == c.bits) || s_dispDests.count(address) != 0;
    if (s_copyEvents < 50) {
        ++s_copyEvents;
        logf("gx", "texture at %08X (%ux%u, %u bits): memory changed since an EFB copy (%ux%u, %u bits) went there: %s",
             address, w, h, bitsPerTexel, c.width, c.height, c.bits, still ? "still the copy" : "copy dropped");
    }
    if (still) {
        c.hash = hash;
        return;
    }
    // Erased only after the log line, which still reads the record through c.
    s_copyDests.erase(at);
    aur(0x0034);
    putHost(host);
}

void sendMap(int m, uint32_t address, const uint8_t* host, uint32_t w, uint32_t h, uint32_t format, uint32_t slot,
             uint32_t mode0, uint32_t mode1, uint32_t image0, bool paletted) {
    // Must run before copyDest is read: it may erase the record, and the texture then has to be
    // hashed and numbered like any other.
    checkCopy(address, host, w, h, format);
    const uint32_t maxLod = (mode1 >> 8) & 0xFF;
    const uint32_t filter = (mode0 >> 5) & 3;
    const bool mipmapped = maxLod != 0 && (filter == 1 || filter == 2);
    const uint64_t baseBytes = levelBytes(format, w, h);
    // host was checked for only 32 bytes, so the log and the dump use this pointer, checked for
    // the whole top level.
    const uint8_t* base = physPtr(address, static_cast<uint32_t>(baseBytes));
    if (gxdebug::switches().texLog && base != nullptr) {
        const unsigned long long hash = XXH64(base, baseBytes, 0);
        char tlut[16] = "";
        if (paletted) snprintf(tlut, sizeof tlut, "_%u", slot);
        logf("tex", "map %u: %08X %ux%u fmt %u tlut %u mips %d mode0 %06X mode1 %06X: tex1_%ux%u%s_%016llx%s_%u", m,
             address, w, h, format, slot, mipmapped, mode0, mode1, w, h, mipmapped ? "_m" : "", hash, tlut, format);
    }
    const bool copyDest = s_copyDests.count(address) != 0;
    if (base != nullptr) {
        buttonIconsNoteTexture(format, w, h, base, static_cast<uint32_t>(baseBytes));
        if (!copyDest && texdump::directory() != nullptr) {
            // The dump hashes its own byte count of the top level (the formats it cannot decode count as 4 x 4
            // blocks of 32 bytes), so it gets a pointer checked for that many.
            const uint64_t dumpBytes = texdump::topLevelBytes(format, w, h);
            const uint8_t* texels =
                dumpBytes <= baseBytes ? base : physPtr(address, static_cast<uint32_t>(dumpBytes));
            const auto load = s_tlutLoads.find(s_bp[mapReg(m, 0x18)] & 0x3FF);
            const TlutLoad* t = paletted && load != s_tlutLoads.end() ? &load->second : nullptr;
            const uint8_t* entries = t ? physPtr(t->source, t->count * 2) : nullptr;
            if (texels != nullptr)
                texdump::dump(format, w, h, mipmapped, texels, (s_bp[mapReg(m, 0x18)] >> 10) & 3, entries,
                              entries ? t->count : 0);
        }
    }
    // A live EFB copy, or a texture whose levels cannot be reached, is sent with 0 and 0; ids
    // given out below start at 1.
    uint32_t id = 0, version = 0;
    if (!copyDest) {
        const uint32_t levels = mipmapped ? maxLod / 16 + 1 : 1;
        uint64_t size = 0;
        // Adds up the mip chain, halving each side down to 1: a maxLod of 16 on a 64 x 32 texture
        // in format 14 gives two levels, 1024 + 256 = 1280 bytes.
        for (uint32_t i = 0, lw = w, lh = h; i < levels; ++i) {
            size += levelBytes(format, lw, lh);
            lw = lw > 1 ? lw / 2 : 1;
            lh = lh > 1 ? lh / 2 : 1;
        }
        // The 32 MiB limit also keeps the cast to 32 bits from cutting the size.
        if (const uint8_t* all = size <= 0x2000000 ? physPtr(address, static_cast<uint32_t>(size)) : nullptr) {
            const uint64_t key = ((uint64_t{address} << 32) | (uint64_t{image0} * 2) | (mipmapped ? 1 : 0)) ^
                                 (uint64_t{levels} << 56);
            auto [at, added] = s_texInfo.try_emplace(key);
            TexInfo& t = at->second;
            if (added) t.id = s_nextTexId++;
            const uint64_t now = tbNow();
            // Hashes at most once per frame, and only when more than kRehashTicks have passed
            // since the last hash. A texture rewritten 300000 ticks after its hash therefore keeps
            // its version until a later frame is past the limit.
            if (t.frameStamp != s_frames && (t.hashTb == 0 || now - t.hashTb > kRehashTicks)) {
                t.frameStamp = s_frames;
                const uint64_t hash = XXH3_64bits(all, size);
                // The first hash of a new entry only sets the baseline, so its version stays 0.
                if (t.hashTb != 0 && hash != t.hash) ++t.version;
                t.hash = hash;
                t.hashTb = now;
            }
            id = t.id;
            version = t.version;
        }
    }
    aur(0x0030);
    put8(static_cast<uint8_t>(m));
    putHost(host);
    put32(w);
    put32(h);
    put32(format);
    put32(slot);
    put8(mipmapped ? 1 : 0);
    put32(id);
    put32(version);
}

}  // namespace

void markTextureChanged(int map) { s_tex[map].changed = 1; }

// The source comes from BP 0x64, so that register must be written first. A value of 0x4380 means
// offset 0x380 and 16 * 16 = 256 entries. Clearing hashed makes the bytes count afresh even when
// the source is the same.
void paletteLoad(uint32_t value) {
    TlutLoad& t = s_tlutLoads[value & 0x3FF];
    t.source = (s_bp[0x64] << 5) & 0x3FFFFE0;
    t.count = ((value >> 10) & 0x7FF) * 16;
    t.hash = 0;
    t.hashed = 0;
}

// Each map is handled again in every new frame, even with untouched registers, because checkCopy
// and the hashing in sendMap are what notice bytes written in the meantime.
void prepareTextures() {
    for (int m = 0; m < 8; ++m) {
        MapState& s = s_tex[m];
        const uint32_t mode0 = s_bp[mapReg(m, 0)], mode1 = s_bp[mapReg(m, 4)];
        const uint32_t image0 = s_bp[mapReg(m, 8)], image3 = s_bp[mapReg(m, 0x14)];
        const uint32_t tlutReg = s_bp[mapReg(m, 0x18)];
        const uint32_t format = (image0 >> 20) & 0xF;
        const bool paletted = format == 8 || format == 9 || format == 10;
        // Paletted maps go on even when unchanged, because a palette load can alter what they show
        // without touching the map's own registers.
        if (!s.changed && s.frameStamp == s_frames && !paletted) continue;
        const uint32_t address = (image3 << 5) & 0x3FFFFE0;
        const uint32_t w = (image0 & 0x3FF) + 1, h = ((image0 >> 10) & 0x3FF) + 1;
        const uint8_t* host = address != 0 ? physPtr(address, 32) : nullptr;
        uint32_t slot = 0;
        if (paletted && host != nullptr) slot = preparePalette(tlutReg);
        const uint32_t paletteId = paletted ? s_tlutSlots[slot].id : 0;
        if (!s.changed && s.frameStamp == s_frames && s.slot == slot && s.paletteId == paletteId) continue;
        // Recorded before the host check, so an unpaletted map without reachable memory waits for
        // a register change or the next frame.
        s.changed = 0;
        s.frameStamp = s_frames;
        s.slot = slot;
        s.paletteId = paletteId;
        if (host == nullptr) continue;
        sendMap(m, address, host, w, h, format, slot, mode0, mode1, image0, paletted);
    }
}

// The pointer survives the adding of other records but not the erasing of its own, which checkCopy
// can do during prepareTextures, so it should not be kept.
CopyDest* findCopyDest(uint32_t address) {
    const auto at = s_copyDests.find(address);
    return at == s_copyDests.end() ? nullptr : &at->second;
}
CopyDest& copyDestFor(uint32_t address) { return s_copyDests[address]; }
void dropCopyDest(uint32_t address) { s_copyDests.erase(address); }
bool isDisplayDest(uint32_t address) { return s_dispDests.count(address) != 0; }
void noteDisplayDest(uint32_t address) { s_dispDests.insert(address); }

std::vector<SavedTlutLoad> savedTlutLoads() {
    std::vector<SavedTlutLoad> out;
    out.reserve(s_tlutLoads.size());
    for (const auto& [tmem, t] : s_tlutLoads) out.push_back({tmem, t.source, t.count});
    return out;
}

void restoreTlutLoads(const std::vector<SavedTlutLoad>& loads) {
    s_tlutLoads.clear();
    // Hashed again when next used; a later record for the same offset replaces an earlier one.
    for (const SavedTlutLoad& l : loads) s_tlutLoads[l.tmem] = {l.source, l.count, 0, 0};
}

void resendTexturesAfterLoad() {
    // Empty slots match nothing, so each palette goes out again at its next use. s_tlutIds is
    // kept, so equal palettes keep their ids.
    for (TlutSlot& s : s_tlutSlots) s = {};
    for (int m = 0; m < 8; ++m) markTextureChanged(m);
    for (auto& [key, t] : s_texInfo) {
        t.frameStamp = ~uint64_t{0};
        t.hashTb = 0;
    }
}

// The id counters restart together with their maps; restarting a counter alone would hand out ids
// that old entries still hold.
void resetTexturesForTests() {
    for (MapState& m : s_tex) m = {};
    s_tlutLoads.clear();
    for (TlutSlot& s : s_tlutSlots) s = {};
    s_tlutNext = 0;
    s_tlutIds.clear();
    s_nextTlutId = 1;
    s_texInfo.clear();
    s_nextTexId = 1;
    s_copyDests.clear();
    s_dispDests.clear();
    s_copyEvents = 0;
}

}  // namespace rt::gfx
