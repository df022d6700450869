// The texture packs on the real replacement registry (Dawn's null device): pack discovery and folder kinds on trees
// the test makes, the load with its own and chosen folders, the diagnosis of empty packs with its bounds, hiding
// and showing (directly and through the hotkey), the statistics with the bridge's frame end and statistics line,
// the prefetch budget, and hostile packs. Which registration wins is read back from the registry's lookups and from
// the bytes its prefetch charged; a folder without permission is walked by a child running as nobody.
#include "kiln/gx/texture.h"
#include "kiln/texture/gx_formats.h"
#include "kiln/texture/texture_replacement.h"
#include "rt/gfx/gx_bridge.h"
#include "rt/input/hotkeys.h"
#include "rt/log.h"
#include "rt/mods/texture_packs.h"
#include "rt/settings.h"
#include "rt/user_dir.h"
#include "tests/kiln/gfx/gfx_fixture.h"
#include "tests/rt/gfx/bridge_fixture.h"
#include "tests/support/temp_dir.h"

#include <SDL3/SDL.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace mods = rt::mods;
namespace rep = kiln::gfx::texture_replacement;
using kiln::texture::TextureSourceKey;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kWait = 30000;  // a bound on a hang, never a timing assertion

// The user folder of this process, given before anything asks for it (the suite's set-up).
const fs::path& dataDir() {
    // The process id in the name keeps two runs of the tests at the same time out of each other's
    // folder. SetUpTestSuite makes the folder and TearDownTestSuite removes it, so files written
    // below it outlive the single test.
    static const fs::path dir = fs::temp_directory_path() / ("cvn_packs_data_" + std::to_string(getpid()));
    return dir;
}

void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    // Tests write straight to nested paths such as pack/sub/name, so the parents are made here.
    // The temporary stream is destroyed at the end of its statement, which closes the file: a walk
    // or load started right after the call finds the complete contents.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}
// An empty byte list gives a file of 0 bytes. A file already there is cut to nothing.
void touch(const fs::path& path) { writeBytes(path, {}); }

// A w x h RGBA8 PNG; its decoded image is w * h * 4 bytes.
void writePng(const fs::path& path, uint32_t w, uint32_t h) {
    fs::create_directories(path.parent_path());
    // libpng's simplified interface wants the structure zeroed and its version set before anything
    // else, or the write call refuses it.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    // The width is widened before the multiplication, so the product is computed in size_t and not
    // in 32 bits. An 8 x 8 image gives 8 * 8 * 4 = 256 bytes, a 4 x 4 one 64; the prefetch tests
    // tell images apart by these two sizes.
    const std::vector<uint8_t> rgba(size_t{w} * h * 4, 0x5A);
    // A row stride of 0 lets libpng work out the stride from the width and the format. A failed
    // ASSERT returns from this helper and not from the test that called it.
    ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr), 0) << path;
}
// Makes the file through writePng and reads it back, so callers get a well-formed PNG in memory
// that they can cut short or alter before writing it under a texture name.
std::vector<uint8_t> pngBytes(uint32_t w, uint32_t h) {
    const fs::path scratch = fs::temp_directory_path() / ("cvn_packs_png_" + std::to_string(getpid()) + ".png");
    writePng(scratch, w, h);
    std::ifstream in(scratch, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as the
    // declaration of a function named bytes.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(scratch);
    return bytes;
}

// The texture file name of an 8x8 RGBA8 texture with this hash, and its content key.
std::string texName(uint64_t hash) {
    // The hash is written as 16 hexadecimal digits, while the tests pass decimal numbers:
    // texName(21) is tex1_8x8_0000000000000015_6.png. The name takes 31 characters, well inside
    // the buffer. The cast makes the argument match %llx whatever type uint64_t is on the
    // platform.
    char name[64];
    snprintf(name, sizeof name, "tex1_8x8_%016llx_6.png", (unsigned long long)hash);
    return name;
}
// Size and format must agree with what texName writes (8x8, format 6, which is GX_TF_RGBA8), since
// a lookup with this key has to meet the registration made from that file name. Change the two
// together.
TextureSourceKey texKey(uint64_t hash) { return {hash, 0, 8, 8, GX_TF_RGBA8, false}; }

// The id of the registration the registry chooses for the key, 0 for none.
uint64_t winner(const TextureSourceKey& key) {
    // The lookup takes a texture object beside the key, so a bare one is filled with the key's
    // size and format. Callers read 0 as "nothing registered, or hidden by the priority floor" and
    // compare other ids with those that register_replacement returned.
    GXTexObj_ obj{};
    obj.image0 = 0xFFFFFFFF;
    obj.width = key.width;
    obj.height = key.height;
    obj.format = key.format;
    const auto match = rep::find_source_replacement(obj, key);
    return match ? match->id : 0;
}

// The results are compared as text, so the expected paths are brought to normal form: no doubled
// separators and no "." steps, whatever the root looked like.
std::vector<std::string> under(const fs::path& root, const std::vector<std::string>& relative) {
    std::vector<std::string> out;
    for (const std::string& r : relative) out.push_back((root / r).lexically_normal().string());
    return out;
}

// An empty string sets the variable to nothing, which is not the same as unsetting it: the
// environment cases below tell "present but empty" from "absent".
void setEnv(const char* name, const char* value) {
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
}
// Cleared before and after each test and between the environment cases, so neither the caller's
// shell nor an earlier case decides which packs load. A test that sets another variable has to add
// it here.
constexpr const char* kEnvNames[] = {"CVN_TEXTURES_DIR", "CVN_TEXTURES", "CVN_BACKGROUND", "CVN_HEADLESS",
                                     "CVN_INPUT", "CVN_SET"};

// A tree of folders nested until the path passes the system's limit, made through relative steps; the first
// folder that cannot be opened by its full path.
fs::path nestPastPathLimit(const fs::path& start) {
    // 200 characters stay below the usual limit of 255 for one name, so a step by itself is valid
    // and only the whole path grows too long. Each level adds 201 characters with its separator:
    // from a start of 60, the 21st folder reaches 4281 and passes a PATH_MAX of 4096.
    const std::string step(200, 'n');
    int fd = open(start.c_str(), O_RDONLY | O_DIRECTORY);
    fs::path path = start, firstTooLong;
    while (fd >= 0) {
        // mkdirat and openat get a single name relative to the open parent, so the system is not
        // handed the long path. With mkdir on the full path the tree could not grow past the
        // limit.
        if (mkdirat(fd, step.c_str(), 0755) != 0) break;
        const int next = openat(fd, step.c_str(), O_RDONLY | O_DIRECTORY);
        // The parent is closed as soon as its child is open, so the depth does not use up
        // descriptors. If openat failed, fd becomes -1, the loop ends and the empty path is
        // returned, which the caller asserts against.
        close(fd);
        fd = next;
        path /= step;
        // PATH_MAX counts the terminating zero byte, so a path of exactly PATH_MAX characters is
        // already one too many; hence >= and not >.
        if (path.string().size() >= PATH_MAX) {
            firstTooLong = path;
            break;
        }
    }
    if (fd >= 0) close(fd);
    return firstTooLong;
}

// The rm tool walks with relative steps, so it removes trees whose paths are too long for one call.
void removeTree(const fs::path& path) { std::system(("rm -rf '" + path.string() + "'").c_str()); }

// Fixture for all the tests of the packs. One null-device layer serves the whole suite, while
// settings, environment, packs, registry and priority floor are put back before each test, because
// they belong to the process and would carry over. Each test gets a temporary folder of its own,
// and its standard error is captured as the log that the tests search.
class Packs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fs::create_directories(dataDir());
        rt::mods::setDataDir(dataDir().string());
        s_layer = new kiln_test::Layer(KILN_BACKEND_NULL);
        s_layer->up();
    }
    static void TearDownTestSuite() {
        delete s_layer;
        s_layer = nullptr;
        fs::remove_all(dataDir());
    }
    void SetUp() override {
        for (const char* name : kEnvNames) unsetenv(name);
        rt::settings::get() = {};
        // With prefetching off, a load registers names without queueing their images. The tests
        // that measure loaded bytes turn it on themselves, before the load.
        rt::settings::get().prefetch_textures = false;
        mods::detail::reset();
        rep::shutdown();
        // The lowest possible floor hides no registration. A floor of 1 left over from a test that
        // ended with the packs hidden would make the packs of the next one, registered at priority
        // 0, invisible to winner().
        kiln::texture::set_replacement_priority_floor(INT32_MIN);
        kiln_test::clear_log();
        ASSERT_FALSE(m_tmp.path().empty());
        m_root = m_tmp.path() / "textures";
        fs::create_directories(m_root);
        ::testing::internal::CaptureStderr();
    }
    void TearDown() override {
        // log() fetches what was captured and at once starts a new capture, so the call after it
        // ends that one. googletest allows one capture of standard error at a time; left running,
        // it would abort the next SetUp.
        log();
        ::testing::internal::GetCapturedStderr();
        mods::detail::reset();
        // The workers are released here because the priority floor test pauses them and does not
        // resume them; a later wait for idle prefetching would otherwise run into its bound.
        rep::testing::set_workers_paused(false);
        rep::shutdown();
        for (const char* name : kEnvNames) unsetenv(name);
        // Only the path limit test makes this folder; for the others rm -f finds nothing and says
        // nothing. It runs while m_tmp still exists, as the fixture's members are destroyed after
        // TearDown.
        removeTree(m_tmp.path() / "deep");
    }
    // The run's log so far.
    const std::string& log() {
        // Fetching the captured text ends the capture, so it is added to m_log and a new capture
        // begins. The text accumulates over the test: a search also finds messages from earlier
        // steps, so a message expected a second time needs more than HasSubstr to prove that it
        // came again.
        m_log += ::testing::internal::GetCapturedStderr();
        ::testing::internal::CaptureStderr();
        return m_log;
    }
    std::vector<std::string> packPaths() {
        std::vector<std::string> out;
        for (const mods::PackInfo& p : mods::loadedPacks()) out.push_back(p.path);
        return out;
    }
    // The own folder is the test's tree, and the packs load from it.
    void initOn(const fs::path& own) {
        // The variable has to be set before the load, which takes the own folder from it. It also
        // keeps the test away from the tree in the data folder, which one test fills and which
        // stays until the suite ends.
        setenv("CVN_TEXTURES_DIR", own.c_str(), 1);
        mods::texturesInit();
    }
    static uint64_t prefetchedBytesAfterIdle() {
        // The byte figure settles only once the workers have finished, so it is read after the
        // wait. EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(rep::testing::wait_for_idle(kWait));
        return kiln::texture::prefetch_status().bytes;
    }

    static kiln_test::Layer* s_layer;
    testsupport::TempDir m_tmp{"cvn_packs"};
    fs::path m_root;
    std::string m_log;
};
kiln_test::Layer* Packs::s_layer = nullptr;

// --- Discovery and folder kinds --------------------------------------------------------------------------------

TEST_F(Packs, DiscoveryFindsIdFoldersThenMarkedFolders) {
    // A case is built in the order folders, files, links, then compared with the exact list, order
    // included. A link's target is relative to the folder the link lies in: Linked/all.txt
    // pointing at ../Real/x.dat reaches Real/x.dat under the root.
    struct Case {
        const char* name;
        std::vector<std::string> folders, files;
        std::vector<std::string> links;  // "name>target"
        std::vector<std::string> expected;
    };
    // The rules behind the table: the ID folders come first in the fixed order GKVE52, GKVP52,
    // GKVJ71, which is not alphabetical; GKV counts only if no ID folder is there; any other
    // folder directly under the root is a pack if a marker file lies somewhere inside it. A marker
    // lying in the root itself belongs to no such folder and has no effect.
    const Case cases[] = {
        {"ID folders in order, GKV beside them not", {"GKVP52", "GKVE52", "GKV"}, {}, {}, {"GKVE52", "GKVP52"}},
        {"the three IDs", {"GKVJ71", "GKVP52", "GKVE52"}, {}, {}, {"GKVE52", "GKVP52", "GKVJ71"}},
        {"GKV without an ID folder", {"GKV"}, {}, {}, {"GKV"}},
        {"ID names are exact", {"gkve52", "Gkv"}, {}, {}, {}},
        {"a marker at the root marks nothing", {}, {"all.txt", "GKVE52.txt"}, {}, {}},
        {"two levels down it marks the pack", {}, {"MyPack/sub/all.txt"}, {}, {"MyPack"}},
        {"marker names in any case", {}, {"Other/GkVp52.TXT"}, {}, {"Other"}},
        {"other text files mark nothing", {}, {"Notes/readme.txt", "Notes/GKVE52.txt.bak"}, {}, {}},
        {"a marked ID folder is listed once", {}, {"GKVE52/deep/ALL.txt"}, {}, {"GKVE52"}},
        {"a marked link to a file counts by its target", {}, {"Real/x.dat"}, {"Linked/all.txt>../Real/x.dat"}, {"Linked"}},
        {"links to . and / are not entered", {}, {"Pack/all.txt"}, {"self>.", "top>/", "Pack/up>.."}, {"Pack"}},
        {"a name that is not UTF-8", {}, {"\xff\xfe pack/all.txt"}, {}, {"\xff\xfe pack"}},
    };
    for (const Case& c : cases) {
        const fs::path root = m_tmp.path() / "case";
        // Every case starts from an empty root. remove_all deletes a symbolic link itself and does
        // not go through it, which matters here, as one case links to /.
        fs::remove_all(root);
        fs::create_directories(root);
        for (const std::string& f : c.folders) fs::create_directories(root / f);
        for (const std::string& f : c.files) touch(root / f);
        for (const std::string& l : c.links) {
            const size_t at = l.find('>');
            fs::create_directories((root / l.substr(0, at)).parent_path());
            fs::create_symlink(l.substr(at + 1), root / l.substr(0, at));
        }
        EXPECT_EQ(mods::packFolders(root.string()), under(root, c.expected)) << c.name;
        // The separator must not show in the results: the same paths are expected, without a
        // double slash.
        EXPECT_EQ(mods::packFolders(root.string() + "/"), under(root, c.expected)) << c.name << ", trailing separator";
    }
    // A missing folder, a plain file and an empty path all give an empty list rather than an
    // error.
    EXPECT_TRUE(mods::packFolders((m_tmp.path() / "missing").string()).empty());
    touch(m_tmp.path() / "file");
    EXPECT_TRUE(mods::packFolders((m_tmp.path() / "file").string()).empty());
    EXPECT_TRUE(mods::packFolders("").empty());
}

TEST_F(Packs, DanglingLinkEndsTheWalkAndKeepsWhatWasFound) {
    fs::create_directories(m_root / "GKVE52");
    for (const char* pack : {"A", "B", "C", "D", "E"}) touch(m_root / pack / "all.txt");
    // The link's target does not exist, so asking what the entry is fails there. GKVE52 is
    // expected first wherever the directory lists it, as ID folders go ahead of marked ones.
    fs::create_symlink("nowhere", m_root / "broken");
    // The walk meets the root's entries in the order the directory lists them; the model reads that order.
    std::vector<std::string> expected{(m_root / "GKVE52").string()};
    DIR* dir = opendir(m_root.c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "broken") break;
        if (name.size() == 1) expected.push_back((m_root / name).string());
    }
    closedir(dir);
    EXPECT_EQ(mods::packFolders(m_root.string()), expected);
}

TEST_F(Packs, FolderKindsSayWhatLoads) {
    const fs::path t = m_tmp.path();
    for (const char* f : {"gkve52", "Holds/GKVE52", "Holds/GKVP52", "HoldsP/GKVP52", "HoldsJ/GKVJ71", "HoldsGkv/GKV",
                          "Both/GKVJ71", "Both/GKV", "Plain/inner", "Lower/gkvp52"}) {
        fs::create_directories(t / f);
    }
    struct Case {
        std::string folder;
        int kind;
        std::string out;  // "(unchanged)" when the out text stays
    };
    // The kinds, as the cases show them: 0 is no folder, and the out text is left alone; 1 is a
    // folder that itself has an ID name, in any letter case; 2 is a folder that holds an ID folder
    // or GKV, and the out text names that subfolder; 3 is any other folder, taken as it is. If
    // several subfolders qualify, GKVE52 goes before GKVP52 and an ID folder before GKV. The out
    // text comes back normalized, without a trailing separator.
    const Case cases[] = {
        {(t / "gkve52").string(), 1, (t / "gkve52").string()},
        {(t / "gkve52").string() + "/", 1, (t / "gkve52").string()},
        {(t / "Holds").string(), 2, (t / "Holds/GKVE52").string()},
        {(t / "Holds").string() + "/", 2, (t / "Holds/GKVE52").string()},
        {(t / "HoldsP").string(), 2, (t / "HoldsP/GKVP52").string()},
        {(t / "HoldsJ").string(), 2, (t / "HoldsJ/GKVJ71").string()},
        {(t / "HoldsGkv").string(), 2, (t / "HoldsGkv/GKV").string()},
        {(t / "Both").string(), 2, (t / "Both/GKVJ71").string()},
        {(t / "Plain/inner/../../Holds").string(), 2, (t / "Holds/GKVE52").string()},
        {(t / "Plain").string(), 3, (t / "Plain").string()},
        {(t / "Plain").string() + "/", 3, (t / "Plain").string()},
        {(t / "Lower").string(), 3, (t / "Lower").string()},  // subfolder names are exact
        {(t / "Missing").string(), 0, "(unchanged)"},
        {"", 0, "(unchanged)"},
    };
    for (const Case& c : cases) {
        // The marker text tells "not written" from "written as empty", which an empty start value
        // could not.
        std::string out = "(unchanged)";
        EXPECT_EQ(mods::textureFolderKind(c.folder, &out), c.kind) << c.folder;
        EXPECT_EQ(out, c.out) << c.folder;
        EXPECT_EQ(mods::textureFolderKind(c.folder), c.kind) << c.folder << " without an out text";
    }
}

// --- Loading ---------------------------------------------------------------------------------------------------

TEST_F(Packs, OwnPacksLoadInDiscoveryOrderAtPriorityZero) {
    writePng(m_root / "GKVE52" / texName(1), 8, 8);
    writePng(m_root / "GKVP52" / "sub" / texName(2), 8, 8);
    writePng(m_root / "GKVP52" / texName(3), 8, 8);
    writePng(m_root / "GKV" / texName(4), 8, 8);
    fs::create_directories(m_root / "Empty");
    // The marker lies one folder down, so this pack holds one folder (x) and one file that is no
    // image (all.txt). These are the two counts in the note expected below.
    touch(m_root / "Empty" / "x" / "all.txt");
    initOn(m_root);
    ASSERT_THAT(packPaths(), ElementsAre((m_root / "GKVE52").string(), (m_root / "GKVP52").string(),
                                         (m_root / "Empty").string()));
    const auto& packs = mods::loadedPacks();
    EXPECT_EQ(packs[0].textures, 1u);
    EXPECT_EQ(packs[1].textures, 2u);
    EXPECT_EQ(packs[2].textures, 0u);
    EXPECT_TRUE(packs[0].note.empty());
    EXPECT_EQ(packs[2].note, "no .dds or .png files in it (1 folder, 1 other file)");
    // The chosen mark is for packs reached through the textures_folder setting, which this test
    // leaves empty.
    for (const auto& p : packs) EXPECT_FALSE(p.chosen) << p.path;
    EXPECT_EQ(mods::loadedTextureCount(), 3u);
    EXPECT_NE(winner(texKey(1)), 0u);
    EXPECT_EQ(winner(texKey(4)), 0u) << "the GKV folder beside ID folders is not loaded";
    // The line break belongs to the expected text: it shows that nothing follows the count,
    // neither a note nor "(chosen folder)".
    EXPECT_THAT(log(), HasSubstr("texture pack " + (m_root / "GKVP52").string() + ": 2 textures\n"));
    EXPECT_THAT(log(), HasSubstr("texture pack " + (m_root / "Empty").string() +
                                 ": 0 textures - no .dds or .png files in it (1 folder, 1 other file)\n"));
    // Priority 0: a floor of 1 hides them, a floor of 0 does not.
    kiln::texture::set_replacement_priority_floor(0);
    EXPECT_NE(winner(texKey(1)), 0u);
    kiln::texture::set_replacement_priority_floor(1);
    EXPECT_EQ(winner(texKey(1)), 0u);
}

TEST_F(Packs, ChosenFolderJoinsTheOwnPacksOnceAndWinsTies) {
    // The same texture in the own pack (an 8x8 image) and in the chosen folder (4x4): the prefetch loads only the
    // winner, so its bytes tell which one it was.
    writePng(m_root / "GKVE52" / texName(7), 8, 8);
    const fs::path chosen = m_tmp.path() / "Chosen";
    writePng(chosen / texName(7), 4, 4);
    rt::settings::get().prefetch_textures = true;
    rt::settings::get().textures_folder = chosen.string();
    // Prefetch totals are compared as differences, so what was queued before this load does not
    // count.
    const uint64_t before = kiln::texture::prefetch_status().total;
    initOn(m_root);
    ASSERT_THAT(packPaths(), ElementsAre((m_root / "GKVE52").string(), chosen.string()));
    EXPECT_FALSE(mods::loadedPacks()[0].chosen);
    EXPECT_TRUE(mods::loadedPacks()[1].chosen);
    EXPECT_THAT(log(), HasSubstr("texture pack " + chosen.string() + ": 1 textures (chosen folder)\n"));
    // The chosen 4x4 image is charged 4 * 4 * 4 = 64 bytes; had the own 8x8 image won, the figure
    // would be 256, and with both loaded 320.
    EXPECT_EQ(prefetchedBytesAfterIdle(), 4u * 4 * 4) << "the later registration, the chosen one, wins";
    EXPECT_EQ(kiln::texture::prefetch_status().total - before, 1u);

    // The own pack reached again through the setting: by the holding folder, by the pack with a trailing
    // separator, and in another letter case (on this file system a folder of its own, which the rule still takes
    // for the same text): loaded once, listed once, marked chosen.
    fs::create_directories(m_root / "gkve52");
    writePng(m_root / "gkve52" / texName(8), 8, 8);
    for (const std::string& setting :
         {m_root.string(), (m_root / "GKVE52").string() + "/", (m_root / "gkve52").string()}) {
        rt::settings::get().textures_folder = setting;
        // A changed setting takes effect with the reload, which drops the packs loaded before and
        // searches again.
        mods::reloadTextures();
        ASSERT_THAT(packPaths(), ElementsAre((m_root / "GKVE52").string())) << setting;
        EXPECT_TRUE(mods::loadedPacks()[0].chosen) << setting;
        EXPECT_EQ(mods::loadedPacks()[0].textures, 1u) << setting;
        // Texture 8 exists only in gkve52. That it is not registered proves that the folder was
        // taken for the GKVE52 pack already listed and not loaded beside it.
        EXPECT_EQ(winner(texKey(8)), 0u) << setting;
    }
}

TEST_F(Packs, OwnFolderFollowsTheEnvironmentAndMissingChoiceIsLogged) {
    const fs::path own = dataDir() / "textures";
    // With no variable set, the own folder is "textures" in the data folder given in
    // SetUpTestSuite. texturesDir() ends in a separator, while the pack paths do not.
    ASSERT_EQ(mods::texturesDir(), own.string() + "/");
    writePng(own / "GKVE52" / texName(11), 8, 8);
    const fs::path chosen = m_tmp.path() / "Chosen";
    writePng(chosen / "GKVE52" / texName(12), 8, 8);
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        bool setting;  // textures_folder names the chosen folder
        std::vector<std::string> expected;
    };
    const std::string ownPack = (own / "GKVE52").string(), chosenPack = (chosen / "GKVE52").string();
    // How the own folder is chosen: CVN_TEXTURES_DIR decides if it is present, and an empty value
    // means no own folder. Without it, the data folder's tree is used, except in an automated run
    // (background, headless or with CVN_INPUT), where CVN_TEXTURES brings it back. The
    // textures_folder setting is independent of all this: the background case loads the chosen
    // pack although the own ones are left out.
    const Case cases[] = {
        {"a player's run", {}, false, {ownPack}},
        {"CVN_TEXTURES_DIR present but empty", {{"CVN_TEXTURES_DIR", ""}}, true, {chosenPack}},
        {"CVN_TEXTURES_DIR empty, no setting", {{"CVN_TEXTURES_DIR", ""}}, false, {}},
        {"CVN_TEXTURES_DIR names the chosen tree", {{"CVN_TEXTURES_DIR", chosen.c_str()}}, false, {chosenPack}},
        {"background run", {{"CVN_BACKGROUND", "1"}}, true, {chosenPack}},
        {"headless run", {{"CVN_HEADLESS", "1"}}, false, {}},
        {"CVN_INPUT present, even empty", {{"CVN_INPUT", ""}}, false, {}},
        {"a background flag of 0 is no flag", {{"CVN_BACKGROUND", "0"}}, false, {ownPack}},
        {"CVN_TEXTURES in an automated run", {{"CVN_HEADLESS", "1"}, {"CVN_TEXTURES", "1"}}, false, {ownPack}},
        {"the variable wins in an automated run", {{"CVN_HEADLESS", "1"}, {"CVN_TEXTURES_DIR", chosen.c_str()}},
         false, {chosenPack}},
    };
    for (const Case& c : cases) {
        // The reset lets texturesInit run afresh for each case; the variables and the setting are
        // put in place between the two.
        mods::detail::reset();
        for (const char* name : kEnvNames) unsetenv(name);
        for (const auto& [name, value] : c.env) setEnv(name, value);
        rt::settings::get().textures_folder = c.setting ? chosen.string() : "";
        mods::texturesInit();
        EXPECT_EQ(packPaths(), c.expected) << c.name;
    }
    for (const char* name : kEnvNames) unsetenv(name);

    mods::detail::reset();
    const std::string missing = (m_tmp.path() / "Nope").string();
    rt::settings::get().textures_folder = missing;
    mods::texturesInit();
    EXPECT_THAT(log(), HasSubstr("texture folder " + missing + ": not found\n"));
    EXPECT_EQ(packPaths(), std::vector<std::string>{ownPack}) << "the own packs still load";
}

// --- Diagnosis of empty packs -----------------------------------------------------------------------------------

TEST_F(Packs, EmptyPackNoteNamesWhatTheFolderHolds) {
    struct Case {
        const char* name;
        std::vector<std::string> files, folders;
        std::string note;
    };
    // The first finding that applies gives the note: tex1_ files, then archives, then other
    // images, then an empty folder or the plain counts. So pack.7z beside x.png is reported as an
    // archive, and a.zip beside two tex1_ files is not mentioned. Names are matched in any letter
    // case, and one item or several change the wording.
    const Case cases[] = {
        {"empty", {}, {}, "the folder is empty"},
        {"three PNGs not named tex1_", {"a.png", "B.PNG", "sub/c.png"}, {},
         "it holds 3 .dds / .png files, none named like a Dolphin texture (tex1_...)"},
        {"one image", {"shot.dds"}, {}, "it holds 1 .dds / .png file, none named like a Dolphin texture (tex1_...)"},
        // The root is listed before its subfolders: a.zip is met first.
        {"two archives", {"a.zip", "more/b.RAR"}, {}, "it holds 2 archives (a.zip, ...): unpack the pack into this folder"},
        {"one archive", {"pack.7z", "x.png"}, {}, "it holds 1 archive (pack.7z): unpack the pack into this folder"},
        {"tex1_ files that register nothing", {"tex1_bad.png", "TEX1_8x8_zz_6.dds", "a.zip"}, {},
         "2 texture files (tex1_...) are in it, but none could be registered (their names are not in Dolphin's "
         "format)"},
        {"one tex1_ file", {"Tex1_.dds"}, {},
         "1 texture file (tex1_...) is in it, but none could be registered (their names are not in Dolphin's format)"},
        {"too short to be a tex1_ name", {"tex1.png"}, {},
         "it holds 1 .dds / .png file, none named like a Dolphin texture (tex1_...)"},
        {"0 folders, 1 other file", {"readme.txt"}, {}, "no .dds or .png files in it (0 folders, 1 other file)"},
        {"1 folder, 0 other files", {}, {"empty"}, "no .dds or .png files in it (1 folder, 0 other files)"},
        {"2 folders, 2 other files", {"a/x", "b/y.bmp"}, {}, "no .dds or .png files in it (2 folders, 2 other files)"},
    };
    for (const Case& c : cases) {
        const fs::path pack = m_tmp.path() / "note";
        fs::remove_all(pack);
        fs::create_directories(pack);
        for (const std::string& f : c.files) touch(pack / f);
        for (const std::string& f : c.folders) fs::create_directories(pack / f);
        EXPECT_EQ(mods::emptyPackNote(pack.string()), c.note) << c.name;
    }
}

TEST_F(Packs, EmptyPackNoteCountsFoldersItCannotRead) {
    const fs::path pack = m_tmp.path() / "deep";
    fs::create_directories(pack);
    const fs::path tooLong = nestPastPathLimit(pack);
    ASSERT_FALSE(tooLong.empty());
    // Every folder down to the first one whose path is too long is counted; that one cannot be listed.
    const long levels = std::distance(pack.begin(), pack.end());
    // The difference in path components is the number of folders below the pack, the unreadable
    // last one included: it is counted as an entry of its parent and named once more in the
    // suffix. If the 21st nested folder is the first too long one, the note says 21 folders.
    const long counted = std::distance(tooLong.begin(), tooLong.end()) - levels;
    const std::string suffix = "; 1 folder could not be read (" + tooLong.string() +
                               "): a path too long for Windows, or no permission";
    EXPECT_EQ(mods::emptyPackNote(pack.string()),
              "no .dds or .png files in it (" + std::to_string(counted) + " folders, 0 other files)" + suffix);
    // A tex1_ file outranks the folder counts in the note, so the wording changes while the suffix
    // about the unreadable folder stays.
    touch(pack / "tex1_name.png");
    EXPECT_EQ(mods::emptyPackNote(pack.string()),
              "1 texture file (tex1_...) is in it, but none could be registered" + suffix)
        << "the format clause is left out when a folder could not be read";
    touch(pack / "c.zip");
    // The tex1_ file has to go, or it would still outrank the archive just added.
    fs::remove(pack / "tex1_name.png");
    EXPECT_EQ(mods::emptyPackNote(pack.string()), "it holds 1 archive (c.zip): unpack the pack into this folder" + suffix);
}

TEST_F(Packs, EmptyPackNoteStopsAtItsBounds) {
    // 50,000 entries over all folders: ten folders listed first, then their files until the bound.
    const fs::path wide = m_tmp.path() / "wide";
    // Ten folders with 5001 files each make 50,020 entries with the folders, 20 more than the
    // bound. The ten folders use up ten of the 50,000, so 49,990 files are expected in the note.
    constexpr int kFolders = 10, kFilesEach = 5001, kBound = 50000;
    for (int f = 0; f < kFolders; ++f) {
        const fs::path folder = wide / ("f" + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < kFilesEach; ++i) std::ofstream(folder / std::to_string(i));
    }
    EXPECT_EQ(mods::emptyPackNote(wide.string()), "no .dds or .png files in it (" + std::to_string(kFolders) +
                                                      " folders, " + std::to_string(kBound - kFolders) +
                                                      " other files)");
    fs::remove_all(wide);

    // 32 levels: folders at depths 0 .. 32 below the pack are listed; each holds a file and one subfolder.
    constexpr int kChain = 40, kListed = 33;
    fs::path folder = m_tmp.path() / "tall";
    const fs::path tall = folder;
    for (int d = 0; d < kChain; ++d) {
        touch(folder / "f.txt");
        folder /= "d";
    }
    fs::create_directories(folder);
    const std::string expected =
        "no .dds or .png files in it (" + std::to_string(kListed) + " folders, " + std::to_string(kListed) + " other files)";
    EXPECT_EQ(mods::emptyPackNote(tall.string()), expected);

    // A link to its own folder is followed, and the depth bound ends it the same way.
    const fs::path loop = m_tmp.path() / "loop";
    touch(loop / "f.txt");
    // Each pass through the link finds f.txt and the link again, so every level looks like a level
    // of the chain above and the same note is expected. Without a depth bound this walk would go
    // on until the entry bound or the system's link limit.
    fs::create_symlink(".", loop / "self");
    EXPECT_EQ(mods::emptyPackNote(loop.string()), expected);
}

TEST_F(Packs, FoldersWithoutPermissionArePassedOverSilently) {
    // Root reads every folder, so the walks run in a child as nobody.
    const fs::path t = m_tmp.path();
    touch(t / "tree" / "Open" / "all.txt");
    touch(t / "tree" / "Locked" / "all.txt");
    touch(t / "tree" / "Locked" / "tex1_x.png");
    touch(t / "pack" / "readme.txt");
    touch(t / "pack" / "tex1_bad.dds");
    touch(t / "pack" / "Locked" / "c.zip");
    // To reach the test folders, the user nobody needs search permission on each folder of the
    // path, the test's temporary folder included.
    for (const fs::path& p : {t, t / "tree", t / "tree" / "Open", t / "pack"}) chmod(p.c_str(), 0755);
    for (const fs::path& p : {t / "tree" / "Locked", t / "pack" / "Locked"}) chmod(p.c_str(), 0);
    // Results come back through a pipe as text, because a failed expectation in the forked child
    // would be recorded only in the child's copy of googletest.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        const gid_t nobody = 65534;
        // The order matters: groups first and the user id last, because once root's user id is
        // given up the process may no longer change its groups. If a step fails, the child ends
        // with 3 instead of walking with rights that would open the locked folders.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                               setresuid(nobody, nobody, nobody) != 0)) {
            _exit(3);
        }
        // The first line reports the user the walks really ran as, so the expected text also
        // proves that the switch took place.
        std::string out = std::to_string(geteuid()) + "\n";
        for (const std::string& f : mods::packFolders((t / "tree").string())) out += f + "\n";
        out += mods::emptyPackNote((t / "pack").string()) + "\n";
        if (write(pipeFds[1], out.data(), out.size()) != ssize_t(out.size())) _exit(4);
        // _exit skips the exit handlers, the buffered output copied from the parent and the
        // destructors, so the child neither prints things twice nor deletes the parent's temporary
        // folder.
        _exit(0);
    }
    // While the parent holds the writing end open, read would never report the end of the data and
    // the loop below would not finish.
    close(pipeFds[1]);
    std::string got;
    char buffer[4096];
    // The pipe is emptied before waitpid, so a child blocked on a full pipe cannot keep both
    // processes waiting for each other.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, size_t(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // The permissions are restored before the assertions, since a failed ASSERT leaves the test at
    // once and the locked folders could then resist the clean-up.
    for (const fs::path& p : {t / "tree" / "Locked", t / "pack" / "Locked"}) chmod(p.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got, "65534\n" + (t / "tree" / "Open").string() + "\n" +
                       "1 texture file (tex1_...) is in it, but none could be registered (their names are not in "
                       "Dolphin's format)\n")
        << "the locked folders are not reported and keep the format clause";
}

// --- Hide and show ----------------------------------------------------------------------------------------------

TEST_F(Packs, HotkeyHidesAndShowsThroughThePriorityFloor) {
    // Before texturesInit has run, the toggle has nothing to act on and says so. The reload and
    // the enabling that follow must not load the pack either, although the variable already names
    // a folder that has one.
    EXPECT_EQ(mods::toggleTexturesShown(), "TEXTURE PACKS: NOT AVAILABLE");
    writePng(m_root / "GKVE52" / texName(21), 8, 8);
    setenv("CVN_TEXTURES_DIR", m_root.c_str(), 1);
    mods::reloadTextures();
    mods::setTexturesEnabled(true);
    EXPECT_TRUE(mods::loadedPacks().empty()) << "nothing loads before texturesInit";
    EXPECT_EQ(mods::toggleTexturesShown(), "TEXTURE PACKS: NOT AVAILABLE");

    rep::testing::set_workers_paused(true);  // lookups choose without loading images
    // Registrations made elsewhere: the prompts at 1000, and the two floors' own values.
    static const std::vector<uint8_t> rgba(8 * 8 * 4, 0x11);
    const kiln::texture::RawTextureReplacement raw{rgba.data(), rgba.size(), 8, 8, 1, GX_TF_RGBA8_PC,
                                                   "test"};
    // Three registrations that a floor treats differently: 1000 lies far above it, 1 is exactly
    // the floor used for hiding, and INT32_MIN passes only the lowest floor there is.
    const auto prompt = kiln::texture::register_replacement(texKey(0x1000), raw, {1000});
    const auto atOne = kiln::texture::register_replacement(texKey(0x1001), raw, {1});
    const auto lowest = kiln::texture::register_replacement(texKey(0x1002), raw, {INT32_MIN});
    mods::texturesInit();
    ASSERT_EQ(mods::loadedTextureCount(), 1u);
    const uint64_t pack = winner(texKey(21));
    ASSERT_NE(pack, 0u);
    struct Seen {
        bool pack, prompt, atOne, lowest;
    };
    auto seen = [&] {
        // The registrations made here are compared by id, so another registration answering for
        // the same key would be noticed. For the pack's texture any match will do, as a reload
        // registers it again.
        return Seen{winner(texKey(21)) != 0, winner(texKey(0x1000)) == prompt.id, winner(texKey(0x1001)) == atOne.id,
                    winner(texKey(0x1002)) == lowest.id};
    };
    auto expectSeen = [&](Seen want, const char* when) {
        const Seen s = seen();
        EXPECT_EQ(s.pack, want.pack) << when;
        EXPECT_EQ(s.prompt, want.prompt) << when;
        EXPECT_EQ(s.atOne, want.atOne) << when;
        EXPECT_EQ(s.lowest, want.lowest) << when;
    };
    // With a floor of 1, the pack at 0 and the registration at INT32_MIN are hidden, while those
    // at 1 and 1000 stay. The last one also checks the way back: showing with a floor of 0 would
    // bring the pack back but leave the lowest registration hidden.
    const Seen shown{true, true, true, true}, hidden{false, true, true, false};
    expectSeen(shown, "loaded");

    EXPECT_EQ(mods::toggleTexturesShown(), "TEXTURE PACKS OFF");
    EXPECT_TRUE(mods::texturesHidden());
    EXPECT_THAT(log(), HasSubstr("texture packs hidden by the hotkey\n"));
    expectSeen(hidden, "hidden: floor 1");
    // Hiding is a state of its own and not a property of the registrations: the reload registers
    // the pack anew, and it has to stay hidden.
    mods::reloadTextures();
    EXPECT_TRUE(mods::texturesHidden());
    expectSeen(hidden, "hidden, after a reload");
    EXPECT_EQ(mods::toggleTexturesShown(), "TEXTURE PACKS ON");
    EXPECT_FALSE(mods::texturesHidden());
    EXPECT_THAT(log(), HasSubstr("texture packs shown by the hotkey\n"));
    expectSeen(shown, "shown: the lowest floor");

    mods::toggleTexturesShown();
    // Turning the packs on or off ends the hiding in both cases. Otherwise packs that were just
    // enabled would stay invisible, or the floor would go on hiding foreign registrations after
    // the packs are gone.
    mods::setTexturesEnabled(true);
    EXPECT_FALSE(mods::texturesHidden());
    expectSeen(shown, "enabled again");
    mods::toggleTexturesShown();
    mods::setTexturesEnabled(false);
    EXPECT_FALSE(mods::texturesHidden());
    EXPECT_TRUE(mods::loadedPacks().empty());
    expectSeen({false, true, true, true}, "disabled: unregistered, floor back at its lowest");
}

TEST_F(Packs, HotkeyTurnsCustomTexturesOnAndSaves) {
    const fs::path file = m_tmp.path() / "settings.ini";
    // Ties the settings to a file of the test: the saves that follow go there and are read back
    // from it.
    rt::settings::loadFrom(file.string());
    struct Case {
        const char* name;
        bool withPack;
        const char* toast;
    };
    for (const Case& c : {Case{"no pack", false, "NO TEXTURE PACK FOUND"}, Case{"a pack", true, "TEXTURE PACKS ON"}}) {
        mods::detail::reset();
        fs::remove_all(m_root);
        if (c.withPack) writePng(m_root / "GKVE52" / texName(31), 8, 8);
        // The file says "off" before the hotkey is used, so a value of true read from it later can
        // only come from the hotkey's own save.
        rt::settings::get().custom_textures = false;
        ASSERT_TRUE(rt::settings::save());
        initOn(m_root);
        // With custom textures off, the start loads nothing, even in the case where a pack lies in
        // the folder.
        EXPECT_TRUE(mods::loadedPacks().empty()) << c.name;
        EXPECT_EQ(mods::toggleTexturesShown(), c.toast) << c.name;
        EXPECT_TRUE(rt::settings::get().custom_textures) << c.name;
        EXPECT_FALSE(mods::texturesHidden()) << c.name;
        EXPECT_EQ(mods::loadedPacks().size(), c.withPack ? 1u : 0u) << c.name;
        EXPECT_THAT(log(), HasSubstr("texture packs: turned on by the hotkey\n")) << c.name;
        // Set to false in memory first, so the true expected after loading must come from the
        // file.
        rt::settings::get().custom_textures = false;
        rt::settings::loadFrom(file.string());
        EXPECT_TRUE(rt::settings::get().custom_textures) << c.name << ": saved";
    }
    // Custom textures on and nothing found: the answer, and nothing changes.
    EXPECT_EQ(mods::toggleTexturesShown(), "TEXTURE PACKS OFF") << "the pack of the last case toggles";
    mods::detail::reset();
    fs::remove_all(m_root);
    initOn(m_root);
    EXPECT_EQ(mods::toggleTexturesShown(), "NO TEXTURE PACK FOUND");
    EXPECT_FALSE(mods::texturesHidden());
    // A pack of 0 textures counts as loaded: the hotkey toggles.
    fs::create_directories(m_root / "GKVE52");
    mods::reloadTextures();
    ASSERT_EQ(mods::loadedPacks().size(), 1u);
    EXPECT_EQ(mods::toggleTexturesShown(), "TEXTURE PACKS OFF");
    EXPECT_TRUE(mods::texturesHidden());
}

TEST_F(Packs, HotkeyToastComesFromTheToggle) {
    writePng(m_root / "GKVE52" / texName(41), 8, 8);
    initOn(m_root);
    // The hotkeys read this array by scancode on every tick, so changing an entry presses or
    // releases the key for the next tick.
    std::array<bool, SDL_SCANCODE_COUNT> keys{};
    rt::hotkeys::detail::reset();
    rt::hotkeys::detail::setKeyboardStateForTests(keys.data(), int(keys.size()));
    // A tick with no key down comes first as the starting state, so the F9 that follows counts as
    // newly pressed. The tick after the release serves the second press in the same way.
    rt::hotkeys::tick();
    keys[SDL_SCANCODE_F9] = true;
    rt::hotkeys::tick();
    keys[SDL_SCANCODE_F9] = false;
    rt::hotkeys::tick();
    EXPECT_TRUE(mods::texturesHidden());
    EXPECT_THAT(log(), HasSubstr("toast: TEXTURE PACKS OFF"));
    keys[SDL_SCANCODE_F9] = true;
    rt::hotkeys::tick();
    EXPECT_FALSE(mods::texturesHidden());
    EXPECT_THAT(log(), HasSubstr("toast: TEXTURE PACKS ON"));
    // The hotkeys still point at the local array, so they are detached before it goes out of
    // scope.
    rt::hotkeys::detail::setKeyboardStateForTests(nullptr, 0);
    rt::hotkeys::detail::reset();
}

// --- Statistics and prefetch ------------------------------------------------------------------------------------

kiln::gx::TextureStats& frameStats() {
    // The record belongs to the GX side's frame; the test plays that side.
    return const_cast<kiln::gx::TextureStats&>(*kiln::gx::texture_stats());
}

// The expected statistics line, built apart from the code under test. The division drops the
// remainder: 3 * 1048576 - 1 bytes print as 2 MiB.
std::string statsModel(uint64_t hits, uint64_t loaded, uint64_t bytes, uint64_t loading) {
    return "replacements: " + std::to_string(hits) + " bound, " + std::to_string(loaded) + " loaded (" +
           std::to_string(bytes / 1048576) + " MiB), " + std::to_string(loading) + " loading";
}

TEST_F(Packs, FrameStatisticsAddUpAcrossFrames) {
    EXPECT_EQ(mods::textureStats(), statsModel(0, 0, 0, 0));
    // The test passes through the two halves of a frame: textureFrame(false) stands before the
    // frame end and takes the bound count, textureFrame(true) stands after it and takes the
    // streaming results.
    frameStats() = {};
    frameStats().replacementHits = 5;
    frameStats().replacementsLoaded = 1;
    mods::textureFrame(false);
    mods::textureFrame(true);
    EXPECT_EQ(mods::textureStats(), statsModel(0, 0, 0, 0)) << "nothing is counted without packs";

    fs::create_directories(m_root / "GKVE52");  // a pack of 0 textures still counts
    initOn(m_root);
    struct Frame {
        uint64_t hits, loaded, bytes, loading;
    };
    // Bound, loaded and bytes add up, while loading is a current state and is replaced. The bytes
    // must be summed before they are rounded: the first frame shows 2 MiB, and the 2 bytes of the
    // third take the total to 3145729 and the line to 3 MiB. After the last frame the line says 13
    // bound, 8 loaded, 5 MiB and 2 loading.
    const Frame frames[] = {{3, 2, 3 * 1048576 - 1, 7}, {0, 0, 0, 4}, {9, 1, 2, 0}, {1, 5, 1048576 * 2, 2}};
    uint64_t hits = 0, loaded = 0, bytes = 0, loading = 0;
    for (const Frame& f : frames) {
        frameStats() = {};
        frameStats().replacementHits = f.hits;
        frameStats().replacementsLoaded = 999;  // not read before the frame end
        mods::textureFrame(false);
        frameStats().replacementHits = 1000;  // not read after it
        frameStats().replacementsLoaded = f.loaded;
        frameStats().replacementBytesLoaded = f.bytes;
        frameStats().replacementsLoading = f.loading;
        mods::textureFrame(true);
        hits += f.hits, loaded += f.loaded, bytes += f.bytes, loading = f.loading;
        EXPECT_EQ(mods::textureStats(), statsModel(hits, loaded, bytes, loading));
    }
    mods::setTexturesEnabled(false);
    EXPECT_EQ(mods::textureStats(), statsModel(hits, loaded, bytes, loading)) << "unloading keeps the totals";

    // The largest figures still fit the line.
    initOn(m_root);
    frameStats() = {};
    // The totals so far are subtracted, so each sum lands exactly on UINT64_MAX and does not wrap
    // round to a small number.
    frameStats().replacementHits = UINT64_MAX - hits;
    mods::textureFrame(false);
    frameStats().replacementsLoaded = UINT64_MAX - loaded;
    frameStats().replacementBytesLoaded = UINT64_MAX - bytes;
    frameStats().replacementsLoading = UINT64_MAX;
    mods::textureFrame(true);
    const std::string line = mods::textureStats();
    EXPECT_EQ(line, statsModel(UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX));
    // With every figure at its largest the line has 120 characters: three numbers of 20 digits,
    // 17592186044415 for the MiB and 46 characters of text.
    EXPECT_LT(line.size(), 160u);
    frameStats() = {};
}

TEST_F(Packs, BridgeCountsAroundTheFrameEndAndShowsTheLineWhileTexturesLoad) {
    writePng(m_root / "GKVE52" / texName(51), 8, 8);
    EXPECT_THAT(rt::gfx::stats(), Not(HasSubstr("replacements:"))) << "no packs";
    // A pack without textures is loaded and listed, yet the bridge leaves the replacement line
    // out: it depends on the number of textures and not on the number of packs.
    fs::create_directories(m_tmp.path() / "zero" / "GKVE52");
    initOn(m_tmp.path() / "zero");
    EXPECT_THAT(rt::gfx::stats(), Not(HasSubstr("replacements:"))) << "a pack of 0 textures";
    mods::detail::reset();
    initOn(m_root);
    ASSERT_GT(mods::loadedTextureCount(), 0u);
    EXPECT_THAT(rt::gfx::stats(), ::testing::EndsWith("; " + statsModel(0, 0, 0, 0)));

    // The bridge's frame end on a layer whose frame end does what the GX side's does: the frame's bound count is
    // spent and the streaming's results are in.
    static const bool memory = rt::memInit();
    ASSERT_TRUE(memory);
    kiln::gx::fifo::init(kiln::gx::fifo::ProcessingMode::Deferred);
    rt::gfx::Layer layer = bridge_test::doubleLayer();
    // Clearing the record here makes the order visible. A bridge that took the bound count after
    // the layer's frame end would report 0 instead of 6, and one that took the loaded figures
    // before it would miss the 2, the 5 MiB and the 3.
    layer.endFrame = [] {
        kiln::gx::TextureStats& s = frameStats();
        s = {};
        s.replacementsLoaded = 2;
        s.replacementBytesLoaded = 5 * 1048576;
        s.replacementsLoading = 3;
    };
    rt::gfx::enableForTests(layer, false);
    frameStats() = {};
    rt::gfx::ensureFrame();
    // Set while the frame is open, as binding textures during the frame would do; endFrame then
    // has to pick it up before it calls the layer.
    frameStats().replacementHits = 6;
    rt::gfx::endFrame();
    EXPECT_THAT(rt::gfx::stats(), ::testing::EndsWith("; " + statsModel(6, 2, 5 * 1048576, 3)));
    frameStats() = {};
}

TEST_F(Packs, PrefetchBudgetIsHalfThePhysicalMemory) {
    struct Case {
        long pages, pageSize;
        uint64_t budget;
    };
    // The third case is 256 GiB of memory, half of which does not fit in 32 bits, so the product
    // must be computed in 64. If either figure is 0, the budget falls back to 4 GiB.
    const Case cases[] = {
        {1000, 4096, 1000ull * 4096 / 2},
        {3, 3, 4},  // integer division
        {4194304, 65536, 4194304ull * 65536 / 2},
        {0, 4096, 4294967296ull},
        {1000, 0, 4294967296ull},
    };
    for (const Case& c : cases) {
        mods::detail::setMemoryFigures(c.pages, c.pageSize);
        EXPECT_EQ(mods::detail::prefetchBudget(), c.budget) << c.pages << " x " << c.pageSize;
    }
    // Figures of -1 bring back those of the system, so the expectation is worked out from sysconf,
    // with the same fallback if it cannot tell.
    mods::detail::setMemoryFigures(-1, -1);
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    EXPECT_EQ(mods::detail::prefetchBudget(),
              pages > 0 && size > 0 ? uint64_t(pages) * uint64_t(size) / 2 : 4294967296ull);

    // The load hands the budget to the registry: four 8x8 images of 256 bytes each, against a budget of 600 bytes.
    for (uint64_t h = 1; h <= 4; ++h) writePng(m_root / "GKVE52" / texName(60 + h), 8, 8);
    rt::settings::get().prefetch_textures = true;
    // 300 pages of 4 bytes are 1200 bytes, and half of that is the budget of 600. Two images take
    // 512; a third would make 768, so it is left out and the status says full. All four still
    // count in the total, since they were queued.
    mods::detail::setMemoryFigures(300, 4);
    const uint64_t before = kiln::texture::prefetch_status().total;
    initOn(m_root);
    EXPECT_EQ(prefetchedBytesAfterIdle(), 2u * 256);
    EXPECT_TRUE(kiln::texture::prefetch_status().full);
    EXPECT_EQ(kiln::texture::prefetch_status().total - before, 4u);
    // Without the setting, nothing is queued.
    rt::settings::get().prefetch_textures = false;
    mods::reloadTextures();
    EXPECT_EQ(kiln::texture::prefetch_status().total - before, 4u);
    EXPECT_EQ(kiln::texture::prefetch_status().bytes, 0u) << "the reload's unload freed the prefetched images";
}

// --- Files ------------------------------------------------------------------------------------------------------

TEST_F(Packs, FindPackFileLooksThroughThePacksInOrder) {
    // The first pack holds the file in a subfolder and in other letters, the second directly and
    // spelt as asked. The first has to win, so the order of the packs goes before the depth and
    // the exact spelling.
    touch(m_root / "GKVE52" / "deep" / "Banner.DDS");
    touch(m_root / "GKVP52" / "banner.dds");
    touch(m_root / "GKVP52" / "only.png");
    fs::create_directories(m_root / "GKVP52" / "folder.png");
    touch(m_tmp.path() / "outside" / "linked.png");
    fs::create_symlink(m_tmp.path() / "outside", m_root / "GKVP52" / "out");
    // The variable is not set and nothing has been loaded, so there are no packs to look through.
    EXPECT_EQ(mods::findPackFile("banner.dds"), "") << "before any load";
    initOn(m_root);
    EXPECT_EQ(mods::findPackFile("banner.dds"), (m_root / "GKVE52" / "deep" / "Banner.DDS").string());
    EXPECT_EQ(mods::findPackFile("ONLY.png"), (m_root / "GKVP52" / "only.png").string());
    EXPECT_EQ(mods::findPackFile("folder.png"), "") << "a folder is no file";
    EXPECT_EQ(mods::findPackFile("linked.png"), "") << "linked folders are not entered";
    EXPECT_EQ(mods::findPackFile("none.png"), "");
    mods::toggleTexturesShown();
    ASSERT_TRUE(mods::texturesHidden());
    EXPECT_EQ(mods::findPackFile("only.png"), (m_root / "GKVP52" / "only.png").string()) << "hiding does not matter";
}

TEST_F(Packs, HostilePacksLoadWhatIsSound) {
    const fs::path pack = m_root / "GKVE52";
    writePng(pack / texName(71), 4, 4);
    std::vector<uint8_t> truncated = pngBytes(8, 8);
    // Half of the file keeps the PNG signature and the header, so the damage shows only while the
    // image data is read.
    truncated.resize(truncated.size() / 2);
    writeBytes(pack / texName(72), truncated);
    std::vector<uint8_t> corrupt = pngBytes(8, 8);
    // The first 16 bytes are the PNG signature and the length and type of the header chunk. They
    // stay, so the file still passes for a PNG, while the image size and everything after it is
    // wrong.
    for (size_t i = 16; i < corrupt.size(); ++i) corrupt[i] ^= 0xA5;
    writeBytes(pack / texName(73), corrupt);
    touch(pack / texName(74));  // empty
    // The digits in this name are hexadecimal, so it does not equal texName(75), which ends in
    // 4b_6.png. Its 7 bytes are the magic word and the beginning of the 124-byte header.
    writeBytes(pack / "tex1_8x8_0000000000000075_6.dds", {'D', 'D', 'S', ' ', 124, 0, 0});  // a header cut short
    touch(pack / "tex1_8x8_zz_6.png");      // names that do not parse
    touch(pack / "tex1_8x8_0000000000000076_6.png.bak");
    touch(pack / "tex1_.dds");
    writePng(pack / "\xff\xfe" / texName(77), 4, 4);
    // These links lead back into the pack and the own folder, or out to the whole file system. The
    // exact counts of packs and textures below would not hold if the walks took in what lies
    // behind them.
    fs::create_symlink(".", pack / "self");
    fs::create_symlink("/", pack / "top");
    fs::create_symlink(".", m_root / "self");
    fs::create_symlink("/", m_root / "top");
    // A marked pack with nothing sound in it.
    touch(m_root / "Broken" / "x" / "GKV.txt");
    touch(m_root / "Broken" / "tex1_nothing.dds");
    // An image without a tex1_ name beside a tex1_ file: the note has to speak of the one texture
    // file and not of two images.
    writeBytes(m_root / "Broken" / "notes.png", truncated);
    // A marked pack whose folder name is not UTF-8.
    touch(m_root / "\xc3\x28 pack" / "all.txt");
    // The byte c3 opens a two-byte character, but 28 cannot continue it, so the folder name is not
    // valid UTF-8 and any conversion to text on the way would fail or change it.
    writePng(m_root / "\xc3\x28 pack" / texName(78), 4, 4);

    rt::settings::get().prefetch_textures = true;
    const auto before = kiln::texture::prefetch_status();
    initOn(m_root);
    const auto& packs = mods::loadedPacks();
    ASSERT_EQ(packs.size(), 3u);
    EXPECT_EQ(packs[0].path, pack.string());
    EXPECT_EQ(packs[0].textures, 6u) << "every parsable name registers: 71 to 75 and 77";
    // The ID folder is known to come first, but marked packs follow in the order the directory
    // lists them, which is not fixed. They are therefore looked up by path.
    const auto byPath = [&](const fs::path& p) -> const mods::PackInfo* {
        for (const auto& info : packs) {
            if (info.path == p.string()) return &info;
        }
        return nullptr;
    };
    const mods::PackInfo* broken = byPath(m_root / "Broken");
    const mods::PackInfo* odd = byPath(m_root / "\xc3\x28 pack");
    ASSERT_NE(broken, nullptr);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(broken->textures, 0u);
    EXPECT_EQ(broken->note,
              "1 texture file (tex1_...) is in it, but none could be registered (their names are not in Dolphin's "
              "format)");
    EXPECT_EQ(odd->textures, 1u);
    EXPECT_EQ(mods::loadedTextureCount(), 7u);
    // Only the sound images load: three 4x4 images; each broken one is passed over with one warning.
    EXPECT_EQ(prefetchedBytesAfterIdle() - before.bytes, 3u * 4 * 4 * 4);
    const auto after = kiln::texture::prefetch_status();
    EXPECT_EQ(after.total - before.total, 7u);
    // A failed load counts as done too, so done reaches the total of 7 although only three images
    // were charged.
    EXPECT_EQ(after.done - before.done, 7u);
    for (uint64_t h : {72, 73, 74}) {
        EXPECT_TRUE(kiln_test::logged_prefix(KILN_LOG_WARNING, "kiln::texture",
                                             "texture_replacement: failed to load texture " + (pack / texName(h)).string()))
            << h;
    }
    // The path is returned with its raw bytes, including the folder name that is not UTF-8.
    EXPECT_EQ(mods::findPackFile(texName(77)), (pack / "\xff\xfe" / texName(77)).string());
}

}  // namespace
