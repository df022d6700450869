// The file browser in the headless harness: the folder's rows and their order, the places, unreadable folders, the
// disc choice and the file dialog's mailbox. Disc images are tiny synthetic headers in each format; what the page
// shows is read from the draw recorder. Cases that need another user, another mount table or a fresh SDL run in a
// forked child that reports back through a pipe.
#include "tests/rt/menu/menu_harness.h"

#include "rt/boot.h"
#include "rt/log.h"
#include "rt/mods/texture_packs.h"
#include "rt/settings.h"
#include "rt/user_dir.h"
#include "tests/kiln/gfx/gfx_fixture.h"
#include "tests/support/disc_writers.h"
#include "tests/support/special_files.h"
#include "tests/support/temp_dir.h"

#include <dirent.h>
#include <grp.h>
#include <png.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using menu_test::Harness;
using testing::HasSubstr;
using namespace rt::gfx;
using testsupport::Bytes;

// A disc header image as the disc check reads it: ID, revision byte, magic and title, padded to one 32 KiB block.
Bytes headerImage(const std::string& id, const std::string& title, uint8_t revision = 0) {
    // The buffer starts as zeros, so a short ID is padded and the title is terminated without a
    // step of its own.
    Bytes b(0x8000, 0);
    // At most six bytes of ID are copied: a longer string cannot reach the revision at byte 7.
    memcpy(b.data(), id.data(), std::min<size_t>(id.size(), 6));
    b[7] = revision;
    // Big-endian, so bytes 0x1C to 0x1F read C2 33 9F 3D in the file; the title follows directly
    // at 0x20.
    testsupport::putBe32(b, 0x1C, 0xC2339F3D);
    memcpy(b.data() + 0x20, title.data(), title.size());
    return b;
}

// Makes the folders above the file, then replaces whatever the file held. The stream is a
// temporary, so it is closed, and the bytes are flushed, before the function returns and a test
// reads the file.
void writeFile(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// One image of the header in the format its extension names.
void writeImage(const fs::path& path, const Bytes& iso) {
    // The extension is compared in lower case while the file keeps its own name, so D.ISO is
    // written under exactly that name. An extension other than the three below gets the bytes
    // unpacked.
    std::string ext = path.extension().string();
    for (char& c : ext) c = char(tolower(static_cast<unsigned char>(c)));
    if (ext == ".ciso") {
        writeFile(path, testsupport::makeCiso(iso, {}));
    } else if (ext == ".rvz" || ext == ".wia") {
        testsupport::WiaOptions options;
        options.rvz = ext == ".rvz";
        options.compression = options.rvz ? 5 : 0;  // zstd is RVZ's only
        writeFile(path, testsupport::makeWia(iso, options));
    } else {
        writeFile(path, iso);
    }
}

// The ID can be replaced to make the same title under another one, such as GKVP52 or GKVJ71, which
// the checks below also take as usable.
Bytes anvaris(const char* id = "GKVE52") { return headerImage(id, "Anvaris test disc"); }

// Runs body in a forked child and gives what it returned; the child's exit status is 0 unless body could not run.
struct ChildResult {
    // Stays -1 when no pipe could be made, so a test that asks for status 0 fails rather than
    // comparing an empty text.
    int status = -1;
    std::string text;
};
// The child starts with a copy of the parent's memory, and what body does to the environment, the
// user ID, SDL or the menu's variables ends with it. A failed expectation in the child would not
// reach the parent's result either, which is why body returns text and the parent does the
// comparing.
ChildResult inChild(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    // Pending stdio output is written before the fork; otherwise the child would hold a copy of it
    // and could write it a second time.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string out = body();
        // The text goes out in one call after body has returned. A short or failed write becomes
        // exit status 4, so a cut text is not mistaken for the whole answer.
        const bool written = write(fds[1], out.data(), out.size()) == ssize_t(out.size());
        // _exit skips the exit handlers and static destructors copied from the parent, which has
        // its own to run later.
        _exit(written ? 0 : 4);
    }
    // The parent's copy of the writing end has to go first: while it is open, the read loop below
    // would never see the end of the pipe.
    close(fds[1]);
    ChildResult r;
    char buffer[4096];
    // Reads until the child closes its end, and only then is the child waited for. The other way
    // round, a child with more text than the pipe holds would block in write while the parent
    // blocks in waitpid.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) r.text.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives 128 plus the signal's number, as shells do: a segmentation
    // fault, signal 11, shows as 139.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// In a child: SDL's copies of the environment and its user folders are dropped, so the next calls read them anew.
void freshSdl() { SDL_Quit(); }

// The order matters: the supplementary groups and the group ID are changed while the process is
// still root, since after the user ID is gone it may no longer change them. Real, effective and
// saved IDs are all set, so root cannot be taken back. The first failing step gives false.
bool becomeNobody() {
    const gid_t nobody = 65534;
    return setgroups(0, nullptr) == 0 && setresgid(nobody, nobody, nobody) == 0 && setresuid(nobody, nobody, nobody) == 0;
}

// The log holds a line of the channel with exactly this message at its start.
bool logged(const std::string& log, const std::string& channel, const std::string& message) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const size_t close = line.find("] ");
        if (close == std::string::npos || line.compare(close + 2, message.size(), message) != 0) continue;
        const size_t open = line.find(' ');
        if (open != std::string::npos && line.compare(open + 1, channel.size(), channel) == 0) return true;
    }
    return false;
}

// One line for each entry, name and path parted by a tab: the form in which a child hands rows or
// places to its parent.
std::string listing(const std::vector<BrowseEntry>& entries) {
    std::string out;
    for (const BrowseEntry& e : entries) out += e.name + "\t" + e.path + "\n";
    return out;
}

// Drives the page through the menu's own s_ variables: a test sets the mode, folder, row or input,
// draws one frame, and then reads the variables and the recorded draw calls. Those variables are
// shared by the tests in this process, so a test sets the ones it depends on.
class Browser : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so nothing is written
        // relative to an empty path.
        ASSERT_FALSE(m_tmp.path().empty());
        m_ini = m_tmp.path() / "settings.ini";
        // Values left by an earlier test are cleared before the new file is named. The file does
        // not exist yet; the disc choice test later finds its saved path in it.
        rt::settings::get() = {};
        rt::settings::loadFrom(m_ini.string());
        h();
    }
    void TearDown() override {
        // The settings object outlives the fixture, so paths into this test's temporary folder are
        // cleared before that folder goes.
        rt::settings::get() = {};
        rt::settings::loadFrom("");
    }

    // One frame with the browser drawn as its tab's page, after `before` set this frame's input.
    void drawBrowser(const std::function<void()>& before = {}) {
        // The recorder is emptied first, so texts(), tagOf() and rowOf() see the calls of this
        // frame alone.
        h().clearDrawn();
        h().frame([&] {
            s_section = s_browseSection;
            // Cleared before `before` runs, not after, or the input it sets would be lost.
            s_in = {};
            if (before) before();
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(1400, 1000));
            ImGui::Begin("##corvane_menu", nullptr,
                         ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoSavedSettings);
            ImGui::PushFont(s_font, 23 * s_ui);
            ImGui::BeginChild("##page");
            // Row numbers start again at 0 in every frame; rowOf and activate depend on a row
            // keeping its number from one frame to the next.
            s_row = 0;
            pageBrowse(rt::settings::get());
            ImGui::EndChild();
            ImGui::PopFont();
            ImGui::End();
            // An accept or clear is gone again once the page has seen it, so it counts for one
            // frame.
            s_in = {};
        });
    }
    // The row whose text is drawn in gold when selected; -1 when no row shows it.
    int rowOf(const std::string& text) {
        // Draws one frame for each candidate row and looks for the text in the selected colour, so
        // a test need not know how many rows stand above it. On success the row stays selected and
        // its frame is the last one recorded, which callers use to read s_help. On a miss the
        // selection is left at row 63.
        for (int row = 0; row < 64; ++row) {
            s_rowSel[s_browseSection] = row;
            drawBrowser();
            for (const detail::DrawCall& c : h().drawn())
                if (c.kind == detail::DrawCall::Text && c.text == text && c.colour == kGold) return row;
        }
        return -1;
    }
    // Selects the row and accepts it in one frame.
    void activate(const std::string& text) {
        // The search frames carry no accept, so looking for the row changes nothing. If the row is
        // missing, the assertion records the failure and leaves this helper, but the calling test
        // goes on.
        const int row = rowOf(text);
        ASSERT_GE(row, 0) << text;
        s_rowSel[s_browseSection] = row;
        // Afterwards the variables show the result of the choice, while the recorder still holds
        // the frame in which it was made. A test that wants to see the new rows draws once more.
        drawBrowser([] { s_in.accept = true; });
    }
    // The texts of the last frame, in drawing order.
    std::vector<std::string> texts() const {
        // Reads m_h directly because h() may create the harness and so is not const; a frame must
        // have been drawn before.
        std::vector<std::string> out;
        for (const detail::DrawCall& c : m_h->drawn())
            if (c.kind == detail::DrawCall::Text) out.push_back(c.text);
        return out;
    }
    // The tag drawn after a row's text, and its colour.
    std::pair<std::string, ImU32> tagOf(const std::string& name) const {
        // Takes the draw call directly after the first text equal to the name, so it relies on the
        // page drawing a row's tag right after its name. A name that is absent, or is the very
        // last call, gives an empty tag and colour 0.
        const std::vector<detail::DrawCall>& calls = m_h->drawn();
        for (size_t i = 0; i + 1 < calls.size(); ++i)
            if (calls[i].kind == detail::DrawCall::Text && calls[i].text == name) return {calls[i + 1].text, calls[i + 1].colour};
        return {};
    }
    // Made on first use, so a test can drop the harness, bring up a graphics layer and have a new
    // one made on top of it, as the pack mode test does.
    Harness& h() {
        if (!m_h) m_h = std::make_unique<Harness>();
        return *m_h;
    }

    // Declared before m_h and therefore destroyed after it: the harness is gone before the
    // temporary folder is.
    testsupport::TempDir m_tmp{"cvn_browser"};
    fs::path m_ini;
    std::unique_ptr<Harness> m_h;
};

// ---- The folder's rows ----------------------------------------------------------------------------------------

TEST_F(Browser, FolderListsImagesUsableFirstThenUnusableThenFoldersEachByName) {
    const fs::path d = m_tmp.path() / "discs";
    struct Case {
        // What the test writes for a name, together with what the browser should make of it. For a
        // folder, usable is expected to be true as well.
        const char* name;
        Bytes bytes;  // written in the extension's format, or as they are with raw
        bool raw;
        bool folder;
        bool listed;
        bool usable;
        const char* note;  // an unusable image's sentence, when it is a fixed one
    };
    const Bytes another = headerImage("GZLE01", "Another Game");
    // Capitals are mixed in so that a plain byte order would fail. The expected list is b.iso,
    // c.gcm, D.ISO, e.ciso, F.wia, then the unusable A.rvz, empty.iso, short.gcm, text.wia, then
    // the folders alpha and Zed. Names starting with a dot and files with other extensions are
    // absent even where their bytes are a good header.
    const Case cases[] = {
        {"b.iso", anvaris(), false, false, true, true, nullptr},
        {"c.gcm", anvaris("GKVP52"), false, false, true, true, nullptr},
        {"A.rvz", another, false, false, true, false, nullptr},
        {"Zed", {}, false, true, true, false, nullptr},
        {"D.ISO", anvaris("GKVJ71"), false, false, true, true, nullptr},
        {"e.ciso", anvaris(), false, false, true, true, nullptr},
        {"F.wia", anvaris(), false, false, true, true, nullptr},
        {"empty.iso", {}, true, false, true, false, "Cannot read it: the file is too short or damaged."},
        {"short.gcm", Bytes(40, 0x11), true, false, true, false, "Cannot read it: the file is too short or damaged."},
        {"text.wia", Bytes(0x8000, 'x'), true, false, true, false, "This is not a GameCube disc image."},
        {"alpha", {}, false, true, true, false, nullptr},
        {".hidden.iso", anvaris(), false, false, false, false, nullptr},
        {".cache", {}, false, true, false, false, nullptr},
        {"notes.txt", anvaris(), true, false, false, false, nullptr},
        {"disc.iso.bak", anvaris(), true, false, false, false, nullptr},
    };
    for (const Case& c : cases) {
        if (c.folder) fs::create_directories(d / c.name);
        else if (c.raw) writeFile(d / c.name, c.bytes);
        else writeImage(d / c.name, c.bytes);
    }
    // A good image one level down in a hidden folder: neither the folder nor the image may turn
    // up, as the listing covers one folder and no hidden names.
    writeFile(d / ".cache" / "inside.iso", anvaris());
    // The model: listed entries, images before folders, usable images first, then names ignoring case.
    std::vector<const Case*> want;
    for (const Case& c : cases)
        if (c.listed) want.push_back(&c);
    auto lower = [](std::string s) {
        // The cast keeps bytes above 0x7F from reaching tolower as negative values, for which it
        // is undefined.
        for (char& ch : s) ch = char(tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    // The names differ even when case is ignored, so the three keys leave exactly one right order
    // and it does not matter that std::sort is not stable.
    std::sort(want.begin(), want.end(), [&](const Case* a, const Case* b) {
        if (a->folder != b->folder) return !a->folder;
        if (a->usable != b->usable) return a->usable;
        return lower(a->name) < lower(b->name);
    });

    // The mode is set before the folder is opened because it decides what is listed: images and
    // folders here, folders alone in pack mode.
    s_browseMode = kBrowseDisc;
    browseOpen(d.string());
    EXPECT_EQ(s_browseDir, d.string());
    EXPECT_EQ(s_browseParent, m_tmp.path().string());
    EXPECT_EQ(s_browseError, "");
    ASSERT_EQ(s_browseList.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const Case& c = *want[i];
        const BrowseEntry& e = s_browseList[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(e.name, c.name);
        EXPECT_EQ(e.path, (d / c.name).string());
        EXPECT_EQ(e.file, !c.folder);
        EXPECT_EQ(e.usable, c.usable);
        EXPECT_FALSE(e.pack);
        std::string what;
        const std::string problem = rt::discProblem(e.path, &what);
        // A usable image carries the description that the check gives for a good disc, an unusable
        // one the reason it was refused, and a folder nothing.
        const std::string note = c.folder ? std::string() : c.usable ? what : problem;
        EXPECT_EQ(e.note, note) << "the check's own sentence";
        // The comparison above takes its expected text from the same check that the browser uses,
        // so the fixed sentences are also compared word for word.
        if (c.note != nullptr) {
            EXPECT_EQ(e.note, c.note);
        }
    }
    // The four of the usual example keep their order among the rest.
    std::vector<std::string> example;
    for (const BrowseEntry& e : s_browseList)
        if (e.name == "b.iso" || e.name == "c.gcm" || e.name == "A.rvz" || e.name == "Zed") example.push_back(e.name);
    EXPECT_EQ(example, (std::vector<std::string>{"b.iso", "c.gcm", "A.rvz", "Zed"}));
    EXPECT_THAT(s_browseList[0].note, HasSubstr("Anvaris test disc (GKVE52)"));

    // On the page: usable images tagged ANVARIS in orange, the others NOT THIS ONE in muted with the reason as
    // their help, folders OPEN.
    drawBrowser();
    EXPECT_EQ(tagOf("b.iso"), std::make_pair(std::string("ANVARIS"), kOrange));
    EXPECT_EQ(tagOf("A.rvz"), std::make_pair(std::string("NOT THIS ONE"), kMuted));
    EXPECT_EQ(tagOf("Zed"), std::make_pair(std::string("OPEN"), kMuted));
    // Called for what it leaves behind: A.rvz selected and its frame recorded. The help text and
    // the texts read below belong to that frame.
    rowOf("A.rvz");
    ASSERT_NE(s_help, nullptr);
    EXPECT_EQ(std::string(s_help), rt::discProblem((d / "A.rvz").string(), nullptr));
    EXPECT_THAT(std::string(s_help), HasSubstr("Another Game (GZLE01), not Anvaris"));
    const std::vector<std::string> shown = texts();
    EXPECT_THAT(shown, testing::Contains("FIND YOUR DISC IMAGE"));
    EXPECT_THAT(shown, testing::Contains(d.string()));
    EXPECT_THAT(shown, testing::Not(testing::Contains("No .iso, .gcm, .ciso, .rvz or .wia files here.")));
    EXPECT_THAT(shown, testing::Not(testing::Contains("No folders here.")));
    // The rows in list order on screen too.
    std::vector<std::string> rows;
    // Walks the screen's texts in drawing order and keeps those that are row names, so a row that
    // is missing, repeated or out of turn makes the two lists differ.
    for (const std::string& t : shown)
        for (const Case* c : want)
            if (t == c->name) rows.push_back(t);
    std::vector<std::string> wantRows;
    for (const Case* c : want) wantRows.push_back(c->name);
    EXPECT_EQ(rows, wantRows);
}

TEST_F(Browser, NamesThatAreNotUtf8AreListedAndDrawn) {
    const fs::path d = m_tmp.path() / "odd";
    // Three ways to break UTF-8: bytes that never occur in it, a lead byte with nothing after it,
    // and the first two bytes of a three-byte character.
    const std::string badImage = "bad\xff\xfe.iso", badFolder = "dir\xc3", cut = "x\xe2\x82";
    writeFile(d / badImage, anvaris());
    fs::create_directories(d / badFolder);
    fs::create_directories(d / cut);
    s_browseMode = kBrowseDisc;
    browseOpen(d.string());
    ASSERT_EQ(s_browseList.size(), 3u);
    EXPECT_EQ(s_browseList[0].name, badImage);
    EXPECT_TRUE(s_browseList[0].usable);
    EXPECT_EQ(s_browseList[0].path, (d / badImage).string());
    drawBrowser();
    EXPECT_EQ(tagOf(badImage).first, "ANVARIS");
    EXPECT_EQ(tagOf(badFolder).first, "OPEN");
    EXPECT_EQ(tagOf(cut).first, "OPEN");
    // The row is found by its exact bytes and the opened path is compared byte for byte, so a
    // replacement character put in anywhere between listing, drawing and opening would fail here.
    activate(badFolder);
    EXPECT_EQ(s_browseDir, (d / badFolder).string());
}

TEST_F(Browser, EmptyFolderAndTheRootHaveTheirOwnRows) {
    s_browseMode = kBrowseDisc;
    const fs::path empty = m_tmp.path() / "empty";
    fs::create_directories(empty);
    browseOpen(empty.string() + "/");
    EXPECT_EQ(s_browseDir, empty.string()) << "the trailing separator goes";
    drawBrowser();
    std::vector<std::string> shown = texts();
    EXPECT_THAT(shown, testing::Contains("No .iso, .gcm, .ciso, .rvz or .wia files here."));
    EXPECT_THAT(shown, testing::Contains("No folders here."));
    EXPECT_THAT(shown, testing::Contains(".. (parent folder)"));

    // The clear input goes up, after the rows.
    drawBrowser([] { s_in.clear = true; });
    EXPECT_EQ(s_browseDir, m_tmp.path().string());

    // The root has an empty parent, and with it neither a parent row nor anywhere for the clear
    // input to go.
    browseOpen("/");
    EXPECT_EQ(s_browseDir, "/");
    EXPECT_EQ(s_browseParent, "");
    drawBrowser();
    EXPECT_THAT(texts(), testing::Not(testing::Contains(".. (parent folder)")));
    drawBrowser([] { s_in.clear = true; });
    EXPECT_EQ(s_browseDir, "/") << "nothing above the root";
}

TEST(BrowserPaths, TidyPathDropsTheTrailingSeparatorButKeepsTheRoot) {
    // The paths do not have to exist, as the tidying works on the text: "/a/./b/../c" becomes
    // "/a/c" with no folder looked up. A relative path stays relative.
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/"},           {"/a/b/", "/a/b"},       {"/a/./b/../c", "/a/c"}, {"//x//y", "/x/y"},
        {"a/b/", "a/b"},      {"", ""},                {"/a/b", "/a/b"},        {"/a/b/.", "/a/b"},
    };
    // The native strings are compared because two fs::path values compare by their elements, which
    // would hide a doubled separator.
    for (const auto& [in, out] : cases) EXPECT_EQ(tidyPath(in).native(), out) << in;
    const std::string odd = "/t/\xff\xfe/";
    EXPECT_EQ(u8str(u8path(odd)), odd) << "the bytes stay as they are";
    EXPECT_EQ(u8str(tidyPath(odd)), "/t/\xff\xfe");
}

TEST_F(Browser, AFolderChangeAskedWhileTheRowsDrawIsAppliedAfterThem) {
    const fs::path d = m_tmp.path() / "tree";
    // Each folder gets a subfolder named unlike its siblings. If the change were applied in the
    // middle of drawing, the later rows would come from alpha's list, which holds only "inner".
    for (const char* f : {"alpha", "beta", "gamma"}) fs::create_directories(d / f / "inner");
    s_browseMode = kBrowseDisc;
    browseOpen(d.string());
    // One fixed place replaces the list, so the test does not depend on the folders and drives of
    // the machine it runs on.
    s_browsePlaces = {{"Somewhere", m_tmp.path().string(), false, false, false, {}}};
    const int row = rowOf("alpha");
    ASSERT_GE(row, 0);
    s_rowSel[0] = row;
    drawBrowser([] { s_in.accept = true; });
    // The rows after the chosen one still came from the old list, and the places were drawn.
    EXPECT_THAT(texts(), testing::IsSupersetOf({"alpha", "beta", "gamma", "Somewhere"}));
    EXPECT_EQ(s_browseDir, (d / "alpha").string());
    EXPECT_EQ(s_rowSel[0], 0) << "the new folder starts at its first row";

    // The clear input comes last and wins over a row chosen in the same frame.
    browseOpen(d.string());
    s_rowSel[0] = rowOf("beta");
    // The three possible outcomes can be told apart: the row alone would give tree/beta, the row
    // followed by a step up would give tree, and the clear input taken from the old folder gives
    // the folder above tree.
    drawBrowser([] {
        s_in.accept = true;
        s_in.clear = true;
    });
    EXPECT_EQ(s_browseDir, m_tmp.path().string());

    // A place opens its folder.
    browseOpen(d.string());
    // The place set earlier is still there, since browseOpen replaces the folder's rows and not
    // the places.
    activate("Somewhere");
    EXPECT_EQ(s_browseDir, m_tmp.path().string());
}

// ---- Unreadable folders ---------------------------------------------------------------------------------------

TEST_F(Browser, APathThroughAFileShowsTheSystemsMessageWhileParentAndPlacesWork) {
    const fs::path file = m_tmp.path() / "file";
    writeFile(file, Bytes(8, 1));
    s_browseMode = kBrowseDisc;
    // A path that goes on below a regular file makes the system answer ENOTDIR. The expected
    // sentence uses strerror, so it follows the system's own wording.
    browseOpen((file / "below").string());
    EXPECT_TRUE(s_browseList.empty());
    EXPECT_EQ(s_browseError, std::string("Cannot read this folder: ") + strerror(ENOTDIR));
    s_browsePlaces = {{"Home", m_tmp.path().string(), false, false, false, {}}};
    drawBrowser();
    EXPECT_THAT(texts(), testing::Contains(s_browseError)) << "under FOLDERS, never an empty list in silence";
    // One step up lands on the file itself, which is no folder either. The step still has to work
    // and give the next parent, or the user would be stuck in an unreadable place.
    activate(".. (parent folder)");
    EXPECT_EQ(s_browseDir, file.string());
    EXPECT_EQ(s_browseParent, m_tmp.path().string());
    activate("Home");
    EXPECT_EQ(s_browseDir, m_tmp.path().string());
    EXPECT_EQ(s_browseError, "");
}

TEST_F(Browser, WithoutPermissionAFolderSaysSoAndItsLockedEntriesAreLeftOutSilently) {
    // Root reads every folder, so the listing runs in a child as nobody.
    const fs::path t = m_tmp.path();
    const fs::path open = t / "open", locked = t / "open" / "Locked";
    writeFile(open / "good.iso", anvaris());
    writeFile(locked / "in.iso", anvaris());
    // Both links stand in the readable folder but lead into the locked one. Without search
    // permission on Locked their targets cannot be examined, so these are the entries expected to
    // be left out. Locked itself can be examined from its parent and stays listed.
    fs::create_symlink(locked / "in.iso", open / "via.iso");
    fs::create_symlink(locked / "deeper", open / "viaFolder");
    fs::create_directories(locked / "deeper");
    // Another user needs search permission on the folders along the path, so both get a fixed
    // mode, whatever the umask or the temporary folder's own mode was.
    for (const fs::path& p : {t, open}) chmod(p.c_str(), 0755);
    chmod((open / "good.iso").c_str(), 0644);
    // Locked last, once everything inside it has been written.
    chmod(locked.c_str(), 0);
    const ChildResult r = inChild([&] {
        // An ordinary user is already held by the permissions, so only root changes its identity.
        // If that fails, the returned sentence does not match the expected text and the test
        // fails.
        if (geteuid() == 0 && !becomeNobody()) return std::string("cannot become nobody");
        s_browseMode = kBrowseDisc;
        browseOpen(open.string());
        std::string out = "error=" + s_browseError + "\n" + listing(s_browseList);
        browseOpen(locked.string());
        out += "error=" + s_browseError + "\nparent=" + s_browseParent + "\n" + listing(s_browseList);
        return out;
    });
    // Opened again before the first assertion, which could leave the test early with a folder that
    // an ordinary user cannot clear away.
    chmod(locked.c_str(), 0755);
    ASSERT_EQ(r.status, 0);
    // The first listing has good.iso and Locked and neither link; the second has the system's
    // message, the parent to return to and no rows.
    EXPECT_EQ(r.text, "error=\n"
                      "good.iso\t" + (open / "good.iso").string() + "\n" +
                      "Locked\t" + locked.string() + "\n" +
                      "error=Cannot read this folder: " + strerror(EACCES) + "\n" +
                      "parent=" + open.string() + "\n");
}

// ---- The disc choice ------------------------------------------------------------------------------------------

TEST_F(Browser, DiscChoiceStripsOnlyBlanksAndQuotesAndSavesAtOnce) {
    const std::string disc = (m_tmp.path() / "my disc.iso").string();
    const std::string other = (m_tmp.path() / "other.gcm").string();
    const std::string wrong = (m_tmp.path() / "wrong.iso").string();
    writeFile(disc, anvaris());
    writeFile(other, anvaris("GKVP52"));
    writeFile(wrong, headerImage("GZLE01", "Another Game"));
    std::string whatDisc, whatOther;
    // The descriptions come from the check itself, and the test goes on only if both images pass
    // it.
    ASSERT_EQ(rt::discProblem(disc, &whatDisc), "");
    ASSERT_EQ(rt::discProblem(other, &whatOther), "");

    struct Case {
        const char* label;
        bool launcher;
        std::string before;  // s_discPath before
        std::string typed;
        bool taken;
        std::string path;    // the path taken or refused
        // Whether s_discChanged should be set. Of these cases only the one that takes a different
        // disc outside the launcher sets it; choosing the same disc again, a choice in the
        // launcher or a refusal does not.
        bool changed;
    };
    // Blanks and quotes come off both ends in any mixture, while the blank inside "my disc.iso"
    // stays. A tab or a newline is not stripped: it remains part of the path, which then names no
    // file and is refused exactly as typed.
    const Case cases[] = {
        {"quoted with a trailing blank", true, "", "\"" + disc + "\" ", true, disc, false},
        {"blanks and quotes mixed", true, other, " \" " + disc + "\"\"  ", true, disc, false},
        {"the same disc in game", false, disc, disc, true, disc, false},
        {"another disc in game", false, disc, "\"" + other + "\"", true, other, true},
        {"a leading tab is kept", true, "", "\t" + disc, false, "\t" + disc, false},
        {"a trailing newline is kept", false, disc, disc + "\n", false, disc + "\n", false},
        {"another game", false, disc, wrong, false, wrong, false},
        {"nothing", true, "", "\"\"", false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from a reset menu, and the state it needs is set after the reset.
        detail::resetForTests();
        rt::settings::get().disc_path = c.before;
        s_launcher = c.launcher;
        s_discPath = c.before;
        s_discEdit = c.before;
        // Old texts are planted so that both outcomes show: a taken disc must clear them, while a
        // refusal must leave the problem and the note and replace the error alone.
        s_discProblem = "old problem";
        s_discNote = "old note";
        s_discError = "old error";
        // A row other than 0, so the jump to the first row in the launcher can be told from a
        // selection that was left alone.
        s_rowSel[0] = 4;
        // With the file removed, its existence after the call shows whether this very choice was
        // saved.
        fs::remove(m_ini);
        testing::internal::CaptureStderr();
        const bool taken = discChoose(c.typed);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(s_discChanged, c.changed);
        if (c.taken) {
            const std::string& what = c.path == disc ? whatDisc : whatOther;
            EXPECT_EQ(s_discPath, c.path);
            EXPECT_EQ(s_discEdit, c.path);
            EXPECT_EQ(s_discWhat, what);
            EXPECT_EQ(s_discProblem, "");
            EXPECT_EQ(s_discNote, "");
            EXPECT_EQ(s_discError, "");
            EXPECT_EQ(rt::settings::get().disc_path, c.path);
            std::ifstream ini(m_ini);
            const std::string saved((std::istreambuf_iterator<char>(ini)), std::istreambuf_iterator<char>());
            // The newlines on both sides demand a line of its own with exactly this value, not a
            // longer key or path that happens to contain it.
            EXPECT_THAT(saved, HasSubstr("\ndisc_path=" + c.path + "\n")) << "saved at once";
            EXPECT_TRUE(logged(log, "menu", "disc chosen: " + c.path + " (" + what + ")")) << log;
            EXPECT_EQ(s_rowSel[0], c.launcher ? 0 : 4);
        } else {
            const std::string problem = rt::discProblem(c.path, nullptr);
            EXPECT_EQ(s_discError, c.path + ": " + problem);
            // The error variable keeps the path as it is, but the log gets a printable form. In
            // the case with the trailing newline the raw path would break the log line in two, and
            // the line by line search would not find it.
            EXPECT_TRUE(logged(log, "menu", "disc refused: " + rt::printableText(c.path + ": " + problem, false)))
                << "one line whatever the path holds: " << log;
            EXPECT_EQ(s_discPath, c.before) << "nothing else changes";
            EXPECT_EQ(s_discEdit, c.before);
            EXPECT_EQ(s_discProblem, "old problem");
            EXPECT_EQ(s_discNote, "old note");
            EXPECT_EQ(rt::settings::get().disc_path, c.before);
            EXPECT_FALSE(fs::exists(m_ini));
            EXPECT_EQ(s_rowSel[0], 4);
        }
    }
}

TEST_F(Browser, AnImageChosenInTheBrowserIsTakenOrRefusedInOrange) {
    const fs::path d = m_tmp.path() / "discs";
    writeFile(d / "good.iso", anvaris());
    writeFile(d / "wrong.iso", headerImage("GZLE01", "Another Game"));
    s_launcher = true;
    s_rowSel[0] = 3;
    // Opening the browser puts the tab's selected row aside and starts at row 0; the row comes
    // back when an image has been taken.
    browseBegin(kBrowseDisc, 0, d.string());
    EXPECT_TRUE(s_browsing);
    EXPECT_EQ(s_browseReturnRow, 3);
    EXPECT_EQ(s_rowSel[0], 0);

    activate("wrong.iso");
    EXPECT_TRUE(s_browsing) << "a refusal keeps the browser";
    const std::string refusal = (d / "wrong.iso").string() + ": " + rt::discProblem((d / "wrong.iso").string(), nullptr);
    EXPECT_EQ(s_discError, refusal);
    // A further frame is drawn because the refusal arose during the previous one.
    drawBrowser();
    const detail::DrawCall* shown = h().findText("wrong.iso: ", true);
    ASSERT_NE(shown, nullptr) << "the refusal under DISC IMAGES";
    EXPECT_EQ(shown->colour, kOrange);

    activate("good.iso");
    EXPECT_FALSE(s_browsing);
    EXPECT_TRUE(s_browseLeft);
    EXPECT_EQ(s_discPath, (d / "good.iso").string());
    EXPECT_EQ(s_rowSel[0], 3) << "the tab's row from before the browser";
}

TEST_F(Browser, ATypedFifoIsRefusedAtOnce) {
    const fs::path fifo = m_tmp.path() / "pipe.iso";
    ASSERT_TRUE(testsupport::make_special(fifo, testsupport::SpecialFile::Fifo)) << strerror(errno);
    // Starts as true, so a call that never assigned its result could not pass for a refusal.
    bool taken = true;
    // Opening a FIFO for reading normally waits until somebody opens it for writing, which would
    // freeze the menu. The helper is given the FIFO's path and tells whether the call came back
    // without a writer.
    ASSERT_TRUE(testsupport::returns_without_a_writer([&] { taken = discChoose(fifo.string()); }, {fifo}))
        << "the disc check waited for a writer";
    EXPECT_FALSE(taken);
    EXPECT_THAT(s_discError, HasSubstr(fifo.string() + ": "));
    // In a folder it is no regular file, so it is not listed at all.
    s_browseMode = kBrowseDisc;
    // The name has a disc image's extension, so it is the file type alone that keeps it out, and
    // the listing must find that out without waiting either.
    ASSERT_TRUE(testsupport::returns_without_a_writer([&] { browseOpen(m_tmp.path().string()); }, {fifo}));
    for (const BrowseEntry& e : s_browseList) EXPECT_NE(e.name, "pipe.iso");
}

// ---- Places and the start folder ------------------------------------------------------------------------------

// The place rule as the browser states it, over what the child saw: label and path of every existing folder not
// reached before.
struct PlaceModel {
    // Label and path in the order in which they were added.
    std::vector<std::pair<std::string, std::string>> places;
    // The resolved path of each place taken so far, against which later ones are compared.
    std::vector<std::string> keys;
    // Of two labels for one folder the first wins. With Home already added, "Desktop" with the
    // home path and a trailing slash is trimmed to the same path, resolves to the same key and is
    // dropped. An empty path or one that is no folder adds nothing.
    void add(const std::string& label, std::string path) {
        if (path.empty()) return;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        std::error_code ec;
        if (!fs::is_directory(path, ec)) return;
        // Links are resolved for the comparison only; the place keeps the path as it was given.
        const std::string key = fs::weakly_canonical(path, ec).string();
        for (const std::string& k : keys)
            if (k == key) return;
        keys.push_back(key);
        places.emplace_back(label, path);
    }
    std::string text() const {
        std::string out;
        for (const auto& [label, path] : places) out += label + "\t" + path + "\n";
        return out;
    }
};

// The names in the order the directory hands them out, unsorted, because the drives are expected
// in that order. A folder that cannot be opened gives an empty list.
std::vector<std::string> readdirNames(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

TEST(BrowserPlaces, HomeOnceRemovableMediaInOrderAndCorvanesFolderLast) {
    testsupport::TempDir tmp("cvn_places");
    const fs::path home = tmp.path() / "home", elsewhere = tmp.path() / "elsewhere";
    fs::create_directories(home / "Downloads");
    fs::create_directories(elsewhere);
    // The desktop resolves to the home folder itself.
    writeText(tmp.path() / "config" / "user-dirs.dirs",
              "XDG_DESKTOP_DIR=\"$HOME/\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    const ChildResult r = inChild([&]() -> std::string {
        // The variables are set before SDL is shut down and asked again, or it could still answer
        // with the real user's folders.
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
        setenv("USER", "tester", 1);
        freshSdl();
        // The child gets its own mount table, so it can lay an empty /run over the real one. This
        // needs the right to mount; without it the child returns the reason as text.
        if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + strerror(errno);
        // Marks the mounts private, since on a system with shared mounts the new /run would
        // otherwise spread to the parent's view too.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private mounts failed";
        if (mount("tmpfs", "/run", "tmpfs", 0, "size=1m") != 0) return std::string("tmpfs: ") + strerror(errno);
        // The folders named root, at either level, are there to be skipped. tester2 shows that the
        // user's own folder is matched by its whole name and not by its start.
        for (const char* f : {"/run/media/tester/CARD", "/run/media/tester/Stick", "/run/media/tester/root",
                              "/run/media/root/inside", "/run/media/Other", "/run/media/tester2"})
            fs::create_directories(f);
        writeText("/run/media/tester/notes.txt", "not a folder");
        writeText("/run/media/file", "not a folder");
        // A link to a folder counts as a drive and a link to nothing does not. The target of the
        // first lies outside /run, so the new mount does not cover it.
        fs::create_symlink(elsewhere, "/run/media/Linked");
        fs::create_symlink("/nowhere", "/run/media/Dangling");
        browseBegin(kBrowseDisc, 0, "");
        // What the model needs of the child's view: the two listings in their order and the user folder.
        std::string out = "user\t" + rt::mods::userDir() + "\n";
        for (const std::string& n : readdirNames("/run/media/tester")) out += "tester\t" + n + "\n";
        for (const std::string& n : readdirNames("/run/media")) out += "media\t" + n + "\n";
        // The separator parts what the child saw of the system from what the browser made of it.
        return out + "--\n" + listing(s_browsePlaces);
    });
    ASSERT_EQ(r.status, 0) << r.text;
    const size_t split = r.text.find("--\n");
    // A child that failed early returns its reason without the separator and still exits with 0,
    // so this is where such a failure appears, with its text.
    ASSERT_NE(split, std::string::npos) << r.text;
    PlaceModel model;
    model.add("Home", home.string());
    model.add("Downloads", (home / "Downloads").string());
    model.add("Desktop", home.string() + "/");
    std::string user;
    std::istringstream seen(r.text.substr(0, split));
    std::vector<std::pair<std::string, std::string>> media;
    for (std::string line; std::getline(seen, line);) {
        const std::string kind = line.substr(0, line.find('\t')), name = line.substr(line.find('\t') + 1);
        if (kind == "user") user = name;
        else media.emplace_back(kind, name);
    }
    // The model's folders are the parent's view: the child's /run is gone, so the media are checked by name.
    std::vector<std::string> mediaWant;
    // The user's own media folder was written first and /run/media second, and that order carries
    // over into the expected places.
    for (const auto& [where, name] : media) {
        // tester is the user's folder, whose contents are listed already, and root is never
        // offered as a drive.
        if (name == "root" || name == "tester") continue;
        const std::string path = (where == "tester" ? "/run/media/tester/" : "/run/media/") + name;
        // The plain files and the dangling link are missing from these names and so drop out.
        const bool folder = name == "CARD" || name == "Stick" || name == "Other" || name == "tester2" || name == "Linked";
        if (folder) mediaWant.push_back("SD card / drive: " + name + "\t" + path + "\n");
    }
    std::string want;
    for (const auto& [label, path] : model.places) want += label + "\t" + path + "\n";
    for (const std::string& m : mediaWant) want += m;
    // The user folder goes into a copy of the model. The copy grows only if that folder exists and
    // is not one of the places before it, and only then is a last line expected.
    PlaceModel last = model;
    last.add("Corvane's folder", user);
    if (last.places.size() > model.places.size()) want += last.places.back().first + "\t" + last.places.back().second + "\n";
    // Skips the three characters of the separator.
    EXPECT_EQ(r.text.substr(split + 3), want);
    // Some lines are checked against fixed text too, since the expected list is itself computed
    // from what the child reported.
    EXPECT_THAT(want, HasSubstr("Home\t" + home.string() + "\n"));
    EXPECT_THAT(want, testing::Not(HasSubstr("Desktop")));
    EXPECT_THAT(want, HasSubstr("SD card / drive: CARD\t/run/media/tester/CARD\n"));
    EXPECT_THAT(want, HasSubstr("SD card / drive: Linked\t/run/media/Linked\n"));
}

TEST(BrowserPlaces, TheStartFolderFallsBackToDownloadsThenHomeThenTheRoot) {
    testsupport::TempDir tmp("cvn_start");
    const fs::path home = tmp.path() / "home", downloads = tmp.path() / "home" / "Downloads";
    const fs::path start = tmp.path() / "start";
    fs::create_directories(downloads);
    fs::create_directories(start);
    // Two configurations that differ in one point: the download folder they name exists in the
    // first and not in the second.
    const fs::path withDownloads = tmp.path() / "with", withoutDownloads = tmp.path() / "without";
    writeText(withDownloads / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    writeText(withoutDownloads / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Gone\"\n");
    struct Case {
        const char* label;
        std::string start;
        const fs::path* config;
        bool home;
        std::string dir;
    };
    // Each case takes away one more step: the given start without its trailing slash, then
    // Downloads, then home, and the root when HOME is not set. A start that names a file counts as
    // one that is gone.
    const Case cases[] = {
        {"an existing start", start.string() + "/", &withDownloads, true, start.string()},
        {"a start that is gone", (tmp.path() / "gone").string(), &withDownloads, true, downloads.string()},
        {"a start that is a file", (tmp.path() / "with" / "user-dirs.dirs").string(), &withDownloads, true,
         downloads.string()},
        {"no start, no downloads folder", "", &withoutDownloads, true, home.string()},
        {"no home either", (tmp.path() / "gone").string(), &withoutDownloads, false, "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A child for each case, because the environment changes between them and must not carry
        // over into the next.
        const ChildResult r = inChild([&] {
            if (c.home) setenv("HOME", home.c_str(), 1);
            else unsetenv("HOME");
            setenv("XDG_CONFIG_HOME", c.config->c_str(), 1);
            freshSdl();
            browseBegin(kBrowseDisc, 0, c.start);
            return s_browseDir + "\n" + (s_browsing ? "open" : "closed");
        });
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.text, c.dir + "\nopen");
    }
}

// ---- The system file dialog -----------------------------------------------------------------------------------

TEST(BrowserDialog, WithoutPortalOrZenityTheDiscPageSaysWhyInOrange) {
    testsupport::TempDir tmp("cvn_dialog");
    const ChildResult r = inChild([&] {
        // No program to run and no session bus: SDL has no dialog to show.
        setenv("PATH", tmp.path().c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp.path() / "no-bus").string()).c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        freshSdl();
        detail::resetForTests();
        discDialogOpen();
        std::string out;
        {
            // The dialog's state can be written by another thread, so it is read under its mutex
            // even here. By this time the failure is expected to be in already: SDL found nothing
            // to show while the dialog was being opened.
            std::lock_guard<std::mutex> lock(s_dialogMutex);
            out = std::string(s_dialogOpen ? "open" : "closed") + (s_dialogDone ? " done" : "") +
                  (s_dialogFailed ? " failed" : "") + "\n" + s_dialogErrorText + "\n";
        }
        // The answer waits while the disc page is closed, then the page takes it.
        discDialogPoll();
        out += std::string(s_dialogOpen ? "open" : "closed") + "\n";
        // Nothing but this flag differs between the two polls, so it alone decides whether the
        // answer is taken.
        s_discPage = true;
        discDialogPoll();
        out += std::string(s_dialogOpen ? "open" : "closed") + "\n" + s_discError + "\n";
        return out;
    });
    ASSERT_EQ(r.status, 0);
    // The lines are read in the order in which the child wrote them: the state, SDL's text, the
    // state after each poll, and the message on the page.
    std::istringstream lines(r.text);
    std::string state, error, waiting, after, message;
    std::getline(lines, state);
    std::getline(lines, error);
    std::getline(lines, waiting);
    std::getline(lines, after);
    std::getline(lines, message);
    EXPECT_EQ(state, "open done failed");
    EXPECT_THAT(error, HasSubstr("zenity")) << "SDL's own text";
    EXPECT_EQ(waiting, "open");
    EXPECT_EQ(after, "closed");
    EXPECT_EQ(message, "No file dialog here (" + error + "): use Find it below.");
}

TEST_F(Browser, DialogAnswersFromAnotherThreadWaitForTheDiscPage) {
    const std::string disc = (m_tmp.path() / "picked.iso").string();
    writeFile(disc, anvaris());
    struct Case {
        const char* label;
        bool failed;
        // The list as SDL hands it over: paths ended by a null pointer. A list that starts with
        // the null means a cancel, and no list at all means an error.
        std::vector<const char*> files;
        std::string path;   // s_discPath afterwards
        std::string error;  // s_discError afterwards
        // The start of the expected log line; null when nothing may be logged.
        const char* log;
    };
    const Case cases[] = {
        {"a chosen file", false, {disc.c_str(), nullptr}, disc, "", "disc chosen: "},
        {"a cancel", false, {nullptr}, "", "", nullptr},
        {"a failure", true, {}, "", "No file dialog here (no dialog today): use Find it below.",
         "disc: file dialog failed: no dialog today"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        detail::resetForTests();
        s_launcher = true;
        // Set by hand, because no real dialog is opened here and the answer belongs to one that
        // is.
        s_dialogOpen = true;
        // SDL keeps its error text for each thread, so the text is set in the thread that answers,
        // and the answer has to store it before that thread ends. The join makes sure the answer
        // is complete before the first poll.
        std::thread([&] {
            if (c.failed) SDL_SetError("no dialog today");
            discDialogAnswer(nullptr, c.failed ? nullptr : c.files.data(), -1);
            SDL_CleanupTLS();  // the error text SDL keeps for a thread it did not start
        }).join();
        discDialogPoll();
        {
            std::lock_guard<std::mutex> lock(s_dialogMutex);
            EXPECT_TRUE(s_dialogOpen && s_dialogDone) << "the page is closed: the answer waits";
        }
        EXPECT_EQ(s_discPath, "");
        s_discPage = true;
        testing::internal::CaptureStderr();
        discDialogPoll();
        const std::string log = testing::internal::GetCapturedStderr();
        {
            // Once taken, the mailbox is empty again, so the same answer cannot be applied twice.
            std::lock_guard<std::mutex> lock(s_dialogMutex);
            EXPECT_FALSE(s_dialogOpen || s_dialogDone);
        }
        EXPECT_EQ(s_discPath, c.path);
        EXPECT_EQ(s_discError, c.error);
        if (c.log != nullptr) {
            EXPECT_TRUE(logged(log, "menu", c.log)) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

// ---- Pack mode ------------------------------------------------------------------------------------------------

// An 8×8 PNG under a texture file name of Dolphin's layout.
void writeTexture(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // Four bytes for each of the 64 pixels, 256 in all, with the same value throughout.
    std::vector<uint8_t> rgba(8 * 8 * 4, 0x80);
    png_image image{};
    // libpng's simplified interface requires the version field; the other fields not set here stay
    // zero.
    image.version = PNG_IMAGE_VERSION;
    image.width = 8;
    image.height = 8;
    image.format = PNG_FORMAT_RGBA;
    // A row stride of 0 means tightly packed rows, here 32 bytes each.
    ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr), 0) << path;
}

TEST_F(Browser, PackModeTagsPacksAndUseThisFolderLoadsThem) {
    // The packs load only once the graphics layer is up; its ImGui context goes with it, so the harness is made
    // after it and ends before it.
    m_h.reset();
    kiln_test::Layer layer(KILN_BACKEND_NULL);
    layer.up();
    h();
    // Set before texturesInit and removed at the end, since the environment outlasts the test.
    setenv("CVN_TEXTURES_DIR", (m_tmp.path() / "own").c_str(), 1);
    rt::settings::get().custom_textures = false;
    rt::mods::texturesInit();
    const fs::path root = m_tmp.path() / "packs";
    // Two files under different names give the count of 2 expected in the status and in the log.
    writeTexture(root / "Mine" / "GKVE52" / "tex1_8x8_00000000000000a1_6.png");
    writeTexture(root / "Mine" / "GKVE52" / "tex1_8x8_00000000000000a2_6.png");
    fs::create_directories(root / "Plain");
    writeFile(root / "disc.iso", anvaris());

    // The note's sentence for each kind of folder.
    auto noteFor = [](const fs::path& folder) {
        std::string loads;
        // Kind 1 is a folder that loads itself and kind 2 one that contains the folder to load,
        // whose path comes back in `loads`. The other kinds get the advice.
        switch (rt::mods::textureFolderKind(folder.string(), &loads)) {
        case 1: return std::string("This is a texture pack folder: its textures load.");
        case 2: return "Holds a texture pack: " + loads + " loads.";
        default:
            return std::string("No GKVE52 (or GKVP52, GKVJ71, GKV) folder here: open your pack's folder, or use "
                               "this one only if the pack's files are inside it.");
        }
    };
    // Opens the browser for packs on section 7, from which drawBrowser, rowOf and activate then
    // take their page and selection.
    browseBegin(kBrowsePacks, 7, root.string());
    EXPECT_EQ(s_browseNote, noteFor(root));
    browseOpen((root / "Plain").string());
    EXPECT_EQ(s_browseNote, noteFor(root / "Plain"));
    EXPECT_THAT(s_browseNote, testing::StartsWith("No GKVE52"));
    browseOpen(root.string());
    ASSERT_EQ(s_browseList.size(), 2u) << "folders only: no disc images in pack mode";
    drawBrowser();
    EXPECT_EQ(tagOf("Mine"), std::make_pair(std::string("TEXTURE PACK"), kOrange));
    EXPECT_EQ(tagOf("Plain"), std::make_pair(std::string("OPEN"), kMuted));
    EXPECT_THAT(texts(), testing::Contains("CHOOSE A TEXTURE PACK FOLDER"));
    EXPECT_THAT(texts(), testing::Not(testing::Contains("DISC IMAGES")));

    // The way a user goes: Mine only contains the pack, and one level further down the folder is
    // the pack itself, so the note changes from the one sentence to the other.
    activate("Mine");
    EXPECT_EQ(s_browseNote, "Holds a texture pack: " + (root / "Mine" / "GKVE52").string() + " loads.");
    activate("GKVE52");
    EXPECT_EQ(s_browseNote, "This is a texture pack folder: its textures load.");
    testing::internal::CaptureStderr();
    // One activation closes the browser, stores the folder, switches custom textures on and loads
    // them. The count is in the status as soon as the frame is over.
    activate("Use this folder");
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string chosen = (root / "Mine" / "GKVE52").string();
    EXPECT_FALSE(s_browsing);
    EXPECT_EQ(rt::settings::get().textures_folder, chosen);
    EXPECT_TRUE(rt::settings::get().custom_textures);
    EXPECT_TRUE(s_changed);
    EXPECT_EQ(s_modsStatus, "2 replacement textures loaded from " + chosen);
    EXPECT_TRUE(logged(log, "menu", "texture folder chosen: " + chosen + " (2 textures)")) << log;

    // A folder with nothing to register says so with the packs' own reason.
    browseBegin(kBrowsePacks, 7, (root / "Plain").string());
    // The earlier choice closed the browser, which is why it was begun again above before this
    // second one.
    activate("Use this folder");
    EXPECT_THAT(s_modsStatus, testing::StartsWith("No replacement textures in " + (root / "Plain").string()));
    EXPECT_EQ(s_modsStatus.back(), '.');
    // The setting and the loaded textures are switched off while the graphics layer still exists.
    rt::settings::get().custom_textures = false;
    rt::mods::setTexturesEnabled(false);
    unsetenv("CVN_TEXTURES_DIR");
    // The layer is a local of this test and the harness a member of the fixture, which would
    // outlive it, so the harness is ended here by hand.
    m_h.reset();
}

TEST(BrowserUrl, AUrlThatCannotBeOpenedIsOnlyLogged) {
    testsupport::TempDir tmp("cvn_url");
    const ChildResult r = inChild([&] {
        setenv("PATH", tmp.path().c_str(), 1);  // no xdg-open
        freshSdl();
        // The log is captured inside the child and returned as its text, since the parent's own
        // capture would not belong to this process.
        testing::internal::CaptureStderr();
        // Names under .invalid are reserved and never resolve, so even a launcher that did start
        // would reach no site.
        openUrl("https://example.invalid/notes");
        return testing::internal::GetCapturedStderr();
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(logged(r.text, "menu", "cannot open https://example.invalid/notes: ")) << r.text;
}

}  // namespace
