/*
 * Opens a Dawn device for one requested back end and keeps the instance, adapter, device and queue
 * in globals that the renderer shares. initialize makes the surface, then bring_up requests an
 * adapter, checks it, picks limits and features, requests the device and prepares presentation and
 * the first pipelines. A failed attempt returns false and keeps the instance, so the caller can
 * try another back end. g_initialized marks the boundary: WebGPU errors are warnings before it is
 * set and normally fatal afterwards. shutdown clears it first and then releases everything from
 * the dependants down to the instance.
 */
#include "kiln/webgpu/gpu.h"

#include "kiln/core/config.h"
#include "kiln/core/log.h"
#include "kiln/gfx/present_target.h"
#include "kiln/core/window.h"
#include "kiln/gfx/efb.h"
#include "kiln/gfx/frame.h"
#include "kiln/webgpu/efb_targets.h"
#include "kiln/webgpu/gpu_cache.h"
#include "kiln/webgpu/gpu_prof.h"

#include <dawn/native/DawnNative.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace kiln::webgpu {

wgpu::Instance g_instance;
wgpu::Adapter g_adapter;
wgpu::AdapterInfo g_adapterInfo;
wgpu::BackendType g_backendType = wgpu::BackendType::Undefined;
wgpu::Device g_device;
wgpu::Queue g_queue;
// The value used without a surface; bring_up replaces it with a format that the surface offers.
wgpu::TextureFormat g_efbFormat = wgpu::TextureFormat::RGBA8Unorm;
GraphicsConfig g_graphicsConfig;
bool g_hasCoreFeatures = false;
bool g_bcTexturesSupported = false;
bool g_astcTexturesSupported = false;
bool g_dualSourceBlendingSupported = false;
bool g_textureComponentSwizzleSupported = false;
bool g_vsyncEnabled = true;
// Set at the very end of initialize and cleared first in shutdown. Atomic because the device's
// callbacks read it and may run on other threads.
std::atomic<bool> g_initialized{false};

namespace {

constexpr Module Log{"kiln::gpu"};
// Five seconds, in the nanoseconds that WaitAny takes.
constexpr uint64_t kRequestTimeoutNs = 5'000'000'000;

// A length of all ones means "up to the terminating zero".
std::string_view text(wgpu::StringView s) {
    if (s.data == nullptr) return {};
    if (s.length == WGPU_STRLEN) return std::string_view(s.data);
    return std::string_view(s.data, s.length);
}

std::string_view or_unknown(wgpu::StringView s) {
    const std::string_view t = text(s);
    return t.empty() ? std::string_view("Unknown") : t;
}

// A type outside the four cases keeps the fatal level, so an unknown kind of message is not lost
// among the minor ones.
void log_webgpu(wgpu::LoggingType type, wgpu::StringView message) {
    KilnLogLevel level = KILN_LOG_FATAL;
    switch (type) {
    case wgpu::LoggingType::Verbose: level = KILN_LOG_DEBUG; break;
    case wgpu::LoggingType::Info: level = KILN_LOG_INFO; break;
    case wgpu::LoggingType::Warning: level = KILN_LOG_WARNING; break;
    case wgpu::LoggingType::Error: level = KILN_LOG_ERROR; break;
    default: break;
    }
    Log.report(level, "WebGPU message: {}", text(message));
}

void on_uncaptured_error(const wgpu::Device& device, wgpu::ErrorType type, wgpu::StringView message) {
    // A call on another thread can fail because the device is gone before the loss itself is reported (the loss's
    // report waits for that call to return), and so can every later call on an object that call left invalid
    // ("Recording in an error [Invalid CommandEncoder]"): the device says it is lost as soon as the loss begins,
    // and the loss's report follows and names the reason, so such an error is only a warning.
    if (g_initialized.load() && !dawn::native::IsDeviceLost(device.Get())) {
        Log.fatal("WebGPU error {}: {}", static_cast<uint32_t>(type), text(message));
    }
    Log.warn("WebGPU error {}: {}", static_cast<uint32_t>(type), text(message));
}

void on_device_lost(const wgpu::Device&, wgpu::DeviceLostReason reason, wgpu::StringView message) {
    // After start-up every loss is fatal, whatever its reason. shutdown clears the flag before it
    // drops the device, so its own release passes on to the tests below.
    if (g_initialized.load()) Log.fatal("Device lost: {}", text(message));
    // Releasing our own device (a failed attempt, shutdown) is no loss worth a warning.
    if (reason == wgpu::DeviceLostReason::Destroyed || reason == wgpu::DeviceLostReason::CallbackCancelled) return;
    Log.warn("Device lost: {}", text(message));
}

// This and store_hook have the plain C signatures that Dawn's cache descriptor takes and only pass
// the call on.
size_t load_hook(const void* key, size_t keySize, void* value, size_t valueSize, void* userdata) {
    return load_from_cache(key, keySize, value, valueSize, userdata);
}

void store_hook(const void* key, size_t keySize, const void* value, size_t valueSize, void* userdata) {
    store_to_cache(key, keySize, value, valueSize, userdata);
}

bool create_instance() {
    Log.info("Creating WebGPU instance");
    static const char* const kInstanceToggles[] = {"allow_unsafe_apis"};
    // Without this feature WaitAny accepts no timeout other than zero, and both requests below
    // wait with one.
    static const wgpu::InstanceFeatureName kFeatures[] = {wgpu::InstanceFeatureName::TimedWaitAny};
    dawn::native::DawnInstanceDescriptor dawnDesc;
    // Concerns the validation layers of the native graphics API, not Dawn's own checks, which
    // request_device decides on.
    dawnDesc.backendValidationLevel = dawn::native::BackendValidationLevel::Disabled;
    dawnDesc.SetLoggingCallback([](wgpu::LoggingType type, wgpu::StringView message) { log_webgpu(type, message); });
    wgpu::DawnTogglesDescriptor toggles{};
    toggles.enabledToggleCount = std::size(kInstanceToggles);
    toggles.enabledToggles = kInstanceToggles;
    // The chain runs from desc through toggles to dawnDesc. These are locals linked by pointer, so
    // they must all live until CreateInstance returns.
    toggles.nextInChain = &dawnDesc;
    wgpu::InstanceDescriptor desc{};
    desc.nextInChain = &toggles;
    desc.requiredFeatureCount = std::size(kFeatures);
    desc.requiredFeatures = kFeatures;
    g_instance = wgpu::CreateInstance(&desc);
    if (!g_instance) {
        Log.error("Failed to create WebGPU instance");
        return false;
    }
    return true;
}

// What the adapter callback saw, kept so that the error messages can tell a refused request from
// one that never answered.
struct AdapterRequest {
    bool ran = false;
    wgpu::RequestAdapterStatus status{};
    std::string message;
};

// Expects g_adapter to be empty on entry, which release_attempt ensures; an old adapter would hide
// a refusal from the test at the end.
bool request_adapter(wgpu::BackendType backend, const wgpu::Surface& surface) {
    wgpu::RequestAdapterOptions options{};
    // The lower level lets weaker adapters through. Whether the full core set is there is found
    // out afterwards by choose_features and kept in g_hasCoreFeatures.
    options.featureLevel = wgpu::FeatureLevel::Compatibility;
    options.powerPreference = wgpu::PowerPreference::HighPerformance;
    options.forceFallbackAdapter = false;
    options.backendType = backend;
    options.compatibleSurface = surface;
    Log.info("Requesting adapter\n  Feature level: {}\n  Power preference: {}\n  Backend: {}\n  Compatible surface: {}",
             options.featureLevel, options.powerPreference, backend, static_cast<bool>(surface));
    AdapterRequest request;
    const wgpu::Future future = g_instance.RequestAdapter(
        &options, wgpu::CallbackMode::WaitAnyOnly,
        [&request](wgpu::RequestAdapterStatus status, wgpu::Adapter adapter, wgpu::StringView message) {
            request.ran = true;
            request.status = status;
            request.message = std::string(text(message));
            if (status == wgpu::RequestAdapterStatus::Success) {
                g_adapter = std::move(adapter);
            } else {
                Log.warn("Adapter request failed: {}: {}", status, text(message));
            }
        });
    const wgpu::WaitStatus wait = g_instance.WaitAny(future, kRequestTimeoutNs);
    if (wait != wgpu::WaitStatus::Success) {
        if (request.ran) {
            Log.error("Failed to create adapter: wait status {}, request status {}, message: {}", wait, request.status,
                      request.message);
        } else {
            Log.error("Failed to create adapter: wait status {}, request callback did not complete", wait);
        }
        return false;
    }
    // A successful wait only means that the request finished. If it was refused, the callback left
    // g_adapter empty.
    if (!g_adapter) {
        if (request.ran) {
            Log.error("Failed to create adapter: request status {}, message: {}", request.status, request.message);
        } else {
            Log.error("Failed to create adapter: request callback did not complete");
        }
        return false;
    }
    return true;
}

// Asks for the listed features that the adapter has. A flag and its request are set together,
// because a device rejects the use of a feature it was not created with, even if the adapter
// supports it.
std::vector<wgpu::FeatureName> choose_features() {
    // An earlier attempt on another adapter may have left flags set, so they all start from false.
    g_hasCoreFeatures = false;
    g_bcTexturesSupported = false;
    g_astcTexturesSupported = false;
    g_dualSourceBlendingSupported = false;
    g_textureComponentSwizzleSupported = false;
    wgpu::SupportedFeatures supported;
    g_adapter.GetFeatures(&supported);
    std::vector<wgpu::FeatureName> required;
    std::string names;
    for (size_t i = 0; i < supported.featureCount; ++i) {
        const wgpu::FeatureName feature = supported.features[i];
        bool* flag = nullptr;
        switch (feature) {
        case wgpu::FeatureName::CoreFeaturesAndLimits: flag = &g_hasCoreFeatures; break;
        case wgpu::FeatureName::TextureCompressionBC: flag = &g_bcTexturesSupported; break;
        case wgpu::FeatureName::TextureCompressionASTC: flag = &g_astcTexturesSupported; break;
        case wgpu::FeatureName::DualSourceBlending: flag = &g_dualSourceBlendingSupported; break;
        case wgpu::FeatureName::TextureComponentSwizzle: flag = &g_textureComponentSwizzleSupported; break;
        default: break;
        }
        // Features without a flag here are not requested, even when supported.
        if (flag == nullptr) continue;
        *flag = true;
        required.push_back(feature);
        names += "\n  " + kiln::detail::enum_text(feature);
    }
    Log.info("Enabling features: {}", names);
    return required;
}

bool request_device(const detail::RequiredLimits& limits, const std::vector<wgpu::FeatureName>& features) {
    // Test builds keep validation and robustness so that our own misuse reaches the error callback.
    static const char* const kEnabled[] = {"skip_validation",
                                           "disable_robustness",
                                           "use_user_defined_labels_in_backend",
                                           "disable_symbol_renaming",
                                           "enable_immediate_error_handling",
                                           "gl_allow_context_on_multi_threads"};
    static const char* const kDisabled[] = {"timestamp_quantization", "use_spirv_reconvergence_mode"};
    constexpr size_t kValidationToggles = 2;  // the first two of kEnabled
    wgpu::DawnCacheDeviceDescriptor cache{};
    cache.isolationKey = "";
    cache.loadDataFunction = load_hook;
    cache.storeDataFunction = store_hook;
    wgpu::DawnTogglesDescriptor toggles{};
    // With validation on, the pointer moves past the first two names and the count drops from 6 to
    // 4. The two toggles that switch checks off must therefore stay at the front of the array.
    const size_t skip = validation_enabled() ? kValidationToggles : 0;
    toggles.enabledToggleCount = std::size(kEnabled) - skip;
    toggles.enabledToggles = kEnabled + skip;
    toggles.disabledToggleCount = std::size(kDisabled);
    toggles.disabledToggles = kDisabled;
    toggles.nextInChain = &cache;

    wgpu::DeviceDescriptor desc{};
    desc.nextInChain = &toggles;
    desc.requiredFeatureCount = features.size();
    desc.requiredFeatures = features.data();
    // The limits carry a pointer to their compatibility part, so the caller's object has to stay
    // alive during the request.
    desc.requiredLimits = &limits.limits;
    // Spontaneous callbacks can arrive at any time and on any thread, so the handler relies only
    // on its arguments and the atomic flag.
    desc.SetDeviceLostCallback(wgpu::CallbackMode::AllowSpontaneous, on_device_lost);
    desc.SetUncapturedErrorCallback(on_uncaptured_error);

    const wgpu::Future future = g_adapter.RequestDevice(
        &desc, wgpu::CallbackMode::WaitAnyOnly,
        [](wgpu::RequestDeviceStatus status, wgpu::Device device, wgpu::StringView message) {
            if (status == wgpu::RequestDeviceStatus::Success) {
                g_device = std::move(device);
            } else {
                Log.warn("Device request failed: {}", text(message));
            }
        });
    const wgpu::WaitStatus wait = g_instance.WaitAny(future, kRequestTimeoutNs);
    if (wait != wgpu::WaitStatus::Success) {
        Log.error("Failed to create device: {}", wait);
        return false;
    }
    // A refused request also ends the wait successfully, but leaves g_device empty.
    return static_cast<bool>(g_device);
}

// Clears what an earlier attempt left, the device before the adapter it came from. The instance
// stays, as it does not depend on the back end.
void release_attempt() {
    g_queue = nullptr;
    g_device = nullptr;
    g_adapter = nullptr;
}

// Everything after the adapter request; the start-up surface is released by the caller on failure.
bool bring_up(KilnBackend backend, bool allowCpuAdapter, wgpu::Surface& surface, const KilnSurfaceDesc& desc) {
    if (!request_adapter(to_wgpu_backend(backend), surface)) return false;

    g_adapterInfo = wgpu::AdapterInfo{};
    g_adapter.GetInfo(&g_adapterInfo);
    // A software adapter is turned down only when a real back end was named and the caller did not
    // allow it. For the null back end it is kept.
    if (detail::is_cpu_adapter(g_adapterInfo.adapterType, text(g_adapterInfo.device),
                               text(g_adapterInfo.description)) &&
        is_specific_backend(backend) && !allowCpuAdapter) {
        Log.warn("Ignoring CPU adapter: {}", or_unknown(g_adapterInfo.device));
        g_adapterInfo = wgpu::AdapterInfo{};
        g_adapter = nullptr;
        return false;
    }
    g_backendType = g_adapterInfo.backendType;
    Log.info("Graphics adapter information\n  API: {}\n  Device: {} ({})\n  Driver: {}", g_backendType,
             or_unknown(g_adapterInfo.device), g_adapterInfo.adapterType, or_unknown(g_adapterInfo.description));

    wgpu::Limits supported{};
    g_adapter.GetLimits(&supported);
    detail::RequiredLimits limits;
    detail::required_limits(supported, limits);
    const wgpu::Limits& l = limits.limits;
    Log.info("Using limits:\n  maxTextureDimension1D: {}\n  maxTextureDimension2D: {}\n  maxTextureDimension3D: {}\n"
             "  maxTextureArrayLayers: {}\n  maxStorageBuffersPerShaderStage: {}\n"
             "  minUniformBufferOffsetAlignment: {}\n  minStorageBufferOffsetAlignment: {}\n  maxImmediateSize: {}",
             l.maxTextureDimension1D, l.maxTextureDimension2D, l.maxTextureDimension3D, l.maxTextureArrayLayers,
             l.maxStorageBuffersPerShaderStage, l.minUniformBufferOffsetAlignment, l.minStorageBufferOffsetAlignment,
             l.maxImmediateSize);

    const std::vector<wgpu::FeatureName> features = choose_features();
    if (!request_device(limits, features)) return false;

    // Separate from the instance's logging callback; this one receives the messages of the device
    // itself.
    g_device.SetLoggingCallback([](wgpu::LoggingType type, wgpu::StringView message) { log_webgpu(type, message); });
    g_queue = g_device.GetQueue();
    // Reset here because an earlier attempt may have chosen another format for its surface.
    g_efbFormat = wgpu::TextureFormat::RGBA8Unorm;

    if (surface) {
        wgpu::SurfaceCapabilities caps;
        if (surface.GetCapabilities(g_adapter, &caps) != wgpu::Status::Success || caps.formatCount == 0 ||
            caps.presentModeCount == 0) {
            return false;
        }
        const auto* end = caps.formats + caps.formatCount;
        // Takes the first of the two plain 8-bit formats in the surface's own order. From
        // BGRA8UnormSrgb, BGRA8Unorm it picks the second; a surface with neither fails the
        // attempt.
        const auto* found = std::find_if(caps.formats, end, [](wgpu::TextureFormat f) {
            return f == wgpu::TextureFormat::BGRA8Unorm || f == wgpu::TextureFormat::RGBA8Unorm;
        });
        if (found == end) return false;
        g_efbFormat = *found;
    }

    g_vsyncEnabled = g_config.vsync;
    // Must be filled in before any target is made, since the texture functions read the sample
    // count and the depth format from it.
    g_graphicsConfig = {wgpu::TextureFormat::Depth32Float, static_cast<uint32_t>(g_config.msaaSamples),
                        g_config.maxTextureAnisotropy, false};

    // The surface is given away here, so the caller no longer holds it if a later step fails.
    if (surface && !gfx::present::bind_xfb_surface(std::move(surface), desc)) return false;

    // Comes after the choice of g_efbFormat, for which the pipeline is built. It also creates the
    // bind group layout that create_copy_bind_group depends on.
    copy_pipeline(g_efbFormat, false);  // stays cached
    create_resample_pipeline();
    gpu_prof::initialize();
    gfx::efb::prepare_frame(false);
    return true;
}

}  // namespace

namespace detail {

// The reported type is not enough, as a software driver may give a different one, so known
// rasteriser names are looked for as well. A device called "LLVMpipe" is lowered to "llvmpipe" and
// matches.
bool is_cpu_adapter(wgpu::AdapterType type, std::string_view device, std::string_view description) {
    if (type == wgpu::AdapterType::CPU) return true;
    // The space keeps the end of one text and the start of the other from forming a name together.
    std::string names = std::string(device) + " " + std::string(description);
    // The parameter is unsigned because tolower is undefined for negative values, which a plain
    // char can hold for bytes above 127.
    std::transform(names.begin(), names.end(), names.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* rasteriser : {"llvmpipe", "lavapipe", "softpipe", "swiftshader"}) {
        if (names.find(rasteriser) != std::string::npos) return true;
    }
    return false;
}

// Asks for the adapter's own texture sizes but for fixed small amounts of the rest. The device
// request fails if the adapter cannot meet one of the fixed values.
void required_limits(const wgpu::Limits& supported, RequiredLimits& out) {
    out = {};
    wgpu::Limits& l = out.limits;
    // Zero is treated as unknown and becomes the undefined marker, which makes WebGPU apply its
    // default limit.
    const auto defined = [](uint32_t value) { return value != 0 ? value : wgpu::kLimitU32Undefined; };
    l.maxTextureDimension1D = defined(supported.maxTextureDimension1D);
    l.maxTextureDimension2D = defined(supported.maxTextureDimension2D);
    l.maxTextureDimension3D = defined(supported.maxTextureDimension3D);
    l.maxTextureArrayLayers = defined(supported.maxTextureArrayLayers);
    l.maxStorageBuffersPerShaderStage = 2;
    // For alignments the larger number is the weaker demand, so the maximum never asks for less
    // than the adapter needs: 256 stays 256, while 16 is raised to 64.
    l.minUniformBufferOffsetAlignment = std::max<uint32_t>(supported.minUniformBufferOffsetAlignment, 64);
    l.minStorageBufferOffsetAlignment = std::max<uint32_t>(supported.minStorageBufferOffsetAlignment, 16);
    l.maxImmediateSize = 64;
    // At the compatibility level storage buffers are also limited for the vertex and fragment
    // stages separately, so the total above is not enough by itself.
    out.compat.maxStorageBuffersInVertexStage = 2;
    out.compat.maxStorageBuffersInFragmentStage = 2;
    // The structure now points into itself. A copy would still refer to the compat member of the
    // first object, so pass it by reference.
    l.nextInChain = &out.compat;
}

}  // namespace detail

// The module must have a vertex entry point called vs_main. No vertex buffers are declared, so the
// shader has to derive its vertices from the index or from bound resources. A null depth means a
// pass without a depth attachment.
wgpu::RenderPipeline create_triangle_pipeline(const char* label, const wgpu::PipelineLayout& layout,
                                              const wgpu::ShaderModule& module, const wgpu::FragmentState& fragment,
                                              const wgpu::DepthStencilState* depth, uint32_t sampleCount) {
    wgpu::RenderPipelineDescriptor desc{};
    desc.label = label;
    desc.layout = layout;
    desc.vertex.module = module;
    desc.vertex.entryPoint = "vs_main";
    desc.primitive.topology = wgpu::PrimitiveTopology::TriangleList;
    desc.fragment = &fragment;
    desc.depthStencil = depth;
    desc.multisample.count = sampleCount;
    return g_device.CreateRenderPipeline(&desc);
}

// Anything not listed maps to Null, and is_specific_backend relies on this to tell a named back
// end from the rest.
wgpu::BackendType to_wgpu_backend(KilnBackend backend) {
    switch (backend) {
    case KILN_BACKEND_D3D11: return wgpu::BackendType::D3D11;
    case KILN_BACKEND_D3D12: return wgpu::BackendType::D3D12;
    case KILN_BACKEND_METAL: return wgpu::BackendType::Metal;
    case KILN_BACKEND_VULKAN: return wgpu::BackendType::Vulkan;
    case KILN_BACKEND_OPENGL: return wgpu::BackendType::OpenGL;
    case KILN_BACKEND_OPENGLES: return wgpu::BackendType::OpenGLES;
    case KILN_BACKEND_WEBGPU: return wgpu::BackendType::WebGPU;
    default: return wgpu::BackendType::Null;
    }
}

bool is_specific_backend(KilnBackend backend) { return to_wgpu_backend(backend) != wgpu::BackendType::Null; }

// Fixed at compile time; request_device uses it to choose between checks and speed.
bool validation_enabled() {
#ifdef KILN_WEBGPU_VALIDATION
    return true;
#else
    return false;
#endif
}

bool initialize(KilnBackend backend, bool allowCpuAdapter) {
    const KilnSurfaceDesc& desc = g_config.surface;
    // An SDL window is exempt from the size check, and without a surface there is no size to give.
    if (desc.type != KILN_SURFACE_SDL_WINDOW && desc.type != KILN_SURFACE_NONE &&
        (desc.width == 0 || desc.height == 0)) {
        Log.error("External surfaces require nonzero drawable dimensions");
        return false;
    }
    // An instance left by a failed attempt is used again.
    if (!g_instance && !create_instance()) return false;
    Log.info("Attempting to initialize {}", to_wgpu_backend(backend));
    // Comes before the new surface and adapter, so nothing of the previous back end is mistaken
    // for a result of this one.
    release_attempt();

    // On the null back end an own window draws through SDL's 2D renderer, yet its surface is still the XFB
    // target that sizes the EFB and carries the ImGui overlay; a window driver that has no surfaces (SDL's dummy
    // driver) leaves that back end without presentation instead of without a device.
    wgpu::Surface surface;
    if (desc.type != KILN_SURFACE_NONE) {
        // Held only while the surface is created; the block ends before the longer device
        // start-up.
        const window::SurfaceLock lock(desc.type == KILN_SURFACE_SDL_WINDOW);
        surface = create_surface(g_instance, desc, "Startup surface");
        if (!surface && is_specific_backend(backend)) return false;
    }
    // On failure the local surface goes when this function returns, but an adapter or device may
    // remain in the globals until the next attempt or shutdown.
    if (!bring_up(backend, allowCpuAdapter, surface, desc)) return false;
    // Last on purpose: from here on an uncaptured error is fatal, whereas during start-up it only
    // spoils the attempt.
    g_initialized = true;
    return true;
}

// The order matters. The flag goes first so that losing the device counts as expected, then the
// users of the device shut down while it still exists, and only then are the handles dropped.
void shutdown() {
    g_initialized = false;
    gfx::gpu_synchronize();
    gpu_prof::shutdown();
    gfx::present::shutdown();
    gfx::efb::shutdown();
    release_efb_resources();
    // Turned off along with its texture, so that enable_normal_buffer does not report a buffer
    // that is gone.
    g_graphicsConfig.normalBufferEnabled = false;
    g_queue = nullptr;
    g_device = nullptr;
    g_adapter = nullptr;
    g_adapterInfo = wgpu::AdapterInfo{};
    g_instance = nullptr;
    g_backendType = wgpu::BackendType::Undefined;
    // Comes after the device, which holds the load and store hooks and could still reach the cache
    // until it is released.
    cache_shutdown();
}

bool vsync_enabled() { return g_vsyncEnabled; }

}  // namespace kiln::webgpu

// Keeps the flag for vsync_enabled and passes the change on to presentation. bring_up sets the
// flag again from g_config, so a value given before initialize does not stay in it.
extern "C" void kiln_enable_vsync(bool enabled) {
    kiln::webgpu::g_vsyncEnabled = enabled;
    kiln::gfx::present::set_vsync(enabled);
}
