// Save states end to end: our guest program with several guest threads booted from a synthetic disc in a child
// process, its save and load steps given by CVN_STATE_SCRIPT and carried out from the retrace hook; what the guest
// reports after a load is compared with an undisturbed run of the same program.
#include "tests/support/child_process.h"
#include "tests/support/disc_writers.h"
#include "tests/support/dol_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::ChildRun;

namespace {

// The guest's reports, split at the log's "state" lines that mark where a save was taken and a load took effect.
struct Report {
    std::vector<std::string> beforeSave, sinceSave, sinceLoad;
    int saves = 0, loads = 0;
};

Report report(const std::string& log, int slot) {
    Report r;
    const std::string game = "game  ] ", saved = "state ] slot " + std::to_string(slot) + " saved",
                      loaded = "state ] slot " + std::to_string(slot) + " loaded";
    std::vector<std::string>* into = &r.beforeSave;
    size_t from = 0;
    while (from < log.size()) {
        size_t end = log.find('\n', from);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(from, end - from);
        from = end + 1;
        if (const size_t at = line.find(game); at != std::string::npos) {
            into->push_back(line.substr(at + game.size()));
        } else if (line.find(saved) != std::string::npos) {
            ++r.saves;
            into = &r.sinceSave;
        } else if (line.find(loaded) != std::string::npos) {
            ++r.loads;
            into = &r.sinceLoad;
        }
    }
    return r;
}

// Lines [from, to) of v.
std::vector<std::string> slice(const std::vector<std::string>& v, size_t from, size_t to) {
    return {v.begin() + long(std::min(from, v.size())), v.begin() + long(std::min(to, v.size()))};
}

class SaveStateE2e : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("cvn_savestate_e2e_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "work");
        testsupport::IsoSpec spec;
        std::string error;
        ASSERT_TRUE(testsupport::readFile(std::string(CVN_GUEST_DIR) + "/e2e_state.dol", spec.dol, error)) << error;
        spec.minSize = 1 << 20;
        image = (root / "e2e_state.iso").string();
        ASSERT_TRUE(testsupport::writeFile(image, testsupport::makeIso(spec).bytes, error)) << error;
    }
    void TearDown() override { fs::remove_all(root); }

    // Each run has a user folder of its own; the slot folder is shared.
    ChildRun boot(const std::string& name, const std::string& script) {
        std::map<std::string, std::string> env = {{"CVN_NO_GFX", "1"},
                                                  {"CVN_LOG_STDERR", "1"},
                                                  {"CVN_NO_AUDIO", "1"},
                                                  {"CVN_STATE_DIR", (root / "states").string()}};
        if (!script.empty()) env["CVN_STATE_SCRIPT"] = script;
        return testsupport::runChild(CVN_E2E_TESTREL, {"--disc", image, "--data", (root / name).string()}, env,
                                     root / "work");
    }

    fs::path root;
    std::string image;
};

TEST_F(SaveStateE2e, LoadGoesBackToTheSavedPointAndAnotherProcessLoadsTheState) {
    // The undisturbed run and the run that saves at 1 s and loads at 2 s, side by side.
    ChildRun plain, twice;
    std::thread other([&] { plain = boot("plain", ""); });
    twice = boot("twice", "1:save,2:load");
    other.join();

    ASSERT_EQ(plain.status, 0) << plain.err;
    const Report p = report(plain.err, 1);
    ASSERT_EQ(p.beforeSave.size(), 121u) << plain.err;
    ASSERT_EQ(p.beforeSave.back(), "state: done, 0 register faults") << plain.err;
    const std::vector<std::string>& all = p.beforeSave;

    // Up to the load it is the plain run; after it the rounds that followed the save come again, with the same
    // registers and memory, and the program runs on to the same end.
    ASSERT_EQ(twice.status, 0) << twice.err;
    EXPECT_THAT(twice.err, HasSubstr("state ] script: save slot 1\n"));
    EXPECT_THAT(twice.err, HasSubstr("state ] script: load slot 1\n"));
    const Report t = report(twice.err, 1);
    ASSERT_EQ(t.saves, 1) << twice.err;
    ASSERT_EQ(t.loads, 1) << twice.err;
    const size_t savedAt = t.beforeSave.size();
#ifndef __SANITIZE_THREAD__
    // Under ThreadSanitizer the first save can hold the game past the load's time, so that no round runs between.
    EXPECT_THAT(t.sinceSave, Not(IsEmpty())) << twice.err;
#endif
    EXPECT_THAT(t.beforeSave, ElementsAreArray(slice(all, 0, savedAt)));
    EXPECT_THAT(t.sinceSave, ElementsAreArray(slice(all, savedAt, savedAt + t.sinceSave.size())));
    EXPECT_THAT(t.sinceLoad, ElementsAreArray(slice(all, savedAt, all.size())));
    EXPECT_THAT(twice.err, Not(HasSubstr("FATAL")));
    const fs::path slotFile = root / "states" / "GKVE52_slot1.cvn";
    ASSERT_TRUE(fs::exists(slotFile));

    // A fresh process of the same user (the same user folder, so the same key) loads the first one's state at 1 s
    // and goes on from the first process's saved point.
    const ChildRun second = boot("twice", "1:load");
    ASSERT_EQ(second.status, 0) << second.err;
    const Report s = report(second.err, 1);
    ASSERT_EQ(s.loads, 1) << second.err;
    EXPECT_EQ(s.saves, 0);
    EXPECT_THAT(s.beforeSave, ElementsAreArray(slice(all, 0, s.beforeSave.size())));
    EXPECT_THAT(s.sinceLoad, ElementsAreArray(slice(all, savedAt, all.size())));
    EXPECT_THAT(second.err, HasSubstr("toast: STATE 1 LOADED"));
    EXPECT_THAT(second.err, Not(HasSubstr("FATAL")));

    // Another installation (a user folder of its own, so a key of its own) refuses the same file, and its game
    // runs on as if nothing had been asked.
    const ChildRun stranger = boot("elsewhere", "1:load");
    ASSERT_EQ(stranger.status, 0) << stranger.err;
    EXPECT_THAT(stranger.err, HasSubstr("was made by another installation or damaged"));
    EXPECT_THAT(stranger.err, HasSubstr("toast: STATE 1 WAS MADE BY ANOTHER INSTALLATION OR DAMAGED"));
    const Report e = report(stranger.err, 1);
    EXPECT_EQ(e.loads, 0);
    EXPECT_THAT(e.beforeSave, ElementsAreArray(all));
}

}  // namespace
