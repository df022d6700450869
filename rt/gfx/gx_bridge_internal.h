// What the files of the graphics bridge share: the sink and the worker ring, the writers into the graphics layer's
// command buffer, the shadow GX state, the texture and copy tracking, the frame boundaries, and the seams through
// which the tests drive the bridge without a window.
#pragma once

#include "kiln/core/kiln.h"
#include "kiln/gx/fifo.h"
#include "rt/gfx/gx_bridge.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace rt::gfx {

// ---- sink, ring and worker (gx_bridge.cpp) ----

constexpr uint64_t kRingSize = 0x1000000;      // 16 MiB
constexpr uint32_t kInlineAbove = 0x400000;    // longer commands skip the ring
constexpr uint32_t kWrapMarker = 0xFFFFFFFF;

// Bytes a ring record of a command of length bytes takes: an 8-byte header, the payload rounded up to 8.
constexpr uint64_t ringRecordSize(uint32_t length) { return (uint64_t{length} + 15) & ~uint64_t{7}; }

extern bool s_gxThread;        // the graphics layer decodes on its own FIFO thread
extern bool s_enabled;         // the bridge runs: the sink translates
extern std::atomic<bool> s_inFrame;  // a graphics-layer frame is open (atomic only for the tests' reads)
extern uint64_t s_workerWaits, s_workerWaitTb, s_syncs, s_syncTb;

void commandSink(const uint8_t* bytes, uint32_t length);
uint64_t gpSync();
void workerDrain();
void onCommand(const uint8_t* bytes, uint32_t length);
// Allocates the ring and starts the "GX worker" thread; once.
void startWorker();
bool workerOn();
bool onWorkerThread();

// The ring as the tests look at it, and a call made at the start of every translation (null: none).
bool workerAsleep();
using TranslateHook = void (*)(const uint8_t* bytes, uint32_t length);
void setTranslateHookForTests(TranslateHook hook);
uint64_t ringHead();
uint64_t ringDone();
const uint8_t* ringData();

// ---- writers into the graphics layer's command buffer ----

inline void put8(uint8_t v) { kiln::gx::fifo::write_u8(v); }
inline void put16(uint16_t v) { kiln::gx::fifo::write_u16(v); }
inline void put32(uint32_t v) { kiln::gx::fifo::write_u32(v); }
inline void put64(uint64_t v) {
    put32(static_cast<uint32_t>(v >> 32));
    put32(static_cast<uint32_t>(v));
}
inline void putData(const void* bytes, uint32_t length) { kiln::gx::fifo::write_data(bytes, length); }
inline void putHost(const void* p) { put64(reinterpret_cast<uintptr_t>(p)); }
void putF32(float v);
// The start of an extension command: 0x50 and the subcommand.
void aur(uint16_t subcommand);
// A BP load that ignores any pending BP mask: the mask register set to all ones first.
void bpFull(uint32_t word);

// ---- the layer the bridge drives; the tests put doubles in its place ----

struct Layer {
    bool (*beginFrame)();
    void (*endFrame)();
    void (*drain)();     // the graphics layer's FIFO drain
    void (*publish)();
    void (*pump)();      // the event pump (pollEvents)
    const KilnEvent* (*update)();  // the graphics layer's event list
    void (*capture)();   // before a display copy that ends the frame: the headless read-back (null: none)
};
Layer& layer();
// The bridge running on the layer given (tests): the sink translates, with or without the worker.
void enableForTests(const Layer& l, bool gxThread);

// ---- shadow GX state and forwarding (gx_state.cpp) ----

extern uint32_t s_bp[256];
extern uint32_t s_cp[256];
extern uint32_t s_frameDraws;
extern uint64_t s_arraySends, s_arrayBytes;
// The shadow transform state the rewrites read: position matrices (XF words 0x000-0x0FF as floats), viewport
// (0x101A-0x101F), projection (0x1020-0x1026, raw words), vertex descriptor, VAT A and the matrix index.
extern float s_xfMtx[256];
extern float s_xfVp[6];
extern uint32_t s_xfProj[7];
extern bool s_projKnown;
extern uint32_t s_vcdLo, s_vcdHi;
extern uint32_t s_vatA[8];
extern uint32_t s_cpMtxA;

// Bytes of one vertex of a format under the current descriptor; guest bytes of element index of array n (null
// outside guest memory or without a base).
uint32_t vertexSize(uint32_t format);
const uint8_t* arrayElement(int n, uint32_t index, uint32_t bytes);
void handleCp(const uint8_t* bytes, uint32_t length);
void handleXf(const uint8_t* bytes, uint32_t length);
void handleXfIndexed(const uint8_t* bytes, uint32_t length);
void handleBp(const uint8_t* bytes, uint32_t length);
void handleDraw(const uint8_t* bytes, uint32_t length);
// Before every command is translated: the GX command dump (CVN_GX_DUMP) of the chosen frames.
void dumpCommand(const uint8_t* bytes, uint32_t length);
uint32_t sendArray(int n, uint64_t needed);
// True for the first 16 commands the bridge drops from a damaged stream: those are logged, the rest silently.
bool warnDropped();
// Back to the state at start (tests).
void resetShadowForTests();

// ---- textures and palettes (gx_textures.cpp) ----

void paletteLoad(uint32_t value);
void prepareTextures();
void markTextureChanged(int map);
void resetTexturesForTests();
// The recorded palette loads as a save state holds them (their hashes are made again when next used), and the
// after-load step that makes the next draws send every palette and texture again.
struct SavedTlutLoad {
    uint32_t tmem;
    uint32_t source;
    uint32_t count;
};
std::vector<SavedTlutLoad> savedTlutLoads();
void restoreTlutLoads(const std::vector<SavedTlutLoad>& loads);
void resendTexturesAfterLoad();

struct CopyDest {
    uint32_t size = 0;
    uint32_t width = 0, height = 0;
    uint8_t bits = 0;
    uint64_t hash = 0;
    uint64_t frameStamp = ~uint64_t{0};
};
CopyDest* findCopyDest(uint32_t address);
CopyDest& copyDestFor(uint32_t address);
void dropCopyDest(uint32_t address);
bool isDisplayDest(uint32_t address);
void noteDisplayDest(uint32_t address);

// ---- copies and frames (gx_copies.cpp) ----

extern bool s_xfb;
extern bool s_copyLog;
extern uint64_t s_frames;
extern uint64_t s_beginTb;
extern uint64_t s_displayCopyTb;  // when the sink took the last display copy, 0: none since the last frame end
extern PresentTimingHook s_presentTimingHook;

void efbCopy(uint32_t value);
void ensureFrame();
void endFrame();
// GX texture format of a copy and its bits per texel.
uint32_t copyFormat(uint32_t command, uint32_t pixelFormat);
uint32_t copyBits(uint32_t format);
void resetCopiesForTests();

// ---- event pump, self-test, retraces (gfx_init.cpp) ----

void pollEvents();
extern bool s_testClear;
void drawTestPattern();
// Video retraces since start (the skip rules' clock).
uint64_t retraces();
// At each present: the V-Sync toggle self-test (CVN_VSYNC_TOGGLE_TEST).
void vsyncToggleTest();

// ---- screen-space marking, box offset and full-screen card fill (gx_marking.cpp) ----

// A private marker load (BP 0x7E): sets its flag; never forwarded.
void markerLoad(uint32_t value);
// BP 0x59, 0x20, 0x21 (merged value): true when the load was handled and must not be forwarded.
bool scissorBp(uint32_t reg, uint32_t value);
// Before every forwarded draw: the screen-space and fill-window flags.
void drawFlags();
// After every forwarded draw: the card fill and the menu tiling.
void afterDraw(const uint8_t* bytes, uint32_t length);
// The box offset is not (0, 0): projection and viewport loads are followed by resendProjection().
bool boxOffsetSet();
void resendProjection();
// The projection from the shadow, shifted (orthographic p1), mirrored about device x = axis (orthographic), and
// always moved by the box offset.
void sendProjection(float shift, bool mirror, float axis);
// The save state's part: the screen-space and fill window flags, and after a load both scissor corners corrected by
// the box offset and the projection again.
uint8_t screenSpaceWindowFlag();
uint8_t fillWindowFlag();
void restoreMarkerWindows(bool screenSpace, bool fill);
void resendScissorAndProjection();
void resetMarkingForTests();

// ---- menu-background tiling (gx_tiling.cpp) ----

// Before a draw (beforeCopy false) or an EFB copy (true): the pending seam blend.
void seamTrigger(bool beforeCopy);
// After a forwarded draw: the tile run and the repeats.
void tilingAfterDraw(const uint8_t* bytes, uint32_t length);
void tilingFrameEnd(uint64_t frame);
void resetTilingForTests();

}  // namespace rt::gfx
