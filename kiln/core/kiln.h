// The C face of the graphics, texture and input layer: the records the runtime hands in and gets back, and the
// entry points that drive start-up, event pumping and frames.
#pragma once

#include <SDL3/SDL.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum KilnLogLevel {
    KILN_LOG_DEBUG = 0,
    KILN_LOG_INFO = 1,
    KILN_LOG_WARNING = 2,
    KILN_LOG_ERROR = 3,
    KILN_LOG_FATAL = 4,
} KilnLogLevel;

// Any value above KILN_BACKEND_WEBGPU selects the null back end; KILN_BACKEND_NULL is the one used.
typedef enum KilnBackend {
    KILN_BACKEND_AUTO = 0,
    KILN_BACKEND_D3D11 = 1,
    KILN_BACKEND_D3D12 = 2,
    KILN_BACKEND_METAL = 3,
    KILN_BACKEND_VULKAN = 4,
    KILN_BACKEND_OPENGL = 5,
    KILN_BACKEND_OPENGLES = 6,
    KILN_BACKEND_WEBGPU = 7,
    KILN_BACKEND_NULL = 8,
} KilnBackend;

typedef enum KilnSurfaceType {
    KILN_SURFACE_SDL_WINDOW = 0,
    KILN_SURFACE_WAYLAND = 4,
    KILN_SURFACE_X11 = 5,
    KILN_SURFACE_NONE = 7,
} KilnSurfaceType;

typedef struct KilnSurfaceDesc {
    KilnSurfaceType type;
    uint32_t width;   // pixels
    uint32_t height;  // pixels
    float scale;      // pixels per window unit
    void* display;    // native display handle
    void* surface;    // native window or surface handle
} KilnSurfaceDesc;

typedef struct KilnWindowSize {
    uint32_t width;  // window units
    uint32_t height;
    uint32_t fbWidth;  // EFB render size
    uint32_t fbHeight;
    uint32_t surfaceWidth;  // pixels
    uint32_t surfaceHeight;
    float scale;
} KilnWindowSize;

// The message is passed with its length and is not NUL-terminated.
typedef void (*KilnLogCallback)(KilnLogLevel level, const char* module, const char* message, uint32_t length);
typedef void (*KilnImGuiInitCallback)(const KilnWindowSize* size);

typedef struct KilnStartupConfig {
    const char* appName;     // null: "Kiln"
    const char* configPath;  // null: SDL's preference folder for appName
    const char* cachePath;   // null: SDL's preference folder for appName
    const char* basePath;    // null: SDL's base folder
    KilnBackend backend;     // KILN_BACKEND_AUTO chooses
    int32_t msaaSamples;     // 0: 1
    uint16_t maxTextureAnisotropy;  // 0: 16
    bool vsync;
    bool startFullscreen;
    bool allowJoystickBackgroundEvents;
    bool pauseOnFocusLost;
    bool enableTextureDumping;
    bool allowSoftwareAdapter;
    bool enableDisplayCopies;
    int32_t windowPosX;  // either one negative: the system places the window
    int32_t windowPosY;
    uint32_t windowWidth;  // window units, used when the surface gives no size
    uint32_t windowHeight;
    const uint8_t* iconRGBA8;  // rows packed, 4 bytes a pixel; null: no icon
    uint32_t iconWidth;
    uint32_t iconHeight;
    KilnLogCallback logCallback;  // null: lines go to standard error
    KilnLogLevel logLevel;        // lowest level logged
    KilnImGuiInitCallback imguiInitCallback;
    uint32_t fifoProcessing;  // 1 inline and at each publish, 2 inline, anything else a decoder thread
    KilnSurfaceDesc surface;
} KilnStartupConfig;

typedef struct KilnStartupInfo {
    KilnBackend backend;
    const char* configPath;  // the layer's own copies
    const char* cachePath;
    SDL_Window* window;  // null without a window of the layer's own
    KilnWindowSize windowSize;
} KilnStartupInfo;

// Figures of the last finished frame and of the pipeline builders. Written without a lock by the render worker,
// the pipeline builders and the GX decoder: each field is a whole word, but fields may belong to different frames.
typedef struct KilnStats {
    uint32_t pipelinesQueued;
    uint32_t pipelinesCreated;
    uint32_t draws;
    uint32_t mergedDraws;
    uint32_t vertexBytes;
    uint32_t uniformBytes;
    uint32_t indexBytes;
    uint32_t storageBytes;
    uint32_t textureUploadBytes;
    uint32_t skippedDraws;
    uint32_t uberShaderDraws;
} KilnStats;

typedef enum KilnEventKind {
    KILN_EVENT_NONE = 0,  // ends the list
    KILN_EVENT_QUIT = 1,
    KILN_EVENT_SDL = 2,
    KILN_EVENT_WINDOW_MOVED = 3,
    KILN_EVENT_WINDOW_RESIZED = 4,
    KILN_EVENT_CONTROLLER_ADDED = 5,
    KILN_EVENT_CONTROLLER_REMOVED = 6,
    KILN_EVENT_PAUSED = 7,
    KILN_EVENT_UNPAUSED = 8,
    KILN_EVENT_DISPLAY_SCALE_CHANGED = 9,
} KilnEventKind;

typedef struct KilnEvent {
    uint32_t kind;  // KilnEventKind
    union {
        SDL_Event sdl;
        KilnWindowSize windowSize;
        struct {
            int32_t x;
            int32_t y;
        } position;
        uint32_t id;
    };
} KilnEvent;

// Fatal on failure: it returns only with the layer up.
KilnStartupInfo kiln_initialize(const KilnStartupConfig* config);
void kiln_shutdown(void);
// The events of this pump, ended by a KILN_EVENT_NONE record; valid until the next call.
const KilnEvent* kiln_update(void);
// False skips the frame: kiln_end_frame must then not be called for it.
bool kiln_begin_frame(void);
void kiln_end_frame(void);

SDL_Window* kiln_get_window(void);
KilnWindowSize kiln_get_window_size(void);
void kiln_set_surface_size(uint32_t width, uint32_t height, float scale);
// Null means no surface.
bool kiln_set_surface(const KilnSurfaceDesc* desc);
KilnBackend kiln_get_backend(void);
const KilnBackend* kiln_get_available_backends(size_t* count);
void kiln_set_log_level(KilnLogLevel level);
void kiln_set_pause_on_focus_lost(bool pause);
void kiln_set_background_input(bool enabled);
void kiln_set_timescale(float scale);
float kiln_get_timescale(void);
// Presents of the main target per second over the last second.
float kiln_get_fps(void);
// Never null.
const KilnStats* kiln_get_stats(void);

#ifdef __cplusplus
}
#endif
