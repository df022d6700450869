// The headless menu harness (menu_harness.h).
#include "tests/rt/menu/menu_harness.h"

#include <imgui_impl_sdl3.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace menu_test {
namespace {

// Runs the menu's own event, frame and draw code in one process on a clock that moves only through
// advance(). The input helpers merely queue SDL events; pump() delivers them, frame() pumps before
// it opens an ImGui frame, and drawMenuFrame() first moves the clock. The clock and the list of
// recorded draws are statics that the hooks write to or read from, so two harnesses alive at once
// would share them. The constructor rewinds both and the destructor unhooks them.
uint64_t s_nowNs = 100ull * 1000000000ull;
std::vector<rt::gfx::detail::DrawCall> s_drawn;

uint64_t clockNs() { return s_nowNs; }
void recordCall(const rt::gfx::detail::DrawCall& call) { s_drawn.push_back(call); }

}  // namespace

Harness::Harness(float width, float height, bool initMenu) {
    // Set before SDL_Init, which picks the video driver; the last argument replaces a value
    // already in the environment.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // SDL's event pump then leaves joysticks alone, so pad state moves only when pump() or
    // detachPads() updates it.
    SDL_SetHint(SDL_HINT_AUTO_UPDATE_JOYSTICKS, "0");
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    EXPECT_TRUE(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD | SDL_INIT_JOYSTICK)) << SDL_GetError();
    m_window = SDL_CreateWindow("menu test", int(width), int(height), 0);
    EXPECT_NE(m_window, nullptr) << SDL_GetError();
    rt::gfx::detail::resetForTests();
    s_nowNs = 100ull * 1000000000ull;
    m_lastFrame = now();
    rt::gfx::detail::setClockForTests(clockNs);
    rt::gfx::detail::setDrawRecorderForTests(recordCall);
    s_drawn.clear();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Null names keep ImGui from reading or writing its settings and log files, so nothing carries
    // over between runs.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(width, height);
    ImGui_ImplSDL3_InitForOther(m_window);
    if (initMenu) {
        const KilnWindowSize size{uint32_t(width), uint32_t(height), 640, 528, uint32_t(width), uint32_t(height), 1.0f};
        rt::gfx::menuImGuiInit(&size);
    }
    // No renderer backend builds the atlas, and NewFrame needs one; it is built after
    // menuImGuiInit so that the menu's fonts are in it.
    io.Fonts->Build();
    // Drops what start-up queued, such as window events, so the first pump delivers only what the
    // test pushes.
    SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
}

Harness::~Harness() {
    detachPads();
    ImGui_ImplSDL3_Shutdown();
    ImGui::DestroyContext();
    rt::gfx::detail::setClockForTests(nullptr);
    rt::gfx::detail::setDrawRecorderForTests(nullptr);
    rt::gfx::detail::resetForTests();
    if (m_window != nullptr) SDL_DestroyWindow(m_window);
    SDL_Quit();
}

double Harness::now() const { return double(s_nowNs) / 1e9; }
// The added half rounds to the nearest nanosecond: 1/60 s adds 16666667. Seconds must not be
// negative, as the sum is cast to an unsigned type.
void Harness::advance(double seconds) { s_nowNs += uint64_t(seconds * 1e9 + 0.5); }

void Harness::pump() {
    SDL_UpdateJoysticks();
    SDL_PumpEvents();
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        rt::gfx::menuEvent(&e);
        ImGui_ImplSDL3_ProcessEvent(&e);
    }
}

void Harness::frame(const std::function<void()>& body) {
    pump();
    ImGuiIO& io = ImGui::GetIO();
    const double dt = now() - m_lastFrame;
    // ImGui wants a positive frame time, so a frame with the clock standing still counts as 1/60
    // s.
    io.DeltaTime = dt > 0 ? float(dt) : 1.0f / 60;
    m_lastFrame = now();
    ImGui::NewFrame();
    if (body) body();
    ImGui::EndFrame();
}

bool Harness::drawMenuFrame(double dt) {
    advance(dt);
    bool result = true;
    frame([&] { result = rt::gfx::drawMenu(rt::settings::get(), float(now())); });
    return result;
}

void Harness::key(SDL_Keycode k, bool down, bool repeat, SDL_Keymod mod, SDL_Scancode scancode) {
    SDL_Event e{};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.windowID = SDL_GetWindowID(m_window);
    e.key.key = k;
    e.key.scancode = scancode != SDL_SCANCODE_UNKNOWN ? scancode : SDL_GetScancodeFromKey(k, nullptr);
    e.key.mod = mod;
    e.key.down = down;
    e.key.repeat = repeat;
    SDL_PushEvent(&e);
}

void Harness::mouseMove(float x, float y) {
    SDL_Event e{};
    e.type = SDL_EVENT_MOUSE_MOTION;
    e.motion.windowID = SDL_GetWindowID(m_window);
    e.motion.which = 1;
    e.motion.x = x;
    e.motion.y = y;
    SDL_PushEvent(&e);
}

void Harness::mouseButton(int button, bool down, float x, float y) {
    SDL_Event e{};
    e.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
    e.button.windowID = SDL_GetWindowID(m_window);
    e.button.which = 1;
    e.button.button = Uint8(button);
    e.button.down = down;
    e.button.clicks = 1;
    e.button.x = x;
    e.button.y = y;
    SDL_PushEvent(&e);
}

void Harness::mouseWheel(float y) {
    SDL_Event e{};
    e.type = SDL_EVENT_MOUSE_WHEEL;
    e.wheel.windowID = SDL_GetWindowID(m_window);
    e.wheel.which = 1;
    e.wheel.y = y;
    SDL_PushEvent(&e);
}

void Harness::finger(Uint32 type, SDL_FingerID id, float x, float y) {
    SDL_Event e{};
    e.type = type;
    e.tfinger.windowID = SDL_GetWindowID(m_window);
    e.tfinger.touchID = 1;
    e.tfinger.fingerID = id;
    e.tfinger.x = x;
    e.tfinger.y = y;
    e.tfinger.pressure = 1;
    SDL_PushEvent(&e);
}

input_test::VirtualPad& Harness::attachPad(uint16_t vendor, uint16_t product, const char* name) {
    // Held by pointer, so the reference returned stays valid when a later attachPad grows the
    // vector.
    m_pads.push_back(std::make_unique<input_test::VirtualPad>(input_test::PadDesc(name, vendor, product)));
    input_test::VirtualPad& pad = *m_pads.back();
    SDL_Gamepad* gamepad = SDL_OpenGamepad(pad.id);
    EXPECT_NE(gamepad, nullptr) << SDL_GetError();
    m_gamepads.push_back(gamepad);
    pump();
    return pad;
}

void Harness::detachPads() {
    // The handles are closed before their virtual devices go; the update and flush after that
    // discard the removal events, and any others still queued.
    for (SDL_Gamepad* g : m_gamepads)
        if (g != nullptr) SDL_CloseGamepad(g);
    m_gamepads.clear();
    m_pads.clear();
    SDL_UpdateJoysticks();
    SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
}

const std::vector<rt::gfx::detail::DrawCall>& Harness::drawn() const { return s_drawn; }
void Harness::clearDrawn() { s_drawn.clear(); }

// The result points into the record, so it dies with clearDrawn() and may dangle once more is
// drawn.
const rt::gfx::detail::DrawCall* Harness::findText(const std::string& text, bool contains) const {
    for (const rt::gfx::detail::DrawCall& c : s_drawn)
        if (c.kind == rt::gfx::detail::DrawCall::Text && (contains ? c.text.find(text) != std::string::npos : c.text == text))
            return &c;
    return nullptr;
}

}  // namespace menu_test
