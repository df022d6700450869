/*
 * Turns environment variables into debugging aids for a GX command stream: a text dump of frames,
 * dropped draws, edited registers and a few switches. Small cursor-based readers parse the text,
 * and malformed text yields an empty spec or the rules parsed so far rather than an error. The
 * dump is a state machine fed one command at a time, which waits for a frame or a time, opens a
 * file, writes until the frame range ends and then closes it. The process-wide objects are
 * function-local statics; the dump needs dumpInit before it does anything, while the skip rules,
 * overrides and switches read their variables on first use.
 */
#include "rt/gfx/gx_debug.h"

#include "rt/events.h"
#include "rt/log.h"
#include "rt/memory.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace rt::gfx::gxdebug {

namespace {

// Guest data is big-endian; building the value from single bytes works on any host byte order and
// alignment.
uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A decimal number of at least one digit that fits `max`; the text moves past it.
bool readDecimal(const char*& p, uint64_t& out, uint64_t max = UINT64_MAX) {
    if (!isDigit(*p)) return false;
    uint64_t v = 0;
    for (; isDigit(*p); ++p) {
        const uint64_t d = uint64_t(*p - '0');
        // Tests before multiplying, so v * 10 + d can never pass max or wrap. With max 4294967295
        // and v = 429496729, a next digit of 5 is accepted and 6 is refused.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

bool readDecimal32(const char*& p, uint32_t& out) {
    uint64_t v = 0;
    if (!readDecimal(p, v, UINT32_MAX)) return false;
    out = uint32_t(v);
    return true;
}

// Hexadecimal without a 0x prefix, in either case. On overflow the cursor has already moved, so
// callers give up on failure instead of trying another reading.
bool readHex32(const char*& p, uint32_t& out) {
    if (hexDigit(*p) < 0) return false;
    uint64_t v = 0;
    for (int d; (d = hexDigit(*p)) >= 0; ++p) {
        v = v << 4 | uint64_t(d);
        // v fits 32 bits before each shift, so the 64-bit shift loses nothing and leading zeros do
        // no harm.
        if (v > UINT32_MAX) return false;
    }
    out = uint32_t(v);
    return true;
}

// Seconds as a plain decimal ("5", "12.5"), as time-base ticks; never 0, which means no timed dump.
bool readSeconds(const char*& p, uint64_t& ticks) {
    if (!isDigit(*p) && *p != '.') return false;
    const char* start = p;
    while (isDigit(*p)) ++p;
    if (*p == '.') {
        ++p;
        while (isDigit(*p)) ++p;
    }
    // Copies just the digits and the dot, so strtod cannot take in an exponent or other text that
    // follows.
    const std::string text(start, p);
    char* end = nullptr;
    const double s = strtod(text.c_str(), &end);
    // A lone "." converts nothing and is refused. The 1.8e19 bound lies just below 2^64, because
    // converting a larger double to uint64_t is undefined.
    if (end == text.c_str() || !std::isfinite(s) || s * double(kTbPerSecond) >= 1.8e19) return false;
    ticks = std::max<uint64_t>(1, uint64_t(s * double(kTbPerSecond)));
    return true;
}

}  // namespace

// ---- dump

DumpSpec parseDumpSpec(const char* text) {
    // spec stays at its defaults and is returned on every error, so a half-read parsed never
    // escapes. "t5;t12.5,3" gives two times and a count of 3 that applies to each timed dump.
    DumpSpec spec;
    if (text == nullptr || *text == '\0') return spec;
    const char* p = text;
    DumpSpec parsed;
    if (*p == 't') {
        for (;;) {
            if (*p != 't') return spec;
            ++p;
            uint64_t ticks = 0;
            if (!readSeconds(p, ticks)) return spec;
            parsed.times.push_back(ticks);
            if (*p != ';' && *p != '+') break;
            ++p;
        }
    } else if (!readDecimal(p, parsed.firstFrame) || parsed.firstFrame == kNoFrame) {
        return spec;
    }
    if (*p == ',') {
        ++p;
        if (!readDecimal(p, parsed.count)) return spec;
    }
    return *p == '\0' ? parsed : spec;
}

CommandDump::~CommandDump() {
    // An unfinished dump is closed without its LATER lines; guest memory is not read here.
    if (file_) fclose(file_);
}

void CommandDump::configure(const DumpSpec& spec) {
    first_ = spec.firstFrame;
    count_ = spec.count;
    times_ = spec.times;
    // The first time is armed at once and nextTime_ points at the one after it. Times are taken in
    // the given order, not sorted.
    atTb_ = times_.empty() ? 0 : times_[0];
    nextTime_ = times_.empty() ? 0 : 1;
}

void CommandDump::onCommand(const uint8_t* bytes, uint32_t length, uint64_t frame, uint64_t nowTb,
                            const ShadowView& view) {
    // A due time waits while a file is open, so a dump in progress is not cut short. Dumping
    // starts at the next frame, since this one may be partly translated already.
    if (atTb_ != 0 && nowTb >= atTb_ && file_ == nullptr) {
        atTb_ = nextTime_ < times_.size() ? times_[nextTime_++] : 0;
        first_ = frame + 1;
        openFailed_ = false;
    }
    // Subtracting after the frame >= first_ test avoids the overflow that first_ + count_ could
    // have with a huge count.
    const bool inRange = first_ != kNoFrame && frame >= first_ && frame - first_ < count_;
    if (!inRange) {
        if (file_ != nullptr) close();
        else if (openFailed_ && frame >= first_) first_ = kNoFrame, openFailed_ = false;
        return;
    }
    if (file_ == nullptr) {
        // One failed open is enough for the range; otherwise each of its commands would retry and
        // log.
        if (openFailed_) return;
        const std::string path = folder_ + "/gx_frame_" + std::to_string(frame) + ".txt";
        file_ = fopen(path.c_str(), "w");
        if (file_ == nullptr) {
            // The command is translated as usual; the next timed dump may try again.
            logf("gx", "cannot open %s: %s", path.c_str(), strerror(errno));
            openFailed_ = true;
            return;
        }
    }
    // All frames of a range share the file named after the first one. The header comes before a
    // frame's first command, so it shows the state that command starts from.
    if (last_ != frame) {
        header(frame, view);
        last_ = frame;
    }
    line(bytes, length, view);
}

void CommandDump::header(uint64_t frame, const ShadowView& view) {
    fprintf(file_, "=== presented frame %llu\nBP state:", (unsigned long long)frame);
    for (int i = 0; i < 256; ++i) {
        fprintf(file_, "%s%02X=%06X", i % 16 == 0 ? "\n  " : " ", i, view.bp ? view.bp[i] & 0xFFFFFF : 0);
    }
    fputs("\nCP arrays:", file_);
    for (int i = 0; i < 16; ++i) {
        fprintf(file_, " %d:%08X/%u", i, view.arrayBase ? view.arrayBase[i] : 0,
                view.arrayStride ? view.arrayStride[i] : 0);
    }
    fputc('\n', file_);
}

// Decodes one command by its opcode. Each branch checks the length its fixed fields need; a
// shorter or unknown command ends in the OP line.
void CommandDump::line(const uint8_t* b, uint32_t length, const ShadowView& view) {
    const uint8_t op = length ? b[0] : 0;
    auto base = [&](int array) { return view.arrayBase ? view.arrayBase[array] : 0u; };
    auto stride = [&](int array) { return view.arrayStride ? view.arrayStride[array] : 0u; };
    if ((op == 0x20 || op == 0x28 || op == 0x30 || op == 0x38) && length >= 5) {
        const uint32_t word = be32(b + 1);
        const int which = (op - 0x20) / 8;
        // The word holds the index in its top 16 bits, the length minus one in the next 4 and the
        // destination in the low 12. 0x0005B000 is index 5, 12 words, destination 000. Opcodes
        // 0x20 to 0x38 select arrays 12 to 15, printed as A to D.
        const uint32_t index = word >> 16, words = ((word >> 12) & 0xF) + 1;
        const uint32_t from = base(12 + which) + stride(12 + which) * index;
        fprintf(file_, "LOAD_INDX %c idx %u len %u dst %03X from %08X:", 'A' + which, index, words, word & 0xFFF,
                from);
        // A null pointer leaves the words out, but the address is still printed and remembered.
        if (const uint8_t* src = physPtr(from, words * 4)) {
            for (uint32_t i = 0; i < words; ++i) fprintf(file_, " %08X", be32(src + 4 * i));
        }
        fputc('\n', file_);
        // Kept so that close() can print the same words again for comparison.
        loads_.push_back({from, words});
    } else if (op == 0x08 && length >= 6) {
        fprintf(file_, "CP %02X = %08X\n", b[1], be32(b + 2));
    } else if (op == 0x10 && length >= 5) {
        const uint32_t word = be32(b + 1);
        // The upper half stores the word count minus one.
        const uint32_t words = (word >> 16) + 1;
        fprintf(file_, "XF %04X x%u:", word & 0xFFFF, words);
        // Bounded by the bytes really present as well as by 16; length >= 5 keeps the subtraction
        // from wrapping.
        const uint32_t shown = std::min({words, 16u, (length - 5) / 4});
        for (uint32_t i = 0; i < shown; ++i) {
            const uint32_t v = be32(b + 5 + 4 * i);
            fprintf(file_, " %08X(%g)", v, double(std::bit_cast<float>(v)));
        }
        fputc('\n', file_);
    } else if (op == 0x61 && length >= 5) {
        const uint32_t word = be32(b + 1);
        fprintf(file_, "BP %02X = %06X\n", word >> 24, word & 0xFFFFFF);
    } else if (op >= 0x80 && op <= 0xBF && length >= 3) {
        const uint32_t fmt = op & 7, count = be16(b + 1);
        // The vertex size is derived from the length, not from the descriptor: 4 vertices in 51
        // bytes give (51 - 3) / 4 = 12. A count of 0 gives 0.
        const uint32_t vsize = count ? (length - 3) / count : 0;
        const uint32_t* vat = view.vat ? view.vat + 3 * fmt : nullptr;
        fprintf(file_, "DRAW prim %02X fmt %u count %u vsize %u vcd %08X/%08X vat %08X %08X %08X:", op & 0xB8, fmt,
                count, vsize, view.vcdLo, view.vcdHi, vat ? vat[0] : 0, vat ? vat[1] : 0, vat ? vat[2] : 0);
        // At most four vertices and 64 bytes. The last bound matters for draws of fewer than four
        // vertices, where 4 * vsize exceeds the data.
        const uint32_t shown = std::min({4 * vsize, 64u, length - 3});
        for (uint32_t i = 0; i < shown; ++i) fprintf(file_, " %02X", b[3 + i]);
        fputc('\n', file_);
        const uint32_t posType = (view.vcdLo >> 9) & 3;
        // Types 2 and 3 are 8-bit and 16-bit indices into array 0. Direct positions are already
        // among the bytes above.
        if (posType >= 2) {
            // The position follows the matrix indices the descriptor enables, one byte each.
            const uint32_t at = uint32_t(std::popcount(view.vcdLo & 0x1FF));
            const uint32_t indexBytes = posType == 2 ? 1 : 2;
            // A stride of 1 to 11 bytes limits the element to itself; otherwise 12 bytes are
            // shown, enough for three floats.
            const uint32_t elementBytes = stride(0) >= 1 && stride(0) <= 11 ? stride(0) : 12;
            fprintf(file_, "  POS array %08X stride %u:", base(0), stride(0));
            for (uint32_t v = 0; v < std::min(count, 6u) && vsize != 0; ++v) {
                const uint32_t offset = 3 + v * vsize + at;
                if (offset + indexBytes > length) break;
                const uint32_t index = indexBytes == 1 ? b[offset] : be16(b + offset);
                fprintf(file_, " [%u]", index);
                if (const uint8_t* src = physPtr(base(0) + stride(0) * index, elementBytes)) {
                    for (uint32_t i = 0; i < elementBytes; ++i) fprintf(file_, "%02X", src[i]);
                }
            }
            fputc('\n', file_);
        }
    } else {
        fprintf(file_, "OP %02X len %u\n", op, length);
    }
}

// The words of every dumped indexed load as they are now: what the game changed after loading them.
void CommandDump::close() {
    for (const DumpedLoad& load : loads_) {
        fprintf(file_, "LATER %08X:", load.address);
        if (const uint8_t* src = physPtr(load.address, load.words * 4)) {
            for (uint32_t i = 0; i < load.words; ++i) fprintf(file_, " %08X", be32(src + 4 * i));
        }
        fputc('\n', file_);
    }
    loads_.clear();
    fclose(file_);
    file_ = nullptr;
    // Ends the range so later commands do not reopen it. A pending time in atTb_ is kept and can
    // start the next dump.
    first_ = kNoFrame;
    logf("gx", "frames dumped to %s/gx_frame_*.txt", folder_.c_str());
}

namespace {
CommandDump& processDump() {
    static CommandDump dump;
    return dump;
}
}  // namespace

void dumpInit() { processDump().configure(parseDumpSpec(getenv("CVN_GX_DUMP"))); }
bool dumpIdle() { return processDump().idle(); }

void dumpHook(const uint8_t* bytes, uint32_t length, uint64_t frame, uint64_t nowTb, const ShadowView& view) {
    processDump().onCommand(bytes, length, frame, nowTb, view);
}

// ---- skip rules

std::vector<SkipRule> parseSkipRules(const char* text) {
    std::vector<SkipRule> rules;
    if (text == nullptr) return rules;
    for (const char* p = text; *p != '\0';) {
        SkipRule r;
        if (*p == 's') {
            r.seconds = 1;
            ++p;
        }
        if (!readDecimal(p, r.first)) break;
        // Without "-" the range is a single retrace or second. A range whose last is below its
        // first is kept but never matches.
        r.last = r.first;
        if (*p == '-' && !readDecimal(++p, r.last)) break;
        if (*p != ':') break;
        ++p;
        if (*p == '\0' || *p == ';') break;
        r.kind = uint8_t(*p++);
        if (r.kind == 'i') {
            if (!readDecimal32(p, r.value)) break;
            r.value2 = r.value;
            if (*p == '-' && !readDecimal32(++p, r.value2)) break;
        } else if (r.kind != '*') {
            if (!readHex32(p, r.value)) break;
        }
        if (*p != '\0' && *p != ';') break;
        rules.push_back(r);
        if (*p == ';') ++p;
    }
    return rules;
}

bool ruleMatches(const SkipRule& rule, const DrawFacts& draw) {
    switch (rule.kind) {
    case '*': return true;
    // The mask removes the vertex format, so a value of 80 matches opcodes 0x80 to 0x87.
    case 'p': return uint32_t(draw.opcode & 0xB8) == rule.value;
    case 't': return (draw.bp94 & 0xFFFFFF) == rule.value;
    case 'v': return draw.vcdLo == rule.value;
    case 'i': return draw.index >= rule.value && draw.index <= rule.value2;
    case 'z': return (draw.bp40 & 0x1F) == rule.value;
    case 'b': return (draw.bp41 & 0xFFFF) == rule.value;
    default: return false;
    }
}

void DrawSkipper::setRules(std::vector<SkipRule> rules) {
    rules_ = std::move(rules);
    for (const SkipRule& r : rules_) {
        logf("gx", "skip rule: vblanks %llu-%llu drop %c%X", (unsigned long long)r.first, (unsigned long long)r.last,
             r.kind, r.value);
    }
}

bool DrawSkipper::drop(const DrawFacts& draw, uint64_t nowTb, uint64_t retraces, uint64_t frame) {
    if (rules_.empty()) return false;
    // The clock starts at the first draw seen with rules set, so "s" rules count from then and not
    // from process start.
    if (!started_) {
        started_ = true;
        startTb_ = nowTb;
    }
    // The comparison keeps the unsigned difference from wrapping if the time goes backwards.
    const uint64_t seconds = nowTb > startTb_ ? (nowTb - startTb_) / kTbPerSecond : 0;
    for (size_t i = 0; i < rules_.size(); ++i) {
        const SkipRule& r = rules_[i];
        const uint64_t t = r.seconds ? seconds : retraces;
        if (t < r.first || t > r.last) continue;
        // Logged on entering the rule's time range, before the draw is tested, so an active rule
        // that matches nothing still shows in the log.
        if (announced_ != i) {
            logf("gx", "skip rule %zu active (vblank %llu, frame %llu)", i, (unsigned long long)retraces,
                 (unsigned long long)frame);
            announced_ = i;
        }
        if (ruleMatches(r, draw)) return true;
    }
    return false;
}

bool skipDraw(const DrawFacts& draw, uint64_t nowTb, uint64_t retraces, uint64_t frame) {
    // Never deleted, so no destructor runs at exit while draws may still arrive.
    static DrawSkipper* const skipper = [] {
        auto* s = new DrawSkipper;
        s->setRules(parseSkipRules(getenv("CVN_GX_SKIP")));
        return s;
    }();
    return skipper->drop(draw, nowTb, retraces, frame);
}

// ---- overrides

Overrides parseOverrides(const char* text) {
    Overrides o;
    if (text == nullptr || *text == '\0' || strcmp(text, "0") == 0) return o;
    // Any text but "0" turns the overrides on. "1" names no edit, yet the four registers are still
    // taken over and sent unchanged.
    o.on = true;
    o.noCull = strstr(text, "nocull") != nullptr;
    o.zAlways = strstr(text, "zalways") != nullptr;
    o.noFog = strstr(text, "nofog") != nullptr;
    o.aAlways = strstr(text, "aalways") != nullptr;
    return o;
}

std::optional<uint32_t> overrideBp(const Overrides& o, uint32_t word) {
    if (!o.on) return std::nullopt;
    switch (word >> 24) {
    case 0x00:
        // Both bits set means cull everything; such draws stay invisible. 0x00004010 becomes
        // 0x00000010, while 0x0000C010 is unchanged.
        if (o.noCull && (word & 0xC000) != 0xC000) word &= ~0xC000u;
        return word;
    case 0x40:
        // Sets the three comparison bits to 7, always; the enable bit below and the write bit
        // above are kept.
        if (o.zAlways) word |= 0xEu;
        return word;
    case 0xF1:
        if (o.noFog) word &= ~0xE00000u;
        return word;
    case 0xF3:
        // Sets both 3-bit comparisons to always and clears the two logic bits to "and": 0xF3640000
        // becomes 0xF33F0000. The reference values in the low 16 bits are kept.
        if (o.aAlways) word = (word | 0x3F0000u) & ~0xC00000u;
        return word;
    default: return std::nullopt;
    }
}

const Overrides& overrides() {
    static const Overrides o = parseOverrides(getenv("CVN_GX_OVERRIDE"));
    return o;
}

bool noMerge() {
    static const bool on = envFlag("CVN_NO_MERGE");
    return on;
}

// ---- switches

const Switches& switches() {
    static const Switches s = [] {
        Switches v;
        v.copyLog = envFlag("CVN_COPY_LOG");
        v.texLog = envFlag("CVN_TEX_LOG");
        v.frameLog = envFlag("CVN_FRAME_LOG");
        v.gfxTest = envFlag("CVN_GFX_TEST");
        if (const char* t = getenv("CVN_VSYNC_TOGGLE_TEST"); t && *t) {
            const double seconds = strtod(t, nullptr);
            // Text that is not a number converts to 0 and leaves the test off.
            if (std::isfinite(seconds) && seconds > 0) v.vsyncToggleSeconds = seconds;
        }
        return v;
    }();
    return s;
}

// The delay runs from the first call, not from construction. done_ latches, so true is returned
// once.
bool VsyncToggle::due(uint64_t nowTb) {
    if (done_ || seconds_ <= 0) return false;
    if (!started_) {
        started_ = true;
        firstTb_ = nowTb;
    }
    if (nowTb < firstTb_ || double(nowTb - firstTb_) < seconds_ * double(kTbPerSecond)) return false;
    done_ = true;
    return true;
}

}  // namespace rt::gfx::gxdebug
