// The input router: host input as one stream of events, handed to a stack of prioritised layers. A press is
// remembered as a route, so its release, repeats and stick motion reach exactly the layers that saw the press.
// Changes made while an event is delivered are queued and applied afterwards, in call order. Event thread only.
#pragma once

#include <SDL3/SDL.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kiln::input {

struct InputSource {
    enum class Kind : uint32_t { Keyboard = 0, Mouse = 1, Gamepad = 2, Touch = 3, Device = 4 };
    // Only virtual sources take injected events and can be destroyed.
    enum class Origin : uint32_t { Platform = 0, Virtual = 1 };

    uint64_t id = 0;  // from 1 upward, never reused; 0 is no source
    Kind kind = Kind::Keyboard;
    Origin origin = Origin::Platform;
};
static_assert(sizeof(InputSource) == 16);

enum class PointerPhase : uint32_t { Move = 0, Down = 1, Up = 2, Cancel = 3 };

// SDL_SensorType minus 1; values above 5 are invalid everywhere.
enum class SensorKind : uint8_t { Accel = 0, Gyro = 1, AccelLeft = 2, GyroLeft = 3, AccelRight = 4, GyroRight = 5 };
inline constexpr uint32_t kSensorKinds = 6;

// What the layers want of the cursor; AutoHide shows it for 2 s after mouse activity.
enum class PointerMode : uint32_t { None = 0, Visible = 1, AutoHide = 2, Hidden = 3, Relative = 4 };

enum class TextInputState : uint32_t { Ended = 0, Requested = 1, Suspended = 2, Active = 3, Failed = 4 };

// The rectangle of the edited text in window pixels; cursor is its offset from the left edge.
struct TextInputArea {
    int32_t x = 0, y = 0, w = 0, h = 0;
    int32_t cursor = 0;
    bool operator==(const TextInputArea&) const = default;
};

struct TextInputOptions {
    enum ContentType : uint32_t { Text = 0, Number = 1, Verbatim = 2 };  // verbatim: no capitalisation or correction
    uint32_t contentType = Text;
    bool multiline = false;
    std::optional<TextInputArea> area;
};
static_assert(sizeof(TextInputOptions) == 32);

struct KeyChanged {
    uint32_t scancode = 0;  // SDL_Scancode
    uint32_t key = 0;       // SDL_Keycode
    uint16_t mod = 0;
    bool down = false;
    bool repeat = false;
};
struct ButtonChanged {
    uint32_t button = 0;  // SDL_GamepadButton
    bool down = false;
};
struct AxisChanged {
    uint32_t axis = 0;  // SDL_GamepadAxis
    float value = 0.0f;  // sticks -1..1, triggers 0..1
};
struct PointerChanged {
    uint64_t pointer = 0;  // 0 for the mouse, the SDL finger id for touch
    PointerPhase phase = PointerPhase::Move;
    float x = 0.0f, y = 0.0f, dx = 0.0f, dy = 0.0f;  // window coordinates
    uint8_t button = 0;                            // SDL mouse button, 0 when none
    float pressure = 0.0f;
    uint16_t mods = 0;
};
struct Scroll {
    float x = 0.0f, y = 0.0f;    // pointer position
    float dx = 0.0f, dy = 0.0f;  // wheel amounts
    uint16_t mods = 0;
};
struct TextInput {
    std::string text;
};
struct TextEditing {
    std::string text;
    int32_t start = 0;
    int32_t length = 0;
};
// Everything the source held is void for the receiving layer.
struct Cancelled {};
struct SourceChanged {
    enum class Change : uint32_t { Added = 0, Removed = 1, Remapped = 2 };
    Change change = Change::Added;
};
struct SensorChanged {
    SensorKind sensor = SensorKind::Accel;
    std::array<float, 3> values{};
    uint64_t sensorTimestamp = 0;  // ns, the sensor's own clock
};
struct TextInputStateChanged {
    uint64_t request = 0;
    TextInputState state = TextInputState::Ended;
};

// Consumers switch on the index, so the order of the alternatives is fixed.
using InputPayload = std::variant<KeyChanged, ButtonChanged, AxisChanged, PointerChanged, Scroll, TextInput,
                                  TextEditing, Cancelled, SourceChanged, SensorChanged, TextInputStateChanged>;

struct InputEvent {
    InputSource source;      // overwritten with the registered source's record at dispatch
    uint64_t timestamp = 0;  // ns on SDL's tick clock; 0 becomes the time of dispatch
    InputPayload payload;
};

struct SensorSample {
    std::array<float, 3> values{};
    uint64_t timestamp = 0;
    bool present = false;
};

// What one source holds; all zero means nothing held.
struct SourceState {
    std::array<SensorSample, kSensorKinds> sensors{};
    std::array<uint64_t, 8> keys{};  // by SDL_Scancode; valid scancodes are 1-511
    uint32_t mouseButtons = 0;       // bit b-1 for mouse button b (1-32)
    uint64_t gamepadButtons = 0;     // bit b for SDL_GamepadButton b (0-25)
    std::array<float, 6> axes{};     // by SDL_GamepadAxis

    bool key(uint32_t scancode) const;
    bool mouse_button(uint32_t button) const;
    bool gamepad_button(uint32_t button) const;
    float axis(uint32_t axis) const;

    // Out-of-range codes are not stored; Cancelled releases everything.
    void apply(const InputEvent& event);
};

using LayerEventFn = bool (*)(const InputEvent& event, void* user);  // true: consumed
using LayerCaptureFn = bool (*)(const InputSource& source, void* user);
using LayerPointerModeFn = PointerMode (*)(void* user);

struct LayerDescriptor {
    const char* name = nullptr;  // null is the empty name
    int32_t priority = 0;        // higher sees events first
    LayerEventFn on_event = nullptr;
    LayerCaptureFn captures = nullptr;  // claims a source from every lower layer
    LayerPointerModeFn pointer_mode = nullptr;
    void* user = nullptr;
    bool enabled = true;
};

inline constexpr int32_t kHighestPriority = 0x7fffffff;

// Layers.
uint64_t register_layer(const LayerDescriptor& descriptor);
void unregister_layer(uint64_t id);
void set_layer_enabled(uint64_t id, bool enabled);
bool captured_above(uint64_t source, int32_t priority);
PointerMode pointer_mode();
// Applies what was queued; does nothing from inside a layer callback.
void reconcile();

// Sources.
InputSource keyboard_source();
InputSource mouse_source();
InputSource device_source();
InputSource touch_source();
std::vector<InputSource> sources();
std::optional<InputSource> find_source(uint64_t id);
std::string source_name(uint64_t id);
uint64_t source_for_gamepad(uint32_t instance);
uint32_t gamepad_for_source(uint64_t id);
InputSource create_source(InputSource::Kind kind, std::string_view name);
void destroy_source(uint64_t id);
void inject(InputEvent event);
bool raw_button_pressed(uint64_t source, uint32_t button);
float raw_axis(uint64_t source, uint32_t axis);
std::optional<SensorSample> raw_sensor(uint64_t source, SensorKind kind);

// Text input. A layer asks for typed text; the newest request of the highest layer is served while the window has
// focus, and its layer alone gets the text. States reach the layers as TextInputStateChanged events.
uint64_t begin_text_input(uint64_t layer, const TextInputOptions& options);  // 0: the layer is not registered
bool update_text_input(uint64_t request, const TextInputOptions& options);
void end_text_input(uint64_t request);
TextInputState text_input_state(uint64_t request);

// Owns one request and ends it when destroyed.
class TextInputSession {
public:
    TextInputSession() = default;
    explicit TextInputSession(uint64_t request) : m_request(request) {}
    TextInputSession(TextInputSession&& other) noexcept : m_request(std::exchange(other.m_request, 0)) {}
    TextInputSession& operator=(TextInputSession&& other) noexcept {
        if (this != &other) reset(std::exchange(other.m_request, 0));
        return *this;
    }
    ~TextInputSession() { reset(); }
    uint64_t id() const { return m_request; }
    void reset(uint64_t request = 0) {
        if (m_request != 0) end_text_input(m_request);
        m_request = request;
    }

private:
    uint64_t m_request = 0;
};

namespace detail {

// The platform's text input, driven for the active request.
class TextInputBackend {
public:
    virtual ~TextInputBackend() = default;
    virtual bool start(const TextInputOptions& options) = 0;
    virtual void stop() = 0;
    virtual void clear_composition() = 0;
    virtual void set_area(const std::optional<TextInputArea>& area) = 0;
};

void set_text_input_backend(TextInputBackend* backend);
// The window text input belonged to is gone: every request ends and the backend is forgotten.
void text_window_destroyed();

InputSource add_gamepad(uint32_t instance, std::string_view name, const SourceState& initial);
void remove_gamepad(uint32_t instance);
void remap_gamepad(uint32_t instance);
void dispatch(InputEvent event, const SDL_Event* sdlEvent);
// The SDL event being dispatched; null outside a dispatch and for injected events.
const SDL_Event* current_sdl_event();
void focus_lost();
void focus_gained();
// A new router whose counters continue from the current ones: layers, sources and routes go without events.
void reset();

}  // namespace detail
}  // namespace kiln::input
