// Save states: the Reader contract, the slot file's checks and refusals, its tag under this user's key, the slot
// descriptions, the script, whole round trips on guest threads (in one process and across two) at the safepoint
// through the writer thread, and thousands of mutated states that are refused or loaded, never a crash.
#include "rt/savestate.h"

#include "rt/events.h"
#include "rt/hw/audio_out.h"
#include "rt/log.h"
#include "rt/memory.h"
#include "rt/threads.h"
#include "tests/rt/savestate_guest.h"

#include <SDL3/SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <xxhash.h>
#include <zstd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// The folder of this test run's slot files: made by the parent, inherited by every death-test child.
std::string stateDir() {
    if (!getenv("CVN_STATE_DIR")) {
        char tmpl[] = "/tmp/cvn_savestate_XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        setenv("CVN_STATE_DIR", tmpl, 1);
    }
    return getenv("CVN_STATE_DIR");
}

// The user folder of this test run, holding a key the test knows: made by the parent, inherited by every child.
using Key = std::array<uint8_t, 32>;
constexpr Key kTestKey = [] {
    Key k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 37 + 11);
    return k;
}();
constexpr Key kOtherKey = [] {
    Key k = kTestKey;
    k[31] ^= 1;
    return k;
}();

std::string userFolder() {
    if (!getenv("DOVRIK_DATA")) {
        char tmpl[] = "/tmp/cvn_savestate_user_XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        const std::string key = std::string(tmpl) + "/savestate.key";
        const int fd = open(key.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || write(fd, kTestKey.data(), kTestKey.size()) != ssize_t(kTestKey.size())) abort();
        close(fd);
        setenv("DOVRIK_DATA", tmpl, 1);
    }
    return getenv("DOVRIK_DATA");
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

template <class T>
void put(std::vector<uint8_t>& file, size_t offset, T v) {
    memcpy(file.data() + offset, &v, sizeof v);
}

// The tag as the format documents it: HMAC-SHA-256 of the compressed stream followed by the 88-byte header, stored
// right after the stream. Made again for the file's header as it now is, when the file is long enough to hold it.
void retag(std::vector<uint8_t>& file, const Key& key = kTestKey) {
    if (file.size() < 88) return;
    uint64_t packed = 0;
    memcpy(&packed, file.data() + 80, 8);
    if (packed > file.size() || file.size() - 88 < packed || file.size() - 88 - packed < 32) return;
    std::vector<uint8_t> message(file.begin() + 88, file.begin() + 88 + long(packed));
    message.insert(message.end(), file.begin(), file.begin() + 88);
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), message.data(), message.size(), file.data() + 88 + packed, &len);
    if (len != 32) abort();
}

// A slot file made from the format as documented: header fields at their offsets, one zstd frame at level 1, then
// the tag.
std::vector<uint8_t> makeSlotFile(const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> packed(ZSTD_compressBound(stream.size()));
    packed.resize(ZSTD_compress(packed.data(), packed.size(), stream.data(), stream.size(), 1));
    std::vector<uint8_t> file(88, 0);
    memcpy(file.data(), "CVST", 4);
    put<uint32_t>(file, 4, 6);
    memcpy(file.data() + 8, "GKVE52", 6);
    const auto layout = rt::hostLayout();
    for (int i = 0; i < 4; ++i) put<uint64_t>(file, 16 + 8 * size_t(i), layout[size_t(i)]);
    put<uint64_t>(file, 48, 12345);
    put<int64_t>(file, 56, 1700000000);
    put<uint64_t>(file, 64, stream.size());
    put<uint64_t>(file, 72, XXH3_64bits(stream.data(), stream.size()));
    put<uint64_t>(file, 80, packed.size());
    file.insert(file.end(), packed.begin(), packed.end());
    file.resize(file.size() + 32);
    retag(file);
    return file;
}

// ---- The stream ----

TEST(Reader, AfterAFailureEveryReadZeroFillsAndThePositionStays) {
    rt::state::Writer w;
    const uint32_t a = 0x11223344, b = 0x55667788;
    w.tag("ONE ");
    w.raw(&a, 4);
    w.tag("TWO ");
    w.raw(&b, 4);
    struct Case {
        const char* what;
        size_t len;         // bytes of the stream given to the reader
        const char* tag2;   // the second tag expected
        uint32_t a, b;      // what the two values read as
        bool ok;
    };
    const Case cases[] = {
        {"whole", 16, "TWO ", a, b, true},
        {"second section missing", 8, "TWO ", a, 0, false},
        {"second section short", 14, "TWO ", a, 0, false},
        {"wrong second tag", 16, "TOO ", a, 0, false},
        {"first section short", 6, "TWO ", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rt::state::Reader r(w.buf.data(), c.len);
        uint32_t x = 0xFFFFFFFF, y = 0xFFFFFFFF;
        r.tag("ONE ");
        r.raw(&x, 4);
        r.tag(c.tag2);
        const uint8_t* failedAt = r.pos;
        r.raw(&y, 4);
        EXPECT_EQ(x, c.a);
        EXPECT_EQ(y, c.b);
        EXPECT_EQ(r.ok, c.ok);
        if (!c.ok) {
            uint64_t z = 7;
            r.raw(&z, 8);
            EXPECT_EQ(z, 0u) << "reads after a failure load as zeros";
            EXPECT_EQ(r.pos, failedAt == r.pos ? r.pos : failedAt);
            const uint8_t* before = r.pos;
            r.tag("ONE ");
            EXPECT_EQ(r.pos, before) << "the position stays after a failure";
            EXPECT_FALSE(r.ok);
        }
    }
}

TEST(Reader, VectorWithACountBeyondTheRestFailsAndKeepsTheVector) {
    rt::state::Writer w;
    const std::vector<uint32_t> v{1, 2, 3};
    w.vec(v);
    {
        rt::state::Reader r(w.buf.data(), w.buf.size());
        std::vector<uint32_t> out{9};
        r.vec(out);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(out, v);
    }
    std::vector<uint8_t> bad = w.buf;
    put<uint64_t>(bad, 0, 1ull << 62);  // a count that would allocate far beyond the stream
    for (size_t len : {bad.size(), size_t(4)}) {
        rt::state::Reader r(bad.data(), len);
        std::vector<uint32_t> out{9};
        r.vec(out);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(out, std::vector<uint32_t>{9});
    }
}

// ---- Slot files: refusals, descriptions, paths ----

class Slots : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        stateDir();
        userFolder();
        ASSERT_TRUE(rt::memInit());
    }
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        rt::g_region = nullptr;
    }
};

TEST_F(Slots, PathUsesTheFolderAndTheUsaIdBeforeAReleaseIsSelected) {
    EXPECT_EQ(rt::state::slotPath(3), stateDir() + "/GKVE52_slot3.cvn");
}

TEST_F(Slots, EveryRefusalOfTheCheckTableInItsOrderLeavesTheMachineAlone) {
    std::vector<uint8_t> stream(100000);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = uint8_t(i * 7 ^ i >> 8);
    const std::vector<uint8_t> good = makeSlotFile(stream);
    const size_t tagAt = good.size() - 32;
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;  // null: no file at all
        const char* refusal;
        bool retagged = true;  // the tag made again afterwards, as by this installation
    };
    const Case cases[] = {
        {"no file", nullptr, "NO STATE IN SLOT 3"},
        {"short header", [](auto& f) { f.resize(87); }, "STATE 3 CANNOT BE READ"},
        {"bad magic", [](auto& f) { f[3] = 'X'; }, "STATE 3 CANNOT BE READ"},
        {"compressed length 2 GiB", [](auto& f) { put<uint64_t>(f, 80, 0x80000000); }, "STATE 3 CANNOT BE READ"},
        {"tag cut short", [](auto& f) { f.resize(f.size() - 1); }, "STATE 3 CANNOT BE READ"},
        {"truncated stream", [&](auto& f) { f.resize(tagAt - 1); }, "STATE 3 CANNOT BE READ"},
        {"compressed length far beyond the file", [](auto& f) { put<uint64_t>(f, 80, 0x7FFFFFFF); },
         "STATE 3 CANNOT BE READ"},
        {"version 5, from before states were tagged", [&](auto& f) { put<uint32_t>(f, 4, 5), f.resize(tagAt); },
         "STATE 3 IS FROM ANOTHER VERSION OF CORVANE", false},
        {"version 7", [](auto& f) { put<uint32_t>(f, 4, 7); }, "STATE 3 CANNOT BE READ"},
        {"tagged under another installation's key", [](auto& f) { retag(f, kOtherKey); },
         "STATE 3 WAS MADE BY ANOTHER INSTALLATION OR DAMAGED", false},
        {"a header byte changed after tagging", [](auto& f) { f[56] ^= 1; },
         "STATE 3 WAS MADE BY ANOTHER INSTALLATION OR DAMAGED", false},
        {"a compressed byte changed after tagging", [&](auto& f) { f[tagAt - 6] ^= 0x40; },
         "STATE 3 WAS MADE BY ANOTHER INSTALLATION OR DAMAGED", false},
        {"the tag changed", [&](auto& f) { f[tagAt + 31] ^= 0x80; },
         "STATE 3 WAS MADE BY ANOTHER INSTALLATION OR DAMAGED", false},
        {"tag checked before the game and the layout", [](auto& f) { f[11] = 'P', f[24] ^= 1; },
         "STATE 3 WAS MADE BY ANOTHER INSTALLATION OR DAMAGED", false},
        {"other game", [](auto& f) { f[11] = 'P'; }, "STATE 3 CANNOT BE READ"},
        {"other code hash", [](auto& f) { f[24] ^= 1; }, "STATE 3 IS FROM ANOTHER VERSION OF CORVANE"},
        {"version checked before the code hash", [](auto& f) { put<uint32_t>(f, 4, 4), f[24] ^= 1; },
         "STATE 3 CANNOT BE READ"},
        {"layout word 0", [](auto& f) { f[16] ^= 1; }, "STATE 3 IS FROM AN EARLIER SESSION"},
        {"code hash checked before word 0", [](auto& f) { f[16] ^= 1, f[24] ^= 1; },
         "STATE 3 IS FROM ANOTHER VERSION OF CORVANE"},
        {"guest memory elsewhere", [](auto& f) { f[33] ^= 1; }, "STATE 3 NEEDS A RESTART (MEMORY LAYOUT)"},
        {"stacks elsewhere", [](auto& f) { f[41] ^= 1; }, "STATE 3 NEEDS A RESTART (MEMORY LAYOUT)"},
        {"stream length huge", [](auto& f) { put<uint64_t>(f, 64, 1ull << 45); }, "STATE 3 IS DAMAGED"},
        {"stream length off by one", [](auto& f) { put<uint64_t>(f, 64, 100001); }, "STATE 3 IS DAMAGED"},
        {"compressed byte changed", [&](auto& f) { f[tagAt - 6] ^= 0x40; }, "STATE 3 IS DAMAGED"},
        {"checksum", [](auto& f) { f[72] ^= 1; }, "STATE 3 IS DAMAGED"},
        {"bytes after the frame",
         [&](auto& f) {
             put<uint64_t>(f, 80, tagAt - 88 + 4);
             f.insert(f.begin() + long(tagAt), {0x28, 0xB5, 0x2F, 0xFD});
         },
         "STATE 3 IS DAMAGED"},
    };
    const std::string path = rt::state::slotPath(3);
    memset(rt::g_base + 0x80000000u, 0x5A, 0x10000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path);
        if (c.change) {
            std::vector<uint8_t> file = good;
            c.change(file);
            if (c.retagged) retag(file);
            writeFile(path, file);
        }
        rt::Ctx ctx{};
        testing::internal::CaptureStderr();
        rt::state::request(rt::state::Op::Load, 3);
        EXPECT_TRUE(rt::state::g_pending);
        rt::state::service(ctx);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(rt::state::g_pending);
        EXPECT_EQ(rt::state::lastError(), c.refusal);
        EXPECT_THAT(err, HasSubstr(std::string("state ] ") + c.refusal + "\n"));
        EXPECT_THAT(err, HasSubstr(std::string("toast: ") + c.refusal + "\n"));
        if (strstr(c.refusal, "ANOTHER INSTALLATION")) {
            EXPECT_THAT(err, HasSubstr("slot 3: " + path + " was made by another installation or damaged"));
        }
        EXPECT_EQ(rt::g_base[0x80000000u], 0x5A);
        EXPECT_EQ(rt::g_base[0x8000FFFFu], 0x5A);
    }
}

TEST_F(Slots, DescriptionShowsTheTimeAndMarksOtherBuilds) {
    const std::vector<uint8_t> good = makeSlotFile(std::vector<uint8_t>(64, 1));
    char local[32];
    const time_t t = 1700000000;
    struct tm tm{};
    localtime_r(&t, &tm);
    strftime(local, sizeof local, "%m-%d %H:%M", &tm);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        std::string text;
    };
    const Case cases[] = {
        {"this build", [](auto&) {}, local},
        {"another build", [](auto& f) { f[24] ^= 1; }, std::string(local) + " (OLD)"},
        {"another version", [](auto& f) { put<uint32_t>(f, 4, 4); }, std::string(local) + " (OLD)"},
        {"damaged header", [](auto& f) { f[0] = 'X'; }, ""},
        {"short header", [](auto& f) { f.resize(40); }, ""},
        {"this build again after a damaged one", [](auto&) {}, local},
        {"no file", nullptr, ""},
    };
    const std::string path = rt::state::slotPath(5);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path);
        if (c.change) {
            std::vector<uint8_t> file = good;
            c.change(file);
            writeFile(path, file);
            // A new write time for each file, as a real rewrite has.
            const struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000 + ++n, 0}};
            utimensat(AT_FDCWD, path.c_str(), times, 0);
        }
        EXPECT_EQ(rt::state::slotInfo(5), c.text);
    }
    EXPECT_EQ(rt::state::slotInfo(0), "");
    EXPECT_EQ(rt::state::slotInfo(9), "");
}

// A FIFO left at a slot's name holds neither the load nor the menu's description on the game thread.
TEST_F(Slots, FifoAtTheSlotsNameIsNeverWaitedOn) {
    const std::string path = rt::state::slotPath(6);
    fs::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    alarm(60);  // a read that waits on the FIFO fails the test instead of hanging it
    EXPECT_EQ(rt::state::slotInfo(6), "");
    rt::Ctx ctx{};
    testing::internal::CaptureStderr();
    rt::state::request(rt::state::Op::Load, 6);
    rt::state::service(ctx);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rt::state::lastError(), "STATE 6 CANNOT BE READ");
    alarm(0);
    fs::remove(path);
}

TEST_F(Slots, SlotsOutsideOneToEightAreIgnoredAndSkippingRefusesASave) {
    for (int slot : {0, 9, -1}) {
        rt::state::request(rt::state::Op::Save, slot);
        EXPECT_FALSE(rt::state::g_pending) << slot;
    }
    fs::remove(rt::state::slotPath(1));
    rt::state::setSkippingForTests(true);
    rt::Ctx ctx{};
    testing::internal::CaptureStderr();
    rt::state::request(rt::state::Op::Save, 1);
    rt::state::service(ctx);
    const std::string err = testing::internal::GetCapturedStderr();
    rt::state::setSkippingForTests(false);
    EXPECT_THAT(err, AllOf(HasSubstr("toast: NO SAVE STATE WHILE SKIPPING\n"), Not(HasSubstr("state ]"))));
    EXPECT_FALSE(fs::exists(rt::state::slotPath(1)));
}

// The script, parsed once per process, against a frozen time base.
TEST_F(Slots, ScriptRunsDueStepsOneATimeAndStopsAtTheFirstMalformedStep) {
    struct Case {
        const char* script;
        const char* seen;  // what each of the ticks at 0.5, 1, 2, 3 and 4 s after the first made
    };
    const Case cases[] = {
        {"1:save,x,2:load", "- save:1 - - -"},
        {"1:save,2:foo,3:load", "- save:1 - load:1 -"},
        {"0.5:load:2,1:save:9,1:save:4", "load:2 ignored save:4 - -"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EXIT(
            {
                setenv("CVN_STATE_SCRIPT", c.script, 1);
                rt::tbSetForTests(1000);
                rt::state::scriptTick();  // the first tick sets the zero
                std::string seen;
                for (double s : {0.5, 1.0, 2.0, 3.0, 4.0}) {
                    rt::tbSetForTests(1000 + uint64_t(s * double(rt::kTbPerSecond)));
                    testing::internal::CaptureStderr();
                    rt::state::scriptTick();
                    const std::string err = testing::internal::GetCapturedStderr();
                    std::smatch m;
                    if (!seen.empty()) seen += ' ';
                    if (!std::regex_search(err, m, std::regex("script: (save|load) slot ([0-9]+)"))) {
                        seen += "-";
                    } else if (!rt::state::g_pending) {
                        seen += "ignored";
                    } else {
                        seen += m[1].str() + ":" + m[2].str();
                    }
                    rt::state::g_pending = false;
                }
                fprintf(stderr, "seen: %s\n", seen.c_str());
                _exit(0);
            },
            testing::ExitedWithCode(0), HasSubstr(std::string("seen: ") + c.seen + "\n"));
    }
}

// A step that is still waiting for the game thread holds back the next one, which a request would replace.
TEST_F(Slots, ScriptWaitsForAStepNotYetServed) {
    EXPECT_EXIT(
        {
            setenv("CVN_STATE_SCRIPT", "1:save,2:load", 1);
            const auto at = [](double s) { rt::tbSetForTests(1000 + uint64_t(s * double(rt::kTbPerSecond))); };
            std::string seen;
            const auto tick = [&](double s) {
                at(s);
                testing::internal::CaptureStderr();
                rt::state::scriptTick();
                const std::string err = testing::internal::GetCapturedStderr();
                std::smatch m;
                seen += std::regex_search(err, m, std::regex("script: (save|load)")) ? m[1].str() : "-";
                seen += ' ';
            };
            tick(0);
            tick(1);                                  // the save is asked for
            tick(2.5);                                // and not served yet: the load waits
            tick(3);                                  // still not
            rt::state::g_pending = false;             // served
            tick(3.5);                                // the load now
            tick(4);
            fprintf(stderr, "seen: %s\n", seen.c_str());
            _exit(0);
        },
        testing::ExitedWithCode(0), HasSubstr("seen: - save - - load - \n"));
}

// ---- Round trips on guest threads ----

enum class Mode { SaveRunLoad, SaveOnly, LoadOnly };
Mode s_mode = Mode::SaveRunLoad;
int s_slot = 1;
bool s_loaded = false;
// The start-up's preparation first, a second save (to the next slot) at round 3, and the load is of that one.
bool s_prepared = false;

// The boot thread: two workers count; at round 2 a save, at round 4 (once) a load of it, then on to round 6.
void boot(rt::Ctx& ctx) {
    using namespace ssguest;
    if (s_prepared) rt::state::prepare();
    if (s_mode == Mode::LoadOnly) {
        s_loaded = true;
        rt::state::request(rt::state::Op::Load, s_slot);
        poll(ctx, kBootPoll);
        fprintf(stderr, "load did not resume the saved threads\n");
        _exit(5);
    }
    createThread(ctx, 0);
    createThread(ctx, 1);
    pushReady(threadCtx(0));
    pushReady(threadCtx(1));
    for (uint32_t round = 1; round <= 6; ++round) {
        yield(ctx, kBootMain + 0x40);
        g_trace += "boot" + std::to_string(round) + ' ';
        if (round == 2) {
            fillRegs(ctx, 0xB00);
            ctx.ctr = 0xC7C7;
            ctx.mtcrf(0xFF, 0x12345678);
            rt::state::request(rt::state::Op::Save, s_slot);
            poll(ctx, kBootPoll);
            // After a load the boot thread goes on from here, in the frame that took the save.
            const bool held = regsHold(ctx, 0xB00) && ctx.ctr == 0xC7C7 && ctx.getcr() == 0x12345678;
            g_trace += held ? "[saved here] " : "[saved here, registers lost] ";
        }
        if (round == 3 && s_prepared) {
            fillRegs(ctx, 0xD00);
            rt::state::request(rt::state::Op::Save, s_slot + 1);
            poll(ctx, kBootPoll);
            g_trace += regsHold(ctx, 0xD00) ? "[saved again] " : "[saved again, registers lost] ";
        }
        if (round == 4 && s_mode == Mode::SaveRunLoad && !s_loaded) {
            s_loaded = true;
            rt::state::request(rt::state::Op::Load, s_prepared ? s_slot + 1 : s_slot);
            poll(ctx, kBootPoll);
            g_trace += "(load did not happen) ";
        }
    }
    rt::state::finishWrites();
    fprintf(stderr, "counters %u %u\ntrace: %s\n", rt::rd32(kCounters), rt::rd32(kCounters + 4), g_trace.c_str());
    _exit(0);
}

class RoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        dir = stateDir();
        userFolder();
        // The files made here carry this process's layout; a death-test child runs this part again itself.
        ASSERT_TRUE(rt::memInit());
    }
    std::string dir;
};

TEST_F(RoundTrip, LoadContinuesTheThreadsExactlyFromTheSavedPoint) {
    EXPECT_EXIT((s_mode = Mode::SaveRunLoad, s_slot = 1, ssguest::run(boot)), testing::ExitedWithCode(0),
                AllOf(HasSubstr("trace: A1 B1 boot1 A2 B2 boot2 [saved here] A3 B3 boot3 A4 B4 boot4 "
                                "[saved here] A3 B3 boot3 A4 B4 boot4 A5 B5 boot5 A6 B6 boot6 \n"),
                      HasSubstr("counters 6 6\n"),
                      testing::ContainsRegex("slot 1 saved\n.*slot 1 written: " + dir +
                                             "/GKVE52_slot1.cvn \\([0-9.]+ MiB, [0-9]+ ms\\)\n"
                                             ".*toast: STATE 1 SAVED\n.*slot 1 loaded\n.*toast: STATE 1 LOADED\n"),
                      Not(HasSubstr("lost"))));
    EXPECT_TRUE(fs::exists(dir + "/GKVE52_slot1.cvn"));
    EXPECT_FALSE(fs::exists(dir + "/GKVE52_slot1.cvn.tmp"));
}

// The stream buffer made ahead at start-up serves the first save and comes back for the next, whose state (taken
// in the buffer the first one filled) loads exactly.
TEST_F(RoundTrip, BufferPreparedAtStartUpServesOneSaveAfterAnother) {
    EXPECT_EXIT((s_mode = Mode::SaveRunLoad, s_slot = 3, s_prepared = true, ssguest::run(boot)),
                testing::ExitedWithCode(0),
                AllOf(HasSubstr("trace: A1 B1 boot1 A2 B2 boot2 [saved here] A3 B3 boot3 [saved again] A4 B4 boot4 "
                                "[saved again] A4 B4 boot4 A5 B5 boot5 A6 B6 boot6 \n"),
                      HasSubstr("counters 6 6\n"),
                      testing::ContainsRegex("slot 3 written: .*slot 4 written: .*slot 4 loaded\n"),
                      Not(HasSubstr("lost"))));
}

TEST_F(RoundTrip, StateSavedByOneProcessLoadsInAnother) {
    EXPECT_EXIT((s_mode = Mode::SaveOnly, s_slot = 2, ssguest::run(boot)), testing::ExitedWithCode(0),
                AllOf(HasSubstr("trace: A1 B1 boot1 A2 B2 boot2 [saved here] A3 B3 boot3 A4 B4 boot4 A5 B5 boot5 "
                                "A6 B6 boot6 \n"),
                      HasSubstr("slot 2 written: ")));
    // A fresh process: its heap, its root stack and its time base are its own. (Each death-test child runs this
    // body again from the top, so nothing above may remove the first child's file.)
    EXPECT_EXIT((s_mode = Mode::LoadOnly, s_slot = 2, ssguest::run(boot)), testing::ExitedWithCode(0),
                AllOf(HasSubstr("slot 2 loaded"), HasSubstr("counters 6 6\n"),
                      HasSubstr("trace: [saved here] A3 B3 boot3 A4 B4 boot4 A5 B5 boot5 A6 B6 boot6 \n")));
}

TEST_F(RoundTrip, FailedWriteIsReportedAndKeepsTheFormerSlotFile) {
    const std::string path = dir + "/GKVE52_slot4.cvn";
    const std::vector<uint8_t> former = makeSlotFile(std::vector<uint8_t>(64, 2));
    writeFile(path, former);
    fs::remove_all(path + ".tmp");
    fs::create_directory(path + ".tmp");  // where the new file would be written first
    const std::string before = rt::state::slotInfo(4);
    EXPECT_EXIT((s_mode = Mode::SaveOnly, s_slot = 4, ssguest::run(boot)), testing::ExitedWithCode(0),
                AllOf(HasSubstr("slot 4 saved\n"), HasSubstr("slot 4: cannot write " + path + "\n"),
                      HasSubstr("toast: STATE 4 COULD NOT BE SAVED\n"), Not(HasSubstr("toast: STATE 4 SAVED"))));
    EXPECT_EQ(readFile(path), former);
    EXPECT_EQ(rt::state::slotInfo(4), before);
    fs::remove_all(path + ".tmp");
}

TEST_F(RoundTrip, StreamThatDoesNotReadBackWholeIsFatal) {
    const std::string path = dir + "/GKVE52_slot6.cvn";
    EXPECT_EXIT((s_mode = Mode::SaveOnly, s_slot = 6, ssguest::run(boot)), testing::ExitedWithCode(0),
                HasSubstr("slot 6 written: "));
    // The same state without its end tag: it passes every header check but does not read back whole.
    const std::vector<uint8_t> file = readFile(path);
    ASSERT_GT(file.size(), 88u + 32u);
    const size_t packed = file.size() - 88 - 32;
    std::vector<uint8_t> stream(ZSTD_getFrameContentSize(file.data() + 88, packed));
    ASSERT_EQ(ZSTD_decompress(stream.data(), stream.size(), file.data() + 88, packed), stream.size());
    if (stream.size() >= 4 && memcmp(stream.data() + stream.size() - 4, "END ", 4) == 0) {
        stream.resize(stream.size() - 4);
        writeFile(path, makeSlotFile(stream));
    }
    EXPECT_EXIT((s_mode = Mode::LoadOnly, s_slot = 6, ssguest::run(boot)), testing::ExitedWithCode(1),
                HasSubstr("FATAL: save state 6 did not fit this build's layout"));
}

// The boot thread lets a worker count once, sets its registers and asks for a load that is to be refused: the game
// goes on here with its registers, its memory and its threads as they were.
void bootRefusedLoad(rt::Ctx& ctx) {
    using namespace ssguest;
    createThread(ctx, 0);
    pushReady(threadCtx(0));
    yield(ctx, kBootMain + 0x40);
    const uint32_t counted = rt::rd32(kCounters);
    fillRegs(ctx, 0xE00);
    rt::state::request(rt::state::Op::Load, s_slot);
    poll(ctx, kBootPoll);
    const bool held = regsHold(ctx, 0xE00);
    const bool memory = rt::rd32(kCounters) == counted;
    yield(ctx, kBootMain + 0x40);
    fprintf(stderr, "went on: registers %s, memory %s, counter %u -> %u\n", held ? "held" : "lost",
            memory ? "held" : "changed", counted, rt::rd32(kCounters));
    _exit(0);
}

// The bridge's section as its format documents it: "GFX ", 256 BP words, 4 valid masks, the BP mask, 256 CP words,
// 4 valid masks, 4,184 XF words, 4,184 XF run lengths (u16), the palette count (u64), 12 bytes per palette load, the
// two window flags; then "RA  " and its format word, "LEVL" and the level, "END ".
constexpr size_t kBridgeFixed = 4 + 256 * 4 + 4 * 8 + 4 + 256 * 4 + 4 * 8 + 4184 * 4 + 4184 * 2;
constexpr size_t kAfterBridge = 8 + 8 + 4;

TEST_F(RoundTrip, DamagedBridgeSectionRefusesTheWholeStateBeforeAnythingIsApplied) {
    const std::string path = dir + "/GKVE52_slot6.cvn", good = dir + "/good_slot6.cvn";
    EXPECT_EXIT((s_mode = Mode::SaveOnly, s_slot = 6, ssguest::run(boot)), testing::ExitedWithCode(0),
                HasSubstr("slot 6 written: "));
    // Kept aside once: each death-test child runs this body again from the top, over the damaged files.
    if (!fs::exists(good)) fs::copy_file(path, good);
    const std::vector<uint8_t> file = readFile(good);
    ASSERT_GT(file.size(), 88u + 32u);
    const size_t packed = file.size() - 88 - 32;
    std::vector<uint8_t> stream(ZSTD_getFrameContentSize(file.data() + 88, packed));
    ASSERT_EQ(ZSTD_decompress(stream.data(), stream.size(), file.data() + 88, packed), stream.size());
    // This program loads no palettes: its bridge section is the fixed part, a count of 0 and the window flags.
    ASSERT_GT(stream.size(), kBridgeFixed + 10 + kAfterBridge);
    const size_t at = stream.size() - kAfterBridge - 2 - 8 - kBridgeFixed, count = at + kBridgeFixed;
    ASSERT_EQ(memcmp(stream.data() + at, "GFX ", 4), 0);
    ASSERT_EQ(memcmp(stream.data() + stream.size() - kAfterBridge, "RA  ", 4), 0);
    uint64_t stored = 1;
    memcpy(&stored, stream.data() + count, 8);
    ASSERT_EQ(stored, 0u);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    };
    const Case cases[] = {
        {"the tag", [&](auto& s) { s[at + 2] = 'Y'; }},
        {"a count whose 12-fold overflows", [&](auto& s) { put<uint64_t>(s, count, 0x1555555555555556ull); }},
        {"a count beyond the rest", [&](auto& s) { put<uint64_t>(s, count, (s.size() - count) / 12 + 1); }},
        {"a count of one record that is not there", [&](auto& s) { put<uint64_t>(s, count, 1); }},
        {"a window flag missing", [&](auto& s) { s.erase(s.end() - long(kAfterBridge) - 1); }},
        {"a byte too many", [&](auto& s) { s.insert(s.end() - long(kAfterBridge), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> damaged = stream;
        c.damage(damaged);
        writeFile(path, makeSlotFile(damaged));  // hashed and tagged again, as by this installation
        EXPECT_EXIT((s_slot = 6, ssguest::run(bootRefusedLoad)), testing::ExitedWithCode(0),
                    AllOf(HasSubstr("slot 6: the graphics bridge's section of " + path + " does not read back\n"),
                          HasSubstr("toast: STATE 6 IS DAMAGED\n"),
                          HasSubstr("went on: registers held, memory held, counter 1 -> 2\n"),
                          Not(HasSubstr("slot 6 loaded")), Not(HasSubstr("FATAL"))));
    }
    // The state as saved still loads, through the same check.
    writeFile(path, makeSlotFile(stream));
    EXPECT_EXIT((s_mode = Mode::LoadOnly, s_slot = 6, ssguest::run(boot)), testing::ExitedWithCode(0),
                AllOf(HasSubstr("slot 6 loaded"), HasSubstr("counters 6 6\n")));
}

// The boot thread saves, sets sound playing, then loads: the sound queued before the load is dropped.
void bootWithSound(rt::Ctx& ctx) {
    using namespace ssguest;
    static const uint8_t kBlock[160 * 4] = {0x10, 0x00, 0x10, 0x00};
    const auto state = [] {
        SDL_AudioStream* stream = rt::audio::outputStream();
        if (!stream) return "no output";
        return SDL_AudioDevicePaused(SDL_GetAudioStreamDevice(stream)) ? "paused" : "playing";
    };
    rt::state::request(rt::state::Op::Save, s_slot);
    poll(ctx, kBootPoll);
    if (s_loaded) {
        fprintf(stderr, "after the load: %d bytes queued, %s\n", SDL_GetAudioStreamQueued(rt::audio::outputStream()),
                state());
        rt::state::finishWrites();
        _exit(0);
    }
    s_loaded = true;
    for (int i = 0; i < 12; ++i) rt::audio::push(kBlock, 160, 32000);
    fprintf(stderr, "before the load: %s\n", state());
    rt::state::request(rt::state::Op::Load, s_slot);
    poll(ctx, kBootPoll);
    fprintf(stderr, "load did not happen\n");
    _exit(5);
}

TEST_F(RoundTrip, LoadDropsTheQueuedSound) {
    EXPECT_EXIT((SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy"), unsetenv("CVN_NO_AUDIO"), rt::audio::init(), s_slot = 7,
                 ssguest::run(bootWithSound)),
                testing::ExitedWithCode(0),
                AllOf(HasSubstr("before the load: playing\n"), HasSubstr("slot 7 loaded"),
                      HasSubstr("after the load: 0 bytes queued, paused\n")));
}

TEST_F(RoundTrip, LinkLeftAtTheTemporaryNameIsNotWrittenThrough) {
    const std::string path = dir + "/GKVE52_slot5.cvn", victim = dir + "/victim";
    writeFile(victim, {'k', 'e', 'e', 'p'});
    fs::remove(path);
    fs::remove(fs::path(path + ".tmp"));
    fs::create_symlink(victim, path + ".tmp");
    EXPECT_EXIT((s_mode = Mode::SaveOnly, s_slot = 5, ssguest::run(boot)), testing::ExitedWithCode(0),
                HasSubstr("slot 5 written: " + path));
    EXPECT_EQ(readFile(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
    EXPECT_GT(fs::file_size(path), 88u);
}

TEST_F(RoundTrip, KeyIsMadeOnFirstUseAndAnotherInstallationsStatesAreRefused) {
    // User folders of their own, not made yet: each child makes its key at its first save or load.
    const std::string mine = dir + "/user_mine", theirs = dir + "/user_theirs";
    const std::string key = mine + "/savestate.key";
    EXPECT_EXIT((setenv("DOVRIK_DATA", mine.c_str(), 1), s_mode = Mode::SaveOnly, s_slot = 7, ssguest::run(boot)),
                testing::ExitedWithCode(0),
                AllOf(HasSubstr("made the save-state key " + key + "\n"), HasSubstr("slot 7 written: ")));
    struct stat st{};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_NE(readFile(key), std::vector<uint8_t>(kTestKey.begin(), kTestKey.end()));
    // The same user loads it in another process, with the key as it was.
    const std::vector<uint8_t> keyBytes = readFile(key);
    EXPECT_EXIT((setenv("DOVRIK_DATA", mine.c_str(), 1), s_mode = Mode::LoadOnly, s_slot = 7, ssguest::run(boot)),
                testing::ExitedWithCode(0),
                AllOf(HasSubstr("slot 7 loaded"), HasSubstr("counters 6 6\n"), Not(HasSubstr("made the save-state key"))));
    EXPECT_EQ(readFile(key), keyBytes);
    // Another user's installation refuses it, and its game goes on from where it asked.
    EXPECT_EXIT((setenv("DOVRIK_DATA", theirs.c_str(), 1), s_mode = Mode::LoadOnly, s_slot = 7, ssguest::run(boot)),
                testing::ExitedWithCode(5),
                AllOf(HasSubstr("made the save-state key " + theirs + "/savestate.key\n"),
                      HasSubstr("was made by another installation or damaged"),
                      HasSubstr("toast: STATE 7 WAS MADE BY ANOTHER INSTALLATION OR DAMAGED\n"),
                      HasSubstr("load did not resume the saved threads"), Not(HasSubstr("slot 7 loaded"))));
}

// ---- Mutated states ----

// Thousands of damaged copies of one real state, each with its tag made again with this user's key (as someone
// holding the key could): every one is refused with a sentence of the check table or loads, and nothing crashes.
// Under ThreadSanitizer a round takes about ten times as long; the threads do the same in every round, and the
// mutations' variety is covered by the other builds, so fewer rounds are enough there.
#ifdef __SANITIZE_THREAD__
constexpr int kFuzzRounds = 600;
#else
constexpr int kFuzzRounds = 2500;
#endif
int s_round = -1, s_loadedRounds = 0;
std::vector<uint8_t> s_goodState;
std::map<std::string, int> s_refusals;

// One to three mutations of the file: bits of the header or anywhere, header fields set to edge values, the file
// cut or extended, a run of bytes overwritten; then the tag made again where the header now says it is.
std::vector<uint8_t> mutate(const std::vector<uint8_t>& good, int round) {
    std::mt19937_64 rng(uint64_t(round) * 0x9E3779B97F4A7C15ull + 1);
    std::vector<uint8_t> f = good;
    uint64_t packed = 0, streamLen = 0;
    memcpy(&packed, good.data() + 80, 8);
    memcpy(&streamLen, good.data() + 64, 8);
    const uint64_t edges[] = {0,          1,          5,          6,           88,          0x7FFFFFFF,
                              0x80000000, ~0ull,      1ull << 45, good.size(), packed - 1,  packed + 1,
                              streamLen,  streamLen - 1, streamLen + 1, 256ull << 20};
    const int count = 1 + int(rng() % 3);
    for (int i = 0; i < count && !f.empty(); ++i) {
        switch (rng() % 6) {
            case 0: f[rng() % std::min<size_t>(88, f.size())] ^= uint8_t(1u << (rng() % 8)); break;
            case 1: f[rng() % f.size()] ^= uint8_t(1u << (rng() % 8)); break;
            case 2: {
                // The version, the game ID with its zero field, then each 8-byte field from layout word 0 on.
                const uint64_t v = edges[rng() % (sizeof edges / sizeof edges[0])];
                const size_t field = size_t(rng() % 11);
                if (f.size() < 88) break;
                if (field == 0) {
                    put<uint32_t>(f, 4, uint32_t(v));
                } else {
                    put<uint64_t>(f, field == 1 ? 8 : 16 + 8 * (field - 2), v);
                }
                break;
            }
            case 3: f.resize(size_t(rng() % f.size())); break;
            case 4:
                for (int n = 1 + int(rng() % 64); n > 0; --n) f.push_back(uint8_t(rng()));
                break;
            default: {
                const size_t at = rng() % f.size();
                for (size_t k = at, end = std::min(f.size(), at + 1 + rng() % 16); k < end; ++k) f[k] = uint8_t(rng());
            }
        }
    }
    retag(f);
    return f;
}

void fuzzBoot(rt::Ctx& ctx) {
    using namespace ssguest;
    createThread(ctx, 0);
    pushReady(threadCtx(0));
    yield(ctx, kBootMain + 0x40);
    rt::state::request(rt::state::Op::Save, 8);
    poll(ctx, kBootPoll);
    // Here after the save, and again, in this frame, after each mutated state that loaded.
    if (s_round >= 0) ++s_loadedRounds;
    rt::state::finishWrites();
    if (s_goodState.empty()) s_goodState = readFile(rt::state::slotPath(8));
    while (++s_round < kFuzzRounds) {
        writeFile(rt::state::slotPath(8), mutate(s_goodState, s_round));
        rt::state::request(rt::state::Op::Load, 8);
        poll(ctx, kBootPoll);
        ++s_refusals[rt::state::lastError()];
        yield(ctx, kBootMain + 0x40);
    }
    int refused = 0;
    for (const auto& [why, n] : s_refusals) {
        fprintf(stderr, "refused %d: %s\n", n, why.c_str());
        refused += n;
    }
    fprintf(stderr, "fuzz: %d refused, %d loaded, counter %u\n", refused, s_loadedRounds, rt::rd32(kCounters));
    _exit(0);
}

// Every refusal is a sentence of the check table, and every round was either refused or loaded.
bool fuzzReportHolds(const std::string& log) {
    static const std::regex known("NO STATE IN SLOT 8|STATE 8 (CANNOT BE READ|IS FROM ANOTHER VERSION OF CORVANE|"
                                  "IS FROM AN EARLIER SESSION|NEEDS A RESTART \\(MEMORY LAYOUT\\)|IS DAMAGED|"
                                  "WAS MADE BY ANOTHER INSTALLATION OR DAMAGED)");
    int refused = 0, kinds = 0;
    std::smatch m;
    static const std::regex line("refused ([0-9]+): ([^\n]*)\n");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        const std::string why = (*it)[2];
        if (!std::regex_match(why, known)) return false;
        refused += std::stoi((*it)[1]);
        ++kinds;
    }
    if (!std::regex_search(log, m, std::regex("fuzz: ([0-9]+) refused, ([0-9]+) loaded"))) return false;
    const int loaded = std::stoi(m[2]);
    // Both outcomes happen, and the refusals reach past the tag into the later checks.
    return refused == std::stoi(m[1]) && refused + loaded == kFuzzRounds && loaded > 0 && kinds >= 5 &&
           log.find("FATAL") == std::string::npos;
}

TEST_F(RoundTrip, MutatedStatesAreRefusedOrLoadedNeverACrash) {
    EXPECT_EXIT(ssguest::run(fuzzBoot), testing::ExitedWithCode(0), testing::Truly(fuzzReportHolds));
}

}  // namespace
