// SDL 3 links and works here: the dummy video driver comes up, makes a window, and reports events.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <string>

// The GameCube pad type is what makes SDL 3.4 (not 3.2) necessary.
static_assert(SDL_GAMEPAD_TYPE_GAMECUBE == 11, "SDL 3.4 or newer is required");

TEST(SdlSmoke, DummyVideoDriverMakesAWindowAndPumpsEvents) {
    ASSERT_TRUE(SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "dummy"));
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS)) << SDL_GetError();
    EXPECT_EQ(std::string(SDL_GetCurrentVideoDriver()), "dummy");

    SDL_Window* window = SDL_CreateWindow("smoke", 320, 240, 0);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    int w = 0, h = 0;
    EXPECT_TRUE(SDL_GetWindowSize(window, &w, &h));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);

    SDL_Event pushed{};
    pushed.type = SDL_EVENT_USER;
    pushed.user.code = 42;
    ASSERT_TRUE(SDL_PushEvent(&pushed));
    bool seen = false;
    SDL_Event e;
    while (SDL_PollEvent(&e)) seen |= e.type == SDL_EVENT_USER && e.user.code == 42;
    EXPECT_TRUE(seen);

    SDL_DestroyWindow(window);
    SDL_Quit();
}

TEST(SdlSmoke, VersionIsAtLeast34) {
    const int v = SDL_GetVersion();
    EXPECT_GE(SDL_VERSIONNUM_MAJOR(v) * 100 + SDL_VERSIONNUM_MINOR(v), 304);
}
