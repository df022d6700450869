// Writes the translator's disc test disc as an RVZ image and its release folder, for the translation of that disc
// at build time: make_recomp_disc GUEST_DIR OUT_DIR gives OUT_DIR/disc.rvz and OUT_DIR/config/RDSC01/. The layout
// leaves module B's disc file out: the build names it on the translator's command line.
#include "tests/tools/recomp_disc_fixture.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: make_recomp_disc GUEST_DIR OUT_DIR\n");
        return 2;
    }
    std::string err;
    const auto p = recompdisc::load(argv[1], &err);
    if (!p) {
        fprintf(stderr, "make_recomp_disc: %s\n", err.c_str());
        return 1;
    }
    const std::filesystem::path out = argv[2];
    std::filesystem::create_directories(out);
    recompdisc::writeRelease(out / "config" / "RDSC01", *p, recompdisc::layoutText(*p, ""));
    if (!testsupport::writeFile((out / "disc.rvz").string(), testsupport::makeWia(recompdisc::discImage(*p), {}), err)) {
        fprintf(stderr, "make_recomp_disc: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
