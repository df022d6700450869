// Writes the golden pictures of the on-screen tests (tests/rt/picture_test.cpp) from our own model of them
// (picture_model.cpp, touch_model.cpp, prompt_model.cpp): picture_golden <folder> writes picture_scene.png,
// picture_selftest.png, the touch controls' pictures and prompts_xbox.png there.
#include "tests/support/picture_model.h"
#include "tests/support/prompt_model.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: picture_golden <folder>\n");
        return 2;
    }
    const std::string folder = argv[1];
    std::string error;
    if (!test_support::writePng(folder + "/picture_scene.png", test_support::modelPictureScene(), error) ||
        !test_support::writePng(folder + "/picture_selftest.png", test_support::modelSelfTest(), error) ||
        !test_support::writePng(folder + "/prompts_xbox.png", test_support::modelPromptScene({0, 2, 1, 3}), error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    for (const test_support::TouchPicture& p : test_support::touchPictures()) {
        if (!test_support::writePng(folder + "/" + p.file, test_support::modelTouchPicture(p), error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}
