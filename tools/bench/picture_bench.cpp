// Guest-to-screen latency of a frame (ms from the display copy's store in the gather pipe to the end of its
// present) and frames per second of the picture scene (tests/guest/e2e/picture.c) with V-Sync off on lavapipe:
// the interpreted test release with the bench's hook (picture_bench_hook.cpp) draws the scene in a 640 x 480
// window of an Xvfb server of this bench's own, once per figure. For developers; run by hand
// (build/tools/bench/picture_bench; CVN_BENCH_QUICK=1 for its smallest run).
#include "tests/support/child_process.h"
#include "tests/support/disc_writers.h"
#include "tests/support/dol_writer.h"
#include "tests/support/x_server.h"
#include "tools/bench/bench_size.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

int main() {
    if (!test_support::x_server().running()) {
        std::fprintf(stderr, "picture_bench: Xvfb did not start\n");
        return 1;
    }
    const fs::path root = fs::temp_directory_path() / ("cvn_picture_bench_" + std::to_string(getpid()));
    fs::create_directories(root);
    testsupport::IsoSpec spec;
    spec.minSize = 1 << 20;
    std::string error;
    const fs::path image = root / "picture.iso";
    if (!testsupport::readFile(CVN_BENCH_DOL, spec.dol, error) ||
        !testsupport::writeFile(image.string(), testsupport::makeIso(spec).bytes, error)) {
        std::fprintf(stderr, "picture_bench: %s\n", error.c_str());
        return 1;
    }
    int status = 0;
    for (const char* mode : {"latency", "fps"}) {
        const std::map<std::string, std::string> env = {
            {"DISPLAY", getenv("DISPLAY")}, {"CVN_PICTURE_BENCH", mode},   {"CVN_LOG_STDERR", "1"},
            {"CVN_NO_AUDIO", "1"},          {"CVN_BACKGROUND", "1"},       {"CVN_LAUNCHER", "0"},
            {"CVN_BACKEND", "vulkan"},      {"CVN_WINDOW", "640x480"},     {"CVN_SET", "vsync=0"},
            {"CVN_CACHE_DIR", (root / "cache").string()}, {"CVN_BENCH_QUICK", bench::quick() ? "1" : ""}};
        const testsupport::ChildRun r =
            testsupport::runChild(CVN_BENCH_PROGRAM, {"--disc", image.string(), "--data", (root / "data").string()},
                                  env, root);
        std::istringstream lines(r.out);
        bool reported = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("picture bench: ", 0) != 0) continue;
            std::printf("%s\n", line.c_str());
            reported = true;
        }
        if (!reported || r.status != 0) {
            std::fprintf(stderr, "picture_bench: the %s run ended with status %d and no figure:\n%s\n", mode,
                         r.status, r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0).c_str());
            status = 1;
        }
    }
    fs::remove_all(root);
    return status;
}
