// SDL's text input on a real window of SDL's x11 driver against an Xvfb server of the test's own: a request starts
// and stops it with its area, and text events pumped through the window layer reach the requesting layer only.
#include "x11_fixture.h"

#include "kiln/input/sdl_input.h"

namespace {

using input_test::TestLayer;
namespace in = kiln::input;

class SdlTextInput : public input_test::X11Window {
protected:
    void SetUp() override {
        X11Window::SetUp();
        in::detail::focus_gained();  // whatever the server's window manager did with the focus
    }
    // A text event as SDL queues one, taken through the window layer's pump.
    static void type(const char* text) {
        SDL_Event e{};
        e.type = SDL_EVENT_TEXT_INPUT;
        e.text.timestamp = SDL_GetTicksNS();
        e.text.text = text;  // read while the pump below delivers it
        ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError();
        kiln::window::poll_events();
    }
    static std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const std::string& line : take()) {
            if (line.find(" text ") != std::string::npos) out.push_back(line);
        }
        return out;
    }
};

TEST_F(SdlTextInput, ARequestDrivesSdlsTextInputAndGetsTheText) {
    add("below", 5);
    TestLayer& field = add("field", 10);
    EXPECT_FALSE(SDL_TextInputActive(window));

    in::TextInputOptions options;
    options.contentType = in::TextInputOptions::Verbatim;
    options.area = in::TextInputArea{40, 50, 200, 20, 12};
    const uint64_t request = in::begin_text_input(field.id, options);
    EXPECT_EQ(in::text_input_state(request), in::TextInputState::Active);
    EXPECT_TRUE(SDL_TextInputActive(window));
    SDL_Rect rect{};
    int cursor = -1;
    ASSERT_TRUE(SDL_GetTextInputArea(window, &rect, &cursor));
    EXPECT_EQ((std::vector<int>{rect.x, rect.y, rect.w, rect.h, cursor}), (std::vector<int>{40, 50, 200, 20, 12}));

    take();
    type("Ärger");
    EXPECT_EQ(texts(), std::vector<std::string>{"field text Ärger"});

    in::detail::focus_lost();
    EXPECT_FALSE(SDL_TextInputActive(window)) << "no text input without focus";
    in::detail::focus_gained();
    EXPECT_TRUE(SDL_TextInputActive(window));

    in::end_text_input(request);
    EXPECT_FALSE(SDL_TextInputActive(window));
    take();
    type("nobody");
    EXPECT_TRUE(texts().empty());
}

TEST_F(SdlTextInput, WithoutAWindowTheRequestFails) {
    TestLayer& field = add("field", 10);
    kiln::window::destroy_window();
    const uint64_t request = in::begin_text_input(field.id, in::TextInputOptions{});
    EXPECT_EQ(in::text_input_state(request), in::TextInputState::Failed) << "the backend is gone with the window";
    in::sdl::initialize_text_input();  // installed again: no window, so no focus
    EXPECT_EQ(in::text_input_state(request), in::TextInputState::Suspended);
    in::detail::focus_gained();
    EXPECT_EQ(in::text_input_state(request), in::TextInputState::Failed) << "no window to start on";
}

}  // namespace
