// The translator on our guest programs: each translated program ends with the registers and memory the
// interpreter leaves; the control-flow forms, the entry trace, the poll, the table default, the idle loop, the hook
// forwarders, discovery of a stripped program and the coverage report.
#include "rt/cpu.h"
#include "rt/events.h"
#include "rt/interpreter.h"
#include "rt/memory.h"
#include "rt/recomp_support.h"
#include "rt/region.h"
#include "rt/threads.h"
#include "tests/rt/interp_guest.h"
#include "rt/debug.h"
#include "rt/interp_decode.h"
#include "tests/rt/recomp_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include <cstring>
#include <string>

namespace rt {
extern const RegionCode g_region_RINT01;
extern const RegionCode g_region_RFLW01;
extern const RegionCode g_region_RFLD01;
extern const RegionCode g_region_RBEN01;

// The fixture's hooked function (tests/rt/recomp_test_hook.cpp).
extern int s_testHookCalls;
}  // namespace rt

namespace {

using namespace recomptest;

TEST_F(Recomp, EveryFixtureEndsLikeTheInterpreter) {
    const struct {
        const char* program;
        const rt::RegionCode* release;
    } cases[] = {
        {"interp_int", &rt::g_region_RINT01},
        {"recomp_flow", &rt::g_region_RFLW01},
        {"recomp_flow", &rt::g_region_RFLD01},
        {"interp_bench", &rt::g_region_RBEN01},
    };
    for (const auto& c : cases) {
        const Outcome ref = runProgram(c.program, nullptr);
        const Outcome got = runProgram(c.program, c.release);
        expectSame(ref, got, std::string(c.program) + " as " + c.release->id);
        EXPECT_GE(ref.ctx.gpr[3], 3u) << c.program << " wrote too few result words";
    }
    // A fixture meant to run translated must not be left to the interpreter: only the integer fixture's string
    // moves and reservation pair are, being the interpreter's alone.
    const struct {
        const char* report;
        const char* interpreted;
    } reports[] = {{"recomp_int/RINT01", " interpretedMoves (lswi at "},
                   {"recomp_flow/RFLW01", nullptr},
                   {"recomp_flowd/RFLD01", nullptr},
                   {"recomp_bench/RBEN01", nullptr}};
    for (const auto& r : reports) {
        const std::string path = (std::string(r.report).rfind("recomp_bench", 0) == 0 ? std::string(CVN_BENCH_OUT) : s_outDir) +
                                 "/" + r.report + "_report.txt";
        const std::string report = slurp(path);
        ASSERT_NE(report.find(" translated, "), std::string::npos) << path;
        std::vector<std::string> left;
        std::istringstream in(report);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("left to the interpreter: ", 0) == 0) left.push_back(l);
        EXPECT_EQ(left.size(), r.interpreted ? 1u : 0u) << report;
        if (r.interpreted && !left.empty()) {
            EXPECT_NE(left[0].find(r.interpreted), std::string::npos) << left[0];
        }
    }
}

// Every instruction form with a translated form is in the translated code of a fixture that a test compares
// with the interpreter; only the string moves and the reservation pair, which the interpreter alone carries out,
// and words that decode to no instruction are not.
TEST_F(Recomp, EveryFormRunsTranslatedInAFixture) {
    std::set<std::string> translated;
    for (const char* r : {"recomp_int/RINT01", "recomp_flow/RFLW01", "recomp_fp/RFPO01", "recomp_ps/RPSQ01",
                          "recomp_sys/RSYS01", "recomp_single/RSGL01", "recomp_faults/RFLT01"}) {
        const std::string report = slurp(s_outDir + "/" + r + "_report.txt");
        const size_t at = report.find("translated forms:");
        ASSERT_NE(at, std::string::npos) << r;
        std::istringstream forms(report.substr(at + 17, report.find('\n', at) - at - 17));
        for (std::string f; forms >> f;) translated.insert(f);
    }
    using rt::interp::Op;
    const std::set<Op> interpreterOnly = {Op::Lwarx, Op::StwcxRc, Op::Lswi, Op::Lswx, Op::Stswi, Op::Stswx, Op::Illegal};
    std::vector<std::string> missing;
    for (size_t i = 0; i < std::size(rt::interp::kOpInfo); ++i)
        if (!interpreterOnly.count(Op(i)) && !translated.count(rt::interp::kOpInfo[i].name))
            missing.push_back(rt::interp::kOpInfo[i].name);
    EXPECT_TRUE(missing.empty()) << testing::PrintToString(missing);
    for (Op op : interpreterOnly) {
        const char* name = rt::interp::kOpInfo[size_t(op)].name;
        EXPECT_TRUE(op == Op::Illegal || !translated.count(name)) << name;
    }
}

// The int fixture's loads and stores through an add's sum take the two-register and the scaled-index forms, and
// its byte lookups the byte-wide index, so that its comparison with the interpreter covers them.
TEST_F(Recomp, SumsOfRegistersReachTheAccessesApart) {
    std::string code;
    for (int g = 0; g < 4; ++g) code += slurp(s_outDir + "/recomp_int/RINT01_0" + std::to_string(g) + ".cpp");
    // (The accesses' arguments as rt/recomp_support.h's short forms give them: no space after a comma.)
    EXPECT_NE(code.find("xa_,xb_,"), std::string::npos);
    EXPECT_NE(code.find("xa_,xs_ & 0xFFu,8,2"), std::string::npos) << "the index shifted by 2 on the add's second source";
    EXPECT_NE(code.find("xa_,xs_ & 0xFFu,0,3"), std::string::npos) << "on its first source";
    EXPECT_NE(code.find("xa_,xs_ & 0x3FFFFFFFu,0,2"), std::string::npos) << "with a negative other source";
    // byteIndex: the four lookups whose xor takes a byte make their index with one byte-wide xor; the three whose
    // register may hold more do not.
    size_t byteXors = 0;
    for (size_t at = code.find("rt::rc::xorLow8("); at != std::string::npos; at = code.find("rt::rc::xorLow8(", at + 1))
        ++byteXors;
    EXPECT_EQ(byteXors, 4u);
    const size_t lookup = code.find("xa_,lo8_,4,2)");
    ASSERT_NE(lookup, std::string::npos);
    // (rt/recomp_support.h's short form of the access: CVN_RD or CVN_RDX with the width first.)
    const size_t access = code.rfind("CVN_RD", lookup);
    ASSERT_NE(access, std::string::npos);
    EXPECT_TRUE(code.compare(access, 10, "CVN_RD(32,") == 0 || code.compare(access, 11, "CVN_RDX(32,") == 0)
        << "a 4-byte load: " << code.substr(access, lookup - access);
}

// With the store watch on, every translated store to the watched bytes reaches the watch, as in the interpreter
// (the stores of every form, the two-register and D-form ones too, and the stores dumpDst makes clearing them).
TEST_F(Recomp, WatchedStoresAreReportedLikeTheInterpreters) {
    auto stores = [&](const rt::RegionCode* release) {
        const uint32_t dst = load("interp_int").symbols["s_dst"];
        rt::watchSet(dst, 64);
        testing::internal::CaptureStderr();
        runProgram("interp_int", release);
        const std::string err = testing::internal::GetCapturedStderr();
        rt::watchSet(0, 0);
        std::vector<std::string> got;
        std::istringstream in(err);
        for (std::string l; std::getline(in, l);)
            if (const size_t at = l.find("watch ] store"); at != std::string::npos)
                got.push_back(l.substr(at + 8, l.find(" in ", at) - at - 8));
        return got;
    };
    const std::vector<std::string> interpreted = stores(nullptr), translated = stores(&rt::g_region_RINT01);
    EXPECT_GE(interpreted.size(), 40u);
    EXPECT_EQ(translated, interpreted);
}

TEST_F(Recomp, FlowResultsAreTheGuestsOwn) {
    rt::s_testHookCalls = 0;
    const Outcome o = runProgram("recomp_flow", &rt::g_region_RFLW01);
    auto word = [&](uint32_t i) {
        const uint8_t* p = o.mem.data() + (kOut - kMem1) + 4 * i;
        return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    };
    // Table jump for 0..7: the six entries, then the bound; 15 from the counted loop; the calls through lr, ctr,
    // the tail call and the fall-through; the idle word; the hook; the loop back to its own entry.
    const uint32_t expect[] = {100, 101, 102, 103, 100, 103, 0xFFFFFFFF, 0xFFFFFFFF, 15, 12, 0, 21, 33, 12, 7,
                               1040, 3};
    guestelf::Elf elf = load("recomp_flow");
    ASSERT_EQ(o.ctx.gpr[3], std::size(expect));
    for (uint32_t i = 0; i < std::size(expect); ++i) {
        if (i == 10) EXPECT_EQ(word(i), elf.symbols["run"] + 0x64) << "lr after blrl is the return address";
        else EXPECT_EQ(word(i), expect[i]) << "word " << i;
    }
    EXPECT_EQ(rt::s_testHookCalls, 1);
}

TEST_F(Recomp, TraceReportsEachEntryOnce) {
    guestelf::Elf elf = load("recomp_flow");
    use(rt::g_region_RFLW01);
    const uint32_t cases[] = {elf.symbols["empty"], elf.symbols["counted"], elf.symbols["tailer"]};
    for (uint32_t addr : cases) {
        rt::Ctx& ctx = fresh();
        rt::g_trace = 1;
        const uint64_t before = rt::traceEnterCount();
        rt::lookupFn(addr)(ctx);
        rt::g_trace = 0;
        uint32_t ring[4] = {};
        const uint64_t n = rt::traceEnterCount() - before;
        ASSERT_GE(n, 1u);
        const uint32_t got = rt::traceEntries(ring, 4);
        ASSERT_GE(got, n);
        const uint32_t first = ring[got - n];
        EXPECT_EQ(first, addr) << std::hex << addr;
        // counted loops back to its own entry: the entry test runs once; tailer adds leaf's entry.
        EXPECT_EQ(n, addr == elf.symbols["tailer"] ? 2u : 1u) << std::hex << addr;
    }
    // The forwarder reports nothing; the untouched translation reports the hooked address.
    rt::Ctx& ctx = fresh();
    rt::g_trace = 1;
    const uint64_t before = rt::traceEnterCount();
    rt::dispatch(ctx, elf.symbols["hooked"]);
    rt::g_trace = 0;
    uint32_t last = 0;
    rt::traceEntries(&last, 1);
    EXPECT_EQ(rt::traceEnterCount() - before, 1u);
    EXPECT_EQ(last, elf.symbols["hooked"]);
    EXPECT_EQ(rt::lookupOrig(elf.symbols["hooked"]), rt::origFn("TestHook"));
    EXPECT_NE(rt::lookupFn(elf.symbols["hooked"]), rt::origFn("TestHook"));
}

TEST_F(Recomp, BackEdgePollsOnlyWhenPendingAndTableDefaultDispatches) {
    guestelf::Elf elf = load("recomp_flow");
    use(rt::g_region_RFLW01);
    rt::Ctx& ctx = fresh();
    rt::g_irqPending = 0;
    uint64_t before = rt::g_safepoints;
    rt::lookupFn(elf.symbols["counted"])(ctx);
    EXPECT_EQ(rt::g_safepoints, before);
    EXPECT_EQ(ctx.gpr[3], 3u);

    rt::wr32(elf.symbols["countWord"], 0);
    rt::g_irqPending = 1;
    before = rt::g_safepoints;
    rt::lookupFn(elf.symbols["counted"])(fresh());
    EXPECT_EQ(rt::g_safepoints, before + 1) << "the safepoint clears the flag; the second back edge does not poll";

    // A table word changed at run time to an address that is no case: the default dispatches and jt returns.
    uint32_t jtab = 0;
    for (uint32_t a = 0x80003000; a < 0x80020000 && !jtab; a += 4)
        if (rt::rd32(a) == elf.symbols["jt"] + 0x20 && rt::rd32(a + 4) == elf.symbols["jt"] + 0x28) jtab = a;
    ASSERT_NE(jtab, 0u);
    rt::wr32(jtab + 4, elf.symbols["leaf"]);
    rt::Ctx& c2 = fresh();
    c2.gpr[3] = 1;
    rt::lookupFn(elf.symbols["jt"])(c2);
    EXPECT_EQ(c2.gpr[3], 2u) << "leaf added 1 to the index and jt returned";
}

TEST_F(Recomp, IdleLoopWaitsWithoutTestingThePendingFlag) {
    guestelf::Elf elf = load("recomp_flow");
    use(rt::g_region_RFLW01);
    const uint32_t word = elf.symbols["idleWord"];
    rt::wr32(word, 0);
    static uint32_t s_word;
    s_word = word;
    rt::g_eventHandlers[7] = [] { rt::wr32(s_word, 5); };
    rt::tbSetForTests(1000);
    rt::schedule(7, 1000 + 4000);
    rt::tbSetForTests(1000 + 8000);
    rt::Ctx& ctx = fresh();
    // No timer thread runs here: the wake stands in for its raise, which the idle wait then serves.
    rt::wakeGuest();
    rt::lookupFn(elf.symbols["idler"])(ctx);
    rt::tbUseClock();
    rt::g_eventHandlers[7] = nullptr;
    // Only the safepoint runs events: the word the event wrote shows the idle wait served it.
    EXPECT_EQ(ctx.gpr[3], 5u);
}

TEST_F(Recomp, SpecialSitesAndSwitchHaveTheirForms) {
    guestelf::Elf elf = load("recomp_flow");
    std::string all;
    for (const char* g : {"/recomp_flow/RFLW01_00.cpp", "/recomp_flow/RFLW01_01.cpp"}) all += slurp(s_outDir + g);
    auto hex = [](uint32_t v) {
        char b[16];
        snprintf(b, sizeof b, "0x%Xu", v);
        return std::string(b);
    };
    const uint32_t idleHead = elf.symbols["idler"] + 8, loopHead = elf.symbols["run"] + 0x1C;
    // The line of an instruction: its form, with the context made whole around the calls it holds.
    auto lineWith = [&](const std::string& text) {
        const size_t at = all.find(text);
        if (at == std::string::npos) return std::string();
        const size_t from = all.rfind('\n', at) + 1;
        return all.substr(from, all.find('\n', at) - from);
    };
    const std::string idle = lineWith("rt::idleWait(ctx, " + hex(idleHead) + ");");
    EXPECT_LT(idle.find("rt::idleWait("), idle.find("goto L")) << idle;
    // A back edge goes to its loop head's cold path, which alone writes the registers back and calls the
    // safepoint with that head: one per head, however many back edges it has. The text says them either in full
    // or by rt/recomp_support.h's short forms (a back edge CVN_BACK..., a cold path CVN_SAFE...).
    const std::regex backEdge("goto P([0-9A-F]{8});|CVN_BACK[02]?\\(([0-9A-F]{8})"),
        coldPath("rt::safepoint\\(ctx, 0x([0-9A-F]+)u\\);|CVN_SAFE(?:_IF)?\\(([0-9A-F]{8})");
    // The addresses that rx's matches in text name (its first or second group), as the text writes them.
    auto named = [](const std::string& text, const std::regex& rx) {
        std::vector<std::string> names;
        for (std::sregex_iterator m(text.begin(), text.end(), rx), end; m != end; ++m)
            names.push_back((*m)[1].matched ? (*m)[1].str() : (*m)[2].str());
        return names;
    };
    auto head = [](uint32_t a) {
        char b[16];
        snprintf(b, sizeof b, "%08X", a);
        return std::string(b);
    };
    const std::vector<std::string> edges = named(all, backEdge);
    EXPECT_NE(std::find(edges.begin(), edges.end(), head(loopHead)), edges.end()) << "poll names the loop head";
    EXPECT_NE(std::find(edges.begin(), edges.end(), head(elf.symbols["counted"])), edges.end());
    for (size_t at = all.find("\nvoid f_"); at != std::string::npos; at = all.find("\nvoid f_", at + 1)) {
        const std::string fn = all.substr(at, all.find("\n}\n", at) - at);
        std::set<std::string> heads, paths;
        for (const std::string& h : named(fn, backEdge)) heads.insert(h.substr(h.find_first_not_of('0')));
        size_t count = 0;
        for (const std::string& h : named(fn, coldPath)) {
            paths.insert(h.substr(h.find_first_not_of('0')));
            ++count;
        }
        EXPECT_EQ(count, heads.size()) << fn.substr(0, 40);
        EXPECT_EQ(paths, heads) << fn.substr(0, 40);
    }
    EXPECT_NE(all.find("ctx.lr = " + hex(elf.symbols["scheduler"] + 16) +
                       ";\n if (rt_setjmp(&resume) == 0) {\n ctx.resumeBuf = &resume;\n f_"),
              std::string::npos);
    EXPECT_NE(all.find("rt::ctxResumed(rt::curCtx());"), std::string::npos);
    const std::string fallback = lineWith(" default: ");
    EXPECT_LT(fallback.find("rt::dispatch(ctx, ctr_);"), fallback.find("return;")) << fallback;
    char fwd[96];
    snprintf(fwd, sizeof fwd, "void f_%08X(rt::Ctx& ctx) { rt::hle_OSSaveContext(ctx); }", elf.symbols["saveContext"]);
    EXPECT_NE(all.find(fwd), std::string::npos);
}

TEST_F(Recomp, DiscoveryFindsTheCalledFunctionsAndReportsTheRest) {
    guestelf::Elf elf = load("recomp_flow");
    use(rt::g_region_RFLD01);
    for (const char* fn : {"_start", "main", "run", "jt", "leaf", "tailer", "fallA", "empty", "idler", "hooked", "counted"})
        EXPECT_TRUE(rt::lookupFn(elf.symbols[fn])) << fn;
    // Nothing calls the scheduler: its bytes are reported, not translated.
    EXPECT_FALSE(rt::lookupFn(elf.symbols["scheduler"]));
    const std::string report = slurp(s_outDir + "/recomp_flowd/RFLD01_report.txt");
    char line[64];
    snprintf(line, sizeof line, "uncovered %08X-", elf.symbols["scheduler"]);
    EXPECT_NE(report.find(line), std::string::npos) << report;
    // The list-driven translation covers all code but the unused tail of _start.
    const std::string listed = slurp(s_outDir + "/recomp_flow/RFLW01_report.txt");
    EXPECT_NE(listed.find("code bytes uncovered"), std::string::npos);
}

}  // namespace
