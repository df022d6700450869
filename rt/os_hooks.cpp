#include "rt/os_hooks.h"

#include "rt/guest_access.h"
#include "rt/log.h"

#include <bit>
#include <cstdio>
#include <string>

namespace rt {

namespace {

// Tested only between conversions, so one long formatted value can carry the text up to 510
// characters past it.
constexpr size_t kMaxText = 4096;
constexpr uint32_t kMaxGuestString = 1024;
constexpr uint32_t kAiControl = 0xCC006C00;

bool s_srcLogged = false;
bool s_realModeLogged = false;

std::string guestString(uint32_t address, uint32_t max) {
    std::string s;
    for (uint32_t i = 0; i < max; ++i) {
        const char c = char(rd8(address + i));
        if (c == 0) break;
        s += c;
    }
    return s;
}

// The PowerPC calling convention's variable arguments: registers first, then the caller's parameter area.
struct VarArgs {
    const Ctx& ctx;
    uint32_t gpr;
    uint32_t fpr = 1;
    uint32_t stack;

    // r10 is the last integer argument register; later words come from the stack. The register
    // count is separate from nextFloat's, but both advance the same stack position.
    uint32_t nextInt() {
        if (gpr <= 10) return ctx.gpr[gpr++];
        const uint32_t v = rd32(stack);
        stack += 4;
        return v;
    }
    double nextFloat() {
        if (fpr <= 8) return ctx.ps0[fpr++];
        // A double in the parameter area sits on an 8-byte boundary: from 0x100C the cursor moves
        // to 0x1010, skipping the word between.
        stack = (stack + 7) & ~7u;
        const uint64_t bits = rd64(stack);
        stack += 8;
        return std::bit_cast<double>(bits);
    }
};

template <typename T>
std::string formatOne(const std::string& spec, T value) {
    char buf[512];
    buf[0] = 0;
    if (snprintf(buf, sizeof buf, spec.c_str(), value) < 0) buf[0] = 0;
    return buf;
}

std::string guestFormat(const Ctx& ctx, uint32_t format, uint32_t firstGpr) {
    // The caller's parameter area begins 8 bytes above r1, past the back chain and the saved LR
    // word.
    VarArgs args{ctx, firstGpr, 1, ctx.gpr[1] + 8};
    std::string out;
    for (uint32_t at = format; out.size() < kMaxText;) {
        const char c = char(rd8(at++));
        if (c == 0) break;
        if (c != '%') {
            out += c;
            continue;
        }
        std::string spec = "%";
        for (;;) {
            const char k = char(rd8(at++));
            if (k == 0) return out;
            if (k == ' ' || k == '#' || k == '+' || k == '-' || k == '.' || (k >= '0' && k <= '9')) {
                spec += k;
                continue;
            }
            if (k == '*') {
                spec += std::to_string(int32_t(args.nextInt()));
                continue;
            }
            // A kept 'l' would make a 64-bit host read a long where formatOne passes a 32-bit int.
            if (k == 'h' || k == 'l' || k == 'j' || k == 'z' || k == 't' || k == 'L') continue;
            switch (k) {
            case '%': out += '%'; break;
            case 'a': case 'A': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
                out += formatOne(spec + k, args.nextFloat());
                break;
            case 'd': case 'i': out += formatOne(spec + 'd', int32_t(args.nextInt())); break;
            case 'u': case 'o': case 'x': case 'X': out += formatOne(spec + k, args.nextInt()); break;
            case 'c': out += formatOne(spec + 'c', int(args.nextInt() & 0xFF)); break;
            case 'p': out += formatOne("0x%08X", args.nextInt()); break;
            case 's': {
                const uint32_t address = args.nextInt();
                const std::string s = address ? guestString(address, kMaxGuestString) : "(null)";
                out += formatOne(spec + 's', s.c_str());
                break;
            }
            // An unknown letter takes no argument, and flags or width read before it are dropped:
            // %5q prints %q.
            default:
                out += '%';
                out += k;
                break;
            }
            break;
        }
    }
    return out;
}

}  // namespace

void hle_OSReport(Ctx& ctx) {
    std::string text = guestFormat(ctx, ctx.gpr[3], 4);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) logf("game", "%s", text.c_str());
}

void hle_OSPanic(Ctx& ctx) {
    const std::string file = ctx.gpr[3] ? guestString(ctx.gpr[3], 256) : "";
    // File, line and format fill r3 to r5, so the variable arguments start at r6.
    const std::string message = guestFormat(ctx, ctx.gpr[5], 6);
    fatal("the game panicked at %s:%u: %s", file.c_str(), ctx.gpr[4], message.c_str());
}

void hle_PPCHalt(Ctx& ctx) { fatal("the game halted (PPCHalt, called from %08X)", ctx.lr); }

void hle_AISrcInit(Ctx&) {
    if (!s_srcLogged) {
        s_srcLogged = true;
        logf("audio", "AI sample rate converter check skipped (__AI_SRC_INIT)");
    }
    // Each write starts from a fresh read, so the other control bits stay as they read.
    wr32(kAiControl, rd32(kAiControl) | 0x20);
    wr32(kAiControl, rd32(kAiControl) & ~0x3u);
}

void hle_RealMode(Ctx& ctx) {
    if (s_realModeLogged) return;
    s_realModeLogged = true;
    logf("boot", "the SDK's BAT setup (RealMode -> %08X) skipped: memory is mapped already", ctx.gpr[3]);
}

}  // namespace rt
