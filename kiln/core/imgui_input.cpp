// Dear ImGui's input layer on the router and the placement of the platform's text input at ImGui's caret.
#include "kiln/core/imgui.h"

#include "kiln/core/window.h"
#include "kiln/input/router.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <variant>

namespace kiln::imgui {
namespace {

using input::InputSource;

// The router's id for this layer, which text sessions are begun on; 0 while unregistered.
uint64_t g_inputLayer = 0;
input::TextInputSession g_textSession;
// The widget and options of the current session, kept so that place_ime can tell whether to keep,
// update or replace it.
ImGuiID g_textWidget = 0;
input::TextInputOptions g_textOptions;

// Answers from the flags ImGui set in its last NewFrame; sources other than mouse and keyboard are
// never claimed.
bool wants(const InputSource& source) {
    const ImGuiIO& io = ImGui::GetIO();
    switch (source.kind) {
    case InputSource::Kind::Mouse: return io.WantCaptureMouse;
    case InputSource::Kind::Keyboard: return io.WantCaptureKeyboard || io.WantTextInput;
    default: return false;
    }
}

bool captures(const InputSource& source, void*) { return ImGui::GetCurrentContext() != nullptr && wants(source); }

// Text typed while the platform's text input was not active must not arrive later.
void drop_queued_text() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImVector<ImGuiInputEvent>& queue = g.InputEventsQueue;
    // Goes backwards because erase shifts the later entries down; going forwards would skip the
    // one after each erased event.
    for (int i = queue.Size - 1; i >= 0; --i) {
        if (queue[i].Type == ImGuiInputEventType_Text) queue.erase(queue.Data + i);
    }
    // Characters already moved out of the event queue wait here, so both places have to be
    // emptied.
    g.IO.InputQueueCharacters.resize(0);
}

bool on_event(const input::InputEvent& event, void*) {
    if (ImGui::GetCurrentContext() == nullptr) return false;
    const bool keyboard = event.source.kind == InputSource::Kind::Keyboard;
    if (!keyboard && event.source.kind != InputSource::Kind::Mouse) return false;
    ImGuiIO& io = ImGui::GetIO();
    // The cases are positions in the payload variant, so reordering its types changes what each
    // one handles; 5 is TextInput and 10 is TextInputStateChanged.
    switch (event.payload.index()) {
    case 5: io.AddInputCharactersUTF8(std::get<input::TextInput>(event.payload).text.c_str()); return true;
    case 6: return true;
    case 7:
        // Only the state of the device named by the source is cleared, so mouse buttons survive a
        // keyboard reset and the other way round.
        if (keyboard) io.ClearInputKeys();
        else io.ClearInputMouse();
        return false;
    case 10:
        if (std::get<input::TextInputStateChanged>(event.payload).state != input::TextInputState::Active) {
            drop_queued_text();
        }
        return false;
    default:
        // ImGui's SDL back end needs the original SDL event, so that is passed on instead of the
        // payload; with none current, ImGui is told nothing.
        if (const SDL_Event* sdl = input::detail::current_sdl_event(); sdl != nullptr) process_event(*sdl);
        return wants(event.source);
    }
}

int32_t round_half_away(float value) { return static_cast<int32_t>(std::lround(value)); }

bool same_options(const input::TextInputOptions& a, const input::TextInputOptions& b) {
    return a.contentType == b.contentType && a.multiline == b.multiline && a.area == b.area;
}

// ImGui calls this when its caret or wish for text input changes. It starts, moves or ends the
// text session to match.
void place_ime(ImGuiContext*, ImGuiViewport* viewport, ImGuiPlatformImeData* data) {
    if (!data->WantVisible) {
        g_textSession.reset();
        g_textWidget = 0;
        return;
    }
    const ImGuiIO& io = ImGui::GetIO();
    const KilnWindowSize size = window::get_window_size();
    // Turns ImGui units into window units: with a window 1280 wide and a display size of 640 the
    // factor is 2, so a caret at x 100 lands at 200.
    const float sx = io.DisplaySize.x > 0.0f ? static_cast<float>(size.width) / io.DisplaySize.x : 1.0f;
    const float sy = io.DisplaySize.y > 0.0f ? static_cast<float>(size.height) / io.DisplaySize.y : 1.0f;
    const ImVec2 origin = viewport != nullptr ? viewport->Pos : ImVec2(0.0f, 0.0f);
    input::TextInputOptions options;
    options.contentType = input::TextInputOptions::Text;
    options.multiline = false;
    input::TextInputArea area;
    area.x = round_half_away(sx * (data->InputPos.x - origin.x));
    area.y = round_half_away((data->InputPos.y - origin.y + data->InputLineHeight) * sy);
    area.w = 1;
    // A very small line height would round to 0, so the area is kept at least one unit high.
    area.h = std::max(1, round_half_away(sy * data->InputLineHeight));
    area.cursor = 0;
    options.area = area;

    const ImGuiID active = ImGui::GetActiveID();
    // The session goes on only for the same widget and while the platform has not ended it;
    // otherwise a new one replaces it.
    if (g_textWidget == active && g_textSession.id() != 0 &&
        input::text_input_state(g_textSession.id()) != input::TextInputState::Ended) {
        // Unchanged options are not sent again.
        if (!same_options(options, g_textOptions)) input::update_text_input(g_textSession.id(), options);
    } else {
        g_textSession = input::TextInputSession(input::begin_text_input(g_inputLayer, options));
    }
    g_textOptions = options;
    g_textWidget = active;
}

}  // namespace

namespace detail {

void initialize_input() {
    // Takes the place of the callback the SDL back end installed, which is why initialize calls
    // this last.
    ImGui::GetPlatformIO().Platform_SetImeDataFn = place_ime;
    input::LayerDescriptor layer;
    layer.name = "kiln.imgui";
    layer.priority = 200;
    layer.on_event = on_event;
    layer.captures = captures;
    layer.user = nullptr;
    layer.enabled = true;
    g_inputLayer = input::register_layer(layer);
}

void shutdown_input() {
    // The session was begun on this layer, so it ends before the layer is unregistered.
    g_textSession.reset();
    g_textWidget = 0;
    g_textOptions = {};
    if (ImGui::GetCurrentContext() != nullptr) ImGui::GetPlatformIO().Platform_SetImeDataFn = nullptr;
    if (g_inputLayer != 0) input::unregister_layer(g_inputLayer);
    g_inputLayer = 0;
}

uint64_t input_layer() { return g_inputLayer; }

}  // namespace detail
}  // namespace kiln::imgui
