// Save and load times of a full state (guest memory filled, two guest threads, every section) through the
// safepoint, the writer thread and the slot file, in ms: saves and loads take turns; the first save is shown
// apart. Then the game's pause for the first save of 20 fresh processes (the first of them also makes the
// save-state key), whose worst is wanted at 10 ms or less. For developers; run by hand. The goal is under 50 ms
// for each save and load. CVN_BENCH_QUICK=1 gives its smallest run (two of each, no start-up wait).
#include "rt/events.h"
#include "rt/hw/dsp.h"
#include "rt/savestate.h"
#include "tests/rt/savestate_guest.h"
#include "tools/bench/bench_size.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const int s_rounds = bench::sized(5, 2);
const int s_freshProcesses = bench::sized(20, 2);
constexpr double kFirstPauseGoalMs = 10;
std::vector<double> s_save, s_load, s_pause;
uint64_t s_t0 = 0;
bool s_loading = false;

double msSince(uint64_t t0) { return double(rt::tbNow() - t0) * 1000.0 / double(rt::kTbPerSecond); }

// Guest memory as a game leaves it: mostly structured data, some noise, some zeros; and every page of MEM1 and ARAM
// in use, so that the first save does not meet pages that were never touched.
void fillGuest() {
    uint32_t x = 12345;
    for (uint32_t a = 0x80004000; a < 0x82000000; a += 4) {
        x = x * 1103515245 + 12345;
        const bool inUse = a >= 0x80400000 && a < 0x81800000;
        const uint32_t v = !inUse || (a & 0x3000) == 0 ? 0 : (a & 0x100000) ? (x >> 8) : (a >> 4 & 0xFFFF);
        rt::wr32(a, v);
    }
    memset(rt::aramBase(), 0, rt::kAramSize);
}

// As the start-up does once the guest address space is reserved; the window, the graphics device, the launcher and
// the boot come between that and the first frame a player could save in: well over a second.
void startUp() {
    rt::state::prepare();
    std::this_thread::sleep_for(std::chrono::milliseconds(bench::sized(1000, 0)));
}

void boot(rt::Ctx& ctx) {
    using namespace ssguest;
    startUp();
    fillGuest();
    createThread(ctx, 0);
    createThread(ctx, 1);
    pushReady(threadCtx(0));
    pushReady(threadCtx(1));
    yield(ctx, kBootMain + 0x40);
    // A load resumes after the save's poll, in this frame as it was then: the host-side figures tell which pass
    // this is.
    for (;;) {
        s_t0 = rt::tbNow();
        rt::state::request(rt::state::Op::Save, 7);
        poll(ctx, kBootPoll);
        if (s_loading) {
            s_load.push_back(msSince(s_t0));
            s_loading = false;
        } else {
            s_pause.push_back(msSince(s_t0));
            rt::state::finishWrites();
            s_save.push_back(msSince(s_t0));
        }
        if (s_load.size() == size_t(s_rounds)) break;
        if (s_save.size() > s_load.size()) {
            s_loading = true;
            s_t0 = rt::tbNow();
            rt::state::request(rt::state::Op::Load, 7);
            poll(ctx, kBootPoll);
            fprintf(stderr, "the load was refused\n");
            _exit(1);
        }
    }
    const double first = s_save[0], firstPause = s_pause[0];
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    printf("save state: save %.1f ms (game paused %.1f ms, the rest on the writer thread; the first save %.1f ms, "
           "paused %.1f ms), load %.1f ms (medians of %d)\n",
           median(s_save), median(s_pause), first, firstPause, median(s_load), s_rounds);
    fflush(stdout);
    _exit(0);
}

// A fresh process's first save alone: prints the game's pause in ms and ends once the file is written.
void firstSave(rt::Ctx& ctx) {
    using namespace ssguest;
    startUp();
    fillGuest();
    createThread(ctx, 0);
    pushReady(threadCtx(0));
    yield(ctx, kBootMain + 0x40);
    const uint64_t t0 = rt::tbNow();
    rt::state::request(rt::state::Op::Save, 6);
    poll(ctx, kBootPoll);
    const double pause = msSince(t0);
    rt::state::finishWrites();
    printf("%.2f\n", pause);
    fflush(stdout);
    _exit(0);
}

// Runs this program again per fresh process and collects the pauses it prints.
int freshFirstSaves(const char* self, const std::string& dir) {
    std::vector<double> pauses;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    for (int i = 0; i < s_freshProcesses; ++i) {
        const std::string command = "'" + std::string(self) + "' --first-save";
        FILE* child = popen(command.c_str(), "r");
        double ms = -1;
        if (!child || fscanf(child, "%lf", &ms) != 1) ms = -1;
        if (child) pclose(child);
        if (ms < 0) {
            fprintf(stderr, "fresh process %d gave no figure\n", i + 1);
            return 1;
        }
        pauses.push_back(ms);
    }
    std::vector<double> sorted = pauses;
    std::sort(sorted.begin(), sorted.end());
    printf("first save of %d fresh processes: game paused %.1f ms at worst, %.1f ms median (the first process, "
           "which also made the key: %.1f ms); wanted at most %.0f ms: %s\n",
           s_freshProcesses, sorted.back(), sorted[sorted.size() / 2], pauses[0], kFirstPauseGoalMs,
           sorted.back() <= kFirstPauseGoalMs ? "met" : "NOT MET");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!getenv("CVN_STATE_DIR")) setenv("CVN_STATE_DIR", "/tmp/cvn_savestate_bench", 1);
    // Its key goes beside its states, not into the user's own folder.
    if (!getenv("DOVRIK_DATA")) setenv("DOVRIK_DATA", "/tmp/cvn_savestate_bench", 1);
    if (mode == "--first-save") ssguest::run(firstSave);
    if (mode == "--rounds") ssguest::run(boot);
    // Each part in processes of its own: a guest run never returns.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        perror("readlink /proc/self/exe");
        return 1;
    }
    self[n] = 0;
    if (system(("'" + std::string(self) + "' --rounds").c_str()) != 0) return 1;
    return freshFirstSaves(self, getenv("CVN_STATE_DIR"));
}
