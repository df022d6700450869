#include "rt/process.h"

#include "rt/crash_text.h"
#include "rt/debug.h"
#include "rt/events.h"
#include "rt/fiber.h"
#include "rt/hw/hw.h"
#include "rt/log.h"
#include "rt/memory.h"
#include "rt/savestate.h"
#include "rt/services/cpu_speed.h"
#include "rt/services/save_sync.h"
#include "rt/threads.h"
#include "rt/user_dir.h"

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <csetjmp>
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace rt {

char** s_argv = nullptr;

namespace {

std::string s_sessionLog;
bool s_logMirrored = false;
std::atomic<bool> s_mirrorOn{false};
int s_mirrorOut = -1;
std::atomic<uint32_t> s_mirrorAsk{0};
std::atomic<uint32_t> s_mirrorSeen{0};
std::string s_restartProgram;

// Sleeps the whole time even when a signal interrupts the sleep.
void sleepMs(long ms) {
    timespec left{ms / 1000, (ms % 1000) * 1'000'000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void mirrorThread(FILE* in) {
    static char buf[16384];
    for (;;) {
        const uint32_t ask = s_mirrorAsk.load();
        const size_t n = fread(buf, 1, sizeof buf, in);
        if (n > 0) {
            for (size_t done = 0; done < n;) {
                const ssize_t w = write(s_mirrorOut, buf + done, n - done);
                if (w <= 0) {
                    if (w < 0 && errno == EINTR) continue;
                    s_mirrorOn.exchange(false);  // the reader went away: the log file goes on alone
                    return;
                }
                done += size_t(w);
            }
        } else {
            clearerr(in);
            s_mirrorSeen.exchange(ask);
            sleepMs(25);
        }
    }
}

bool startLogMirror(const std::string& path, int fd) {
    FILE* in = fopen(path.c_str(), "rb");
    if (!in) return false;
    s_mirrorOut = fd;
    s_mirrorOn = true;
    std::thread(mirrorThread, in).detach();
    return true;
}

std::string localStamp(const char* fmt, time_t t) {
    tm lt{};
    localtime_r(&t, &lt);
    char buf[64];
    strftime(buf, sizeof buf, fmt, &lt);
    return buf;
}

}  // namespace

const std::string& sessionLog() { return s_sessionLog; }
bool logMirrored() { return s_logMirrored; }

void mirrorCatchUp() {
    if (!s_mirrorOn) return;
    fflush(stderr);
    mirrorWait();
}

void mirrorWait() {
    if (!s_mirrorOn) return;
    const uint32_t target = s_mirrorAsk.fetch_add(1) + 1;
    for (int i = 0; i < 50; ++i) {
        if (!s_mirrorOn || int32_t(s_mirrorSeen.load() - target) >= 0) return;
        sleepMs(10);
    }
}

void setRestartProgram(const std::string& path) { s_restartProgram = path; }

void redirectLog() {
    if (isatty(STDERR_FILENO) || envFlag("CVN_BACKGROUND") || envFlag("CVN_HEADLESS") || envFlag("CVN_LOG_STDERR") ||
        getenv("CVN_INPUT"))
        return;
    std::string logs;
    const std::string user = mods::userDir();
    if (!user.empty()) {
        logs = user + "logs";
        mkdir(logs.c_str(), 0755);
        struct stat st{};
        if (stat(logs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) logs.clear();
    }
    std::string path;
    if (!logs.empty()) {
        std::vector<std::string> old;
        if (DIR* d = opendir(logs.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name.rfind("corvane_", 0) == 0 && name.find(".log") != std::string::npos) old.push_back(name);
            }
            closedir(d);
        }
        std::sort(old.begin(), old.end());
        // Make room so that 29 earlier logs and this run's remain.
        for (size_t i = 0; old.size() >= 30 && i + 29 < old.size(); ++i) unlink((logs + "/" + old[i]).c_str());
        // A second run in the same second must not truncate the first one's log: it gets a numbered name
        // that still sorts after it.
        const std::string stamp = localStamp("%Y-%m-%d_%H-%M-%S", time(nullptr));
        path = logs + "/corvane_" + stamp + ".log";
        for (int n = 2; access(path.c_str(), F_OK) == 0 && n < 100; ++n) {
            char suffix[8];
            snprintf(suffix, sizeof suffix, "_%02d", n);
            path = logs + "/corvane_" + stamp + suffix + ".log";
        }
    } else {
        path = "corvane.log";
    }

    int keep = -1;
    struct stat st{};
    if (fstat(STDERR_FILENO, &st) == 0 && (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode))) keep = dup(STDERR_FILENO);
    if (!freopen(path.c_str(), "w", stderr)) {
        if (!freopen("/dev/null", "w", stderr)) {
        }
        if (keep >= 0) close(keep);
        return;
    }
    s_sessionLog = path;
    if (keep >= 0) {
        fcntl(keep, F_SETFD, FD_CLOEXEC);
        if (startLogMirror(path, keep)) {
            s_logMirrored = true;
        } else {
            close(keep);
        }
    }
}

namespace {

// One frame as backtrace_symbols writes it ("file(symbol+0x1f) [0x4012ab]", "file(+0x1f) [0x...]", "[0x...]"),
// from the loader's tables alone: dladdr allocates nothing.
void frameText(CrashText& t, void* at) {
    Dl_info info{};
    link_map* map = nullptr;
    if (!dladdr1(at, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !info.dli_fname || !*info.dli_fname) {
        t.str("[").ptr(at).str("]");
        return;
    }
    const auto addr = reinterpret_cast<uintptr_t>(at);
    const uintptr_t base = info.dli_sname ? reinterpret_cast<uintptr_t>(info.dli_saddr) : (map ? map->l_addr : 0);
    t.str(info.dli_fname).str("(").str(info.dli_sname);
    if (addr >= base) t.str("+0x").hex(addr - base, 1, false);
    else t.str("-0x").hex(base - addr, 1, false);
    t.str(") [").ptr(at).str("]");
}

// The first walk loads the unwinder (the loader allocates): done as the program starts, never in a report.
[[maybe_unused]] const int s_unwinderLoaded = [] {
    void* frames[1];
    return backtrace(frames, 1);
}();

}  // namespace

void printHostStack(FILE* out, int skip) {
    fprintf(out, "host call stack (thread %ld):\n", hostThreadId());
    void* frames[48];
    const int n = backtrace(frames, 48);
    for (int i = skip + 1; i < n; ++i) {
        char text[1024];
        CrashText t(text, sizeof text);
        frameText(t, frames[i]);
        std::string line = text;
        const size_t open = line.find('(');
        const size_t plus = open == std::string::npos ? open : line.find('+', open);
        if (plus != std::string::npos && plus > open + 1) {
            int status = 0;
            char* name = abi::__cxa_demangle(line.substr(open + 1, plus - open - 1).c_str(), nullptr, nullptr, &status);
            if (status == 0 && name) line = line.substr(0, open + 1) + name + line.substr(plus);
            free(name);
        }
        fprintf(out, "  %s\n", line.c_str());
    }
    fflush(out);
}

void writeHostStack(int fd, int skip) {
    CrashText t(fd);
    t.str("host call stack (thread ").dec(hostThreadId()).str("):\n");
    // Line by line: the walk over a broken stack may fault, and what was found by then is kept.
    t.flush();
    void* frames[48];
    const int n = backtrace(frames, 48);
    // Symbols stay mangled: the demangler allocates.
    for (int i = skip + 1; i < n; ++i) {
        t.str("  ");
        frameText(t, frames[i]);
        t.str("\n");
        t.flush();
    }
}

namespace {

// The thread writing a report, and the status its end gives; a part of the report being written may be left
// for the next one when it faults.
std::atomic<long> s_reporter{0};
std::atomic<int> s_reportStatus{0};
sigjmp_buf* volatile s_part = nullptr;

}  // namespace

namespace {

void recentGuestFunctions() {
    CrashText(STDERR_FILENO).str("recent guest functions (oldest first):\n");
    writeTraceRing(STDERR_FILENO, 40);
}

}  // namespace

void crashBegin(int status) {
    const long me = hostThreadId();
    long first = 0;
    if (s_reporter.compare_exchange_strong(first, me)) {
        s_reportStatus = status;
        // A fault inside the report must come back here, whatever mask the handler was entered with (a
        // sanitizer's wrapper blocks every signal while it runs ours).
        sigset_t faults;
        sigemptyset(&faults);
        for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaddset(&faults, sig);
        pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
        return;
    }
    if (first == me) {
        // A fault inside the report: skip the part that faulted, or end with the report's status.
        if (sigjmp_buf* part = s_part) siglongjmp(*part, 1);
        _exit(s_reportStatus);
    }
    // Another thread reports and ends the process; should it hang, this one ends it.
    for (int i = 0; i < 100; ++i) sleepMs(50);
    _exit(s_reportStatus);
}

bool inCrashReport() {
    const long reporter = s_reporter.load(std::memory_order_relaxed);
    return reporter != 0 && reporter == hostThreadId();
}

void crashPart(void (*part)()) {
    sigjmp_buf here;
    if (sigsetjmp(here, 1) == 0) {
        s_part = &here;
        part();
    } else {
        CrashText(STDERR_FILENO).str("  (this part of the report faulted)\n");
    }
    s_part = nullptr;
}

void crashEnd(int status) {
    // What quit does, without stdio. The card's last changes are the player's save: they are written back after
    // the report, as its last part (its lock is only tried for a moment, and a fault there ends just that part).
    crashPart(cardFlushNow);
    cpuspeed::restore(false);
    mirrorWait();
    _exit(status);
}

void fatalReport(const char* msg, bool inSignal) {
    crashBegin(1);
    CrashText(STDERR_FILENO).str("\n[").seconds().str("] FATAL: ").str(msg).str("\n");
    crashPart([] { writeGuestBacktrace(STDERR_FILENO); });
    if (g_trace) crashPart(recentGuestFunctions);
    if (inSignal) crashEnd(1);
    quit(1);
}

namespace {

[[noreturn]] void onAbort(int) {
    crashBegin(4);
    CrashText(STDERR_FILENO).str("\n[").seconds().str("] FATAL: abort() called\n");
    crashPart([] { writeHostStack(STDERR_FILENO, 1); });
    crashPart([] { writeGuestBacktrace(STDERR_FILENO); });
    if (g_trace) crashPart(recentGuestFunctions);
    crashEnd(4);
}

void crashHandler(int sig, siginfo_t* info, void* context) { hostCrash(sig, info, context); }

// INT and TERM quit from a normal thread: flushing, the governor and the mirror are not async-signal-safe.
int s_quitPipe[2] = {-1, -1};

void quitRequested(int sig) {
    const char c = char(sig);
    const int saved = errno;
    if (write(s_quitPipe[1], &c, 1) < 0) _exit(0);
    errno = saved;
}

void quitThread() {
    char c;
    while (read(s_quitPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    quit(0);
}

}  // namespace

void hostCrash(int sig, siginfo_t* info, void*) {
    crashBegin(3);
    const char* what = sigdescr_np(sig);
    CrashText(STDERR_FILENO)
        .str("\nFATAL: host signal ")
        .dec(sig)
        .str(" (")
        .str(what ? what : "Unknown signal")
        .str(") at address ")
        .ptr(info ? info->si_addr : nullptr)
        .str("\n");
    crashPart([] { writeHostStack(STDERR_FILENO, 0); });
    if (g_trace) crashPart([] { writeTraceRing(STDERR_FILENO, 40); });
    crashEnd(3);
}

void installSignals() {
    if (s_quitPipe[0] < 0 && pipe2(s_quitPipe, O_CLOEXEC) == 0) std::thread(quitThread).detach();
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = quitRequested;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    // The reports run on the alternate stack (a broken stack pointer cannot stop them) and may fault again
    // (SA_NODEFER: that ends the report's part, not the process by the signal).
    fiberAltStack();
    sa.sa_handler = onAbort;
    sa.sa_flags = SA_ONSTACK | SA_NODEFER;
    sigaction(SIGABRT, &sa, nullptr);
    std::set_terminate([] { onAbort(SIGABRT); });
    sa.sa_handler = nullptr;
    sa.sa_sigaction = crashHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigaction(SIGILL, &sa, nullptr);
    sigaction(SIGFPE, &sa, nullptr);
    sigaction(SIGSEGV, &sa, nullptr);
}

void quitToDesktop() {
    state::finishWrites();
    cardFlushNow();
    savesync::finish();
    quit(0);
}

void restartGame(bool showLauncher) {
    setenv("CVN_LAUNCHER", showLauncher ? "1" : "0", 1);
    logf("main", "restarting");
    fflush(stderr);
    // Sockets and devices are not handed to the new process; other descriptors stay as they are.
    std::vector<int> toClose;
    if (DIR* d = opendir("/proc/self/fd")) {
        const int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            const long fd = strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end || fd < 3 || fd == own || fd == s_mirrorOut) continue;
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(link.c_str(), target, 255) <= 0) continue;
            if (strncmp(target, "socket:", 7) == 0 || strncmp(target, "/dev/", 5) == 0) toClose.push_back(int(fd));
        }
        closedir(d);
    }
    for (int fd : toClose) close(fd);
    cpuspeed::restore(true);
    if (s_mirrorOut >= 0) {
        mirrorCatchUp();
        dup2(s_mirrorOut, STDERR_FILENO);
    }
    if (s_argv) {
        if (!s_restartProgram.empty()) {
            std::vector<char*> args{const_cast<char*>(s_restartProgram.c_str())};
            for (char** a = s_argv + 1; *a; ++a) args.push_back(*a);
            args.push_back(nullptr);
            execv(s_restartProgram.c_str(), args.data());
        }
        execv("/proc/self/exe", s_argv);
    }
    logf("main", "restart failed (errno %d)", errno);
}

void resetGame(bool showLauncher) {
    state::finishWrites();
    cardFlushNow();
    restartGame(showLauncher);
}

}  // namespace rt
