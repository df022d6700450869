// The frame driver's rules that need no device: the runtime type registries, the render-target layout hash
// (against XXH3 over the bytes the layout is defined by), the frames-per-second measure and the counters.
#include "gfx_fixture.h"

#include "kiln/gfx/frame_internal.h"
#include "kiln/webgpu/efb_targets.h"

#include <xxhash.h>

#include <cstring>

namespace {

namespace gfx = kiln::gfx;
using kiln_test::logged_prefix;

// These empty callbacks are there to be told apart by address: the find lambdas compare the stored
// pointer with them to learn which one was registered.
void draw_a(const gfx::DrawContext&, const wgpu::RenderPassEncoder&, const void*, uint32_t, void*) {}
void draw_b(const gfx::DrawContext&, const wgpu::RenderPassEncoder&, const void*, uint32_t, void*) {}
void encode_a(const gfx::EncoderTaskContext&, const wgpu::CommandEncoder&, const void*, uint32_t, void*) {}
void encode_b(const gfx::EncoderTaskContext&, const wgpu::CommandEncoder&, const void*, uint32_t, void*) {}
void completed(const gfx::EncoderTaskCompletionContext&, const void*, uint32_t, void*) {}

// One face over both registries, which follow the same rules.
struct RegistryFace {
    const char* what;
    uint64_t (*add)(int which, void* user, const char* name);  // which 0 or 1 picks the callback, -1 none
    void (*remove)(uint64_t id);
    // Both out parameters are written even when the lookup fails, so they mean something only
    // after a true result. A `which` of -1 says that the stored callback is neither of the two
    // test callbacks.
    bool (*find)(uint64_t id, int& which, void*& user);
    // Compared as a prefix of the logged message, so the log line may carry more text after it.
    const char* nullWarning;
};

const RegistryFace kRegistries[] = {
    {"draw types",
     [](int which, void* user, const char* name) {
         return gfx::register_draw_type({name, which < 0 ? nullptr : which == 0 ? draw_a : draw_b, user});
     },
     gfx::unregister_draw_type,
     [](uint64_t id, int& which, void*& user) {
         const gfx::detail::RuntimeDrawType t = gfx::detail::find_runtime_draw_type(id);
         which = t.draw == draw_a ? 0 : t.draw == draw_b ? 1 : -1;
         user = t.userData;
         return t.found;
     },
     "register_draw_type: draw callback is null"},
    {"encoder task types",
     [](int which, void* user, const char* name) {
         // The completion callback is passed even when `which` is -1, so a refusal can only come
         // from the missing encode callback.
         return gfx::register_encoder_task_type(
             {name, which < 0 ? nullptr : which == 0 ? encode_a : encode_b, user, completed});
     },
     gfx::unregister_encoder_task_type,
     [](uint64_t id, int& which, void*& user) {
         const gfx::detail::RuntimeEncoderTaskType t = gfx::detail::find_runtime_encoder_task_type(id);
         which = t.encode == encode_a ? 0 : t.encode == encode_b ? 1 : -1;
         user = t.userData;
         // The completion callback has no out parameter of its own. It is checked here instead, so
         // a type that lost it on the way through the registry counts as not found.
         return t.found && t.completion == completed;
     },
     "register_encoder_task_type: callback is null"},
};

// Runs each test once per registry. The tests expect exact ids, so they depend on SetUp emptying
// the registries first.
class Registries : public ::testing::TestWithParam<RegistryFace> {
protected:
    void SetUp() override {
        // The whole configuration is reset before the log capture goes in, so settings left by an
        // earlier test can't leak into this one.
        kiln::g_config = {};
        kiln::g_config.logCallback = kiln_test::capture_log;
        kiln::g_config.logLevel = KILN_LOG_DEBUG;
        kiln_test::clear_log();
        gfx::detail::clear_runtime_types();
    }
};

TEST_P(Registries, IdsCarryAGenerationSoThatARemovedTypeIsNeverFoundAgain) {
    const RegistryFace& r = GetParam();
    int a = 0;
    int b = 0;
    const uint64_t first = r.add(0, &a, "first");
    const uint64_t second = r.add(1, &b, nullptr);  // a null name is stored as an empty one
    // An id holds the generation in its upper 32 bits and the slot in its lower 32. The first type
    // gets generation 1, slot 0, and the next one generation 1, slot 1. With generations starting
    // at 1, even slot 0 never yields the id 0, which stays free to mean "no type".
    EXPECT_EQ(first, 0x100000000u);
    EXPECT_EQ(second, 0x100000001u);
    int which = -1;
    void* user = nullptr;
    ASSERT_TRUE(r.find(first, which, user));
    EXPECT_EQ(which, 0);
    EXPECT_EQ(user, &a);
    ASSERT_TRUE(r.find(second, which, user));
    EXPECT_EQ(which, 1);
    EXPECT_EQ(user, &b);

    r.remove(first);
    EXPECT_FALSE(r.find(first, which, user));
    const uint64_t reused = r.add(1, &b, "reused");
    EXPECT_EQ(reused, 0x200000000u);  // the freed slot, one generation on
    // The old id names the same slot 0 as the new one, but with generation 1 against 2, so the
    // slot being occupied again must not be enough for a match.
    EXPECT_FALSE(r.find(first, which, user));
    ASSERT_TRUE(r.find(reused, which, user));
    EXPECT_EQ(which, 1);

    // Stale, unknown and zero ids change nothing.
    r.remove(first);
    r.remove(0);
    // Slot 7 was never handed out, and the next id names the live slot 1 with generation 3 while
    // that slot is still at 1. Both the slot's range and its generation have to be checked before
    // anything is removed.
    r.remove(0x100000007u);
    r.remove(0x300000001u);
    EXPECT_TRUE(r.find(reused, which, user));
    EXPECT_TRUE(r.find(second, which, user));
    EXPECT_FALSE(r.find(0, which, user));
    EXPECT_FALSE(r.find(0x100000002u, which, user));

    // Slots are reused last in, first out.
    r.remove(second);
    // Slot 0 is freed last and therefore comes back first. It was at generation 2, so it returns
    // as 0x300000000, then slot 1 returns at generation 2. With no free slot left, the third add
    // opens slot 2 at generation 1.
    r.remove(reused);
    EXPECT_EQ(r.add(0, &a, "x"), 0x300000000u);
    EXPECT_EQ(r.add(0, &a, "y"), 0x200000001u);
    EXPECT_EQ(r.add(0, &a, "z"), 0x100000002u);
}

TEST_P(Registries, ATypeWithoutCallbackIsRefusedWithAWarning) {
    const RegistryFace& r = GetParam();
    EXPECT_EQ(r.add(-1, nullptr, "none"), 0u);
    EXPECT_TRUE(logged_prefix(KILN_LOG_WARNING, "kiln::gfx", r.nullWarning));
    // Nothing was taken: the first real type still gets the first id.
    EXPECT_EQ(r.add(0, nullptr, "real"), 0x100000000u);
}

// The suffix is picked by position, so it has to follow the order of kRegistries.
INSTANTIATE_TEST_SUITE_P(Both, Registries, ::testing::ValuesIn(kRegistries),
                         [](const auto& info) { return info.index == 0 ? "DrawTypes" : "EncoderTaskTypes"; });

// The layout's hash as defined: XXH3-64, seed 0, over the colour count, role and format of each counted
// attachment, the depth format and the sample count, all little-endian.
uint64_t model_hash(const gfx::RenderTargetLayout& l) {
    std::vector<uint8_t> bytes;
    // Appends the low n bytes of the value, lowest first, by shifting, so the result does not
    // depend on the host's byte order or on struct padding. A layout with one colour gives 4 + 5 +
    // 4 + 4 = 17 bytes, and each further attachment adds 5.
    const auto put = [&](uint32_t value, size_t n) {
        for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    put(l.colorCount, 4);
    for (uint32_t i = 0; i < l.colorCount; ++i) {
        put(l.colors[i].role, 1);
        put(static_cast<uint32_t>(l.colors[i].format), 4);
    }
    put(static_cast<uint32_t>(l.depthFormat), 4);
    put(l.sampleCount, 4);
    return XXH3_64bits_withSeed(bytes.data(), bytes.size(), 0);
}

// Returns the layout without computing its hash, so each case can alter a fresh copy and then
// finalize it.
gfx::RenderTargetLayout efb_layout() {
    gfx::RenderTargetLayout l;
    l.colorCount = 1;
    l.colors[0] = {0, wgpu::TextureFormat::RGBA8Unorm, 640, 480};
    l.depthFormat = wgpu::TextureFormat::Depth32Float;
    l.sampleCount = 1;
    return l;
}

TEST(RenderTargetLayout, TheHashCoversFormatsAndRolesButNotSizes) {
    gfx::RenderTargetLayout base = efb_layout();
    const uint64_t hash = gfx::detail::finalize_render_target_layout(base);
    EXPECT_EQ(hash, base.hash);
    EXPECT_EQ(hash, model_hash(base));

    gfx::RenderTargetLayout resized = efb_layout();
    resized.colors[0].width = 1920;
    resized.colors[0].height = 1080;
    resized.colors[3] = {1, wgpu::TextureFormat::R32Float, 9, 9};  // past the count
    EXPECT_EQ(gfx::detail::finalize_render_target_layout(resized), hash);

    struct Change {
        const char* what;
        void (*apply)(gfx::RenderTargetLayout&);
    };
    // Each entry alters one hashed property of the base layout. The first also fills the second
    // attachment, since raising the count brings that slot into the hash.
    const Change changes[] = {
        {"normal buffer", [](gfx::RenderTargetLayout& l) {
             l.colorCount = 2;
             l.colors[1] = {1, wgpu::TextureFormat::RGBA8Unorm, 640, 480};
         }},
        {"role", [](gfx::RenderTargetLayout& l) { l.colors[0].role = 2; }},
        {"format", [](gfx::RenderTargetLayout& l) { l.colors[0].format = wgpu::TextureFormat::BGRA8Unorm; }},
        {"depth", [](gfx::RenderTargetLayout& l) { l.depthFormat = wgpu::TextureFormat::Undefined; }},
        {"samples", [](gfx::RenderTargetLayout& l) { l.sampleCount = 4; }},
    };
    for (const Change& c : changes) {
        gfx::RenderTargetLayout l = efb_layout();
        c.apply(l);
        const uint64_t changed = gfx::detail::finalize_render_target_layout(l);
        EXPECT_NE(changed, hash) << c.what;
        // Differing from the base hash is not enough: the new value must also match the model,
        // which shows that the change entered at the right place and width.
        EXPECT_EQ(changed, model_hash(l)) << c.what;
    }
}

TEST(RenderTargetLayout, TheSceneLayoutFollowsTheEfbTargetsAndTheNormalBuffer) {
    namespace webgpu = kiln::webgpu;
    // The layout is derived from these process-wide globals, so the test sets them directly,
    // without a device, and puts them back to defaults at the end.
    webgpu::g_frameBuffer.format = wgpu::TextureFormat::RGBA8Unorm;
    webgpu::g_frameBuffer.size = {800, 600, 1};
    webgpu::g_normalBuffer.format = wgpu::TextureFormat::RGBA16Float;
    webgpu::g_normalBuffer.size = {800, 600, 1};
    webgpu::g_graphicsConfig = {wgpu::TextureFormat::Depth32Float, 4, 16, false};

    const gfx::RenderTargetLayout plain = gfx::scene_render_target_layout();
    EXPECT_EQ(plain.colorCount, 1u);
    EXPECT_EQ(plain.colors[0].role, 0);
    EXPECT_EQ(plain.colors[0].width, 800u);
    // This slot lies past the count of 1, so its role has no part in the hash. It becomes 1 once
    // the normal buffer is enabled and the slot is counted.
    EXPECT_EQ(plain.colors[1].role, 2);
    EXPECT_EQ(plain.sampleCount, 4u);
    EXPECT_EQ(plain.depthFormat, wgpu::TextureFormat::Depth32Float);
    EXPECT_EQ(plain.hash, model_hash(plain));

    webgpu::g_graphicsConfig.normalBufferEnabled = true;
    const gfx::RenderTargetLayout withNormals = gfx::scene_render_target_layout();
    EXPECT_EQ(withNormals.colorCount, 2u);
    EXPECT_EQ(withNormals.colors[1].role, 1);
    EXPECT_EQ(withNormals.colors[1].format, wgpu::TextureFormat::RGBA16Float);
    EXPECT_EQ(withNormals.hash, model_hash(withNormals));
    EXPECT_NE(withNormals.hash, plain.hash);
    webgpu::g_graphicsConfig = {};
    webgpu::g_frameBuffer = {};
    webgpu::g_normalBuffer = {};
}

TEST(FramesPerSecond, CountsThePresentsOfTheLastSecond) {
    using namespace std::chrono;
    gfx::detail::clear_present_history();
    // Every time is passed in explicitly, so the test moves through two seconds of presents
    // without sleeping.
    const gfx::detail::SteadyTime t0 = steady_clock::now();
    EXPECT_EQ(gfx::detail::calculate_fps(t0), 0.0f);
    gfx::detail::after_present(t0);
    EXPECT_EQ(gfx::detail::calculate_fps(t0), 0.0f);  // one present is no rate
    gfx::detail::after_present(t0);
    EXPECT_EQ(gfx::detail::calculate_fps(t0), 0.0f);  // two at the same instant neither

    // Two seconds at 60 Hz: only the last second counts.
    gfx::detail::clear_present_history();
    // The cast truncates to whole clock ticks. With nanosecond ticks, 60 periods make 999,999,960
    // ns, so 61 presents fall within the last second, with 60 intervals between them. The
    // tolerance of 0.5 accepts 60 but not 61.
    const auto period = duration_cast<steady_clock::duration>(duration<double>(1.0 / 60.0));
    gfx::detail::SteadyTime t = t0;
    for (int i = 0; i < 120; ++i, t += period) gfx::detail::after_present(t);
    // The loop advances t once more after the final present, so one period is taken off to get
    // that present's time.
    const gfx::detail::SteadyTime last = t - period;
    EXPECT_NEAR(gfx::detail::calculate_fps(last), 60.0f, 0.5f);

    // A second and more after the last present, none is left.
    EXPECT_EQ(gfx::detail::calculate_fps(last + seconds(1) + milliseconds(1)), 0.0f);
}

TEST(FrameCounters, NoFrameOutsideTheGraphicsStartUpAndStatisticsAlwaysExist) {
    // All ones means that graphics is not up. It differs from 0, which is what a started layer
    // reports before its first frame.
    EXPECT_EQ(gfx::current_frame(), 0xFFFFFFFFu);
    EXPECT_NE(kiln_get_stats(), nullptr);
    EXPECT_EQ(gfx::detail::resources(), gfx::detail::resources());
    EXPECT_TRUE(gfx::uses_reversed_z());
}

}  // namespace
