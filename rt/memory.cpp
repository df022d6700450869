/*
 * Backs the 32-bit guest address space with one 4 GiB host reservation, so that a guest address is
 * an offset from g_base. MEM1 appears in it twice, while the virtual window is translated in
 * software: vmMiss() walks the guest's hashed page table, lets the game's handler fill in absent
 * pages, and caches the frame in g_vmRead and g_vmWrite. Changes to the segment registers or SDR1
 * empty that cache. Host faults inside the reservation come to onSegv(), which either turns the
 * piece into zeroed memory or ends the run with a report. memInit() must succeed before guest
 * memory is used.
 */
#include "rt/memory.h"

#include "rt/cpu.h"
#include "rt/crash_text.h"
#include "rt/events.h"
#include "rt/log.h"
#include "rt/process.h"
#include "rt/region.h"
#include "rt/state_stream.h"
#include "rt/threads.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <link.h>
#include <string>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#include <unordered_map>
#include <xxhash.h>

namespace rt {

uint8_t* g_base = nullptr;
// One host frame pointer per 4 KiB page of the window; null sends the access to vmMiss(). Loads
// and stores have separate tables so that a page can be cached for reading while its first store
// still has to come through and mark it changed.
uint8_t* g_vmRead[kVmPages];
uint8_t* g_vmWrite[kVmPages];

namespace {

// 4 GiB, one byte for every 32-bit guest address.
constexpr uint64_t kSpaceSize = 0x100000000;
constexpr size_t kStacksSize = 0x10000000;
constexpr size_t kLockedCacheMapped = 0x10000;
// Must be a power of two, for the rounding mask in commitPastMem1(), and a multiple of the host
// page size, for mprotect.
constexpr size_t kPastMem1Piece = 0x10000;
void* const kPreferredBase = reinterpret_cast<void*>(kGuestBaseAt);
void* const kPreferredStacks = reinterpret_cast<void*>(kFiberStacksAt);

uint8_t* s_stacks = nullptr;
// Set once by memInit(). onSegv() compares against it to decide whether curCtx() belongs to the
// faulting thread.
long s_guestTid = 0;
// Atomic because host threads can also touch addresses past MEM1 and commit pieces at the same
// time.
std::atomic<uint32_t> s_commits{0};

// Indexed by the top four bits of an effective address, so each register covers 256 MiB.
uint32_t s_sr[16];
uint32_t s_sdr1 = 0;
bool s_log = false;
uint64_t s_faults = 0;
// The watched range is half open, from s_rwLo up to but not including s_rwHi. Equal values mean
// that nothing is watched.
uint32_t s_rwLo = 0;
uint32_t s_rwHi = 0;
// -1 until the first page fault with a game handler reads CVN_VM_SLOTS. Any nonzero value logs new
// pages; vmAramReport() needs a positive one.
int s_aramLog = -1;

enum class WalkStatus { ok, noEntry, protection };

// Result of one table walk. pteAddr is the physical address of the whole 8-byte entry, so word1,
// its second word, lies at pteAddr + 4. canStore is worked out for loads too, because vmMiss()
// needs it to fill the store table.
struct Walk {
    WalkStatus status;
    uint32_t pteAddr;
    uint32_t word1;
    bool canStore;
};

// MAP_FIXED replaces whatever is mapped there, so at and len must lie inside a range already
// reserved by this process.
bool mapAt(uint8_t* at, size_t len, int flags, int fd) {
    return mmap(at, len, PROT_READ | PROT_WRITE, flags | MAP_FIXED, fd, 0) == at;
}

int hashProgramSegments(dl_phdr_info* info, size_t, void* out) {
    uint64_t hash = 0;
    uint64_t seed = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        // The seed rises with each executable segment, so two equal segments do not cancel out in
        // the XOR and their order counts.
        hash ^= XXH3_64bits_withSeed(reinterpret_cast<const void*>(info->dlpi_addr + ph.p_vaddr), ph.p_filesz, seed++);
    }
    *static_cast<uint64_t*>(out) = hash;
    return 1;  // the program is listed first; shared libraries are not part of the identity
}

uint64_t codeHash() {
    uint64_t hash = 0;
    dl_iterate_phdr(hashProgramSegments, &hash);
    return hash;
}

void flushTables() {
    memset(g_vmRead, 0, sizeof g_vmRead);
    memset(g_vmWrite, 0, sizeof g_vmWrite);
}

// Guest words are big-endian, and the page table is expected in MEM1; any other address is fatal.
uint32_t pteWord(uint32_t pa) {
    const uint8_t* p = physPtr(pa, 4);
    if (!p) fatal("page table read outside MEM1 at %08X", pa);
    return detail::loadBe<uint32_t>(p);
}

// Physical address of a 64-byte entry group. The low 10 hash bits choose the group; the upper 9
// replace the low origin bits where the SDR1 mask has ones. With SDR1 = 0x01FC0003 and hash =
// 0xC05, the upper part is 3 and the lower 5, giving 0x01FF0140.
uint32_t ptegAddr(uint32_t hash) {
    const uint32_t mask = s_sdr1 & 0x1FF;
    const uint32_t orgLow = (s_sdr1 >> 16) & 0x1FF;
    return (s_sdr1 & 0xFFFF0000) | ((((hash >> 10) & mask) | (orgLow & ~mask)) << 16) | ((hash & 0x3FF) << 6);
}

// Checks the eight entries of a group for the valid bit, segment ID, abbreviated page index and
// the bit telling primary from secondary hash. *at is written only on a match.
bool findPte(uint32_t pteg, uint32_t vsid, uint32_t api, bool secondary, uint32_t* at) {
    for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t pa = pteg + 8 * i;
        const uint32_t w0 = pteWord(pa);
        if ((w0 & 0x80000000) && ((w0 >> 7) & 0xFFFFFF) == vsid && (w0 & 0x3F) == api &&
            bool(w0 & 0x40) == secondary) {
            *at = pa;
            return true;
        }
    }
    return false;
}

// Translates one address by the PowerPC hashed page table, without changing the table. For ea =
// 0x7F012345 the segment register is number 7, the abbreviated index 0x3C and the 16-bit page
// index 0xF012.
Walk walk(uint32_t ea, bool write) {
    const uint32_t sr = s_sr[ea >> 28];
    if (sr & 0x80000000) return {WalkStatus::noEntry, 0, 0, false};
    const uint32_t vsid = sr & 0xFFFFFF;
    const uint32_t api = (ea >> 22) & 0x3F;
    const uint32_t hash = (sr & 0x7FFFF) ^ ((ea >> 12) & 0xFFFF);
    uint32_t at = 0;
    // The second probe uses the complemented hash and accepts only entries marked as secondary.
    if (!findPte(ptegAddr(hash), vsid, api, false, &at) && !findPte(ptegAddr(~hash), vsid, api, true, &at))
        return {WalkStatus::noEntry, 0, 0, false};
    const uint32_t w1 = pteWord(at + 4);
    const uint32_t pp = w1 & 3;
    // With the segment's key bit set a store needs protection value 2; without it every value but
    // 3 allows stores.
    const bool canStore = (sr & 0x40000000) ? pp == 2 : pp != 3;
    if (write && !canStore) return {WalkStatus::protection, at, w1, false};
    return {WalkStatus::ok, at, w1, canStore};
}

// The variable holds a hexadecimal address and an optional length: "7F001000,20" watches 7F001000
// up to 7F001020. Without a comma the length is 4.
void readRwatch() {
    const char* v = getenv("CVN_RWATCH");
    if (!v || !*v) return;
    char* end = nullptr;
    const uint32_t lo = uint32_t(strtoul(v, &end, 16));
    const uint32_t len = *end == ',' ? uint32_t(strtoul(end + 1, nullptr, 16)) : 4;
    s_rwLo = lo;
    s_rwHi = lo + len;
    logf("rwatch", "watching reads of %08X-%08X", s_rwLo, s_rwHi);
}

bool rwatchOverlaps(uint32_t pageEa) { return s_rwLo < s_rwHi && pageEa < s_rwHi && s_rwLo < pageEa + 0x1000; }

// Counts reads by function, address and return address. The first read of a combination is logged,
// later ones at most about once a second, so a busy loop does not flood the log.
void rwatchNote(const Ctx& ctx, uint32_t ea) {
    struct Note {
        uint64_t lastTb = 0;
        uint64_t count = 0;
    };
    static std::unordered_map<uint64_t, Note> s_notes;
    Note& n = s_notes[(uint64_t(ctx.lastEntry) << 32 | ea) ^ (uint64_t(ctx.lr) << 12)];
    ++n.count;
    const uint64_t now = tbNow();
    if (n.count == 1 || now - n.lastTb > kTbPerSecond) {
        n.lastTb = now;
        logf("rwatch", "read %08X in %s (lr %08X), %llu reads", ea, describeAddr(ctx.lastEntry).c_str(), ctx.lr,
             (unsigned long long)n.count);
    }
}

void noteNewPage(const Ctx& ctx) {
    static const uint32_t mapWord = regionAddr(usa::kVmPageSlots);
    const uint32_t map = rd32(mapWord);
    if (map == 0 || ctx.dar < 0x7F000000) return;
    // 0xFFFF in the game's 16-bit page map marks a page without a slot; faults on other pages are
    // not logged. The index counts 4 KiB pages from 0x7F000000.
    if (rd16(map + ((ctx.dar - 0x7F000000) >> 12) * 2) != 0xFFFF) return;
    std::string chain = guestBacktrace();
    if (!chain.empty() && chain.back() == '\n') chain.pop_back();
    logf("vmslot", "new page %08X (%s %08X) in %s; %s", ctx.dar & ~0xFFFu, (ctx.dsisr & 0x02000000) ? "write" : "read",
         ctx.dar, describeAddr(ctx.lastEntry).c_str(), chain.c_str());
}

// A data storage exception, handled in place by the game's own page-fault handler when it has installed one.
void pageFault(Ctx& ctx, uint32_t ea, bool write, WalkStatus status) {
    ctx.dar = ea;
    // PowerPC fault causes: 0x40000000 no translation, 0x08000000 protection, 0x02000000 store.
    // walk() reports protection for stores alone, so that case needs no check of write.
    ctx.dsisr = status == WalkStatus::protection ? 0x0A000000 : write ? 0x42000000 : 0x40000000;
    ++s_faults;
    if (s_log)
        logf("vm", "DSI %s %08X (dsisr %08X), fault #%llu", write ? "write" : "read", ea, ctx.dsisr,
             (unsigned long long)s_faults);
    static const uint32_t handlerWord = regionAddr(usa::kDsiHandler);
    const uint32_t handler = rd32(handlerWord);
    if (handler == 0) {
        deliverException(ctx, 2, ctx.lastEntry);
        return;
    }
    if (s_aramLog < 0) {
        const char* v = getenv("CVN_VM_SLOTS");
        s_aramLog = v ? int(strtol(v, nullptr, 10)) : 0;
    }
    if (s_aramLog != 0) noteNewPage(ctx);

    // The handler runs as a nested call on this same context, and the interrupted code must not
    // notice it. Everything is put back afterwards except lastEntry, which keeps the value the
    // handler left.
    const Ctx saved = ctx;
    // The frame and OS context record the guest's exception code would build on the current stack.
    const uint32_t sp = ctx.gpr[1];
    // The new frame starts at sp - 716 with the back chain, and the record begins 8 bytes above
    // it. The highest field written, at 0x19C, still ends below the old sp, so the interrupted
    // function's frame is untouched.
    const uint32_t rec = sp - 708;
    wr32(sp - 716, sp);
    for (uint32_t i = 0; i < 32; ++i) wr32(rec + 4 * i, ctx.gpr[i]);
    wr32(rec + 0x080, ctx.getcr());
    wr32(rec + 0x084, ctx.lr);
    wr32(rec + 0x088, ctx.ctr);
    // Rebuilds the XER word from its split fields: summary overflow, overflow and carry in the top
    // three bits, the byte count at the bottom.
    wr32(rec + 0x08C, ctx.xerSo << 31 | ctx.xerOv << 30 | ctx.xerCa << 29 | ctx.xerCount);
    wr32(rec + 0x198, ctx.lastEntry);
    wr32(rec + 0x19C, ctx.msr);
    ctx.srr0 = ctx.lastEntry;
    ctx.srr1 = ctx.msr;
    // The net effect is to clear the external interrupt bit (0x8000) and set the other four, so
    // the handler starts with interrupts off and translation on.
    ctx.msr = (ctx.msr & ~0xA032u) | 0x2032;
    ctx.gpr[1] = sp - 716;
    // Arguments of the handler: the exception number, 2 as in deliverException() above, and the
    // context record.
    ctx.gpr[3] = 2;
    ctx.gpr[4] = rec;
    ctx.lr = 0;
    dispatch(ctx, handler);
    const uint32_t lastEntry = ctx.lastEntry;
    ctx = saved;
    ctx.lastEntry = lastEntry;
}

// The ranges start right after the 32 MiB of each MEM1 view. The scratch area lies in the first
// one but is mapped from the start, so it does not normally fault.
bool inPastMem1(uint32_t ea) {
    return (ea >= 0x82000000 && ea <= 0x8FFFFFFF) || (ea >= 0xC2000000 && ea <= 0xC7FFFFFF);
}

// On hardware these addresses read as zeros without a fault: make the piece ordinary memory and retry.
bool commitPastMem1(uint32_t ea, bool write, bool onGuestThread) {
    // Opens the whole 64 KiB piece around ea: 0x82012345 opens 0x82010000 to 0x8201FFFF. Anonymous
    // memory starts as zeros.
    if (mprotect(g_base + (ea & ~uint32_t(kPastMem1Piece - 1)), kPastMem1Piece, PROT_READ | PROT_WRITE) != 0)
        return false;
    // fetch_add returns the old count, so the first eight commits are reported and later ones stay
    // silent.
    if (s_commits.fetch_add(1) < 8) {
        // Inside the fault handler: the line is written without the log's lock and stdio.
        CrashText t(STDERR_FILENO);
        t.logHead("mem").str(write ? "write to " : "read of ").hex(ea, 8);
        t.str(", past the end of MEM1 (as on hardware: zeros, no fault)");
        if (onGuestThread) t.str(" in ").guestAddr(curCtx().lastEntry).str("\n");
        else t.str(" by a host thread\n");
    }
    return true;
}

// Subtracting len from the size avoids overflow near the top of the address range; len must not
// exceed kMem1Size. For len = 4 the last accepted address is 0x81FFFFFC.
bool inMem1(uint32_t ea, uint32_t len) { return ea >= kMem1 && ea - kMem1 <= kMem1Size - len; }

}  // namespace

void* reserve(void* preferred, size_t len) {
    constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    // MAP_FIXED_NOREPLACE fails when something already lies there, where plain MAP_FIXED would
    // silently replace it.
    void* p = mmap(preferred, len, PROT_NONE, flags | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == preferred) return p;
    if (p != MAP_FAILED) munmap(p, len);  // a kernel that ignores the flag takes it as a hint only
    p = mmap(nullptr, len, PROT_NONE, flags, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// A second call changes nothing. g_base is set only after every mapping exists, so a non-null
// value means the layout is complete.
bool memInit() {
    if (g_base) return true;
    // An anonymous file: MEM1 is shared between its two views, never with another process.
    const int fd = memfd_create("corvane_mem1", MFD_CLOEXEC);
    if (fd < 0) return false;
    if (ftruncate(fd, kMem1Size) != 0) {
        close(fd);
        return false;
    }
    auto* base = static_cast<uint8_t*>(reserve(kPreferredBase, kSpaceSize));
    if (!base) {
        close(fd);
        return false;
    }
    // These pieces replace parts of the inaccessible reservation. The rest stays without access,
    // so a stray guest access faults and reaches onSegv() instead of hitting unrelated host
    // memory.
    const bool mapped = mapAt(base + kMem1, kMem1Size, MAP_SHARED, fd) &&
                        mapAt(base + kMem1Mirror, kMem1Size, MAP_SHARED, fd) &&
                        mapAt(base + kLockedCache, kLockedCacheMapped, MAP_PRIVATE | MAP_ANONYMOUS, -1) &&
                        mapAt(base + kScratch, kScratchSize, MAP_PRIVATE | MAP_ANONYMOUS, -1);
    close(fd);  // the mappings keep the file
    auto* stacks = mapped ? static_cast<uint8_t*>(reserve(kPreferredStacks, kStacksSize)) : nullptr;
    if (!stacks) {
        // Releases the reservation together with the pieces already mapped into it.
        munmap(base, kSpaceSize);
        return false;
    }
    if (base != kPreferredBase || stacks != kPreferredStacks)
        logf("mem", "guest memory at %p, stacks at %p (not the fixed addresses: save states of other sessions will not load)",
             static_cast<void*>(base), static_cast<void*>(stacks));
    s_stacks = stacks;
    s_guestTid = hostThreadId();
    s_log = envFlag("CVN_VM_LOG");
    g_base = base;

    struct sigaction sa {};
    sa.sa_sigaction = onSegv;
    // A fault inside a report must reach the report's own handling, not kill the process by the signal.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    // Installed last, because onSegv() needs g_base to turn a host address into a guest one.
    return sigaction(SIGSEGV, &sa, nullptr) == 0 && sigaction(SIGBUS, &sa, nullptr) == 0;
}

uint8_t* fiberStackRegion() { return s_stacks; }

std::array<uint64_t, 4> hostLayout() {
    static const uint64_t hash = codeHash();
    return {0x200000, hash, uint64_t(reinterpret_cast<uintptr_t>(g_base)), uint64_t(reinterpret_cast<uintptr_t>(s_stacks))};
}

long hostThreadId() { return long(gettid()); }

// Slow path of a window access whose page is not cached. Returns the start of the 4 KiB host
// frame, not the byte at ea, and does not return without a valid frame.
uint8_t* vmMiss(uint32_t ea, bool write) {
    Ctx& ctx = curCtx();
    // The comma expression runs readRwatch() once, on the first miss, before the range is tested
    // below.
    static const bool rwatchRead = (readRwatch(), true);
    (void)rwatchRead;
    if (!write && ea >= s_rwLo && ea < s_rwHi) rwatchNote(ctx, ea);

    Walk w{};
    // Each delivery may change the guest's page table, so the walk is repeated after it. Eight
    // deliveries are allowed; if the walk still fails after them, the run ends instead of looping
    // forever.
    for (int deliveries = 0;; ++deliveries) {
        w = walk(ea, write);
        if (w.status == WalkStatus::ok) break;
        if (deliveries == 8) fatal("the page fault handler did not map %08X (%s)", ea, write ? "write" : "read");
        pageFault(ctx, ea, write, w.status);
    }

    // Does what the hardware does on an access: sets the referenced bit (0x100) and, for a store,
    // the changed bit (0x80). The entry is written back only if a bit was new.
    const uint32_t word1 = w.word1 | 0x100 | (write ? 0x80 : 0);
    if (word1 != w.word1) detail::storeBe<uint32_t>(physPtr(w.pteAddr + 4, 4), word1);
    const uint32_t rpn = word1 & 0xFFFFF000;
    uint8_t* frame = physPtr(rpn, 0x1000);
    if (!frame) fatal("VM page %08X maps to frame %08X outside MEM1", ea & ~0xFFFu, rpn);
    const uint32_t page = (ea - kVmBase) >> 12;
    if (page < kVmPages) {
        // Pages under the read watch stay uncached for loads, so every load of them comes back here.
        g_vmRead[page] = rwatchOverlaps(ea & ~0xFFFu) ? nullptr : frame;
        // Stores go straight to the frame only once the guest entry records the page as changed.
        g_vmWrite[page] = (word1 & 0x80) && w.canStore ? frame : nullptr;
    }
    return frame;
}

// Bytes from 0x80000000 on (an access at the window's very end) come from MEM1 by the ordinary rule.
uint32_t rdSplit(uint32_t ea, int n) {
    // Collects the bytes in big-endian order, each through its own translation, because
    // neighbouring pages can have unrelated frames. For four bytes at 0x7FFFFFFE, two come from
    // the window and two from MEM1.
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        const uint32_t a = ea + uint32_t(i);
        v = v << 8 | (detail::isDirect(a) ? rd8(a) : *detail::windowLoad(a));
    }
    return v;
}

void wrSplit(uint32_t ea, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) {
        const uint32_t a = ea + uint32_t(i);
        // The highest byte goes to the lowest address: v = 0x1234 with n = 2 stores 0x12, then
        // 0x34.
        const auto b = uint8_t(v >> (8 * (n - 1 - i)));
        if (detail::isDirect(a)) *detail::directPtr(a) = b;
        else *detail::windowStore(a) = b;
    }
}

void vmSetSdr1(uint32_t value) {
    s_sdr1 = value;
    // Cached pointers came from walks of the old table and would keep the old translation alive.
    flushTables();
    s_log = envFlag("CVN_VM_LOG");
    if (s_log) logf("vm", "SDR1 = %08X", value);
}

void mtsr(Ctx&, uint32_t sr, uint32_t value) {
    s_sr[sr & 15] = value;
    // Empties all pages rather than just those of this segment, which is simpler and costs only
    // new misses.
    flushTables();
}

uint32_t mfsr(Ctx&, uint32_t sr) { return s_sr[sr & 15]; }

void tlbie(Ctx&, uint32_t ea) {
    // One signed comparison rejects both sides: addresses below the window, and those from
    // 0x80000000 on, which are negative as int32_t. The page index below is therefore not taken
    // from outside the window.
    if (int32_t(ea) < int32_t(kVmBase)) return;
    const uint32_t page = (ea - kVmBase) >> 12;
    g_vmRead[page] = nullptr;
    g_vmWrite[page] = nullptr;
}

void vmFlushAll() { flushTables(); }

// Written as raw host-order values; vmLoadState() must read them in the same order and sizes.
void vmSaveState(state::Writer& w) {
    w.raw(s_sr, sizeof s_sr);
    w.raw(&s_sdr1, sizeof s_sdr1);
}

void vmLoadState(state::Reader& r) {
    r.raw(s_sr, sizeof s_sr);
    r.raw(&s_sdr1, sizeof s_sdr1);
    // The host tables are not saved, so the pointers of the state being replaced must go; misses
    // fill them again.
    flushTables();
}

// Counts the game's page slots by state and address and logs them with the changes since the last
// report. It stays silent until a page fault has read a positive CVN_VM_SLOTS.
void vmAramReport() {
    if (s_aramLog <= 0) return;
    static const uint32_t tableWord = regionAddr(usa::kVmAramSlots);
    // Counts of the previous report, kept between calls. They start at zero, so the first report
    // lists every occupied 64 KiB block as a change.
    static uint32_t s_prev64k[256];
    const uint32_t table = rd32(tableWord);
    if (table == 0) return;
    uint32_t byTop[16] = {};
    uint32_t byMib[16] = {};
    uint32_t by64k[256] = {};
    for (uint32_t i = 0; i < 1536; ++i) {
        // The records follow a 4-byte head and take 12 bytes each: a 16-bit state at offset 0, the
        // address at offset 4.
        const uint32_t rec = table + 4 + 12 * i;
        const uint32_t state = rd16(rec);
        const uint32_t addr = rd32(rec + 4);
        ++byTop[state >> 12];
        // States below 0x1000 are the free slots, whose address is not counted. Address 0x7F234567
        // goes to byMib[2], printed as 7F2, and to by64k[0x23], printed as 7F23.
        if (state >= 0x1000 && addr >= 0x7F000000 && addr <= 0x7FFFFFFF) {
            ++byMib[(addr >> 20) & 0xF];
            ++by64k[(addr >> 16) & 0xFF];
        }
    }
    std::string mib;
    std::string changed;
    char item[32];
    for (uint32_t i = 0; i < 16; ++i) {
        if (!byMib[i]) continue;
        snprintf(item, sizeof item, " %X:%u", 0x7F0 + i, byMib[i]);
        mib += item;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        if (by64k[i] == s_prev64k[i]) continue;
        snprintf(item, sizeof item, " %04X:%+d", 0x7F00 + i, int(by64k[i]) - int(s_prev64k[i]));
        changed += item;
    }
    if (changed.empty()) changed = " none";
    memcpy(s_prev64k, by64k, sizeof by64k);
    logf("vmslot", "slots: free %u, reclaimable %u/%u, held %u, written %u | by MiB:%s | changed:%s", byTop[0], byTop[12],
         byTop[8], byTop[15], byTop[4], mib.c_str(), changed.c_str());
}

// One view of MEM1 is enough, since the mirror shares its memory. The order must match
// memLoadState().
void memSaveState(state::Writer& w) {
    w.tag("MEM1");
    w.raw(g_base + kMem1, kMem1Size);
    w.raw(g_base + kLockedCache, kLockedCacheSize);
    w.raw(g_base + kScratch, kScratchSize);
}

// This also replaces the guest's page table, which lies in MEM1; vmLoadState() is what empties the
// host pointers derived from the old one.
void memLoadState(state::Reader& r) {
    r.tag("MEM1");
    r.raw(g_base + kMem1, kMem1Size);
    r.raw(g_base + kLockedCache, kLockedCacheSize);
    r.raw(g_base + kScratch, kScratchSize);
}

// Dumps entries separated by ';', each a decimal register, hexadecimal offsets, '*' to follow a
// pointer and ':' with a length. "r3+10*:20;r1" adds 0x10 to r3, loads the word there and shows
// 0x20 bytes from that address, then 0x40 bytes from r1.
void faultDump(const Ctx& ctx) {
    if (!envFlag("CVN_FAULT_DUMP")) return;
    const char* p = getenv("CVN_FAULT_DUMP");
    while (*p == 'r') {
        char* end = nullptr;
        const unsigned long reg = strtoul(p + 1, &end, 10);
        // A register number above 31 counts as the value 0, which is not in MEM1 and so ends up as
        // "not readable" unless an offset moves it there.
        uint32_t v = reg <= 31 ? ctx.gpr[reg] : 0;
        bool readable = true;
        for (p = end;;) {
            if (*p == '+') {
                v += uint32_t(strtoul(p + 1, &end, 16));
                p = end;
            } else if (*p == '*') {
                // Only MEM1 is followed: the dump runs inside the fault handler and must not fault itself.
                if (readable && inMem1(v, 4)) v = detail::loadBe<uint32_t>(g_base + v);
                else readable = false;
                ++p;
            } else {
                break;
            }
        }
        uint32_t len = 0x40;
        if (*p == ':') {
            len = uint32_t(strtoul(p + 1, &end, 16));
            p = end;
        }
        CrashText t(STDERR_FILENO);
        if (!readable || !inMem1(v, 1)) {
            t.logHead("fault").str("dump: ").hex(v, 8).str(" not readable\n");
        } else {
            // Prints whole rows of 16 bytes, so a length of 0x18 shows two rows. It stops before a
            // row that would cross the end of MEM1.
            for (uint32_t off = 0; off < len && inMem1(v + off, 16); off += 16) {
                const uint8_t* b = g_base + v + off;
                t.logHead("fault").hex(v + off, 8).str(":");
                for (int i = 0; i < 16; ++i) t.str(i % 4 ? "" : " ").hex(b[i], 2);
                t.str("\n");
            }
        }
        p = strchr(p, ';');
        if (!p) break;
        ++p;
    }
}

// Sorts a fault by place: outside the reservation it is a crash of the host program, past MEM1 it
// is repaired, and anywhere else in guest space it is fatal.
void onSegv(int sig, siginfo_t* info, void* context) {
    const auto host = reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
    const auto base = reinterpret_cast<uintptr_t>(g_base);
    if (!g_base || host < base || host - base >= kSpaceSize) hostCrash(sig, info, context);
    const auto ea = uint32_t(host - base);
    const auto* uc = static_cast<const ucontext_t*>(context);
    const bool write = uc && (uc->uc_mcontext.gregs[REG_ERR] & 2);  // page-fault error code: write access
    const bool onGuestThread = hostThreadId() == s_guestTid;
    // Returning from the handler runs the faulting instruction again, which now finds zeroed
    // memory.
    if (inPastMem1(ea) && commitPastMem1(ea, write, onGuestThread)) return;

    // From here a report, written as every crash report is: no allocation, no lock, no stdio.
    char msg[1024];
    // Collects the text in msg on the stack, for fatalReport() to write out at the end.
    CrashText t(msg, sizeof msg);
    if (onGuestThread) {
        // Registers are printed on this path alone, because curCtx() describes the guest and says
        // nothing about a fault on another thread.
        const Ctx& ctx = curCtx();
        if (envFlag("CVN_FAULT_DUMP")) {
            faultDump(ctx);
            writeHostStack(STDERR_FILENO, 0);
        }
        t.str("guest ").str(write ? "write" : "read").str(" of unmapped address ").hex(ea, 8);
        t.str(" (current fn ").guestAddr(ctx.lastEntry).str(")");
        for (int i = 0; i < 32; ++i) t.str(i % 8 == 0 ? "\n  " : " ").str("r").dec(i).str("=").hex(ctx.gpr[i], 8);
        t.str("\n  lr=").hex(ctx.lr, 8).str(" ctr=").hex(ctx.ctr, 8);
        fatalReport(msg, true);
    }
    // For a host thread the instruction address and host stack are what locate the culprit, so
    // they are written in place of guest registers.
    const void* pc = uc ? reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]) : nullptr;
    CrashText(STDERR_FILENO)
        .logHead("fault")
        .str("host thread ")
        .dec(hostThreadId())
        .str(write ? " wrote" : " read")
        .str(" guest address ")
        .hex(ea, 8)
        .str(" at ")
        .ptr(pc)
        .str("\n");
    writeHostStack(STDERR_FILENO, 0);
    t.str("host ").str(write ? "write" : "read").str(" of unmapped guest address ").hex(ea, 8);
    t.str(" (not the guest's thread)");
    fatalReport(msg, true);
}

}  // namespace rt
