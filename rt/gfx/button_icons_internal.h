// What the button-prompt images and the prompt banner share: the faces and their strokes, the drawing of a button,
// and the prompt state, which the banner reads on the GX worker while the game thread updates it.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace rt::gfx::icons {

// The prompt styles.
enum Style : int { kXbox = 0, kPlayStation = 1, kSwitch = 2 };
inline constexpr const char* kStyleNames[3] = {"Xbox", "PlayStation", "Switch"};

// One face button of a style, by its SDL face position (0 south, 1 east, 2 west, 3 north).
struct Face {
    uint32_t position;
    char code;  // selects the strokes
    const char* name;
    float r, g, b;
};
extern const Face kFaces[3][4];

// A line segment of a letter, in a box from -0.5 to 0.5 on both axes, y pointing down.
struct Segment {
    float x0, y0, x1, y1;
};
std::vector<Segment> letterStrokes(char code);

// A face button drawn at size x size pixels: RGBA8, straight alpha, rows from the top.
std::vector<uint8_t> drawButton(const Face& face, int style, int size);

// The prompt state: replacements active, the style, the face position shown for GameCube A, B, X and Y. Guarded by
// promptMutex, which the banner's capture and composing also hold.
struct PromptState {
    bool on = false;
    int style = 0;
    int shown[4] = {};
};
std::mutex& promptMutex();
PromptState& promptState();

// Rebuilds or removes the banner replacement for the current prompt state; the caller holds promptMutex.
void composeBaked();

}  // namespace rt::gfx::icons
