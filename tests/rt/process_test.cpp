// The process as the player and the external launcher see it: the real program run as a child process
// (command line, environment, where standard error goes, exit statuses, the run's log), and the exits and
// crash reports of the process library in re-executed death tests.
#include "rt/cpu.h"
#include "rt/debug.h"
#include "rt/log.h"
#include "rt/process.h"
#include "rt/region.h"
#include "rt/user_dir.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Stderr = testsupport::ChildStderr;
using testsupport::ChildRun;
using testsupport::readText;

// Runs the program with exactly the given environment (plus PATH and HOME) in the given folder.
ChildRun runProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const fs::path& cwd, Stderr errTo = Stderr::Pipe, const fs::path& errFile = {}) {
    return testsupport::runChild(CVN_PROGRAM, args, env, cwd, errTo, errFile);
}

std::vector<std::string> logFiles(const fs::path& dir) {
    std::vector<std::string> names;
    if (fs::is_directory(dir))
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A plain disc image of 1 MiB whose header has the game ID, revision, title and the GameCube disc magic.
void writeDiscHeader(const fs::path& p, const std::string& id, uint8_t revision, const std::string& title,
                     bool magic = true) {
    std::vector<char> b(1 << 20, 0);
    std::copy(id.begin(), id.end(), b.begin());
    b[7] = char(revision);
    std::copy(title.begin(), title.end(), b.begin() + 0x20);
    if (magic) {
        b[0x1C] = char(0xC2), b[0x1D] = char(0x33), b[0x1E] = char(0x9F), b[0x1F] = char(0x3D);
    }
    std::ofstream(p, std::ios::binary).write(b.data(), std::streamsize(b.size()));
}

class ProgramRun : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("cvn_process_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "work");
        data = root / "data";
    }
    void TearDown() override { fs::remove_all(root); }
    std::string onlyLog() {
        const auto names = logFiles(data / "logs");
        return names.size() == 1 ? readText(data / "logs" / names[0]) : "";
    }
    fs::path root, data;
};

TEST_F(ProgramRun, WithoutADiscTheRunLogsItsHeaderAndEndsWithTheFatalMessage) {
    const ChildRun r = runProgram({"--data", data.string()}, {{"CVN_NO_GFX", "1"}}, root / "work", Stderr::DevNull);
    EXPECT_EQ(r.status, 1);
    const auto names = logFiles(data / "logs");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("corvane_", 0), 0u);
    const std::string log = readText(data / "logs" / names[0]);
    EXPECT_NE(log.find("session] Corvane "), std::string::npos) << log;
    EXPECT_NE(log.find(" started "), std::string::npos);
    EXPECT_NE(log.find(std::string("; exe ") + CVN_PROGRAM + " (built "), std::string::npos) << log;
    EXPECT_NE(log.find(") --data " + data.string() + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("working directory " + (root / "work").string() + "; log " + (data / "logs" / names[0]).string()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] FATAL: no disc image: pass --disc <your Anvaris .iso or .rvz>\n"), std::string::npos) << log;
    // Each log line: "[" seconds in 9.3 form, a space, the channel padded to six, "] ". The header comes at once,
    // but a slow machine (or a sanitizer build) may take a few milliseconds to get there.
    const size_t at = log.find(" session] ");
    ASSERT_GE(at, 10u) << log;
    EXPECT_EQ(log.substr(at - 10, 6), "[    0") << log;
    EXPECT_EQ(log[at - 4], '.') << log;
}

TEST_F(ProgramRun, FatalMessagesOfTheStartUp) {
    const fs::path noDisc = root / "missing.iso", notDisc = root / "notes.iso", shortDisc = root / "short.iso",
                   other = root / "other.iso", rev1 = root / "rev1.iso", good = root / "good.iso";
    std::ofstream(shortDisc) << "tiny";
    writeDiscHeader(notDisc, "GKVE52", 0, "Anvaris", false);
    writeDiscHeader(other, "GZLE01", 0, "Another Game");
    writeDiscHeader(rev1, "GKVE52", 1, "Anvaris");
    writeDiscHeader(good, "GKVP52", 0, "Anvaris");
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string fatal;
    } cases[] = {
        // No display: the graphics layer cannot open its window.
        {{}, {}, "Kiln: Error initializing window"},
        {{"--disc", noDisc.string()}, {{"CVN_NO_GFX", "1"}},
         "--disc " + noDisc.string() +
             ": Cannot read it as a disc image (.iso, .gcm, .ciso, .rvz or .wia): cannot open " + noDisc.string()},
        {{"--disc=" + shortDisc.string()}, {{"CVN_NO_GFX", "1"}},
         "--disc " + shortDisc.string() + ": Cannot read it: the file is too short or damaged."},
        {{"--disc", notDisc.string()}, {{"CVN_NO_GFX", "1"}},
         "--disc " + notDisc.string() + ": This is not a GameCube disc image."},
        {{"--disc", other.string()}, {{"CVN_NO_GFX", "1"}},
         "--disc " + other.string() +
             ": This is Another Game (GZLE01), not Anvaris (GKVE52 (USA), GKVP52 (Europe) or GKVJ71 (Japan))."},
        {{"--disc", rev1.string()}, {{"CVN_NO_GFX", "1"}},
         "--disc " + rev1.string() + ": This is revision 1 of the disc; Corvane was made from revision 0."},
        // "--disc=" with nothing after it is no disc at all.
        {{"--disc="}, {{"CVN_NO_GFX", "1"}}, "no disc image: pass --disc <your Anvaris .iso or .rvz>"},
        // A later --disc replaces an earlier one; "--disc" as the last argument is ignored.
        {{"--disc", noDisc.string(), "--disc", good.string(), "--disc"}, {{"CVN_NO_GFX", "1"}},
         "this build of Corvane carries no recompiled code for GKVP52 (Europe)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--data", data.string()});
        auto env = c.env;
        env["CVN_LOG_STDERR"] = "1";
        const ChildRun r = runProgram(args, env, root / "work");
        EXPECT_EQ(r.status, 1) << c.fatal;
        EXPECT_NE(r.err.find("] FATAL: " + c.fatal), std::string::npos) << c.fatal << "\n---\n" << r.err;
    }
}

TEST_F(ProgramRun, PrepareModeAnswersTheLauncherOnStandardOutput) {
    const fs::path bad = root / "bad.iso", good = root / "good.iso";
    writeDiscHeader(bad, "GKVE52", 0, "Anvaris", false);
    writeDiscHeader(good, "GKVE52", 0, "Anvaris");

    ChildRun r = runProgram({"--prepare", "--data", data.string()}, {}, root / "work");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("--prepare needs your disc image: --disc=<Anvaris disc image>\n"), std::string::npos);

    r = runProgram({"--data", data.string(), "--disc=" + bad.string(), "--prepare"}, {}, root / "work");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "progress 0.10 Checking your disc\nwrong-input disc This is not a GameCube disc image.\n");

    r = runProgram({"--prepare", "--disc", good.string(), "--data", data.string()}, {}, root / "work");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "progress 0.10 Checking your disc\nprogress 0.60 Saving your settings\nprogress 0.95 Ready\n");
    EXPECT_NE(readText(data / "settings.ini").find("disc_path=" + good.string() + "\n"), std::string::npos);
    // Prepare mode keeps standard error and writes no log.
    EXPECT_FALSE(fs::exists(data / "logs"));
}

TEST_F(ProgramRun, LogRotationKeepsTheNewest29EarlierLogs) {
    for (int count : {29, 35}) {
        fs::remove_all(data);
        fs::create_directories(data / "logs");
        for (int i = 0; i < count; ++i) {
            char name[64];
            snprintf(name, sizeof name, "corvane_2020-01-01_00-00-%02d.log", i);
            std::ofstream(data / "logs" / name) << "old " << i;
        }
        // Never touched: not named like a run's log.
        std::ofstream(data / "logs" / "corvane_notes.txt") << "mine";
        std::ofstream(data / "logs" / "other_2020.log") << "mine";
        const ChildRun r = runProgram({"--data", data.string()}, {{"CVN_NO_GFX", "1"}}, root / "work", Stderr::DevNull);
        EXPECT_EQ(r.status, 1);
        const auto names = logFiles(data / "logs");
        int old = 0, fresh = 0;
        for (const auto& n : names) {
            if (n.rfind("corvane_2020-", 0) == 0) ++old;
            else if (n.rfind("corvane_", 0) == 0 && n.find(".log") != std::string::npos) ++fresh;
        }
        EXPECT_EQ(old, 29) << count;
        EXPECT_EQ(fresh, 1) << count;
        EXPECT_TRUE(fs::exists(data / "logs" / "corvane_notes.txt"));
        EXPECT_TRUE(fs::exists(data / "logs" / "other_2020.log"));
        // The oldest go first.
        EXPECT_EQ(fs::exists(data / "logs" / "corvane_2020-01-01_00-00-05.log"), count == 29);
        EXPECT_TRUE(fs::exists(data / "logs" / "corvane_2020-01-01_00-00-06.log"));
    }
}

TEST_F(ProgramRun, ARunInTheSameSecondKeepsTheEarlierLog) {
    // The names this run could take over the next few seconds already hold an earlier run's log.
    fs::create_directories(data / "logs");
    const time_t now = time(nullptr);
    for (int s = 0; s < 4; ++s) {
        const time_t t = now + s;
        tm lt{};
        localtime_r(&t, &lt);
        char name[64];
        strftime(name, sizeof name, "corvane_%Y-%m-%d_%H-%M-%S.log", &lt);
        std::ofstream(data / "logs" / name) << "earlier run\n";
    }
    const ChildRun r = runProgram({"--data", data.string()}, {{"CVN_NO_GFX", "1"}}, root / "work", Stderr::DevNull);
    EXPECT_EQ(r.status, 1);
    int earlier = 0, ours = 0;
    for (const auto& n : logFiles(data / "logs")) {
        const std::string text = readText(data / "logs" / n);
        earlier += text == "earlier run\n";
        ours += text.find("FATAL: no disc image") != std::string::npos;
    }
    EXPECT_EQ(earlier, 4);
    EXPECT_EQ(ours, 1);
}

TEST_F(ProgramRun, WhereStandardErrorGoes) {
    const std::map<std::string, std::string> base{{"CVN_NO_GFX", "1"}};
    // A pipe or a socket (a launcher reading the output): the log file, and the same lines copied back.
    for (Stderr kind : {Stderr::Pipe, Stderr::Socket}) {
        fs::remove_all(data);
        const ChildRun r = runProgram({"--data", data.string()}, base, root / "work", kind);
        EXPECT_EQ(r.status, 1);
        const std::string log = onlyLog();
        EXPECT_NE(log.find(" (also copied to the output of the program that started this one)"), std::string::npos)
            << log;
        EXPECT_EQ(r.err, log) << "the mirror must have caught up before the process ended";
    }
    // A plain file: redirected to the log, nothing mirrored, the file stays empty.
    fs::remove_all(data);
    const fs::path errFile = root / "stderr.txt";
    ChildRun r = runProgram({"--data", data.string()}, base, root / "work", Stderr::File, errFile);
    EXPECT_EQ(readText(errFile), "");
    const std::string log = onlyLog();
    EXPECT_NE(log.find("; log "), std::string::npos);
    EXPECT_EQ(log.find("also copied"), std::string::npos);

    // Automated runs keep standard error: no log file, no "; log " part.
    for (const auto& [key, value] : std::map<std::string, std::string>{
             {"CVN_LOG_STDERR", "1"}, {"CVN_BACKGROUND", "yes"}, {"CVN_HEADLESS", "1"}, {"CVN_INPUT", ""}}) {
        fs::remove_all(data);
        auto env = base;
        env[key] = value;
        r = runProgram({"--data", data.string()}, env, root / "work");
        EXPECT_FALSE(fs::exists(data / "logs")) << key;
        EXPECT_NE(r.err.find("working directory "), std::string::npos) << key;
        EXPECT_EQ(r.err.find("; log "), std::string::npos) << key;
    }
    // "0" is not a true flag value: the log file is used.
    fs::remove_all(data);
    auto env = base;
    env["CVN_LOG_STDERR"] = "0";
    r = runProgram({"--data", data.string()}, env, root / "work", Stderr::DevNull);
    EXPECT_EQ(logFiles(data / "logs").size(), 1u);
}

TEST_F(ProgramRun, TheLogsFolderCannotBeMadeSoTheLogGoesToTheWorkingFolder) {
    fs::create_directories(data);
    std::ofstream(data / "logs") << "a file where the folder should be";
    const ChildRun r = runProgram({"--data", data.string()}, {{"CVN_NO_GFX", "1"}}, root / "work", Stderr::DevNull);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(readText(root / "work" / "corvane.log").find("FATAL: no disc image"), std::string::npos);
}

TEST_F(ProgramRun, DovrikIsNamedInTheLog) {
    const ChildRun r = runProgram({"--data", data.string()},
                             {{"CVN_NO_GFX", "1"}, {"CVN_LOG_STDERR", "1"}, {"DOVRIK", ""}, {"DOVRIK_VERSION", "2.1"},
                              {"DOVRIK_MODE", "bigpicture"}},
                             root / "work");
    EXPECT_NE(r.err.find("session] started from Dovrik 2.1, mode bigpicture\n"), std::string::npos) << r.err;
}

TEST_F(ProgramRun, ImportFromDolphinEndsWithItsStatus) {
    const ChildRun r = runProgram({"--data", data.string(), "--import-dolphin=codes"}, {{"CVN_LOG_STDERR", "1"}},
                             root / "work");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Dolphin was not found (set CVN_DOLPHIN_DIR to its User folder)"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------------------------
// The process library in re-executed children (threadsafe death tests: a forked child would share state).

class ProcessExit : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProcessExit, StatusesOfEveryWayOut) {
    EXPECT_EXIT(rt::fatal("disc %s failed", "x"), ::testing::ExitedWithCode(1), "\\] FATAL: disc x failed\n");
    EXPECT_EXIT(rt::quit(7), ::testing::ExitedWithCode(7), "");
    EXPECT_EXIT(
        {
            rt::installSignals();
            raise(SIGTERM);
            pause();
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            rt::installSignals();
            kill(getpid(), SIGINT);
            for (;;) pause();
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            rt::installSignals();
            raise(SIGPIPE);  // ignored: a closed reader never ends the run
            rt::quit(9);
        },
        ::testing::ExitedWithCode(9), "");
    EXPECT_EXIT(
        {
            rt::installSignals();
            abort();
        },
        ::testing::ExitedWithCode(4), "FATAL: abort\\(\\) called\nhost call stack \\(thread [0-9]+\\):\n");
    EXPECT_EXIT(
        {
            rt::installSignals();
            std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
        },
        ::testing::ExitedWithCode(4), "FATAL: abort\\(\\) called");
    EXPECT_EXIT(
        {
            rt::installSignals();
            static volatile uintptr_t bad = 16;  // an address the compiler cannot see through
            *reinterpret_cast<volatile int*>(bad) = 1;
        },
        ::testing::ExitedWithCode(3), "FATAL: host signal 11 \\(Segmentation fault\\) at address 0x10\nhost call stack");
}

// The reports run in a signal handler whatever the faulting code held or broke: they must neither wait on a lock
// nor fault their way out, and each ends with its own status.
rt::RegionCode s_brokenRegion{};

TEST_F(ProcessExit, CrashReportsSurviveWhatTheFaultLeftBehind) {
    const struct {
        const char* what;
        void (*run)();
        int status;
        const char* report;
    } cases[] = {
        {"standard error's lock held (stdio would wait forever)",
         [] {
             flockfile(stderr);
             static volatile uintptr_t bad = 16;
             *reinterpret_cast<volatile int*>(bad) = 1;
         },
         3, "FATAL: host signal 11 \\(Segmentation fault\\) at address 0x10\nhost call stack \\(thread [0-9]+\\):\n  "},
        {"abort with standard error's lock held",
         [] {
             flockfile(stderr);
             abort();
         },
         4, "\\] FATAL: abort\\(\\) called\nhost call stack"},
        {"stack pointer destroyed",
         [] { asm volatile("movq $16, %%rsp\n\tpushq $0" ::: "memory"); },
         3, "FATAL: host signal 11 \\(Segmentation fault\\) at address 0x8\nhost call stack"},
        {"a fault inside the report (a damaged symbol table named by the trace ring)",
         [] {
             rt::g_trace = 1;
             rt::Ctx ctx{};
             rt::traceEnter(ctx, 0x80003100);
             s_brokenRegion.syms = reinterpret_cast<const rt::SymEntry*>(uintptr_t(24));
             rt::g_region = &s_brokenRegion;
             raise(SIGSEGV);
         },
         3, "host call stack \\(thread [0-9]+\\):\n(  .*\n)+  \\(this part of the report faulted\\)\n$"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                rt::installSignals();
                c.run();
            },
            ::testing::ExitedWithCode(c.status), c.report)
            << c.what;
    }
}

TEST_F(ProcessExit, SignalsFromAnotherThreadEndTheRunCleanly) {
    // The quit runs on a normal thread, so a signal arriving while a thread holds the log lock cannot deadlock.
    EXPECT_EXIT(
        {
            rt::installSignals();
            std::thread([] {
                for (;;) rt::logf("test", "busy");
            }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            kill(getpid(), SIGTERM);
            for (;;) pause();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(EnvFlag, TrueOnlyWhenSetNotEmptyAndNotZero) {
    const struct {
        const char* value;  // null: unset
        bool flag;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"00", true}, {"false", true}, {" ", true}, {"1", true}};
    for (const auto& c : cases) {
        if (c.value) setenv("CVN_TEST_FLAG", c.value, 1);
        else unsetenv("CVN_TEST_FLAG");
        EXPECT_EQ(rt::envFlag("CVN_TEST_FLAG"), c.flag) << (c.value ? c.value : "(unset)");
    }
    unsetenv("CVN_TEST_FLAG");
}

TEST(LogLine, FormatAndCut) {
    testing::internal::CaptureStderr();
    rt::logf("disc", "read %d bytes", 42);
    rt::logf("longchannel", "x");
    rt::logf("mem", "%s", std::string(3000, 'a').c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    std::istringstream lines(err);
    std::string first, second, third;
    std::getline(lines, first);
    std::getline(lines, second);
    std::getline(lines, third);
    ASSERT_EQ(first.size(), std::string("[    0.000 disc  ] read 42 bytes").size()) << first;
    EXPECT_EQ(first[0], '[');
    EXPECT_EQ(first.substr(10), " disc  ] read 42 bytes");
    EXPECT_EQ(second.substr(10), " longchannel] x");  // a long channel is never cut
    EXPECT_EQ(third.substr(10, 9), " mem   ] ");
    EXPECT_EQ(third.size() - 19, 2047u);
}

TEST(HostStack, NamesTheThreadAndDemanglesFrames) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    rt::printHostStack(out, 0);
    fclose(out);
    const std::string text(buf, len);
    free(buf);
    EXPECT_EQ(text.rfind("host call stack (thread ", 0), 0u) << text;
    EXPECT_NE(text.find("\n  "), std::string::npos);
    // The test runner's frames are exported C++ functions: they read demangled.
    EXPECT_NE(text.find("(testing::Test::Run()+0x"), std::string::npos) << text;
}

TEST(UserFolder, ResolvedFromTheGivenFolderDovrikOrThePlatform) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path tmp = fs::temp_directory_path() / ("cvn_userdir_" + std::to_string(getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    std::ofstream(tmp / "plain") << "x";
    setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);  // where the platform's own folder goes
    struct Case {
        std::string arg;
        std::optional<std::string> dovrik;  // none: unset
        std::string dir;
        bool given;
        std::string note;
    } cases[] = {
        {(tmp / "new/deep").string(), std::nullopt, (tmp / "new/deep/").string(), true,
         "user folder: " + (tmp / "new/deep/").string() + " (--data)"},
        {(tmp / "slash/").string(), std::nullopt, (tmp / "slash/").string(), true,
         "user folder: " + (tmp / "slash/").string() + " (--data)"},
        // A --data folder that cannot be made does not fall back to Dovrik's.
        {(tmp / "plain").string(), (tmp / "dovrik").string(), (tmp / "xdg/Corvane/").string(), false,
         "user folder: cannot make " + (tmp / "plain").string() + " (--data): the usual one instead"},
        {"", (tmp / "dovrik").string(), (tmp / "dovrik/").string(), true,
         "user folder: " + (tmp / "dovrik/").string() + " (Dovrik's data folder)"},
        {"", "", (tmp / "xdg/Corvane/").string(), false, ""},
        {"", std::nullopt, (tmp / "xdg/Corvane/").string(), false, ""},
    };
    for (const Case& c : cases) {
        if (c.dovrik) setenv("DOVRIK_DATA", c.dovrik->c_str(), 1);
        else unsetenv("DOVRIK_DATA");
        // Resolved once per process: each case in a fresh child.
        EXPECT_EXIT(
            {
                if (!c.arg.empty()) rt::mods::setDataDir(c.arg);
                const bool ok = rt::mods::userDir() == c.dir && rt::mods::dataDirGiven() == c.given &&
                                rt::mods::userDirNote() == c.note && fs::is_directory(c.dir);
                fprintf(stderr, "dir=%s note=%s\n", rt::mods::userDir().c_str(), rt::mods::userDirNote().c_str());
                _exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.arg;
    }
    unsetenv("DOVRIK_DATA");
    fs::remove_all(tmp);
}

TEST(Restart, ReExecutesWithTheSameArgumentsAndTellsTheLauncherChoice) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The re-executed program is this test binary, told to run only the probe below, which answers through its
    // exit status whether it was started as asked.
    static std::string self = fs::read_symlink("/proc/self/exe").string();
    static std::string filter = "--gtest_filter=Restart.Probe";
    static char* argv[] = {self.data(), filter.data(), nullptr};
    setenv("CVN_RESTART_PROBE", "1", 1);
    EXPECT_EXIT(
        {
            rt::s_argv = argv;
            rt::setRestartProgram("/nonexistent/corvane");  // missing: falls back to our own file
            rt::restartGame(true);
            _exit(50);
        },
        ::testing::ExitedWithCode(42), "restarting");
    EXPECT_EXIT(
        {
            rt::s_argv = argv;
            rt::restartGame(false);
            _exit(50);
        },
        ::testing::ExitedWithCode(43), "restarting");
    unsetenv("CVN_RESTART_PROBE");
}

// Runs only as the program a restart re-executes; on its own it has nothing to check.
TEST(Restart, Probe) {
    if (!getenv("CVN_RESTART_PROBE")) GTEST_SKIP();
    const char* launcher = getenv("CVN_LAUNCHER");
    _exit(launcher && std::string(launcher) == "1" ? 42 : launcher && std::string(launcher) == "0" ? 43 : 44);
}

}  // namespace
