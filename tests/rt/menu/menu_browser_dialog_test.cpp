// The real system file dialog: with no desktop portal SDL shows zenity on the test's own X server, xdotool types a
// path into it (or cancels it), and the answer reaches the disc choice once the disc page reads the mailbox.
#include "rt/menu/menu_internal.h"
#include "rt/settings.h"
#include "tests/support/disc_writers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace rt::gfx;

bool onPath(const char* program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

bool answered() {
    std::lock_guard<std::mutex> lock(s_dialogMutex);
    return s_dialogDone;
}

// Until the dialog's thread has answered; false when it has not within a minute (a dialog that never showed).
bool waitForAnswer() {
    for (int i = 0; i < 1200 && !answered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return answered();
}

// The keys typed into the zenity window once it shows: the file chooser's location entry, then the given keys.
int typeIntoDialog(const std::string& keys) {
    const std::string script = "w=$(timeout 60 xdotool search --sync --onlyvisible --class zenity | head -1) && "
                               "[ -n \"$w\" ] && xdotool windowfocus --sync \"$w\" && sleep 0.5 && " + keys;
    return std::system(("sh -c '" + script + "'").c_str());
}

// Whether zenity itself can show a window on the test's X server (its GTK may lack what a desktop installs).
bool zenityShows() {
    return std::system("sh -c 'timeout 30 zenity --info --text probe >/dev/null 2>&1 & p=$!; "
                       "w=$(timeout 20 xdotool search --sync --onlyvisible --class zenity | head -1); "
                       "kill $p 2>/dev/null; wait $p 2>/dev/null; [ -n \"$w\" ]'") == 0;
}

TEST(BrowserDialog, AFileChosenInZenityReachesTheDiscChoiceAndACancelChangesNothing) {
    for (const char* program : {"zenity", "xdotool"})
        if (!onPath(program)) GTEST_SKIP() << program << " is not installed";
    ASSERT_TRUE(test_support::x_server().running());
    if (!zenityShows()) GTEST_SKIP() << "zenity shows no window on this X server";
    testsupport::TempDir tmp("cvn_dialog");
    // No session bus: SDL finds no portal and falls back to zenity. SDL reads the environment afresh.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp.path() / "no-bus").string()).c_str(), 1);
    setenv("HOME", tmp.path().c_str(), 1);
    SDL_Quit();
    rt::settings::get() = {};
    rt::settings::loadFrom((tmp.path() / "settings.ini").string());
    detail::resetForTests();
    s_launcher = true;

    const fs::path disc = tmp.path() / "discs" / "picked.iso";
    fs::create_directories(disc.parent_path());
    const testsupport::Bytes bytes = testsupport::makeIso(testsupport::IsoSpec{}).bytes;
    std::ofstream(disc, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));

    discDialogOpen();
    {
        std::lock_guard<std::mutex> lock(s_dialogMutex);
        EXPECT_TRUE(s_dialogOpen);
    }
    ASSERT_EQ(typeIntoDialog("xdotool key ctrl+l && sleep 0.5 && xdotool type --delay 20 \"" + disc.string() +
                             "\" && sleep 0.3 && xdotool key Return"),
              0);
    ASSERT_TRUE(waitForAnswer()) << "the dialog never answered";
    // The disc page is closed: the answer waits in the mailbox and the dialog still counts as open.
    discDialogPoll();
    {
        std::lock_guard<std::mutex> lock(s_dialogMutex);
        EXPECT_TRUE(s_dialogOpen);
        EXPECT_FALSE(s_dialogFailed) << s_dialogErrorText;
        EXPECT_EQ(s_dialogFile, disc.string());
    }
    EXPECT_EQ(s_discPath, "");
    s_discPage = true;
    discDialogPoll();
    EXPECT_EQ(s_discPath, disc.string());
    EXPECT_EQ(rt::settings::get().disc_path, disc.string());
    EXPECT_EQ(s_discError, "");

    // A cancel answers with no file: nothing changes.
    discDialogOpen();
    ASSERT_EQ(typeIntoDialog("xdotool key Escape"), 0);
    ASSERT_TRUE(waitForAnswer()) << "the dialog never answered";
    discDialogPoll();
    {
        std::lock_guard<std::mutex> lock(s_dialogMutex);
        EXPECT_FALSE(s_dialogOpen || s_dialogFailed);
        EXPECT_EQ(s_dialogFile, "");
    }
    EXPECT_EQ(s_discPath, disc.string());
    EXPECT_EQ(s_discError, "");
    rt::settings::loadFrom("");
}

}  // namespace
