// The translator on a player's disc: a synthetic disc of our own guest programs (an executable and two code
// modules linked where the game's modules load) in several formats, translated with a release folder, and the
// sentences of what goes wrong.
#include "tests/rt/disc_test_images.h"
#include "tests/support/child_process.h"
#include "tests/support/disc_writers.h"
#include "tests/tools/recomp_disc_fixture.h"
#include "tools/recomp/image.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using disctest::Bytes;
using disctest::TempDir;
namespace fs = std::filesystem;

// The three paths come from macros set outside the source: the folder with the guest ELF files and
// hello.dol, the translator program that each test runs as a child, and the source root whose
// config/ holds the committed release folders.
const std::string kGuest = CVN_GUEST_DIR;
const std::string kRecomp = CVN_RECOMP;
const std::string kSource = CVN_SOURCE_DIR;
using recompdisc::hex;
using recompdisc::kModA;
using recompdisc::kModB;

// Every "{0xXXXXXXXXu, ...}" row of one generated table: the address, and the second one of a pair of addresses.
std::vector<uint32_t> rows(const std::string& tables, const std::string& table) {
    // The table's text runs from its opening brace to the first "};". A row inside closes with "}"
    // and a comma, so the first match is the end of the table and rows of later tables stay out.
    const size_t from = tables.find(table + "[] = {");
    EXPECT_NE(from, std::string::npos) << table;
    const std::string body = tables.substr(from, tables.find("};", from) - from);
    std::vector<uint32_t> out;
    // Group 3 matches only when the row's second column is an address. A g_code row {0x7FC00000u,
    // 0x7FC00100u} therefore gives two values, while a g_funcTable row {0x7FC00000u, f_...} gives
    // just the first.
    static const std::regex row(R"(\{0x([0-9A-F]{8})u, (0x([0-9A-F]{8})u|f_))");
    for (std::sregex_iterator it(body.begin(), body.end(), row), end; it != end; ++it) {
        // Guest addresses such as 0x80003100 do not fit a signed 32-bit int, so they are parsed as
        // unsigned long and then narrowed.
        out.push_back(uint32_t(std::stoul((*it)[1].str(), nullptr, 16)));
        if ((*it)[3].matched) out.push_back(uint32_t(std::stoul((*it)[3].str(), nullptr, 16)));
    }
    return out;
}

// Gives each test its own temporary folder, freshly loaded guest programs and a release folder for
// RDSC01. The helpers read p, so they give useful results only once SetUp has filled it.
class RecompDisc : public ::testing::Test {
protected:
    // A fatal failure in here makes gtest skip the test body, so no test runs with empty programs
    // when the guest files cannot be read.
    void SetUp() override {
        std::string err;
        auto loaded = recompdisc::load(kGuest, &err);
        ASSERT_TRUE(loaded) << err;
        p = std::move(*loaded);
        // This layout gives module B's range but no disc file, so a run with this release has to
        // pass --module for B.
        release = writeRelease("RDSC01", recompdisc::layoutText(p, ""));
    }

    // A release folder of that name for the disc's game ID.
    std::string writeRelease(const std::string& folder, const std::string& layout) const {
        // The folder's name is free: symbols.txt says "id RDSC01" whatever the folder is called,
        // so "named" or "overlap" can stand beside the standard folder and describe the same disc
        // with another layout.
        const fs::path dir = tmp.path / "config" / folder;
        recompdisc::writeRelease(dir, p, layout);
        return dir.string();
    }

    // Only the header differs between the discs made here. The executable and files stay the same,
    // so a refusal of another ID or revision cannot come from the contents.
    Bytes disc(const std::string& id = "RDSC01", uint8_t revision = 0) const {
        return recompdisc::discImage(p, id, revision);
    }

    // Callers check the exit status and the error text. The tests expect 0 for a finished run, 1
    // when the disc or release does not serve, and 2 when the command line itself is wrong.
    testsupport::ChildRun recomp(const std::vector<std::string>& args) const {
        return testsupport::runChild(kRecomp, args, {}, tmp.path);
    }

    TempDir tmp;
    recompdisc::Programs p;
    std::string release;
};

TEST_F(RecompDisc, TranslatesTheExecutableAndBothModulesFromEveryFormat) {
    const Bytes iso = disc();
    struct Format {
        const char* name;
        Bytes bytes;
    };
    // The plain ISO comes first because its output becomes the reference that the two other
    // formats are compared with.
    const Format formats[] = {
        {"disc.iso", iso},
        {"disc.ciso", testsupport::makeCiso(iso, {})},
        {"disc.rvz", testsupport::makeWia(iso, {})},
    };
    std::string isoTables, isoGroup0;
    for (const Format& f : formats) {
        SCOPED_TRACE(f.name);
        const std::string path = tmp.write(f.name, f.bytes);
        // Asking for the ID needs neither a release nor an output folder, and standard output
        // holds the ID and a newline with nothing else.
        const auto id = recomp({"--disc", path, "--disc-id"});
        EXPECT_EQ(id.status, 0) << id.err;
        EXPECT_EQ(id.out, "RDSC01\n");

        // Each format writes to a folder of its own, so files left by an earlier format cannot
        // satisfy the checks of a later one.
        const fs::path out = tmp.path / (std::string("out_") + f.name);
        // A first run with more groups leaves a file the second run must take away.
        for (const char* groups : {"3", "2"}) {
            const auto run = recomp({"--disc", path, "--release", release, "--module", "modules/b.bin@7FD88000",
                                     "--out", out.string(), "--groups", groups, "--report",
                                     (out / "RDSC01_report.txt").string()});
            // Fatal, because everything below reads the files this run should have written.
            ASSERT_EQ(run.status, 0) << run.err;
        }
        for (const char* name : {"RDSC01.h", "RDSC01_00.cpp", "RDSC01_01.cpp", "RDSC01_tables.cpp", "RDSC01_hooks.cpp",
                                 "RDSC01_report.txt"})
            EXPECT_TRUE(fs::exists(out / name)) << name;
        EXPECT_FALSE(fs::exists(out / "RDSC01_02.cpp"));

        const std::string tables = testsupport::readText(out / "RDSC01_tables.cpp");
        const std::vector<uint32_t> funcs = rows(tables, "g_funcTable");
        const std::set<uint32_t> table(funcs.begin(), funcs.end());
        // Every function of the three programs, at its address: the executable's from its entry, the modules'
        // from their starts, and the hooked one that nothing calls from the release's hook.
        for (const recomp::Image* img : {&p.hello, &p.modA, &p.modB})
            for (const auto& s : img->funcSyms) EXPECT_TRUE(table.count(s.address)) << s.name << " " << hex(s.address);
        // The reverse of the check above: the table may hold no address outside the three
        // programs' code. Were the data behind module B's code taken for functions, their
        // addresses would show up here.
        for (uint32_t a : table)
            EXPECT_TRUE(p.hello.inCode(a) || p.modA.inCode(a) || p.modB.inCode(a)) << "no function at " << hex(a);
        // One row, since the release hooks a single function, module A's uncalled one.
        EXPECT_EQ(rows(tables, "g_origTable").size(), 1u);

        // Start and end pairs in the order of the layout, main executable first although its
        // addresses are the highest. The comparison is by position, so a change of order in g_code
        // fails too.
        const std::vector<uint32_t> ranges = {
            p.mainStart(), p.mainEnd(),                          // the executable
            kModA,         uint32_t(kModA + p.fileA.size()),     // module A, all of its file
            kModB,         p.codeEndB(),                         // module B without its data
        };
        EXPECT_EQ(rows(tables, "g_code"), ranges);

        // The formats hold the same disc: the same translation.
        const std::string group0 = testsupport::readText(out / "RDSC01_00.cpp");
        // Empty only on the first pass, where the ISO's output is stored. Later passes compare
        // whole texts, so even a changed line that does not affect the code counts as a
        // difference.
        if (isoTables.empty()) {
            isoTables = tables;
            isoGroup0 = group0;
        } else {
            EXPECT_EQ(tables, isoTables);
            EXPECT_EQ(group0, isoGroup0);
        }
    }
}

// With a budget of instructions per group the count of files follows the release's size, the largest functions
// are spread first so that no group holds more than an even share and one function, and a later run with fewer
// groups takes the files it no longer writes away.
TEST_F(RecompDisc, GroupsFollowTheInstructionCount) {
    const std::string path = tmp.write("disc.iso", disc());
    const fs::path out = tmp.path / "out";
    // Each function's instructions, from the disassembly that --annotate puts above each form.
    auto loads = [&](size_t* largest) {
        // One entry for each group file, counted up from 00 until a number is missing. A file left
        // over from an earlier run would be counted as well, which is how the second run below
        // notices it.
        std::vector<size_t> perFile;
        *largest = 0;
        for (int g = 0;; ++g) {
            char name[32];
            snprintf(name, sizeof name, "RDSC01_%02d.cpp", g);
            if (!fs::exists(out / name)) break;
            std::ifstream in(out / name);
            size_t load = 0, fn = 0;
            for (std::string l; std::getline(in, l);) {
                // The ") {" tells a definition from a declaration. The definition itself weighs
                // one and each disassembly line below it one more, so a function with five such
                // lines counts as six.
                if (l.rfind("void f_", 0) == 0 && l.find(") {") != std::string::npos) {
                    *largest = std::max(*largest, fn);
                    fn = 1;
                    ++load;
                } else if (std::regex_search(l, std::regex("^ // [0-9A-F]{8}: "))) {
                    ++fn;
                    ++load;
                }
            }
            *largest = std::max(*largest, fn);
            perFile.push_back(load);
        }
        return perFile;
    };
    size_t total = 0, groups = 0;
    // The order matters: the small budget makes several files, then the large one has to fit
    // everything into one file in the same folder.
    for (const char* budget : {"60", "1000"}) {
        SCOPED_TRACE(budget);
        const auto run = recomp({"--disc", path, "--release", release, "--module", "modules/b.bin@7FD88000", "--out",
                                 out.string(), "--group-insns", budget, "--annotate", "--progress"});
        ASSERT_EQ(run.status, 0) << run.err;
        // --progress reports on the error stream, so text there does not mean that the run failed.
        EXPECT_NE(run.err.find(" functions translated\n"), std::string::npos) << run.err;
        size_t largest = 0;
        const std::vector<size_t> files = loads(&largest);
        size_t sum = 0;
        for (size_t n : files) sum += n;
        // A total of zero marks the first run, which sets the figures that the second is held
        // against.
        if (total == 0) {
            total = sum;
            groups = files.size();
            // Division rounded up: 130 instructions at 60 per group give (130 + 59) / 60 = 3
            // files.
            EXPECT_EQ(groups, (total + 59) / 60) << "one file per 60 instructions";
            EXPECT_GE(groups, 3u);
            // With 130 instructions in 3 groups the even share is 44. If the largest function has
            // 20, a file may hold up to 64, so a group can exceed the budget of 60.
            for (size_t n : files) EXPECT_LE(n, (total + groups - 1) / groups + largest) << "an even share and a function";
        } else {
            // Another grouping may only move functions between files. A lost or doubled function
            // would change the sum.
            EXPECT_EQ(sum, total);
            EXPECT_EQ(files.size(), 1u) << "the files of the first run are gone";
        }
    }
}

// No --module is passed here. Finding b_work in the function table shows that the path in the
// layout was enough to load module B.
TEST_F(RecompDisc, ModuleNamedByTheLayout) {
    const std::string path = tmp.write("disc.iso", disc());
    const std::string named = writeRelease("named", recompdisc::layoutText(p, "modules/b.bin"));
    const auto run = recomp({"--disc", path, "--release", named, "--out", (tmp.path / "out").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<uint32_t> funcs = rows(testsupport::readText(tmp.path / "out/RDSC01_tables.cpp"), "g_funcTable");
    EXPECT_TRUE(std::set<uint32_t>(funcs.begin(), funcs.end()).count(kModB + 0x24));  // b_work
}

// A module file that holds more than fits before the next module: its data is cut there, its code must fit.
TEST_F(RecompDisc, ModuleDataEndsWhereTheNextModuleBegins) {
    recompdisc::Programs big = p;
    // The modules start 0x188000 bytes apart, so this file of 0x189000 bytes reaches 0x1000 past
    // module B's start. Growing it keeps the code at the front, and p still has the original size
    // for the expected ranges.
    big.fileA.resize(kModB - kModA + 0x1000, 0x5A);
    const std::string path = tmp.write("big.iso", recompdisc::discImage(big));
    const std::vector<std::string> moduleB = {"--module", "modules/b.bin@7FD88000"};
    auto run = recomp({"--disc", path, "--release", release, moduleB[0], moduleB[1], "--out", (tmp.path / "out").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string tables = testsupport::readText(tmp.path / "out/RDSC01_tables.cpp");
    const std::vector<uint32_t> ranges = {p.mainStart(), p.mainEnd(), kModA, uint32_t(kModA + p.fileA.size()), kModB,
                                          p.codeEndB()};
    EXPECT_EQ(rows(tables, "g_code"), ranges);

    std::string layout = recompdisc::layoutText(p, "");
    const std::string endA = hex(uint32_t(kModA + p.fileA.size()));
    // Module A's code now ends at 7FD88100, 0x100 inside module B. The enlarged file is long
    // enough for that range, so the overlap is what gets reported and not a short file.
    layout.replace(layout.find(endA), 8, hex(kModB + 0x100));
    run = recomp({"--disc", path, "--release", writeRelease("overlap", layout), moduleB[0], moduleB[1], "--out",
                  (tmp.path / "bad").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("its code overlaps the executable or another module"), std::string::npos) << run.err;
}

TEST_F(RecompDisc, SaysWhatIsWrongAndWhatToPass) {
    const std::string good = tmp.write("disc.iso", disc());
    const std::string other = tmp.write("other.rvz", testsupport::makeWia(disc("RDSC02"), {}));
    const std::string rev1 = tmp.write("rev1.iso", disc("RDSC01", 1));
    const std::string noDisc = tmp.write("notes.iso", disctest::randomBytes(0x8000, 4));
    // A code range that runs past the executable's text.
    const std::string shortMain =
        writeRelease("short_main", "main " + hex(p.mainStart()) + " " + hex(p.mainEnd() + 0x40) + "\n");
    // The file list prints sizes in decimal, so the expected text is built from the real lengths
    // and follows changes to the guest modules.
    const std::string sizeA = std::to_string(p.fileA.size()), sizeB = std::to_string(p.fileB.size());
    // Each string in says must occur somewhere in the error text; their order is not checked.
    struct Case {
        const char* name;
        std::string disc, release;
        std::vector<std::string> more;
        std::vector<std::string> says;
    };
    // The first two cases leave module B unnamed as well, yet expect the message about the disc:
    // the image is checked before the modules. The last uses a layout without modules, so only the
    // executable's range can fail.
    const std::vector<Case> cases = {
        {"not a disc", noDisc, release, {}, {"notes.iso: not a GameCube disc image (ISO file"}},
        {"missing file", (tmp.path / "none.iso").string(), release, {}, {"none.iso: cannot read it as a disc image"}},
        {"another release", other, release, {"--module", "modules/b.bin@7FD88000"},
         {"holds the game ID RDSC02, but " + release + " (RDSC01) describes RDSC01",
          "(" + (tmp.path / "config" / "RDSC02").string() + ")"}},
        {"another revision", rev1, release, {"--module", "modules/b.bin@7FD88000"},
         {"is revision 1 of RDSC01", "describes revision 0"}},
        {"module not named", good, release, {},
         {"does not name the disc file of its code module at 7FD88000", "pass --module DISCPATH@7FD88000",
          "holds it.\nThe disc's files (path, size in bytes):\n", "modules/a.bin", sizeA, "\n  Anvis2/short.bin", " 16\n",
          "modules/b.bin", sizeB + "  (large enough)"}},
        {"module not on the disc", good, release, {"--module", "modules/c.bin@7FD88000"},
         {"the module modules/c.bin (for 7FD88000) is not on the disc", "modules/b.bin", sizeB}},
        {"module too short", good, release, {"--module", "Anvis2/short.bin@7FD88000"},
         {"the module Anvis2/short.bin holds 16 bytes, fewer than the"}},
        {"module nowhere", good, release, {"--module", "modules/b.bin@7FD89000"},
         {"has no module at 7FD89000 (its modules load at 7FC00000, 7FD88000)"}},
        {"executable without the code", good, shortMain, {},
         {"the disc's main executable has no code at", "the disc is not that release"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--disc", c.disc, "--release", c.release, "--out", (tmp.path / "bad").string()};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const auto run = recomp(args);
        EXPECT_EQ(run.status, 1);
        for (const std::string& s : c.says) EXPECT_NE(run.err.find(s), std::string::npos) << s << "\n" << run.err;
        // A refused run must not even create its output folder. The cases share this path, so a
        // folder left by one would also fail those after it.
        EXPECT_FALSE(fs::exists(tmp.path / "bad"));
    }
    // The options themselves.
    EXPECT_EQ(recomp({"--disc", good, "--out", (tmp.path / "bad").string()}).status, 2);
    // Status 2 sets an unusable command line apart from the disc and release errors above, which
    // end with 1.
    EXPECT_EQ(recomp({"--disc", good, "--release", release, "--module", "modules/b.bin"}).status, 2);
}

// The committed release folders are read in full: a disc of each release gets as far as the check of its
// executable's code ranges (our guest program is no game).
TEST_F(RecompDisc, CommittedReleaseFoldersAreReadable) {
    // Each disc carries the ID of its release, so the ID check passes. Failing at the executable's
    // code then shows that the folder was read and accepted before it.
    for (const char* id : {"GKVE52", "GKVP52", "GKVJ71"}) {
        SCOPED_TRACE(id);
        const std::string path = tmp.write(std::string(id) + ".iso", disc(id));
        const auto run = recomp({"--disc", path, "--release", kSource + "/config/" + id, "--out",
                                 (tmp.path / "bad").string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("the disc's main executable has no code at"), std::string::npos) << run.err;
    }
}

// The release folders hold the addresses known of each release: the scheduler's OSSaveContext call and idle loop,
// and every hook at its address, the USA release's 36 and, of Europe's and Japan's, those known so far.
TEST(ReleaseFolders, HoldTheSchedulerSitesAndTheKnownHooks) {
    // The order of these rows is also the order of the address columns in the hook table below; a
    // release added or moved here needs the same change there.
    const struct {
        const char* id;
        uint32_t saveCall, idleHead;
        size_t hooks;
    } releases[] = {{"GKVE52", 0x8002E6EC, 0x8002E724, 36}, {"GKVP52", 0x8002AE84, 0x8002AEBC, 28},
                    {"GKVJ71", 0x8002AE84, 0x8002AEBC, 28}};
    // name, USA, Europe, Japan; 0 where no address is known.
    const struct {
        const char* name;
        uint32_t at[3];
    } hooks[] = {
        {"CameraSetup", {0x7FC14CEC, 0x7FC14E54, 0x7FC14EA0}}, {"AreaTriggerUpdate", {0x7FC23008, 0x7FC23184, 0x7FC231D0}},
        {"WeaponInit", {0x7FC396D4, 0x7FC39850, 0x7FC3989C}}, {"WeaponUpdate", {0x7FC39F24, 0x7FC3A0A0, 0x7FC3A0EC}},
        {"CraftDestroy", {0x7FC3E528, 0x7FC3E6A4, 0x7FC3E6F0}}, {"ReticleDraw", {0x7FC6BFA8, 0x7FC6C12C, 0x7FC6C178}},
        {"AllMissionsMedal", {0x7FCB9458, 0x7FCB963C, 0x7FCB9758}}, {"MissionMedal", {0x7FCB94E4, 0x7FCB96C8, 0x7FCB97E4}},
        {"CraftMask", {0x7FCB9544, 0x7FCB9728, 0x7FCB9844}}, {"HeightTerrainSpans", {0x7FCBD92C, 0x7FCBDB10, 0x7FCBDC2C}},
        {"HeightTerrainTiles", {0x7FCC0A00, 0x7FCC0BE4, 0x7FCC0D00}}, {"TargetingPass", {0x7FCD7D28, 0x7FCD8258, 0x7FCD83A0}},
        {"DraskShieldPanelHit", {0x7FD02CC0, 0x7FD0330C, 0x7FD03454}}, {"SceneSkipAllowed", {0x7FD56FD8, 0x7FD57498, 0x7FD5784C}},
        {"CutsceneVideoDraw", {0x7FD68C54, 0x7FD692D8, 0x7FD69640}}, {"LoseLife", {0x7FD7648C, 0x7FD76F60, 0x7FD7739C}},
        {"MissionResults", {0x7FD76514, 0x7FD76FE8, 0x7FD77424}}, {"MovieUpdate", {0x7FD8300C, 0x7FD83D6C, 0x7FD841A8}},
        {"MovieEndDraw", {0x7FD839A0, 0x7FD84700, 0x7FD84B3C}}, {"salBuildCommandList", {0x8001D9EC, 0x8001B938, 0x8001B938}},
        {"MTXPerspective", {0x8002FEA4, 0x8002C340, 0x8002C340}}, {"OSSaveContext", {0x80029C80, 0x80027D30, 0x80027D30}},
        {"OSLoadContext", {0x80029D00, 0x80027DB0, 0x80027DB0}}, {"OSInitContext", {0x80029E04, 0x80027EB4, 0x80027EB4}},
        {"OSReport", {0x8002A234, 0x800282E4, 0x800282E4}}, {"PPCHalt", {0x80027BD8, 0x80025B24, 0x80025B24}},
        {"TextLoad", {0, 0x7FD59058, 0x7FD59408}}, {"RealMode", {0, 0x80029410, 0x80029410}},
        {"MissionStart", {0x7FC002C0, 0, 0}}, {"CardCheckSlot", {0x7FC06CA8, 0, 0}}, {"CameraHFovAtan", {0x7FC8DE3C, 0, 0}},
        {"TerrainRows", {0x7FC92B7C, 0, 0}}, {"DitherStrength", {0x7FD345CC, 0, 0}}, {"GameFrameDelta", {0x7FD46244, 0, 0}},
        {"HeapAllocFrom", {0x80006CD0, 0, 0}}, {"HeapAlloc", {0x800070C4, 0, 0}}, {"HeapFree", {0x80007270, 0, 0}},
        {"AISrcInit", {0x80041C04, 0, 0}},
    };
    for (size_t r = 0; r < std::size(releases); ++r) {
        const auto& rel = releases[r];
        SCOPED_TRACE(rel.id);
        std::string err;
        // Reads symbols.txt directly through the translator's own parser, with no disc and no
        // child process.
        const auto cfg = recomp::readConfig(kSource + "/config/" + rel.id + "/symbols.txt", {}, &err);
        ASSERT_TRUE(cfg) << err;
        // A site missing from the file reads as 0 and fails the comparison, instead of an empty
        // optional being dereferenced.
        EXPECT_EQ(cfg->saveContext.value_or(0), rel.saveCall) << "the bl whose return address the scheduler's resume is";
        EXPECT_EQ(cfg->idleLoop.value_or(0), rel.idleHead);
        // The count catches hooks that the table does not list. The table gives 26 names known in
        // all three releases and 10 for the USA alone, which makes 36; Europe and Japan add 2 of
        // their own to the 26, which makes 28.
        EXPECT_EQ(cfg->hooks.size(), rel.hooks);
        for (const auto& h : hooks) {
            const auto it = std::find_if(cfg->hooks.begin(), cfg->hooks.end(),
                                         [&](const recomp::Hook& k) { return k.name == h.name; });
            if (h.at[r] == 0) {
                // A zero demands that the hook is absent, so adding a newly found address to a
                // release folder means filling in this table and the count too.
                EXPECT_EQ(it, cfg->hooks.end()) << h.name;
            } else {
                // Fatal, because the next line dereferences the iterator.
                ASSERT_NE(it, cfg->hooks.end()) << h.name;
                EXPECT_EQ(it->address, h.at[r]) << h.name;
            }
        }
    }
}

}  // namespace
