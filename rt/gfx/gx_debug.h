// Switches for finding rendering faults in the translated GX stream, all read from environment variables: a text
// dump of every command of chosen frames (CVN_GX_DUMP), rules that drop chosen draws (CVN_GX_SKIP), edits of a few
// render-state registers (CVN_GX_OVERRIDE), a barrier against draw merging (CVN_NO_MERGE) and the log and self-test
// switches. None is active unless its variable is set. The parsers and edits are pure; the bridge owns the calls:
//
//   graphics start-up                 dumpInit()
//   onCommand, after ensureFrame,     dumpHook(bytes, length, frames presented, tbNow, shadow view)
//     before the dispatch
//   draw path, after the cinematic    skipDraw(facts, tbNow, retraces, frames presented): true drops the draw
//     skip's drop, before forwarding  (it still counts as a draw of the frame)
//   draw path, before a forwarded     if (noMergeBarrierDue(BP mask pending)) append kNoMergeBarrier
//     draw
//   BP load of 0x00, 0x40, 0xF1,      if (auto word = overrideBp(overrides(), merged word)) bpFull(*word)
//     0xF3, after the mask merge        and nothing else is forwarded
//   the log lines of copies, texture  switches().copyLog / texLog / frameLog
//     forwarding and frames
//   frame begin                       switches().gfxTest: the self-test pattern
//   each present                      a VsyncToggle of switches().vsyncToggleSeconds: when due(tbNow), invert
//                                       V-Sync, log "V-Sync toggle test: %s", applyDisplaySettings
//
// The dump, the skip rules and the barrier run on whichever thread translates GX commands (the GX worker or the game
// thread), never on two at once, and take no lock; the values read once are safe from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace rt::gfx::gxdebug {

inline constexpr uint64_t kNoFrame = UINT64_MAX;

// ---- CVN_GX_DUMP: a frame number ("120") or timed items ("t5;t12.5" or "t5+t12.5", seconds), either ending in
// "," and a frame count. Anything else dumps nothing.
struct DumpSpec {
    uint64_t firstFrame = kNoFrame;
    uint64_t count = 1;
    std::vector<uint64_t> times;  // time-base ticks, in the given order
};
DumpSpec parseDumpSpec(const char* text);

// What the dump reads of the bridge's shadow state.
struct ShadowView {
    const uint32_t* bp = nullptr;           // 256 BP registers, 24-bit values
    const uint32_t* arrayBase = nullptr;    // 16 CP array bases (physical addresses)
    const uint32_t* arrayStride = nullptr;  // 16 CP array strides
    uint32_t vcdLo = 0;
    uint32_t vcdHi = 0;
    const uint32_t* vat = nullptr;  // 8 vertex formats x 3 words (VAT A, B, C)
};

// The dump of chosen frames into "<folder>/gx_frame_<first frame>.txt". Words loaded from guest memory are read
// through rt::physPtr.
class CommandDump {
public:
    explicit CommandDump(std::string folder = "build") : folder_(std::move(folder)) {}
    ~CommandDump();
    CommandDump(const CommandDump&) = delete;
    CommandDump& operator=(const CommandDump&) = delete;

    void configure(const DumpSpec& spec);
    // Before the command is translated; frame is the number of frames presented so far.
    void onCommand(const uint8_t* bytes, uint32_t length, uint64_t frame, uint64_t nowTb, const ShadowView& view);
    bool isOpen() const { return file_ != nullptr; }
    // Nothing open and nothing waiting: the commands need not be shown.
    bool idle() const { return file_ == nullptr && first_ == kNoFrame && atTb_ == 0; }

private:
    struct DumpedLoad {
        uint32_t address;
        uint32_t words;
    };
    void header(uint64_t frame, const ShadowView& view);
    void line(const uint8_t* bytes, uint32_t length, const ShadowView& view);
    void close();

    std::string folder_;
    FILE* file_ = nullptr;
    bool openFailed_ = false;
    uint64_t first_ = kNoFrame;
    uint64_t count_ = 1;
    uint64_t atTb_ = 0;  // 0: no timed dump waiting
    std::vector<uint64_t> times_;
    size_t nextTime_ = 0;
    uint64_t last_ = kNoFrame;
    std::vector<DumpedLoad> loads_;
};

// The process's dump, configured from CVN_GX_DUMP.
void dumpInit();
void dumpHook(const uint8_t* bytes, uint32_t length, uint64_t frame, uint64_t nowTb, const ShadowView& view);
// True while the process's dump has nothing open and nothing waiting, so the caller can skip building its view.
bool dumpIdle();

// ---- CVN_GX_SKIP: rules separated by ";": ["s"]first["-"last]":"kind, the kind "i"index["-"upper], "*", or a
// character and a hexadecimal value. A malformed rule ends the list; the rules before it stay.
struct SkipRule {
    uint64_t first = 0;
    uint64_t last = 0;  // retraces, or whole seconds since the first evaluation
    uint8_t seconds = 0;
    uint8_t kind = 0;
    uint16_t zero0 = 0;
    uint32_t value = 0;
    uint32_t value2 = 0;  // the upper draw index of "i"
    uint32_t zero1 = 0;

    bool operator==(const SkipRule&) const = default;
};
std::vector<SkipRule> parseSkipRules(const char* text);

// What a rule can test of a draw.
struct DrawFacts {
    uint8_t opcode = 0;
    uint32_t index = 0;  // draws of the frame before it, dropped ones included
    uint32_t vcdLo = 0;
    uint32_t bp40 = 0;  // depth mode
    uint32_t bp41 = 0;  // blend mode
    uint32_t bp94 = 0;  // map 0 texture address
};
bool ruleMatches(const SkipRule& rule, const DrawFacts& draw);

class DrawSkipper {
public:
    // Logs each rule.
    void setRules(std::vector<SkipRule> rules);
    // Whether the draw is dropped; the first call starts the seconds of "s" rules.
    bool drop(const DrawFacts& draw, uint64_t nowTb, uint64_t retraces, uint64_t frame);

private:
    std::vector<SkipRule> rules_;
    bool started_ = false;
    uint64_t startTb_ = 0;
    size_t announced_ = SIZE_MAX;
};

// The process's rules, read from CVN_GX_SKIP at the first draw.
bool skipDraw(const DrawFacts& draw, uint64_t nowTb, uint64_t retraces, uint64_t frame);

// ---- CVN_GX_OVERRIDE: while set, BP loads of 0x00, 0x40, 0xF1 and 0xF3 are sent whole (bpFull) after the edits
// whose words occur in the text.
struct Overrides {
    bool on = false;
    bool noCull = false;   // "nocull": genmode cull bits 14-15 cleared unless both are set
    bool zAlways = false;  // "zalways": depth comparison always
    bool noFog = false;    // "nofog": fog type 0
    bool aAlways = false;  // "aalways": both alpha comparisons always, combined with and
};
Overrides parseOverrides(const char* text);
// The BP word (register in the top byte) to send with bpFull instead of forwarding the load; none for a register
// that is not taken over or while the overrides are off.
std::optional<uint32_t> overrideBp(const Overrides& overrides, uint32_t word);
// CVN_GX_OVERRIDE, read once.
const Overrides& overrides();

// ---- CVN_NO_MERGE: a palette load of no entries (register 0x65), which the graphics layer takes as a texture
// state change on every load, so the next draw is never merged with the one before.
inline constexpr uint8_t kNoMergeBarrier[5] = {0x61, 0x65, 0x00, 0x03, 0xFF};
bool noMerge();  // read once
inline bool noMergeBarrierDue(bool on, bool maskPending) { return on && !maskPending; }
inline bool noMergeBarrierDue(bool maskPending) { return noMergeBarrierDue(noMerge(), maskPending); }

// ---- Log and self-test switches, read once.
struct Switches {
    bool copyLog = false;   // CVN_COPY_LOG
    bool texLog = false;    // CVN_TEX_LOG
    bool frameLog = false;  // CVN_FRAME_LOG
    bool gfxTest = false;   // CVN_GFX_TEST
    double vsyncToggleSeconds = 0;  // CVN_VSYNC_TOGGLE_TEST; 0: off
};
const Switches& switches();

// CVN_VSYNC_TOGGLE_TEST: due once, that many seconds after the first presented frame.
class VsyncToggle {
public:
    explicit VsyncToggle(double seconds) : seconds_(seconds) {}
    bool due(uint64_t nowTb);

private:
    double seconds_;
    uint64_t firstTb_ = 0;
    bool started_ = false;
    bool done_ = false;
};

}  // namespace rt::gfx::gxdebug
