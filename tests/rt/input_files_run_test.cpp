// The program's start-up with a FIFO, a socket or a link to /dev/zero where the user folder (--data) holds its
// input files: cache/input.json, or on a first run the older controller_ports.dat and keyboard_bindings.dat. The
// program must come up and draw (tests/guest/e2e/picture.c's display copies) in a window of the test's own Xvfb
// server, say why it left the file alone, and leave the thing where it was.
#include "tests/support/child_process.h"
#include "tests/support/disc_writers.h"
#include "tests/support/dol_writer.h"
#include "tests/support/special_files.h"
#include "tests/support/x_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::SpecialFile;

namespace {

// What the guest reports once its first frames are written.
constexpr const char* kDrawn = "picture: ";
constexpr auto kBootLimit = 180s;

class InputFilesRun : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("cvn_input_files_" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "work");
        image = (root / "copies.iso").string();
        std::string error;
        ASSERT_TRUE(testsupport::writeProgramIso(std::string(CVN_GUEST_DIR) + "/e2e_copies.dol", image, error))
            << error;
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(root);
    }

    fs::path root;
    std::string image;
};

TEST_F(InputFilesRun, ASpecialFileAtAnInputFileNameNeitherStopsStartUpNorIsTouched) {
    ASSERT_TRUE(test_support::x_server().running());
    struct Case {
        SpecialFile kind;
        std::vector<const char*> names;  // relative to the user folder's cache folder
        std::vector<const char*> said;   // log lines the start-up must write
    };
    // The legacy files are read only on the run that creates input.json; each kind stands at each legacy name once.
    const Case cases[] = {
        {SpecialFile::Fifo, {"input.json"}, {"input.json is not a regular file"}},
        {SpecialFile::Socket, {"input.json"}, {"input.json is not a regular file"}},
        {SpecialFile::DevZero, {"input.json"}, {"input.json is not a regular file"}},
        {SpecialFile::Fifo,
         {"controller_ports.dat", "keyboard_bindings.dat"},
         {"controller_ports.dat is not a regular file", "keyboard_bindings.dat is not a regular file"}},
        {SpecialFile::Socket,
         {"controller_ports.dat", "keyboard_bindings.dat"},
         {"controller_ports.dat is not a regular file", "keyboard_bindings.dat is not a regular file"}},
        {SpecialFile::DevZero,
         {"controller_ports.dat", "keyboard_bindings.dat"},
         {"controller_ports.dat is not a regular file", "keyboard_bindings.dat is not a regular file"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string tag = std::to_string(n++);
        SCOPED_TRACE(std::string(testsupport::special_name(c.kind)) + " at " + c.names[0]);
        const fs::path data = root / ("data_" + tag);
        fs::create_directories(data / "cache");
        std::vector<fs::path> made;
        for (const char* name : c.names) {
            made.push_back(data / "cache" / name);
            ASSERT_TRUE(testsupport::make_special(made.back(), c.kind)) << std::strerror(errno);
        }
        const std::map<std::string, std::string> env = {{"CVN_LOG_STDERR", "1"},
                                                        {"CVN_NO_AUDIO", "1"},
                                                        {"CVN_LAUNCHER", "0"},
                                                        {"CVN_BACKEND", "vulkan"},
                                                        {"CVN_WINDOW", "640x480"},
                                                        {"CVN_SET", "vsync=0"},
                                                        {"DISPLAY", getenv("DISPLAY") ? getenv("DISPLAY") : ""}};
        testsupport::BackgroundChild child(CVN_PROGRAM, {"--disc", image, "--data", data.string()}, env, root / "work",
                                           root / (tag + ".log"));
        bool drawn = false;
        // A start-up stuck in an open gets writers that leave at once, so it ends instead of hanging the test.
        EXPECT_TRUE(testsupport::returns_without_a_writer([&] { drawn = child.waitFor(kDrawn, kBootLimit); }, made,
                                                          60s));
        const bool alive = child.running();
        child.stop();
        const std::string log = child.log();
        EXPECT_TRUE(drawn) << log;
        EXPECT_TRUE(alive) << log;
        for (const char* line : c.said) EXPECT_THAT(log, HasSubstr(line));
        EXPECT_THAT(log, Not(HasSubstr("FATAL")));
        for (const fs::path& path : made) EXPECT_TRUE(testsupport::still_special(path, c.kind)) << path;
    }
}

}  // namespace
