// Writes the golden pictures of the placement test (tests/kiln/gx/placement_screen_test.cpp) from our own model of
// its scene (placement_model.cpp): placement_golden <folder> writes placement_4x3.png, placement_16x10.png and
// placement_16x9.png there.
#include "tests/support/placement_model.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: placement_golden <folder>\n");
        return 2;
    }
    struct Picture {
        const char* file;
        uint32_t width, height;
    };
    for (const Picture& p : {Picture{"placement_4x3.png", 640, 480}, Picture{"placement_16x10.png", 960, 600},
                             Picture{"placement_16x9.png", 1024, 576}}) {
        std::string error;
        const std::string path = std::string(argv[1]) + "/" + p.file;
        if (!test_support::writePng(path, test_support::modelPlacementScene(p.width, p.height), error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}
