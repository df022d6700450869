// EFB copies, display copies and frame boundaries. The port has no external frame buffer to show: a frame opens at
// the first command after a present and is presented at the display copy that completes the frame buffer the video
// interface shows. Copies into textures are described to the graphics layer so that it serves them itself.
#include "rt/gfx/gx_bridge_internal.h"

#include "kiln/core/kiln.h"
#include "rt/debug.h"
#include "rt/events.h"
#include "rt/gfx/gfx_pending.h"
#include "rt/hw/vi.h"
#include "rt/input/touch.h"
#include "rt/log.h"
#include "rt/menu/menu.h"
#include "rt/memory.h"
#include "rt/mods/texture_packs.h"

#include <xxhash.h>

#include <cstdlib>

namespace rt::gfx {

// Turns copy commands into descriptions for the graphics layer and decides when a frame ends.
// efbCopy finds where a display copy lands, describes it through prepareCopy, forwards it and, if
// it completes the picture, calls endFrame. ensureFrame opens the next frame, and s_inFrame ties
// the two together, so repeated calls of either do nothing. The shadow BP registers must already
// hold the copy's rectangle, destination and stride when efbCopy runs.
bool s_xfb = true;
bool s_copyLog = false;
uint64_t s_frames = 0;
uint64_t s_beginTb = 0;
uint64_t s_displayCopyTb = 0;
PresentTimingHook s_presentTimingHook = nullptr;

namespace {

bool s_topCopied = false;

struct FrameLog {
    uint64_t windowTb = 0;  // 0: off
    uint64_t startTb = 0, lastEndTb = 0;
    uint64_t frames = 0, late = 0, longest = 0;
    uint64_t endSum = 0, endMax = 0, drawSum = 0, drawMax = 0;
    uint32_t verts = 0, indices = 0, uniforms = 0, storage = 0;
};
FrameLog s_log;

void frameLog(uint64_t endTicks) {
    static const uint64_t window = [] {
        const char* v = getenv("CVN_FRAME_LOG");
        if (v == nullptr || *v == 0 || (v[0] == '0' && v[1] == 0)) return uint64_t{0};
        const long seconds = strtol(v, nullptr, 10);
        // Values below 2, including text that is no number, mean 10 seconds: "1" logs every 10
        // seconds and "5" every 202500000 ticks. The variable is read once.
        return uint64_t(seconds < 2 ? 10 : seconds) * 40500000;
    }();
    if (window == 0) return;
    FrameLog& f = s_log;
    const uint64_t now = tbNow();
    if (f.startTb == 0) f.startTb = now;
    if (f.lastEndTb != 0) {
        const uint64_t gap = now - f.lastEndTb;
        // At 60 Hz a period is 675000 ticks, so a gap above 1012500 counts as late.
        if (double(gap) > 1.5 * 40500000.0 / viRate()) ++f.late;
        if (gap > f.longest) f.longest = gap;
    }
    f.lastEndTb = now;
    ++f.frames;
    f.endSum += endTicks;
    if (endTicks > f.endMax) f.endMax = endTicks;
    f.drawSum += s_frameDraws;
    if (s_frameDraws > f.drawMax) f.drawMax = s_frameDraws;
    if (const KilnStats* k = kiln_get_stats()) {
        f.verts = std::max(f.verts, k->vertexBytes);
        f.indices = std::max(f.indices, k->indexBytes);
        f.uniforms = std::max(f.uniforms, k->uniformBytes);
        f.storage = std::max(f.storage, k->storageBytes);
    }
    if (now - f.startTb < window) return;
    const double ms = 1000.0 / 40500000.0, n = double(f.frames);
    logf("frame",
         "%llu frames (%.1f fps), %llu over 1.5 periods, longest %.2f ms; end of frame avg %.2f max %.2f ms; %llu "
         "draws/frame (max %llu); largest frame: verts %u KiB, indices %u KiB, uniforms %u KiB, storage %u KiB; "
         "waits on Kiln a frame: %.1f syncs %.2f ms, frame start %.2f ms; on the GX worker: %.1f waits %.2f ms",
         (unsigned long long)f.frames, n * 40500000.0 / double(now - f.startTb), (unsigned long long)f.late,
         double(f.longest) * ms, double(f.endSum) * ms / n, double(f.endMax) * ms, (unsigned long long)(f.drawSum / f.frames),
         (unsigned long long)f.drawMax, f.verts / 1024, f.indices / 1024, f.uniforms / 1024, f.storage / 1024,
         double(s_syncs) / n, double(s_syncTb) * ms / n, double(s_beginTb) * ms / n, double(s_workerWaits) / n,
         double(s_workerWaitTb) * ms / n);
    f = {};
    // These totals are gathered in gx_bridge.cpp and ensureFrame but averaged over this log's
    // frames, so they must restart together with it.
    s_syncs = s_syncTb = s_beginTb = s_workerWaits = s_workerWaitTb = 0;
}

void prepareCopy(uint32_t f) {
    const uint32_t x = s_bp[0x49] & 0x3FF, y = (s_bp[0x49] >> 10) & 0x3FF;
    // The register holds each size less one, hence the + 1.
    const uint32_t w = (s_bp[0x4A] & 0x3FF) + 1, h = ((s_bp[0x4A] >> 10) & 0x3FF) + 1;
    const uint32_t dest = (s_bp[0x4B] << 5) & 0x1FFFFFE0;
    // A display copy needs only its source rectangle described; the size, format and hash below
    // are for copies into textures.
    if (f & (1u << 14)) {
        noteDisplayDest(dest);
        aur(0x003B);
        put32(x);
        put32(y);
        put32(w);
        put32(h);
        return;
    }
    const bool half = (f & (1u << 9)) != 0;
    const uint32_t tw = half ? (w + 1) / 2 : w, th = half ? (h + 1) / 2 : h;
    const uint32_t format = copyFormat(f, s_bp[0x43] & 7);
    const uint32_t bits = copyBits(format);
    const uint32_t blockW = bits == 4 ? 8 : bits == 8 ? 8 : 4;
    const uint32_t blockH = bits == 4 ? 8 : 4;
    const uint32_t blockBytes = bits == 32 ? 64 : 32;
    // Sizes are rounded up to whole blocks: 100 x 50 at 16 bits uses 4 x 4 blocks of 32 bytes, so
    // 32 * 25 * 13 = 10400.
    const uint32_t size = blockBytes * ((tw + blockW - 1) / blockW) * ((th + blockH - 1) / blockH);
    CopyDest& c = copyDestFor(dest);
    // The size only grows, so that a smaller copy to the same address still has the whole earlier
    // area hashed.
    if (size > c.size) c.size = size;
    c.width = tw;
    c.height = th;
    c.bits = static_cast<uint8_t>(bits);
    const uint8_t* bytes = physPtr(dest, c.size);
    // The larger, remembered size may no longer give a valid range; then this copy's own size is
    // tried, and the hash is 0 if that fails too.
    if (bytes == nullptr) {
        c.size = size;
        bytes = physPtr(dest, c.size);
    }
    // Hashes guest memory as it stands at the copy, which the layer serves itself.
    c.hash = bytes != nullptr ? XXH3_64bits(bytes, c.size) : 0;
    c.frameStamp = s_frames;
    aur(0x0035);
    put32(x);
    put32(y);
    put32(w);
    put32(h);
    aur(0x0036);
    put32(tw);
    put32(th);
    put32(format);
    put8(half ? 1 : 0);
    aur(0x0037);
    putHost(physPtr(dest, 32));
}

void forwardCopy(uint32_t f) {
    put8(0x61);
    // The top byte names the BP register and only 24 bits are left for the value, so higher bits
    // of f are cut off.
    put32((0x52u << 24) | (f & 0xFFFFFF));
}

}  // namespace

uint32_t copyFormat(uint32_t f, uint32_t pixelFormat) {
    static constexpr uint8_t kColour[16] = {0x20, 0x28, 0x22, 0x23, 0x04, 0x05, 0x06, 0x27,
                                            0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x06, 0x06, 0x06};
    static constexpr uint8_t kIntensity[16] = {0x00, 0x01, 0x02, 0x03, 0x01, 0x01, 0x26, 0x01,
                                               0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
    static constexpr uint8_t kDepth[16] = {0x30, 0x11, 0x16, 0x13, 0x16, 0x16, 0x16, 0x16,
                                           0x11, 0x39, 0x3A, 0x13, 0x3C, 0x16, 0x16, 0x16};
    // Bit 3 of the command is the high bit of the index and bits 4 to 6 are the low three: 0x28
    // gives 8 + 2 = 10, which is 0x2A as colour and 0x3A as depth.
    const uint32_t b = ((f >> 3) & 1) * 8 + ((f >> 4) & 7);
    // Tested first, so a depth source wins over the intensity bits.
    if (pixelFormat == 3) return kDepth[b];
    if ((f & (1u << 15)) && (f & (1u << 16))) return kIntensity[b];
    return kColour[b];
}

uint32_t copyBits(uint32_t format) {
    switch (format) {
    case 0x00:
    case 0x20:
    case 0x30: return 4;
    case 0x01:
    case 0x02:
    case 0x09:
    case 0x11:
    case 0x22:
    case 0x27:
    case 0x28:
    case 0x29:
    case 0x2A:
    case 0x39:
    case 0x3A: return 8;
    case 0x06:
    case 0x16:
    case 0x26: return 32;
    default: return 16;
    }
}

void efbCopy(uint32_t f) {
    static const bool presentAtTexCopy = [] {
        const char* v = getenv("CVN_NO_XFB");
        return v != nullptr && strtol(v, nullptr, 10) == 2;
    }();
    // Runs before any frame change or forwarding below, so a pending seam blend is in the picture
    // that is copied.
    seamTrigger(true);
    bool ends = false;
    bool located = false;
    uint32_t line = 0, lines = 0;
    if (f & (1u << 14)) {
        const uint32_t dest = (s_bp[0x4B] << 5) & 0x1FFFFFE0;
        const uint32_t stride = (s_bp[0x4D] << 5) & 0x7FE0;
        const uint32_t height = ((s_bp[0x4A] >> 10) & 0x3FF) + 1;
        located = viLocateCopy(dest, stride, line, lines);
        if (located) {
            ends = line + height >= lines || (line == 0 && s_topCopied);
            if (line == 0) s_topCopied = true;
        }
        if (s_copyLog) {
            logf("gx", "display copy src %u,%u %ux%u stride %u -> %08X: %s line %u of %u (%u draws in the frame)",
                 s_bp[0x49] & 0x3FF, (s_bp[0x49] >> 10) & 0x3FF, (s_bp[0x4A] & 0x3FF) + 1, height, stride, dest,
                 located ? "XFB" : "not in XFB", line, lines, s_frameDraws);
        }
        if (!located) {
            // A display copy that lands outside the shown buffer becomes a texture copy by
            // clearing bit 14, and it does not present.
            const uint32_t texture = f & ~(1u << 14);
            prepareCopy(texture);
            forwardCopy(texture);
            layer().publish();
            return;
        }
    } else if (presentAtTexCopy) {
        // The frame is presented before the copy, and a new one is opened at once because the
        // copy's commands need an open frame.
        endFrame();
        ensureFrame();
    }
    // Without s_xfb the frame ends before its copy is forwarded, with it afterwards.
    if (ends && !s_xfb) {
        endFrame();
        ensureFrame();
    }
    // The picture is read back as the copy takes it, before the copy's clear.
    if (ends && layer().capture) layer().capture();
    // Tells the layer which lines of the shown buffer the copy fills; it must precede the copy
    // itself.
    if (located) {
        aur(0x003C);
        put32(line);
        put32(lines);
    }
    prepareCopy(f);
    forwardCopy(f);
    layer().publish();
    if (ends && s_xfb) endFrame();
}

void ensureFrame() {
    if (s_inFrame.load(std::memory_order_relaxed)) return;
    layer().pump();
    const uint64_t t0 = tbNow();
    const bool open = layer().beginFrame();
    // If beginFrame fails, the flag stays false and the next command tries again.
    s_inFrame.store(open, std::memory_order_relaxed);
    s_beginTb += tbNow() - t0;
    if (open && s_testClear) drawTestPattern();
}

void endFrame() {
    if (!s_inFrame.load(std::memory_order_relaxed)) return;
    // Drawn while the frame is still open, so that the menu and the touch controls are part of it.
    menuDraw();
    touchDraw();
    const uint64_t t0 = tbNow();
    mods::textureFrame(false);
    layer().endFrame();
    mods::textureFrame(true);
    const uint64_t endTicks = tbNow() - t0;
    // Must run before the stamp is cleared; frames ended without a display copy have none and are
    // not reported.
    if (s_presentTimingHook && s_displayCopyTb != 0) s_presentTimingHook(s_displayCopyTb, t0 + endTicks);
    s_displayCopyTb = 0;
    frameLog(endTicks);
    diagFramePresented(s_frameDraws, endTicks);
    vsyncToggleTest();
    // Gets the number of the frame just ended, so it comes before the increment below. The draw
    // count is likewise cleared only after the log and diagnostics have read it.
    tilingFrameEnd(s_frames);
    s_inFrame.store(false, std::memory_order_relaxed);
    ++s_frames;
    s_frameDraws = 0;
    s_topCopied = false;
}

void setPresentTimingHookForTests(PresentTimingHook hook) { s_presentTimingHook = hook; }

void resetCopiesForTests() {
    s_topCopied = false;
    s_frames = 0;
    s_frameDraws = 0;
    // Marks the frame closed without calling endFrame, so nothing is presented.
    s_inFrame.store(false);
}

}  // namespace rt::gfx
