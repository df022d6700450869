// Interpreter and translated speed: the benchmark guest program (a CRC-32, a shell sort and a matrix loop) run in
// the interpreter, as translated code (tools/recomp) and under qemu-ppc -cpu 750cl, printing millions of guest
// instructions per second for both of ours, the times and the ratios. For developers; run by hand (a
// RelWithDebInfo build; CVN_BENCH_QUICK=1 for its smallest run, of one each).
#include "rt/cpu.h"
#include "rt/interpreter.h"
#include "rt/memory.h"
#include "rt/region.h"
#include "rt/threads.h"
#include "tests/rt/interp_guest.h"
#include "tools/bench/bench_size.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace rt {
extern const RegionCode g_region_RBEN01;
}

namespace {

constexpr uint32_t kOut = 0x81000000;
constexpr uint32_t kStack = 0x80F00000;
// Best of five: the figures of a machine shared with others vary from run to run.
const int s_repeats = bench::sized(5, 1);

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    const std::string elfPath = argc > 1 ? argv[1] : CVN_INTERP_BENCH_ELF;
    const std::string qemu = argc > 2 ? argv[2] : CVN_QEMU_PPC;
    if (!rt::memInit()) {
        fprintf(stderr, "interp_bench: cannot reserve the guest address space\n");
        return 1;
    }
    auto elf = guestelf::readElf(elfPath);
    if (!elf || !elf->symbols.count("run") || !guestelf::loadIntoGuest(*elf)) {
        fprintf(stderr, "interp_bench: cannot load %s\n", elfPath.c_str());
        return 1;
    }
    const uint32_t run = elf->symbols["run"];
    setvbuf(stdout, nullptr, _IONBF, 0);

    // Best of a few runs; run() rebuilds all of its data each time.
    double best = 1e30;
    uint64_t insns = 0;
    std::vector<uint32_t> ours;
    for (int i = 0; i < s_repeats; ++i) {
        rt::Ctx& ctx = rt::curCtx();
        ctx = rt::Ctx{};
        ctx.gpr[1] = kStack;
        ctx.gpr[3] = kOut;
        const uint64_t before = rt::interpretedInstructions();
        const auto t0 = std::chrono::steady_clock::now();
        rt::interpret(ctx, run);
        const double t = seconds(std::chrono::steady_clock::now() - t0);
        insns = rt::interpretedInstructions() - before;
        if (t < best) best = t;
        ours.assign(ctx.gpr[3], 0);
        for (uint32_t k = 0; k < ours.size(); ++k) ours[k] = rt::rd32(kOut + 4 * k);
    }
    const double mips = double(insns) / best / 1e6;
    printf("interpreter: %.1f million guest instructions in %.3f s: %.1f million instructions per second\n",
           double(insns) / 1e6, best, mips);

    // The same run translated; the instruction count is the interpreter's, the guest work being the same.
    rt::selectRegion(&rt::g_region_RBEN01);
    const rt::GuestFn translated = rt::lookupFn(run);
    if (!translated) {
        fprintf(stderr, "interp_bench: run has no translation\n");
        return 1;
    }
    double tbest = 1e30;
    std::vector<uint32_t> trans;
    for (int i = 0; i < s_repeats; ++i) {
        rt::Ctx& ctx = rt::curCtx();
        ctx = rt::Ctx{};
        ctx.gpr[1] = kStack;
        ctx.gpr[3] = kOut;
        const auto t0 = std::chrono::steady_clock::now();
        translated(ctx);
        const double t = seconds(std::chrono::steady_clock::now() - t0);
        if (t < tbest) tbest = t;
        trans.assign(ctx.gpr[3], 0);
        for (uint32_t k = 0; k < trans.size(); ++k) trans[k] = rt::rd32(kOut + 4 * k);
    }
    printf("translated: %.4f s: %.1f million instructions per second, %.1f times the interpreter; results %s\n", tbest,
           double(insns) / tbest / 1e6, best / tbest, trans == ours ? "identical" : "DIFFER");
    if (trans != ours) return 1;

    if (qemu.empty() || access(qemu.c_str(), X_OK) != 0) {
        printf("qemu-ppc: not installed, no comparison\n");
        return 0;
    }
    double qbest = 1e30;
    std::vector<uint32_t> theirs;
    for (int i = 0; i < s_repeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        guestelf::Process p = guestelf::spawn({qemu, "-cpu", "750cl", elfPath});
        const double t = seconds(std::chrono::steady_clock::now() - t0);
        if (p.status != 0) {
            fprintf(stderr, "interp_bench: qemu-ppc failed (status %d)\n", p.status);
            return 1;
        }
        theirs = guestelf::wordsOf(p.out);
        if (t < qbest) qbest = t;
    }
    printf("qemu-ppc -cpu 750cl: %.3f s (process start included)\n", qbest);
    printf("interpreter time / qemu-ppc time: %.2f; results %s\n", best / qbest,
           ours == theirs ? "identical" : "DIFFER");
    return ours == theirs ? 0 : 1;
}
