// The bind-group and sampler caches on lavapipe: keys by content (each field of a descriptor, never its label),
// hits and misses, bind groups dropped after 32 idle frames at the 16-frame sweep, samplers kept, and shutdown.
#include "gfx_fixture.h"

#include "kiln/gfx/resource_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace gfx = kiln::gfx;
namespace detail = kiln::gfx::detail;
using kiln_test::Layer;
using kiln_test::submit_encoder;

// Checks that bind groups and samplers are cached under keys computed from descriptor content. The
// key tests change one thing in a copy of a reference descriptor and compare keys; the sharing
// test goes through bind_group_ref and sampler_ref and reads differences in the cache counters;
// the eviction test steps through whole frames, because idle time is counted in frames. Fixture
// supplies its objects in pairs, so that a case can swap one handle for another of the same kind.
// It creates them on g_device, so a Layer must be up before a Fixture is built.
void run_frames_until(uint32_t frame) {
    while (gfx::current_frame() < frame) {
        // A failed begin_frame leaves the helper here, so the loop cannot spin on it.
        ASSERT_TRUE(gfx::begin_frame());
        kiln_test::end_frame(submit_encoder);
        // Waits for the frame's queued work, so a caller that checks the cache afterwards does not
        // race with it.
        gfx::synchronize();
    }
}

// One entry of each kind the key reads, over a layout of a buffer, a sampler and a texture.
struct Fixture {
    wgpu::BindGroupLayout layout;
    wgpu::BindGroupLayout otherLayout;
    wgpu::Buffer buffers[2];
    wgpu::Sampler samplers[2];
    wgpu::TextureView views[2];

    Fixture() {
        const wgpu::Device& device = kiln::webgpu::g_device;
        wgpu::BindGroupLayoutEntry entries[3]{};
        entries[0].binding = 0;
        entries[0].visibility = wgpu::ShaderStage::Fragment;
        entries[0].buffer.type = wgpu::BufferBindingType::Uniform;
        entries[1].binding = 1;
        entries[1].visibility = wgpu::ShaderStage::Fragment;
        entries[1].sampler.type = wgpu::SamplerBindingType::Filtering;
        entries[2].binding = 2;
        entries[2].visibility = wgpu::ShaderStage::Fragment;
        entries[2].texture.sampleType = wgpu::TextureSampleType::Float;
        entries[2].texture.viewDimension = wgpu::TextureViewDimension::e2D;
        wgpu::BindGroupLayoutDescriptor ld{};
        ld.entryCount = 3;
        ld.entries = entries;
        layout = device.CreateBindGroupLayout(&ld);
        // Same descriptor as layout, but a second object: the "layout" case expects another key,
        // so the key goes by the handle and not by what the layout describes.
        otherLayout = device.CreateBindGroupLayout(&ld);
        for (int i = 0; i < 2; ++i) {
            wgpu::BufferDescriptor bd{};
            // Room for a 256-byte binding at offset 0 and another at offset 256, which the
            // eviction test uses to make a second valid group.
            bd.size = 512;
            bd.usage = wgpu::BufferUsage::Uniform;
            buffers[i] = device.CreateBuffer(&bd);
            wgpu::SamplerDescriptor sd{};
            // Different filters keep the two samplers from being one shared object, which the
            // "sampler" case needs.
            sd.magFilter = i == 0 ? wgpu::FilterMode::Nearest : wgpu::FilterMode::Linear;
            samplers[i] = device.CreateSampler(&sd);
            wgpu::TextureDescriptor td{};
            td.size = {4, 4, 1};
            td.format = wgpu::TextureFormat::RGBA8Unorm;
            td.usage = wgpu::TextureUsage::TextureBinding;
            // Just the view is stored; it keeps its texture alive.
            views[i] = device.CreateTexture(&td).CreateView();
        }
    }

    // Entries zeroed before they are filled: the padding is part of the key.
    struct Desc {
        WGPUBindGroupEntry entries[3];
        WGPUBindGroupDescriptor desc;
    };
    Desc base(const char* label = "group") const {
        Desc d;
        std::memset(&d, 0, sizeof(d));
        d.entries[0].binding = 0;
        // Get returns the raw handle without taking a reference, so a Desc must not be used after
        // its Fixture is gone.
        d.entries[0].buffer = buffers[0].Get();
        d.entries[0].size = 256;
        d.entries[1].binding = 1;
        d.entries[1].sampler = samplers[0].Get();
        d.entries[2].binding = 2;
        d.entries[2].textureView = views[0].Get();
        d.desc.label = {label, WGPU_STRLEN};
        d.desc.layout = layout.Get();
        d.desc.entryCount = 3;
        d.desc.entries = d.entries;
        return d;
    }
};

TEST(ResourceCache, BindGroupKeysFollowEveryFieldButTheLabel) {
    Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    const Fixture f;
    const Fixture::Desc reference = f.base();
    const uint64_t key = detail::bind_group_key(reference.desc);
    Fixture::Desc same = f.base();
    EXPECT_EQ(detail::bind_group_key(same.desc), key);
    Fixture::Desc relabelled = f.base("another label");
    EXPECT_EQ(detail::bind_group_key(relabelled.desc), key);

    struct Case {
        const char* field;
        std::function<void(Fixture::Desc&)> change;
    };
    // Each case alters one input of the key. The padding case writes byte 12 of an entry: with
    // 8-byte pointers, nextInChain fills bytes 0 to 7 and binding 8 to 11, so byte 12 lies in the
    // gap before the buffer handle. Descriptors with equal fields but different padding therefore
    // get different keys.
    const Case cases[] = {
        {"layout", [&](Fixture::Desc& d) { d.desc.layout = f.otherLayout.Get(); }},
        {"entry count", [&](Fixture::Desc& d) { d.desc.entryCount = 2; }},
        {"binding", [&](Fixture::Desc& d) { d.entries[2].binding = 3; }},
        {"buffer", [&](Fixture::Desc& d) { d.entries[0].buffer = f.buffers[1].Get(); }},
        {"offset", [&](Fixture::Desc& d) { d.entries[0].offset = 256; }},
        {"size", [&](Fixture::Desc& d) { d.entries[0].size = 128; }},
        {"sampler", [&](Fixture::Desc& d) { d.entries[1].sampler = f.samplers[1].Get(); }},
        {"texture view", [&](Fixture::Desc& d) { d.entries[2].textureView = f.views[1].Get(); }},
        {"padding", [&](Fixture::Desc& d) { reinterpret_cast<uint8_t*>(&d.entries[1])[12] = 1; }},
    };
    for (const Case& c : cases) {
        // A fresh descriptor per case, so that changes do not pile up and a failure points to one
        // field.
        Fixture::Desc d = f.base();
        c.change(d);
        EXPECT_NE(detail::bind_group_key(d.desc), key) << c.field;
    }
}

TEST(ResourceCache, SamplerKeysFollowEveryFieldButTheLabel) {
    // No Layer is needed here: the key is computed from the descriptor alone, with no sampler
    // created.
    wgpu::SamplerDescriptor reference{};
    reference.label = "sampler";
    reference.maxAnisotropy = 1;
    const uint64_t key = detail::sampler_key(reference);
    wgpu::SamplerDescriptor relabelled = reference;
    relabelled.label = "other";
    EXPECT_EQ(detail::sampler_key(relabelled), key);
    struct Case {
        const char* field;
        std::function<void(wgpu::SamplerDescriptor&)> change;
    };
    // Each value must differ from the one in the reference, which has defaults apart from its
    // label and anisotropy; a case that set the default again would leave the key unchanged.
    const Case cases[] = {
        {"address U", [](auto& d) { d.addressModeU = wgpu::AddressMode::Repeat; }},
        {"address V", [](auto& d) { d.addressModeV = wgpu::AddressMode::Repeat; }},
        {"address W", [](auto& d) { d.addressModeW = wgpu::AddressMode::Repeat; }},
        {"mag filter", [](auto& d) { d.magFilter = wgpu::FilterMode::Linear; }},
        {"min filter", [](auto& d) { d.minFilter = wgpu::FilterMode::Linear; }},
        {"mipmap filter", [](auto& d) { d.mipmapFilter = wgpu::MipmapFilterMode::Linear; }},
        {"lod min", [](auto& d) { d.lodMinClamp = 1.0f; }},
        {"lod max", [](auto& d) { d.lodMaxClamp = 4.0f; }},
        {"compare", [](auto& d) { d.compare = wgpu::CompareFunction::Less; }},
        {"anisotropy", [](auto& d) { d.maxAnisotropy = 16; }},
    };
    for (const Case& c : cases) {
        wgpu::SamplerDescriptor d = reference;
        c.change(d);
        EXPECT_NE(detail::sampler_key(d), key) << c.field;
    }
}

TEST(ResourceCache, EqualDescriptorsShareOneObjectAndOthersMakeTheirOwn) {
    Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    const Fixture f;
    // The counters are compared as differences, because starting the layer already caches a
    // sampler.
    const detail::ResourceCacheStats before = detail::resource_cache_stats();
    const Fixture::Desc a = f.base("first");
    const Fixture::Desc b = f.base("second");
    // Returns the key rather than the group; find_bind_group turns the key into the object.
    const uint64_t key = gfx::bind_group_ref(a.desc);
    EXPECT_EQ(gfx::bind_group_ref(b.desc), key);
    Fixture::Desc other = f.base();
    other.entries[2].textureView = f.views[1].Get();
    EXPECT_NE(gfx::bind_group_ref(other.desc), key);
    const wgpu::BindGroup group = gfx::find_bind_group(key);
    EXPECT_TRUE(group);
    EXPECT_EQ(gfx::find_bind_group(key).Get(), group.Get());
    EXPECT_FALSE(gfx::find_bind_group(key ^ 1));  // never cached: an empty group

    wgpu::SamplerDescriptor sd{};
    sd.addressModeU = wgpu::AddressMode::Repeat;  // unlike the empty sampler the layer's start caches
    sd.maxAnisotropy = 1;
    const wgpu::Sampler one = gfx::sampler_ref(sd);
    sd.label = "relabelled";
    EXPECT_EQ(gfx::sampler_ref(sd).Get(), one.Get());
    sd.maxAnisotropy = 4;
    // WebGPU requires all three filters to be linear once maxAnisotropy is above 1, so they change
    // together with it.
    sd.minFilter = sd.magFilter = wgpu::FilterMode::Linear;
    sd.mipmapFilter = wgpu::MipmapFilterMode::Linear;
    EXPECT_NE(gfx::sampler_ref(sd).Get(), one.Get());

    const detail::ResourceCacheStats after = detail::resource_cache_stats();
    // Three bind_group_ref calls: a misses, b hits, other misses. The find_bind_group calls in
    // between, even the one for an unknown key, leave the hit and miss counts alone.
    EXPECT_EQ(after.bindGroups - before.bindGroups, 2u);
    EXPECT_EQ(after.bindGroupMisses - before.bindGroupMisses, 2u);
    EXPECT_EQ(after.bindGroupHits - before.bindGroupHits, 1u);
    // Likewise for samplers: the first call misses, the relabelled one hits, the anisotropic one
    // misses.
    EXPECT_EQ(after.samplerMisses - before.samplerMisses, 2u);
    EXPECT_EQ(after.samplerHits - before.samplerHits, 1u);

    detail::shutdown_resource_cache();
    EXPECT_EQ(detail::resource_cache_stats().bindGroups, 0u);
    EXPECT_EQ(detail::resource_cache_stats().samplers, 0u);
    // The local group still holds a reference to the object, yet the lookup fails, because the
    // cache has dropped its entry.
    EXPECT_FALSE(gfx::find_bind_group(key));
    // Read after the shutdown, so the check below does not depend on whether shutdown resets the
    // counters.
    const uint64_t misses = detail::resource_cache_stats().bindGroupMisses;
    EXPECT_EQ(gfx::bind_group_ref(a.desc), key);
    EXPECT_EQ(detail::resource_cache_stats().bindGroupMisses, misses + 1);
    EXPECT_TRUE(gfx::find_bind_group(key));
}

TEST(ResourceCache, ABindGroupIdleFor32FramesSurvivesAndOneIdleFor33IsDroppedAtTheSweep) {
    Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    const Fixture f;
    run_frames_until(100);
    const Fixture::Desc used = f.base();
    const uint64_t key = gfx::bind_group_ref(used.desc);  // used in frame 100
    Fixture::Desc kept = f.base();
    // The offset alone gives this group its own key, so the two groups age separately over the
    // same objects.
    kept.entries[0].offset = 256;
    uint64_t keptKey = 0;

    run_frames_until(128);  // the sweep at 128: 28 frames idle
    // A lookup does not count as a use: the group is found here and again at 143, yet it is
    // dropped at 144 for being idle since frame 100.
    EXPECT_TRUE(gfx::find_bind_group(key));
    // Taken on a multiple of 16 so that a later sweep, the one at 160, falls exactly 32 frames
    // after the last use.
    keptKey = gfx::bind_group_ref(kept.desc);  // used in frame 128
    run_frames_until(143);
    EXPECT_TRUE(gfx::find_bind_group(key));  // no sweep between the multiples of 16
    run_frames_until(144);  // 44 frames idle
    EXPECT_FALSE(gfx::find_bind_group(key));
    EXPECT_TRUE(gfx::find_bind_group(keptKey));  // 16 frames idle
    // The limit is inclusive: 160 - 128 = 32 is kept, and the next sweep, at 176, finds 48 and
    // drops the group.
    run_frames_until(160);  // exactly 32 frames idle
    EXPECT_TRUE(gfx::find_bind_group(keptKey));
    run_frames_until(176);
    EXPECT_FALSE(gfx::find_bind_group(keptKey));
}

}  // namespace
