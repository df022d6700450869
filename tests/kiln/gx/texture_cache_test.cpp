// The GX texture caches on synthetic texture and palette objects over a synthetic guest memory, on Dawn's null
// device: source sizes, content and source-key hashing against XXH3 and XXH64 computed here over the bytes that
// count, the events that keep, hit, miss or reload a binding, copy textures and their pinning, ageing, and the
// generation of bindings.
#include "kiln/core/log.h"
#include "kiln/gfx/lru_cache.h"
#include "kiln/gfx/recorder_internal.h"
#include "kiln/gx/fifo.h"
#include "kiln/gx/shader_info.h"
#include "kiln/gx/texture.h"
#include "kiln/gx/texture_internal.h"
#include "kiln/gx/texture_objects.h"
#include "kiln/texture/dds.h"
#include "kiln/texture/gx_formats.h"
#include "kiln/texture/texture_replacement.h"
#include "tests/kiln/gfx/gfx_fixture.h"
#include "tests/kiln/gx/gx_stream.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <xxhash.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kiln::gx {
namespace {

namespace tex = texture;
namespace tdetail = texture::detail;

// Guest memory: one block at a high host address, texture data and palettes carved out of it.
struct GuestMemory {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(1 << 20);
    uint8_t* at(size_t offset) { return bytes.data() + offset; }
    void fill(size_t offset, size_t size, uint32_t seed) {
        for (size_t i = 0; i < size; ++i) bytes[offset + i] = uint8_t((i * 131 + seed * 17 + (i >> 7)) & 0xFF);
    }
};

GXTexObj_ texture_object(const void* data, uint32_t width, uint32_t height, uint32_t format, uint32_t id,
                         uint32_t generation) {
    GXTexObj_ obj{};
    obj.image0 = 0xFFFFFFFF;
    obj.data = data;
    obj.width = width;
    obj.height = height;
    obj.format = format;
    obj.id = id;
    obj.generation = generation;
    return obj;
}

// The palette conversions queued on the frame's current pass since the last call.
std::vector<gfx::tex_palette_conv::ConvRequest> take_palette_convs() {
    gfx::detail::RenderPass* pass = gfx::detail::current_pass();
    if (pass == nullptr) return {};
    return std::exchange(pass->paletteConversions, {});
}

GXTlutObj_ tlut_object(const void* data, uint16_t entries, uint32_t id, uint32_t generation) {
    GXTlutObj_ tlut{};
    tlut.data = data;
    tlut.entries = entries;
    tlut.format = GX_TL_RGB565;
    tlut.id = id;
    tlut.generation = generation;
    return tlut;
}

TEST(TextureSourceSize, BlockLayoutsPerFormat) {
    struct Case {
        uint32_t format, width, height, levels;
        uint64_t bytes;
    };
    const Case cases[] = {
        {GX_TF_I4, 16, 16, 1, 128},
        {GX_TF_I4, 16, 16, 5, 128 + 32 + 32 + 32 + 32},
        {GX_TF_C4, 8, 8, 1, 32},
        {GX_TF_CMPR, 9, 8, 1, 64},
        {GX_TF_I8, 8, 4, 1, 32},
        {GX_TF_C8, 16, 16, 1, 256},
        {GX_TF_IA8, 4, 4, 1, 32},
        {GX_TF_C14X2, 5, 4, 1, 64},
        {GX_TF_RGBA8, 4, 4, 1, 64},
        {GX_TF_RGBA8, 640, 480, 1, 1228800},
        {GX_TF_R8_PC, 3, 3, 1, 9},
        {GX_TF_RG8_PC, 3, 3, 1, 18},
        {GX_TF_RGBA8_PC, 2, 2, 2, 16 + 4},
        {GX_TF_BC1_PC, 8, 8, 1, 32},
        {GX_TF_Z8, 8, 8, 1, 0},  // no layout known here
        {GX_TF_RGBA8, 0, 4, 1, 0},
        {GX_TF_RGBA8, 4, 4, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tex::texture_source_size(c.format, c.width, c.height, c.levels), c.bytes)
            << c.format << " " << c.width << "x" << c.height << " levels " << c.levels;
    }
    EXPECT_EQ(tex::tlut_source_size(256), 512u);
}

TEST(TextureObjects, BufferSizesAndFilterCodes) {
    EXPECT_EQ(GXGetTexBufferSize(640, 480, GX_TF_RGBA8, false, 0), 1228800u);
    EXPECT_EQ(GXGetTexBufferSize(640, 480, GX_TF_CMPR, false, 0), 153600u);
    EXPECT_EQ(GXGetTexBufferSize(16, 16, GX_TF_I4, true, 10), 256u);
    EXPECT_EQ(GXGetTexBufferSize(16, 16, GX_TF_I4, true, 0), 0u);
    EXPECT_EQ(GXGetTexBufferSize(16, 16, GX_TF_I4, true, 2), 160u);
    EXPECT_EQ(GXGetTexBufferSize(12, 7, 61, false, 0), 12u * 7 * 32);
    EXPECT_EQ(GXGetTexBufferSize(8, 8, GX_TF_Z24X8, false, 0), 4u * 64);
    // Every GX filter survives the trip to the hardware code and back.
    for (uint32_t f = 0; f < GX2HWFiltConv.size(); ++f) EXPECT_EQ(gfx::HW2GXFiltConv[GX2HWFiltConv[f]], f);
}

TEST(TextureObjects, EffectiveValuesComeFromTheImageWordWhenUnset) {
    GXTexObj_ obj = texture_object(nullptr, 0, 0, 0xFFFFFFFF, 0, 0);
    obj.image0 = (31u) | (15u << 10) | (uint32_t{GX_TF_C8} << 20);
    obj.flags = 1;
    obj.mode1 = 160u << 8;
    const tdetail::Effective e = tdetail::effective(obj);
    EXPECT_EQ((std::array{e.width, e.height, e.format, e.levels}), (std::array{32u, 16u, 9u, 11u}));
    obj.image0 = 0xFFFFFFFF;
    obj.mode1 = 0;
    EXPECT_EQ(tdetail::effective(obj).width, 0u);
    EXPECT_EQ(tdetail::effective(obj).levels, 1u);
}

// The LRU cache alone: budgets count unpinned bytes only, the walk skips pinned entries, age every 16 ticks.
TEST(LruCache, BudgetPinningAndAge) {
    static int evictions = 0;
    evictions = 0;
    gfx::LruCache<int, int> cache(100, 32, true, 16, [](const int&) { ++evictions; });
    cache.insert(1, 1, 60, true);
    cache.insert(2, 2, 30, false);
    cache.insert(3, 3, 50, false);
    cache.evict_to_budget();  // 80 unpinned > 100? no: nothing leaves
    EXPECT_EQ(cache.size(), 3u);
    cache.insert(4, 4, 40, false);
    cache.evict_to_budget();  // 120 unpinned: the oldest unpinned (2) goes, pinned 1 is stepped over
    EXPECT_FALSE(cache.contains(2));
    EXPECT_TRUE(cache.contains(1));
    EXPECT_EQ(cache.totalBytes, 150u);
    EXPECT_EQ(cache.pinnedBytes, 60u);
    cache.budget = 0;
    cache.evict_to_budget();
    EXPECT_EQ(cache.size(), 1u);  // only the pinned entry survives a budget of 0
    cache.budget = 50;
    cache.unpin(1);  // larger than the budget: erased at once
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(evictions, 4);

    cache.budget = 1000;
    cache.insert(5, 5, 1, false);
    cache.insert(6, 6, 1, true);
    for (int i = 0; i < 32; ++i) cache.age_pass();
    EXPECT_TRUE(cache.contains(5));  // tick 32: idle 32, not more
    cache.find(6);
    for (int i = 0; i < 16; ++i) cache.age_pass();
    EXPECT_FALSE(cache.contains(5));  // tick 48: idle 48 > 32, an age tick
    EXPECT_TRUE(cache.contains(6));
}

class TextureCache : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_layer = new kiln_test::Layer(KILN_BACKEND_NULL);
        s_layer->up();
    }
    static void TearDownTestSuite() {
        delete s_layer;
        s_layer = nullptr;
    }
    void SetUp() override {
        gfx::texture_replacement::shutdown();  // before the caches forget the clear it asks for
        tex::shutdown();
        reset_state();
        m_info.sampledTextures.set(0);
    }
    void TearDown() override {
        gfx::texture_replacement::shutdown();
        tex::shutdown();
        reset_state();
    }

    const gfx::TextureBind& resolve() {
        resolve_sampled_textures(m_info);
        return g_gxState.textureBinds[0];
    }

    static kiln_test::Layer* s_layer;
    GuestMemory m_memory;
    ShaderInfo m_info;
};
kiln_test::Layer* TextureCache::s_layer = nullptr;

TEST_F(TextureCache, ContentAndSourceKeysHashTheBytesThatCount) {
    // A 16 x 16 C8 texture with two levels, indices 3-9 in level 0, and a 16-entry palette.
    uint8_t* data = m_memory.at(0x1000);
    const uint64_t level0 = 256;
    for (uint64_t i = 0; i < level0; ++i) data[i] = uint8_t(3 + i % 7);
    for (uint64_t i = level0; i < level0 + 64; ++i) data[i] = 15;  // level 1 uses index 15: not in the range
    uint8_t* entries = m_memory.at(0x2000);
    m_memory.fill(0x2000, 32, 9);
    GXTexObj_ obj = texture_object(data, 16, 16, GX_TF_C8, 1, 1);
    obj.flags = 1;
    obj.mode1 = 16u << 8;  // one LOD: two levels
    const GXTlutObj_ tlut = tlut_object(entries, 16, 2, 1);

    const tdetail::TextureHashes h = tdetail::hash_texture_source(obj, &tlut, true);
    const XXH128_hash_t all = XXH3_128bits(data, level0 + 64);
    const XXH128_hash_t palette = XXH3_128bits(entries, 32);
    EXPECT_EQ(h.content, (tdetail::TextureContentKey{all.low64, all.high64, 16, 16, GX_TF_C8, 2, palette.low64,
                                                     palette.high64, GX_TL_RGB565, 16}));
    ASSERT_TRUE(h.source.has_value());
    EXPECT_EQ(*h.source, (kiln::texture::TextureSourceKey{XXH64(data, level0, 0), XXH64(entries + 3 * 2, 7 * 2, 0), 16,
                                                          16, GX_TF_C8, true}));
    EXPECT_EQ(texture_stats()->hashedBytes, level0 + 64 + 32);

    // The memo answers again with the same index range.
    const tdetail::TextureHashes again = tdetail::hash_texture_source(obj, &tlut, true);
    EXPECT_EQ(again.source, h.source);
    EXPECT_EQ(tdetail::source_key_entries(), 1u);

    // Without a source key asked for, none is made.
    EXPECT_FALSE(tdetail::hash_texture_source(obj, &tlut, false).source.has_value());

    // An index at or past the entry count: no palette hash.
    data[5] = 16;
    EXPECT_EQ(tdetail::hash_texture_source(obj, &tlut, true).source->tlutHash, 0u);

    // C4 reads both nibbles, C14X2 the low 14 bits of big-endian words.
    uint8_t* c4 = m_memory.at(0x3000);
    std::memset(c4, 0x52, 32);
    c4[7] = 0x2B;
    const GXTexObj_ c4obj = texture_object(c4, 8, 8, GX_TF_C4, 3, 1);
    EXPECT_EQ(tdetail::hash_texture_source(c4obj, &tlut, true).source->tlutHash, XXH64(entries + 2 * 2, 10 * 2, 0));
    uint8_t* c14 = m_memory.at(0x4000);
    for (int i = 0; i < 16; ++i) {
        c14[2 * i] = 0xC0;  // the top two bits are not index bits
        c14[2 * i + 1] = uint8_t(4 + (i & 3));
    }
    const GXTexObj_ c14obj = texture_object(c14, 4, 4, GX_TF_C14X2, 4, 1);
    EXPECT_EQ(tdetail::hash_texture_source(c14obj, &tlut, true).source->tlutHash, XXH64(entries + 4 * 2, 4 * 2, 0));
}

// Equal bytes read as another size or format are another texture: the memo must not hand out the first key.
TEST_F(TextureCache, EqualBytesOfOtherSizesGetTheirOwnSourceKeys) {
    m_memory.fill(0x1000, 256, 4);
    const GXTexObj_ wide = texture_object(m_memory.at(0x1000), 16, 4, GX_TF_RGB565, 1, 1);  // 128 bytes
    const GXTexObj_ tall = texture_object(m_memory.at(0x1000), 4, 16, GX_TF_RGB565, 2, 1);
    const GXTexObj_ other = texture_object(m_memory.at(0x1000), 8, 4, GX_TF_RGBA8, 3, 1);  // also 128 bytes
    const auto w = tdetail::hash_texture_source(wide, nullptr, true);
    const auto t = tdetail::hash_texture_source(tall, nullptr, true);
    const auto o = tdetail::hash_texture_source(other, nullptr, true);
    EXPECT_EQ(w.content.hashLow, t.content.hashLow);
    EXPECT_EQ(w.content.hashLow, o.content.hashLow);
    EXPECT_EQ((std::array{w.source->width, w.source->height, w.source->format}), (std::array{16u, 4u, 4u}));
    EXPECT_EQ((std::array{t.source->width, t.source->height, t.source->format}), (std::array{4u, 16u, 4u}));
    EXPECT_EQ((std::array{o.source->width, o.source->height, o.source->format}), (std::array{8u, 4u, 6u}));
    EXPECT_EQ(w.source->hash, XXH64(m_memory.at(0x1000), 128, 0));
    EXPECT_EQ(tdetail::source_key_entries(), 3u);
}

enum class Outcome { Kept, ObjectHit, ContentHit, Created, Copy, None };

const char* name(Outcome o) {
    switch (o) {
    case Outcome::Kept: return "kept";
    case Outcome::ObjectHit: return "object hit";
    case Outcome::ContentHit: return "content hit";
    case Outcome::Created: return "created";
    case Outcome::Copy: return "copy";
    case Outcome::None: return "none";
    }
    return "?";
}

void decode(const test::GxStream& s) { fifo::process(s.bytes.data(), uint32_t(s.bytes.size())); }

// Events in order on one texture map, each followed by a resolution, and how that resolution was served. Loads
// and evictions arrive as decoded commands, as the game's stream carries them.
TEST_F(TextureCache, EventsKeepHitMissOrReloadTheBinding) {
    constexpr size_t kData = 0x1000;
    constexpr size_t kPalette = 0x8000;
    m_memory.fill(kData, 256, 1);
    m_memory.fill(kPalette, 32, 2);
    const auto load = [&](uint32_t format, uint32_t generation) {
        decode(test::GxStream().load_texture(0, m_memory.at(kData), 8, 8, format, 3, false, 7, generation));
    };
    const auto load_palette = [&](uint32_t generation) {
        decode(test::GxStream().load_tlut(3, m_memory.at(kPalette), GX_TL_RGB565, 16, 11, generation));
    };
    const auto command = [](uint16_t subcommand, uint32_t id) { decode(test::GxStream().kiln(subcommand).u32(id)); };
    load(GX_TF_RGB565, 1);
    load_palette(1);
    std::shared_ptr<gfx::TextureRef> copy;

    struct Step {
        const char* event;
        std::function<void()> apply;
        Outcome expected;
    };
    const std::vector<Step> steps = {
        {"first use", [] {}, Outcome::Created},
        {"nothing changed", [] {}, Outcome::Kept},
        {"bindings invalidated", [] { tex::invalidate_bindings(); }, Outcome::ObjectHit},
        {"same bytes, new generation", [&] { load(GX_TF_RGB565, 2); }, Outcome::ContentHit},
        {"memory written, new generation", [&] { m_memory.fill(kData, 128, 3), load(GX_TF_RGB565, 3); },
         Outcome::Created},
        {"object evicted", [&] { command(0x0032, 7), tex::invalidate_bindings(); }, Outcome::ContentHit},
        {"evicted, resolved again", [] { tex::invalidate_bindings(); }, Outcome::ContentHit},
        {"slot reloaded: same identity", [&] { load(GX_TF_RGB565, 3); }, Outcome::Kept},
        {"reloaded, resolved again: stored", [] { tex::invalidate_bindings(); }, Outcome::ContentHit},
        {"stored object found", [] { tex::invalidate_bindings(); }, Outcome::ObjectHit},
        {"object caches cleared", [] { clear_static_texture_cache(); }, Outcome::ContentHit},
        {"colour-indexed load", [&] { load(GX_TF_C8, 4); }, Outcome::Created},
        {"same palette loaded again", [&] { load_palette(1); }, Outcome::Kept},
        {"palette unchanged", [] { tex::invalidate_bindings(); }, Outcome::ObjectHit},
        {"palette written, new generation",
         [&] { m_memory.fill(kPalette, 32, 5), load_palette(2); }, Outcome::Created},
        {"palette evicted", [&] { command(0x0033, 11); }, Outcome::ContentHit},
        {"EFB copy over the texture's range",
         [&] { load(GX_TF_RGB565, 5), copy = tex::resolve_copy_texture({m_memory.at(kData), 8, 8, 6}).texture; },
         Outcome::Copy},
        {"copy evicted", [&] { decode(test::GxStream().kiln(0x0034).ptr(m_memory.at(kData))); }, Outcome::ContentHit},
        {"copied again", [&] { copy = tex::resolve_copy_texture({m_memory.at(kData), 8, 8, 6}).texture; },
         Outcome::Copy},
        {"copies cleared", [] { clear_copy_texture_cache(); }, Outcome::ObjectHit},
    };
    for (const Step& step : steps) {
        step.apply();
        const TextureStats before = *texture_stats();
        const uint64_t generation = tdetail::binding_generation(0);
        const std::shared_ptr<gfx::TextureRef> previous = g_gxState.textureBinds[0].texture;
        const gfx::TextureBind& bind = resolve();
        const TextureStats& after = *texture_stats();
        Outcome got = Outcome::None;
        if (bind.texture && bind.texture == copy && copy) {
            got = Outcome::Copy;
        } else if (after.createdTextures > before.createdTextures) {
            got = Outcome::Created;
        } else if (after.contentHits > before.contentHits) {
            got = Outcome::ContentHit;
        } else if (after.objectHits > before.objectHits) {
            got = Outcome::ObjectHit;
        } else if (bind.texture && bind.texture == previous && tdetail::binding_generation(0) == generation) {
            got = Outcome::Kept;
        }
        EXPECT_EQ(name(got), name(step.expected)) << step.event;
        if (got == Outcome::Copy) copy.reset();
    }
}

TEST_F(TextureCache, BindingFormatsAndUnusableSources) {
    m_memory.fill(0x1000, 256, 1);
    GXTexObj_& map = g_gxState.texMaps[0];
    map = texture_object(m_memory.at(0x1000), 8, 8, GX_TF_IA8, 1, 1);
    EXPECT_EQ(resolve().obj.format, uint32_t{GX_TF_IA8});
    map = texture_object(m_memory.at(0x1000), 8, 8, GX_TF_RGBA8_PC, 2, 1);
    EXPECT_EQ(resolve().obj.format, uint32_t{GX_TF_RGBA8_PC});

    g_gxState.tluts[5] = tlut_object(m_memory.at(0x2000), 16, 3, 1);
    struct Case {
        const char* source;
        const void* data;
        uint32_t format;
        uint32_t tlut;
    };
    const Case cases[] = {
        {"palette slot past 19", m_memory.at(0x1000), GX_TF_C8, 20},
        {"palette slot without data", m_memory.at(0x1000), GX_TF_C4, 6},
        {"data below 0x10000", reinterpret_cast<const void*>(0xFF00), GX_TF_RGB565, 0},
        {"colour-indexed data below 0x10000", reinterpret_cast<const void*>(0x100), GX_TF_C8, 5},
        {"no size", m_memory.at(0x1000), GX_TF_RGB565, 0},
    };
    for (const Case& c : cases) {
        map = texture_object(c.data, 8, 8, c.format, 0, 0);
        map.tlut = c.tlut;
        if (std::string(c.source) == "no size") map.width = 0;
        const gfx::TextureBind& bind = resolve();
        EXPECT_EQ(bind.texture, nullptr) << c.source;
        EXPECT_EQ(bind.obj.format, uint32_t{GX_TF_RGBA8}) << c.source;
    }
}

// Formats without a decoder and the wrap mode the GX leaves undefined, loaded as a game's stream loads them: the
// map is drawn with one magenta texel, or sampled clamped, and one warning names each value however often it is
// drawn.
TEST_F(TextureCache, UndefinedFormatsAndWrapModesDrawWithTheirStatedMeaningAndOneWarning) {
    m_memory.fill(0x1000, 256, 1);
    kiln::forget_reports_for_testing();
    kiln_test::clear_log();
    const auto warnings = [](const std::string& prefix) {
        const std::lock_guard lock(kiln_test::log_mutex());
        size_t n = 0;
        for (const kiln_test::LogLine& l : kiln_test::log_lines()) {
            n += l.level == KILN_LOG_WARNING && l.message.rfind(prefix, 0) == 0;
        }
        return n;
    };
    const gfx::TextureRef* magenta = nullptr;
    uint32_t id = 40;
    for (const uint32_t format : {7u, 11u, 12u, 13u, 15u, 0x1234u}) {
        SCOPED_TRACE(format);
        for (int draw = 0; draw < 2; ++draw) {
            decode(test::GxStream().load_texture(0, m_memory.at(0x1000), 8, 8, format, 0, false, ++id, 1));
            const gfx::TextureBind& bind = resolve();
            ASSERT_NE(bind.texture, nullptr);
            EXPECT_EQ(bind.texture->size.width, 1u);
            EXPECT_EQ(bind.texture->size.height, 1u);
            EXPECT_EQ(bind.texture->format, wgpu::TextureFormat::RGBA8Unorm);
            if (magenta == nullptr) magenta = bind.texture.get();
            EXPECT_EQ(bind.texture.get(), magenta);  // one texel for every such map
        }
        EXPECT_EQ(warnings(fmt::format("GX texture format {} has no decoder: drawn as one magenta texel", format)),
                  1u);
    }

    // Wrap mode 3 in S and T of the mode word, as a BP load of map 0 writes it; 1 repeats in T beside it.
    decode(test::GxStream().bp(0x80, 3 | 1 << 2).load_texture(0, m_memory.at(0x1000), 8, 8, GX_TF_I8, 0, false, 90,
                                                               1));
    for (int draw = 0; draw < 2; ++draw) {
        const wgpu::SamplerDescriptor d = resolve().get_descriptor();
        EXPECT_EQ(d.addressModeU, wgpu::AddressMode::ClampToEdge);
        EXPECT_EQ(d.addressModeV, wgpu::AddressMode::Repeat);
    }
    decode(test::GxStream().bp(0x80, 3 << 2).load_texture(0, m_memory.at(0x1000), 8, 8, GX_TF_I8, 0, false, 91, 1));
    EXPECT_EQ(resolve().get_descriptor().addressModeV, wgpu::AddressMode::ClampToEdge);
    EXPECT_EQ(warnings("GX texture wrap mode 3 is undefined: drawn clamped"), 1u);
}

TEST_F(TextureCache, ObjectsWithoutIdAndSharedContent) {
    m_memory.fill(0x1000, 128, 1);
    m_memory.fill(0x2000, 128, 1);
    const GXTexObj_ a = texture_object(m_memory.at(0x1000), 8, 8, GX_TF_RGB565, 1, 1);
    const GXTexObj_ b = texture_object(m_memory.at(0x2000), 8, 8, GX_TF_RGB565, 2, 1);
    EXPECT_EQ(tex::resolve_static_texture(a), tex::resolve_static_texture(b));  // same bytes: one texture
    EXPECT_EQ(texture_stats()->createdTextures, 1u);
    EXPECT_EQ(tdetail::content_entries(), 1u);

    g_gxState.texMaps[0] = texture_object(m_memory.at(0x1000), 8, 8, GX_TF_RGB565, 0, 0);
    const uint64_t hits = texture_stats()->contentHits;
    resolve();
    resolve();
    EXPECT_EQ(texture_stats()->contentHits, hits + 2);  // resolved every time, never stored by id
    EXPECT_FALSE(tdetail::object_cached(0));

    // The same C8 texture through two palettes: two content entries.
    uint8_t* c8 = m_memory.at(0x3000);
    std::memset(c8, 1, 64);
    m_memory.fill(0x4000, 8, 1);
    m_memory.fill(0x5000, 8, 2);
    const GXTexObj_ indexed = texture_object(c8, 8, 8, GX_TF_C8, 0, 0);
    const auto p1 = tex::resolve_static_palette_texture(indexed, tlut_object(m_memory.at(0x4000), 4, 0, 0));
    const auto p2 = tex::resolve_static_palette_texture(indexed, tlut_object(m_memory.at(0x5000), 4, 0, 0));
    EXPECT_NE(p1, p2);
    EXPECT_EQ(tdetail::content_entries(), 3u);
    EXPECT_EQ(p1->gxFormat, uint32_t{GX_TF_RGBA8_PC});
}

TEST_F(TextureCache, ATextureOverTheContentBudgetIsUsedButNotKept) {
    m_memory.fill(0x1000, 128, 1);
    m_memory.fill(0x2000, 128, 2);
    tex::set_content_cache_budget_for_testing(300);  // one 8 x 8 RGBA8 texture is 256 bytes
    EXPECT_NE(tex::resolve_static_texture(texture_object(m_memory.at(0x1000), 8, 8, GX_TF_RGB565, 0, 0)), nullptr);
    EXPECT_EQ(tdetail::content_entries(), 1u);
    EXPECT_NE(tex::resolve_static_texture(texture_object(m_memory.at(0x2000), 8, 8, GX_TF_RGB565, 0, 0)), nullptr);
    EXPECT_EQ(tdetail::content_entries(), 1u);  // the older one made room
    EXPECT_EQ(texture_stats()->contentEvictions, 1u);
    tex::set_content_cache_budget_for_testing(100);
    EXPECT_EQ(tdetail::content_entries(), 0u);
    EXPECT_NE(tex::resolve_static_texture(texture_object(m_memory.at(0x1000), 8, 8, GX_TF_RGB565, 0, 0)), nullptr);
    EXPECT_EQ(tdetail::content_entries(), 0u);  // larger than the whole budget: used, never kept
}

// A pack image read through a virtual source: the lookup answers with the registration while the image loads,
// and the published image replaces the game's texture once the replacement layer invalidates its users.
bool read_dds(void* user, const char*, std::vector<uint8_t>& out) {
    const auto* bytes = static_cast<const kiln::ByteBuffer*>(user);
    out.assign(bytes->data(), bytes->data() + bytes->size());
    return true;
}

TEST_F(TextureCache, AReplacementThatFinishesLoadingReplacesTheGameTexture) {
    namespace replacement = gfx::texture_replacement;
    m_memory.fill(0x1000, 128, 1);
    const GXTexObj_ obj = texture_object(m_memory.at(0x1000), 8, 8, GX_TF_RGB565, 9, 1);
    const std::vector<uint8_t> rgba(16 * 16 * 4, 0x80);
    kiln::ByteBuffer file = gfx::dds::encode_rgba8_dds(16, 16, rgba);
    const std::string name = fmt::format("tex1_8x8_{:016x}_4.dds", XXH64(m_memory.at(0x1000), 128, 0));
    replacement::testing::set_workers_paused(true);
    const auto reg = kiln::texture::register_virtual_replacement(name, {read_dds, &file}, {});
    ASSERT_NE(reg.id, 0u);
    const auto own = tex::resolve_static_texture(obj);  // still loading: the game's texture, the id kept
    EXPECT_EQ(texture_stats()->createdTextures, 1u);
    EXPECT_EQ(tex::resolve_static_texture(obj), own);
    replacement::testing::set_workers_paused(false);
    ASSERT_TRUE(replacement::testing::wait_for_completions(reg.id, 2, 20000));  // thumbnail and full image
    EXPECT_TRUE(tdetail::object_cached(9));
    EXPECT_EQ(replacement::process_streaming().published, 1u);
    EXPECT_FALSE(tdetail::object_cached(9));
    const auto replaced = tex::resolve_static_texture(obj);
    ASSERT_NE(replaced, nullptr);
    EXPECT_NE(replaced, own);
    EXPECT_EQ(replaced->size.width, 16u);
    EXPECT_EQ(replaced->isReplacement, 1);
    EXPECT_EQ(texture_stats()->replacementHits, 1u);
    EXPECT_EQ(tdetail::content_entries(), 1u);  // replacements never enter the content cache
}

TEST_F(TextureCache, CopiesAtOneAddressPinAndUnpin) {
    const void* address = m_memory.at(0x9000);
    const GXState::CopyTextureKey first{address, 64, 32, GX_TF_RGBA8};
    const GXState::CopyTextureKey second{address, 32, 32, GX_TF_RGBA8};
    bool pinned = false;
    const auto a = tex::resolve_copy_texture(first);
    EXPECT_EQ(a.useCount, 1u);
    EXPECT_EQ(a.texture->gxFormat, uint32_t{GX_TF_RGBA8});
    tex::resolve_copy_texture(second);
    ASSERT_TRUE(tdetail::copy_cached(first, &pinned));
    EXPECT_FALSE(pinned);  // no longer current at its address, still cached
    const auto again = tex::resolve_copy_texture(first);
    EXPECT_EQ(again.texture, a.texture);
    EXPECT_EQ(again.useCount, 2u);
    ASSERT_TRUE(tdetail::copy_cached(first, &pinned));
    EXPECT_TRUE(pinned);
    const TextureStats& s = *texture_stats();
    EXPECT_EQ((std::array{s.copiesCreated, s.copyHits}), (std::array<uint64_t, 2>{2, 1}));
    EXPECT_EQ(s.copyPinnedBytes, 64u * 32 * 4);
    EXPECT_EQ(s.copyBytes, 32u * 32 * 4);

    // Pinned copies survive any budget; unpinned over the budget leave at once.
    tex::set_copy_cache_budget_for_testing(0);
    EXPECT_TRUE(tdetail::copy_cached(first));
    EXPECT_FALSE(tdetail::copy_cached(second));
    tex::resolve_copy_texture(second);
    EXPECT_FALSE(tdetail::copy_cached(first));
    EXPECT_EQ(texture_stats()->copiesRetired, 2u);
}

TEST_F(TextureCache, DynamicPalettesPerCopyAndPalette) {
    ASSERT_TRUE(gfx::begin_frame());  // conversions go into the frame's current pass
    const void* address = m_memory.at(0x9000);
    const auto copy = tex::resolve_copy_texture({address, 16, 16, GX_TF_RGBA8});
    m_memory.fill(0xA000, 32, 1);
    m_memory.fill(0xB000, 32, 2);
    g_gxState.tluts[1] = tlut_object(m_memory.at(0xA000), 16, 21, 1);
    g_gxState.tluts[2] = tlut_object(m_memory.at(0xB000), 16, 22, 1);
    g_gxState.texMaps[0] = texture_object(address, 16, 16, GX_TF_C4, 5, 1);
    g_gxState.texMaps[0].tlut = 1;
    g_gxState.texMaps[1] = texture_object(address, 16, 16, GX_TF_C8, 6, 1);
    g_gxState.texMaps[1].tlut = 2;
    m_info.sampledTextures.set(1);
    take_palette_convs();
    resolve_sampled_textures(m_info);
    const auto first = g_gxState.textureBinds[0].texture;
    const auto second = g_gxState.textureBinds[1].texture;
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, copy.texture);
    EXPECT_EQ(first->size.width, 16u);
    EXPECT_NE(second, first);
    EXPECT_EQ((std::array{tdetail::dynamic_palettes(21), tdetail::dynamic_palettes(22)}), (std::array<size_t, 2>{1, 1}));
    // C4 reads red x 15, C8 red x 255; each from the copy into its own target through its own palette.
    auto convs = take_palette_convs();
    ASSERT_EQ(convs.size(), 2u);
    EXPECT_EQ((std::array{convs[0].variant, convs[1].variant}), (std::array<uint8_t, 2>{2, 1}));
    EXPECT_EQ(convs[0].source, copy.texture);
    EXPECT_EQ(convs[0].destination, first);
    EXPECT_EQ(convs[1].destination, second);
    EXPECT_EQ(convs[0].palette->size.width, 16u);
    EXPECT_NE(convs[0].palette, convs[1].palette);

    const auto rounds = [&](const char* what, size_t expected) {
        tex::invalidate_bindings();
        resolve_sampled_textures(m_info);
        EXPECT_EQ(take_palette_convs().size(), expected) << what;
    };
    rounds("nothing changed: converted textures reused", 0);
    EXPECT_EQ(g_gxState.textureBinds[0].texture, first);
    tex::resolve_copy_texture({address, 16, 16, GX_TF_RGBA8});
    rounds("copied again at the address: both converted again", 2);
    EXPECT_EQ(g_gxState.textureBinds[0].texture, first);
    g_gxState.tluts[1].generation = 2;
    rounds("one palette's data changed", 1);
    g_gxState.texMaps[1].format = GX_TF_C14X2;
    rounds("another colour-indexed format: its own conversion", 1);
    EXPECT_EQ(tdetail::dynamic_palettes(22), 2u);
    kiln_test::end_frame(kiln_test::submit_encoder);
    gfx::synchronize();

    evict_copy_texture(address);
    EXPECT_EQ((std::array{tdetail::dynamic_palettes(21), tdetail::dynamic_palettes(22)}), (std::array<size_t, 2>{0, 0}));
}

TEST_F(TextureCache, GenerationsMoveByThePendingRequests) {
    const uint64_t g0 = tex::current_bind_generation();
    EXPECT_EQ(tex::current_bind_generation(), g0);
    std::thread([] { tex::invalidate_bindings(); }).join();
    EXPECT_EQ(tex::current_bind_generation(), g0 + 1);
    clear_static_texture_cache();
    clear_static_texture_cache();
    for (int i = 0; i < 3; ++i) tex::invalidate_bindings();
    EXPECT_EQ(tex::current_bind_generation(), g0 + 6);
    tdetail::set_bind_generation(UINT64_MAX - 1);
    tex::invalidate_bindings();
    tex::invalidate_bindings();
    EXPECT_EQ(tex::current_bind_generation(), 1u);  // never 0: 0 is no binding's generation
    tex::shutdown();
    EXPECT_EQ(tex::current_bind_generation(), 1u);
    EXPECT_EQ(tex::frame_count(), 0u);
}

TEST_F(TextureCache, IdleEntriesAgeOutAfter600Frames) {
    m_memory.fill(0x1000, 128, 1);
    m_memory.fill(0x2000, 64, 1);
    m_memory.fill(0x3000, 8, 1);
    tex::resolve_static_texture(texture_object(m_memory.at(0x1000), 8, 8, GX_TF_RGB565, 1, 1));
    const GXTlutObj_ palette = tlut_object(m_memory.at(0x3000), 4, 30, 1);
    tex::resolve_static_palette_texture(texture_object(m_memory.at(0x2000), 8, 8, GX_TF_C8, 2, 1), palette);
    EXPECT_EQ(tdetail::tlut_dependents(30), 1u);
    tex::end_frame();
    // Frame counts start again; the gauges stay.
    EXPECT_EQ(texture_stats()->createdTextures, 0u);
    EXPECT_EQ(texture_stats()->contentEntries, 2u);
    EXPECT_EQ(texture_stats()->contentBytes, 2u * 8 * 8 * 4);
    for (int f = 1; f < 600; ++f) tex::end_frame();
    EXPECT_TRUE(tdetail::object_cached(1));  // used at frame 0, the count is now 600
    tex::end_frame();
    EXPECT_FALSE(tdetail::object_cached(1));
    EXPECT_FALSE(tdetail::object_cached(2));
    EXPECT_FALSE(tdetail::tlut_cached(30));  // its last dependent went first

    // Evicting an id nothing is cached for still marks its slots.
    g_gxState.texMaps[4].id = 77;
    evict_texture_object(77);
    EXPECT_EQ(g_gxState.texMaps[4].flags & 0x80, 0x80);
}

}  // namespace
}  // namespace kiln::gx
