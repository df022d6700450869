// Process entry: the start-up in its fixed order, ending in the guest threads' root loop on the main thread.
#include "rt/boot.h"
#include "rt/cpu.h"
#include "rt/debug.h"
#include "rt/disc_reader.h"
#include "rt/events.h"
#include "rt/gfx/gx_bridge.h"
#include "rt/hw/audio_out.h"
#include "rt/hw/hw.h"
#include "rt/input/input.h"
#include "rt/log.h"
#include "rt/memory.h"
#include "rt/mods/codes.h"
#include "rt/mods/dolphin_import.h"
#include "rt/process.h"
#include "rt/region.h"
#include "rt/savestate.h"
#include "rt/services/achievements.h"
#include "rt/services/cpu_speed.h"
#include "rt/services/discord.h"
#include "rt/services/save_sync.h"
#include "rt/services/update.h"
#include "rt/settings.h"
#include "rt/threads.h"
#include "rt/user_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

namespace {

// The format yields 19 characters for a four-digit year, so 32 bytes hold it with its terminator.
// localtime_r fills the local lt instead of the C library's shared buffer.
std::string localTime(time_t t) {
    tm lt{};
    localtime_r(&t, &lt);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
    return buf;
}

// Logs two lines that identify the run. What cannot be found out shows as empty or "?" and does
// not stop the start.
void logSessionHeader(int argc, char** argv) {
    std::string exe, built = "?";
    char path[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length. If it fails,
    // exe stays empty and built stays "?".
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
        exe.assign(path, size_t(n));
        struct stat st{};
        if (stat(exe.c_str(), &st) == 0) built = localTime(st.st_mtime);
    }
    std::string args;
    // Each argument brings its own leading space, which is why the format below has none before
    // its last %s.
    for (int i = 1; i < argc; ++i) (args += ' ') += argv[i];
    rt::logf("session", "Corvane %s started %s; exe %s (built %s)%s", rt::update::version(),
             localTime(time(nullptr)).c_str(), exe.c_str(), built.c_str(), args.c_str());

    char cwd[PATH_MAX];
    const char* wd = getcwd(cwd, sizeof cwd) ? cwd : "";
    const std::string& log = rt::sessionLog();
    const char* appimage = getenv("APPIMAGE");
    rt::logf("session", "working directory %s%s%s%s%s%s", wd, log.empty() ? "" : "; log ", log.c_str(),
             rt::logMirrored() ? " (also copied to the output of the program that started this one)" : "",
             appimage ? "; AppImage " : "", appimage ? appimage : "");
}

// One line such as "progress 0.10 Checking your disc". The flush matters because standard output
// is fully buffered when it is a pipe, and the reader would otherwise see the steps late.
void progress(double fraction, const char* what) {
    printf("progress %.2f %s\n", fraction, what);
    fflush(stdout);
}

// The external launcher's set-up run: check the disc, remember it, report on standard output.
[[noreturn]] void prepare(const std::string& disc) {
    // The exit status tells the caller what happened: 2 for a missing --disc, 1 for an unusable
    // disc or settings that cannot be written, 0 when all is done.
    if (disc.empty()) {
        fputs("--prepare needs your disc image: --disc=<Anvaris disc image>\n", stderr);
        rt::quit(2);
    }
    progress(0.1, "Checking your disc");
    std::string detail;
    const std::string problem = rt::discProblem(disc, &detail);
    if (!problem.empty()) {
        printf("wrong-input disc %s\n", problem.c_str());
        rt::quit(1);
    }
    progress(0.6, "Saving your settings");
    // Loaded before the change, so that save() writes the user's other settings back along with
    // the new disc_path.
    rt::settings::load();
    rt::settings::get().disc_path = disc;
    if (!rt::settings::save()) {
        printf("Cannot write the settings file in %s\n", rt::mods::userDir().c_str());
        rt::quit(1);
    }
    progress(0.95, "Ready");
    rt::quit(0);
}

// Sleeps first, then logs the last entries of the trace ring and the state of the threads, once
// per period. It never returns, so its thread is detached and ends with the process.
[[noreturn]] void watchdog(unsigned seconds) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        rt::logf("watch", "%s", rt::traceRing(12).c_str());
        rt::dumpThreads();
    }
}

}  // namespace

int main(int argc, char** argv) {
    rt::s_argv = argv;
    bool prepareMode = false;
    for (int i = 1; i < argc; ++i) prepareMode |= strcmp(argv[i], "--prepare") == 0;

    // Both "--disc X" and "--disc=X" are taken, and a later option overrides an earlier one. The
    // separate form needs a following argument: a final "--disc" alone is ignored, as are unknown
    // options.
    std::string disc;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "--data") == 0 && i + 1 < argc) {
            rt::mods::setDataDir(argv[++i]);
        } else if (strncmp(a, "--data=", 7) == 0) {
            rt::mods::setDataDir(a + 7);
        } else if (strcmp(a, "--disc") == 0 && i + 1 < argc) {
            disc = argv[++i];
        } else if (strncmp(a, "--disc=", 7) == 0) {
            disc = a + 7;
        } else if (strcmp(a, "--trace") == 0) {
            rt::g_trace = 1;
        }
    }

    // A --prepare run reports to its caller on the standard streams, so its log is not redirected.
    if (!prepareMode) rt::redirectLog();
    if (rt::envFlag("CVN_TRACE")) rt::g_trace = 1;
    rt::installSignals();
    rt::debugInit();
    // The value is the period in seconds: "5" gives 5, while "abc", "0" or a negative number gives
    // 2. Tracing is switched on too, because the watchdog prints the trace ring.
    if (const char* w = getenv("CVN_WATCHDOG")) {
        const long period = strtol(w, nullptr, 10);
        rt::g_trace = 1;
        std::thread(watchdog, period > 0 ? unsigned(period) : 2u).detach();
    }
    rt::eventsInit();
    // prepare() does not return, so everything below belongs to a normal run.
    if (prepareMode) prepare(disc);

    if (getenv("DOVRIK")) {
        const char* version = getenv("DOVRIK_VERSION");
        const char* mode = getenv("DOVRIK_MODE");
        // An empty variable counts as unset. With only the mode present the line ends in ", mode
        // ..." directly after the name.
        const bool hasVersion = version && *version, hasMode = mode && *mode;
        rt::logf("session", "started from Dovrik%s%s%s%s", hasVersion ? " " : "", hasVersion ? version : "",
                 hasMode ? ", mode " : "", hasMode ? mode : "");
    }
    logSessionHeader(argc, argv);
    rt::settings::load();

    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // The character after the 16 matched ones must end the argument or be '=', so a longer
        // option with the same beginning is not taken for this one. With '=' the text from a + 17
        // is passed on, otherwise an empty string.
        if (strncmp(a, "--import-dolphin", 16) == 0 && (a[16] == 0 || a[16] == '='))
            rt::quit(rt::mods::importCommandLine(a[16] == '=' ? a + 17 : ""));
    }

    rt::mods::codesInit();
    rt::update::init();
    rt::savesync::init();
    rt::discord::init();
    rt::cpuspeed::init();
    rt::viSetRateHz(rt::frameRateHz());
    rt::profilerStart();
    rt::diagStart();
    // Log lines written before this point count from a zero of 0, so their seconds do not line up
    // with those of later lines.
    rt::s_t0Tb = rt::tbNow();
    // Must run on this thread: memInit() makes its caller the guest thread, and threadsRun() at
    // the end of main runs the guest here.
    if (!rt::memInit()) rt::fatal("could not reserve the guest address space");
    rt::state::prepare();
    const bool noGfx = rt::envFlag("CVN_NO_GFX");

    // The disc: the one given, else the one chosen before, else the usual places. A disc that cannot be used
    // becomes the launcher's message (a --disc one sends the launcher to the search, not to the old choice).
    std::string launcherMessage;
    if (!disc.empty()) {
        const std::string problem = rt::discProblem(disc, nullptr);
        if (!problem.empty()) {
            rt::logf("disc", "--disc %s: %s", disc.c_str(), problem.c_str());
            // Without graphics there is no launcher to show the message, so a bad --disc ends the
            // run.
            if (noGfx) rt::fatal("--disc %s: %s", disc.c_str(), problem.c_str());
            launcherMessage = "The disc image given with --disc (" + disc + ") cannot be used: " + problem;
            disc.clear();
        }
    } else if (const std::string chosen = rt::settings::get().disc_path; !chosen.empty()) {
        const std::string problem = rt::discProblem(chosen, nullptr);
        if (!problem.empty()) {
            rt::logf("disc", "the disc chosen before, %s: %s", chosen.c_str(), problem.c_str());
            launcherMessage = "The disc image chosen before (" + chosen + ") cannot be used now: " + problem;
        } else {
            disc = chosen;
        }
    }
    // Reached with no option and no earlier choice, or after either was rejected. A
    // launcherMessage set above is kept even when the search finds a disc.
    if (disc.empty()) {
        disc = rt::findDisc();
        if (disc.empty() && noGfx) rt::fatal("no disc image: pass --disc <your Anvaris .iso or .rvz>");
    }
    static std::string s_disc;  // lives for the whole run: the game ID is read from it on demand
    s_disc = disc;
    rt::setDiscPathForId(&s_disc);
    rt::ra::init(s_disc);

    // A failed gfx::init() is fatal only when there is also no disc. With a disc the run goes on,
    // and s_disc is read again after the call.
    if (noGfx) {
        rt::input::init(false);
    } else if (!rt::gfx::init(argc, argv, s_disc, launcherMessage) && s_disc.empty()) {
        rt::fatal("no window, and no disc image to start");
    } else {
        rt::ra::setDisc(s_disc);
    }

    if (!rt::discOpen(s_disc)) rt::fatal("cannot open the disc image %s", s_disc.c_str());
    // The first six bytes of the disc are the game ID that selects the region. They may be
    // anything on a wrong image, hence printableText() in the message.
    uint8_t header[8];
    if (!rt::discRead(0, header, sizeof header)) rt::fatal("cannot read the disc header");
    const rt::RegionCode* region = rt::findRegion(std::string(reinterpret_cast<const char*>(header), 6));
    if (!region)
        rt::fatal("%s is not a release of Anvaris this program was built with (%s)",
                  rt::printableText(std::string(reinterpret_cast<const char*>(header), 6), true).c_str(),
                  rt::regionList().c_str());
    // The region must be selected before the calls below, since g_region and regionAddr() depend
    // on it.
    rt::selectRegion(region);
    if (region->funcCount == 0)
        rt::fatal("this build of Corvane carries no recompiled code for %s (%s): it can check discs but not run them",
                  region->id, rt::regionName(region->id));
    if (!rt::regionUsa()) rt::mods::codesInit();  // the code file is named by the game ID
    rt::loadFst();
    rt::loadLevelDirs();
    rt::Ctx* boot = rt::threadsInit();
    const uint32_t entry = rt::bootDisc();
    if (rt::envFlag("CVN_RESTART_TEST")) {
        // Removed before the restart, so that a process inheriting this environment does not take
        // the branch again.
        unsetenv("CVN_RESTART_TEST");
        rt::restartGame(false);
    }
    rt::audio::init();
    rt::savesync::beforeBoot();
    rt::hwInit();
    rt::clockInit();
    // PowerPC machine state for the first guest code: floating point (0x2000), instruction and
    // data translation (0x20, 0x10) and recoverable interrupt (0x2) are on. External interrupts
    // (0x8000) are off.
    boot->msr = 0x2032;
    rt::logf("boot", "%u recompiled functions; jumping to %s", rt::g_region->funcCount,
             rt::describeAddr(entry).c_str());
    rt::threadsRun(entry);
}
