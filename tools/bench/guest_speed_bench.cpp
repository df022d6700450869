// Translated code against its limit: each benchmark guest program (our integer-heavy one, zlib at -O2 and at -Os)
// runs translated, as the same C source built for the host at -O2, under qemu-ppc -cpu 750cl and in the
// interpreter. Every run's result words must be the same. Runs alternate (translated, other, translated, other
// ...) and a ratio is the median of the pairs' ratios, so that a machine shared with others slows both sides of
// a pair alike; the interpreter's rate is the best of its runs, as interp_bench gives it. For developers; run by
// hand (a RelWithDebInfo build). qemu's times include its process start.
#include "rt/cpu.h"
#include "rt/interpreter.h"
#include "rt/memory.h"
#include "rt/region.h"
#include "rt/threads.h"
#include "tests/rt/interp_guest.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" uint32_t nativeSpeedInt(uint32_t* out);
extern "C" uint32_t nativeSpeedZlib(uint32_t* out);

namespace rt {
extern const RegionCode g_region_RSPI01;
extern const RegionCode g_region_RSZO01;
extern const RegionCode g_region_RSZS01;
}  // namespace rt

namespace {

constexpr uint32_t kOut = 0x81000000;
constexpr uint32_t kStack = 0x80F00000;
constexpr int kPairs = 7;
constexpr int kInterpRuns = 3;

// The interpreter's runs: a release without functions, so that every call stays interpreted.
const rt::RegionCode kNoCode = {"RNONE0", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr};

struct Program {
    const char* name;
    const char* elf;
    const rt::RegionCode* release;
    uint32_t (*native)(uint32_t*);
};

using Words = std::vector<uint32_t>;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void use(const rt::RegionCode& r) {
    rt::g_region = nullptr;
    rt::selectRegion(&r);
}

// One guest run of run(out) from its start, as the interpreter or the translation of the release in use.
Words guestRun(uint32_t entry, double* seconds) {
    rt::Ctx& ctx = rt::curCtx();
    ctx = rt::Ctx{};
    ctx.gpr[1] = kStack;
    ctx.gpr[3] = kOut;
    const double t0 = now();
    if (const rt::GuestFn fn = rt::lookupFn(entry)) fn(ctx);
    else rt::interpret(ctx, entry);
    *seconds = now() - t0;
    Words w(std::min<uint32_t>(ctx.gpr[3], 64));
    for (uint32_t k = 0; k < w.size(); ++k) w[k] = rt::rd32(kOut + 4 * k);
    return w;
}

Words nativeRun(const Program& p, double* seconds) {
    uint32_t out[64] = {};
    const double t0 = now();
    const uint32_t n = p.native(out);
    *seconds = now() - t0;
    return Words(out, out + std::min<uint32_t>(n, 64));
}

Words qemuRun(const std::string& qemu, const Program& p, double* seconds) {
    const double t0 = now();
    guestelf::Process proc = guestelf::spawn({qemu, "-cpu", "750cl", p.elf});
    *seconds = now() - t0;
    if (proc.status != 0) {
        fprintf(stderr, "guest_speed_bench: qemu-ppc failed on %s (status %d)\n", p.name, proc.status);
        return {};
    }
    return guestelf::wordsOf(proc.out);
}

struct Figures {
    double native = 0, qemu = 0, mips = 0;
    bool same = true;
};

bool check(const char* program, const char* what, const Words& got, const Words& want) {
    if (got == want) return true;
    fprintf(stderr, "guest_speed_bench: %s: the %s results differ from the interpreter's\n", program, what);
    return false;
}

Figures measure(const Program& p, const std::string& qemu) {
    Figures f;
    auto elf = guestelf::readElf(p.elf);
    if (!elf || !elf->symbols.count("run") || !guestelf::loadIntoGuest(*elf)) {
        fprintf(stderr, "guest_speed_bench: cannot load %s\n", p.elf);
        f.same = false;
        return f;
    }
    const uint32_t entry = elf->symbols["run"];

    use(kNoCode);
    std::vector<double> mips;
    Words want;
    for (int i = 0; i < kInterpRuns; ++i) {
        const uint64_t before = rt::interpretedInstructions();
        double t = 0;
        Words w = guestRun(entry, &t);
        mips.push_back(double(rt::interpretedInstructions() - before) / t / 1e6);
        if (i == 0) want = w;
        f.same &= check(p.name, "interpreter's repeated", w, want);
    }
    f.mips = *std::max_element(mips.begin(), mips.end());

    use(*p.release);
    if (!rt::lookupFn(entry)) {
        fprintf(stderr, "guest_speed_bench: %s: run has no translation\n", p.name);
        f.same = false;
        return f;
    }
    std::vector<double> tn, tq, translated, native, emulated;
    for (int i = 0; i < kPairs; ++i) {
        double a = 0, b = 0;
        f.same &= check(p.name, "translated", guestRun(entry, &a), want);
        f.same &= check(p.name, "native", nativeRun(p, &b), want);
        tn.push_back(a / b);
        translated.push_back(a);
        native.push_back(b);
    }
    f.native = median(tn);
    if (!qemu.empty()) {
        for (int i = 0; i < kPairs; ++i) {
            double a = 0, b = 0;
            f.same &= check(p.name, "translated", guestRun(entry, &a), want);
            f.same &= check(p.name, "qemu-ppc", qemuRun(qemu, p, &b), want);
            tq.push_back(a / b);
            emulated.push_back(b);
        }
        f.qemu = median(tq);
    }
    printf("%s: translated %.1f ms, native %.1f ms, qemu-ppc %.1f ms (medians), interpreter %.0f M instructions/s "
           "(best); results %s\n",
           p.name, median(translated) * 1e3, median(native) * 1e3, qemu.empty() ? 0.0 : median(emulated) * 1e3, f.mips,
           f.same ? "identical" : "DIFFER");
    // How far the pairs spread: what a change to the translation must move a ratio by to show on this machine.
    const auto [tnLow, tnHigh] = std::minmax_element(tn.begin(), tn.end());
    printf("%s: pairs translated/native %.2f-%.2f", p.name, *tnLow, *tnHigh);
    if (!tq.empty()) {
        const auto [tqLow, tqHigh] = std::minmax_element(tq.begin(), tq.end());
        printf(", translated/qemu %.2f-%.2f", *tqLow, *tqHigh);
    }
    printf(" (lowest-highest of %d)\n", kPairs);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::string qemu = argc > 1 ? argv[1] : CVN_QEMU_PPC;
    if (!rt::memInit()) {
        fprintf(stderr, "guest_speed_bench: cannot reserve the guest address space\n");
        return 1;
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (qemu.empty() || access(qemu.c_str(), X_OK) != 0) {
        printf("qemu-ppc: not installed, no comparison\n");
        qemu.clear();
    }
    const Program programs[] = {
        {"speed_int", CVN_SPEED_INT_ELF, &rt::g_region_RSPI01, nativeSpeedInt},
        {"zlib_O2", CVN_SPEED_ZLIB_O2_ELF, &rt::g_region_RSZO01, nativeSpeedZlib},
        {"zlib_Os", CVN_SPEED_ZLIB_OS_ELF, &rt::g_region_RSZS01, nativeSpeedZlib},
    };
    std::vector<Figures> figures;
    bool same = true;
    for (const Program& p : programs) {
        figures.push_back(measure(p, qemu));
        same &= figures.back().same;
    }
    for (size_t i = 0; i < figures.size(); ++i) {
        const Figures& f = figures[i];
        if (qemu.empty())
            printf("%s: translated/native %.2f translated/qemu - interpreter %.0f MIPS\n", programs[i].name, f.native,
                   f.mips);
        else
            printf("%s: translated/native %.2f translated/qemu %.2f interpreter %.0f MIPS\n", programs[i].name,
                   f.native, f.qemu, f.mips);
    }
    return same ? 0 : 1;
}
