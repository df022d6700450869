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
// The distance in stroke units from (x, y) to the nearest segment (a segment of zero length counts as its start
// point); 1e9 without segments.
float strokeDistance(const std::vector<Segment>& segments, float x, float y);

// A face button drawn at size x size pixels: RGBA8, straight alpha, rows from the top.
std::vector<uint8_t> drawButton(const Face& face, int style, int size);

// A pixel being drawn, channels 0..1, straight alpha.
struct Pixel {
    float r = 0, g = 0, b = 0, a = 0;
};
// Colour (r, g, b) with the given alpha laid over the pixel; nothing changes when the result would be clear.
void compositeOver(Pixel& p, float r, float g, float b, float alpha);
// A channel as a byte: 0 below 0, 255 above 1, else 255 v rounded with halves away from zero.
uint8_t channelByte(float v);

// The content hash of a game texture the prompts replace: GameCube A, B, X, Y (0..3) and the banner (4). Normally
// the game's own; CVN_PROMPT_HASHES ("a,b,x,y" or "a,b,x,y,banner", hexadecimal, read once) sets them for test
// programs, whose textures cannot have the game's content.
inline constexpr int kBannerTexture = 4;
uint64_t promptHash(int texture);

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

// The content hash by which the banner is recognised: the game's, or CVN_PROMPT_BANNER_HASH (hexadecimal, read once)
// so that tests can make a banner of their own.
uint64_t bannerHash();

}  // namespace rt::gfx::icons
