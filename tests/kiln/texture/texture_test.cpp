// The host format table, sizes over mip chains, the host format of each GX format, and the sampler rules read
// from a texture object's mode words; without a device.
#include "kiln/texture/texture.h"
#include "kiln/webgpu/gpu.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace gfx = kiln::gfx;
using F = wgpu::TextureFormat;

// The word holds block width in bits 0 to 7, height in bits 8 to 15, bytes per block in bits 16 to
// 23 and the compressed flag in bit 24. ASTC10x8 gives 10 | 8 << 8 | 16 << 16 | 1 << 24, which is
// 0x0110080A. Uncompressed formats count as 1x1 blocks, so the same size arithmetic serves both
// kinds.
TEST(TextureFormats, BlockGeometryIsPackedIntoOneWord) {
    struct Case {
        F format;
        uint32_t w, h, bytes;
        bool compressed;
    };
    const Case cases[] = {
        {F::R8Unorm, 1, 1, 1, false},        {F::R16Sint, 1, 1, 2, false},        {F::RG8Unorm, 1, 1, 2, false},
        {F::R32Float, 1, 1, 4, false},       {F::BGRA8Unorm, 1, 1, 4, false},     {F::Depth24Plus, 1, 1, 4, false},
        {F::BC1RGBAUnorm, 4, 4, 8, true},    {F::BC7RGBAUnorm, 4, 4, 16, true},   {F::ASTC5x4Unorm, 5, 4, 16, true},
        {F::ASTC10x8UnormSrgb, 10, 8, 16, true}, {F::ASTC12x12Unorm, 12, 12, 16, true},
    };
    for (const Case& c : cases) {
        const uint32_t word = gfx::format_info(c.format);
        EXPECT_EQ(word, c.w | c.h << 8 | c.bytes << 16 | uint32_t(c.compressed) << 24) << uint32_t(c.format);
    }
}

TEST(TextureFormats, SizesOverMipChains) {
    // A level never shrinks below one texel, so three levels of a 1x1 image are 3 * 4 bytes.
    EXPECT_EQ(gfx::calc_texture_size(F::RGBA8Unorm, 1, 1, 3), 12u);
    // A partly covered block is stored whole: 2x2 texels still take one 8-byte BC1 block.
    EXPECT_EQ(gfx::calc_texture_size(F::BC1RGBAUnorm, 2, 2, 1), 8u);
    // Width and height round up separately: 5 texels fill one block of width 5 but need two of
    // height 4, so 2 * 16 bytes.
    EXPECT_EQ(gfx::calc_texture_size(F::ASTC5x4Unorm, 5, 5, 1), 32u);
    // Zero levels give zero bytes, whatever the sides are.
    EXPECT_EQ(gfx::calc_texture_size(F::RGBA8Unorm, 640, 480, 0), 0u);
    // 256x256 BC1 with nine levels: 64x64 blocks down to 1x1 block from 16x16 texels on.
    EXPECT_EQ(gfx::calc_texture_size(F::BC1RGBAUnorm, 256, 256, 9), 8u * (4096 + 1024 + 256 + 64 + 16 + 4 + 1 + 1 + 1));
    // Halving rounds down: 13x7, 6x3, 3x1. That is 91 + 18 + 3 = 112 texels of 2 bytes.
    EXPECT_EQ(gfx::calc_texture_size(F::R16Sint, 13, 7, 3), 2u * (13 * 7 + 6 * 3 + 3 * 1));
    // Sides of 65536 texels stay exact in 64 bits.
    EXPECT_EQ(gfx::calc_texture_size(F::RGBA8Unorm, 65536, 65536, 1), uint64_t(1) << 34);

    // Both sides must be multiples of the block's sides; here 8 fits and 6 does not divide by 4.
    EXPECT_FALSE(gfx::is_block_aligned(F::BC1RGBAUnorm, 8, 6));
    EXPECT_TRUE(gfx::is_block_aligned(F::BC1RGBAUnorm, 8, 12));
    // A side of zero counts as unaligned, even though it divides evenly by a 1x1 block.
    EXPECT_FALSE(gfx::is_block_aligned(F::RGBA8Unorm, 3, 0));
    EXPECT_TRUE(gfx::is_block_aligned(F::RGBA8Unorm, 3, 5));
    EXPECT_TRUE(gfx::is_block_aligned(F::ASTC10x8Unorm, 20, 16));
    // The sides of the aligned case above, swapped: 16 leaves 6 over a block width of 10, and 20
    // leaves 4 over a block height of 8. This catches a mix-up of width and height.
    EXPECT_FALSE(gfx::is_block_aligned(F::ASTC10x8Unorm, 16, 20));
}

TEST(TextureFormats, HostFormatOfEachGxFormat) {
    namespace webgpu = kiln::webgpu;
    for (const bool capable : {false, true}) {
        // Both capability flags are globals that the lookup reads at call time, so they must be
        // set before the calls below. Formats 8 to 10 map to R16Sint either way, while 65, 67 and
        // 78 fall back to RGBA8Unorm without the capabilities.
        webgpu::g_textureComponentSwizzleSupported = capable;
        webgpu::g_bcTexturesSupported = capable;
        EXPECT_EQ(gfx::host_texture_format(8), F::R16Sint);
        EXPECT_EQ(gfx::host_texture_format(9), F::R16Sint);
        EXPECT_EQ(gfx::host_texture_format(10), F::R16Sint);
        EXPECT_EQ(gfx::host_texture_format(65), capable ? F::R8Unorm : F::RGBA8Unorm);
        EXPECT_EQ(gfx::host_texture_format(67), capable ? F::RG8Unorm : F::RGBA8Unorm);
        EXPECT_EQ(gfx::host_texture_format(78), capable ? F::BC1RGBAUnorm : F::RGBA8Unorm);
        // Format numbers without a case of their own get RGBA8Unorm instead of a fatal error, up
        // to the largest 32-bit value.
        for (const uint32_t other : {0u, 6u, 14u, 40u, 70u, 0xFFFFFFFFu}) {
            EXPECT_EQ(gfx::host_texture_format(other), F::RGBA8Unorm) << other;
        }
    }
    // The last pass of the loop leaves both flags true, and globals outlive the test, so they are
    // cleared here for the tests that run later in the process.
    webgpu::g_textureComponentSwizzleSupported = false;
    webgpu::g_bcTexturesSupported = false;
}

// Unlike an unknown GX number, a host format missing from the table ends the process. The size
// calculation fails the same way as the direct lookup, and the message must carry the format's
// name.
TEST(TextureFormatsDeath, FormatsOutsideTheTableAreFatal) {
    EXPECT_DEATH(gfx::format_info(F::R8Snorm), "unimplemented texture format R8Snorm");
    EXPECT_DEATH(gfx::calc_texture_size(F::RGBA16Float, 4, 4, 1), "unimplemented texture format RGBA16Float");
}

// ---- Samplers --------------------------------------------------------------------------------------------------

// GX filter to the hardware code of the mode word.
constexpr uint32_t kHardwareCode[6] = {0, 4, 1, 5, 2, 6};

// Raw field values for the two mode words. The defaults describe clamped wrapping, nearest
// filtering without mips, anisotropy code 0 and an LOD range of zero, so a test names just the
// fields it is about.
struct Mode {
    uint32_t wrapS = 0;
    uint32_t wrapT = 0;
    bool magLinear = false;
    uint32_t hwFilter = 0;
    uint32_t aniso = 0;
    uint32_t minLod = 0;
    uint32_t maxLod = 0;
};

// Packs the fields as the sampler code reads them: wrap S in bits 0 and 1, wrap T from bit 2,
// magnification at bit 4, the minification code from bit 5, anisotropy from bit 19. Wrap 1 and 2
// with code 4 give 1 | 8 | 128 = 0x89. Nothing is masked, so an oversized value would spill into
// the next field.
gfx::TextureBind bind(const Mode& m, std::shared_ptr<gfx::TextureRef> texture = nullptr) {
    gfx::TextureBind b;
    b.texture = std::move(texture);
    b.obj.mode0 = m.wrapS | m.wrapT << 2 | uint32_t(m.magLinear) << 4 | m.hwFilter << 5 | m.aniso << 19;
    // Both LOD limits are eight-bit values in sixteenths of a level: 8 and 40 stand for 0.5 and
    // 2.5.
    b.obj.mode1 = m.minLod | m.maxLod << 8;
    return b;
}

std::shared_ptr<gfx::TextureRef> texture(bool arbitrary, uint8_t replacement) {
    auto t = std::make_shared<gfx::TextureRef>();
    t->hasArbitraryMips = arbitrary;
    t->isReplacement = replacement;
    return t;
}

// The anisotropy settings are globals, so they are reset both before and after each test. A
// configured maximum of 16 and a forced value of 1 leave the result to the mode word.
class Sampler : public ::testing::Test {
protected:
    void SetUp() override {
        kiln::webgpu::g_graphicsConfig.textureAnisotropy = 16;
        gfx::g_forcedAnisotropy = 1;
    }
    void TearDown() override {
        kiln::webgpu::g_graphicsConfig.textureAnisotropy = 16;
        gfx::g_forcedAnisotropy = 1;
    }
};

TEST_F(Sampler, FilterTableAddressModesAndLabel) {
    using FM = wgpu::FilterMode;
    using MF = wgpu::MipmapFilterMode;
    struct Row {
        FM min;
        MF mip;
    };
    const Row rows[6] = {{FM::Nearest, MF::Undefined}, {FM::Linear, MF::Undefined}, {FM::Nearest, MF::Nearest},
                         {FM::Linear, MF::Nearest},    {FM::Nearest, MF::Linear},  {FM::Linear, MF::Linear}};
    // The index is the GX filter number, which is not what the mode word stores: filter 1 is
    // written as code 4, filter 2 as code 1.
    for (uint32_t gx = 0; gx < 6; ++gx) {
        const wgpu::SamplerDescriptor d =
            bind({.wrapS = 1, .wrapT = 2, .hwFilter = kHardwareCode[gx], .minLod = 8, .maxLod = 40}, texture(false, 0))
                .get_descriptor();
        EXPECT_EQ(d.minFilter, rows[gx].min) << gx;
        EXPECT_EQ(d.mipmapFilter, rows[gx].mip) << gx;
        EXPECT_EQ(d.magFilter, FM::Nearest);
        EXPECT_EQ(d.maxAnisotropy, 1);
        EXPECT_EQ(d.addressModeU, wgpu::AddressMode::Repeat);
        EXPECT_EQ(d.addressModeV, wgpu::AddressMode::MirrorRepeat);
        EXPECT_EQ(d.addressModeW, wgpu::AddressMode::Repeat);
        EXPECT_EQ(d.compare, wgpu::CompareFunction::Undefined);
        EXPECT_EQ(std::string_view(d.label), "Generated Filtering Sampler");
        // With mips, the LOD clamp of the LOD word in sixteenths; without, the base level only.
        EXPECT_EQ(d.lodMinClamp, rows[gx].mip == MF::Undefined ? 0.0f : 0.5f) << gx;
        EXPECT_EQ(d.lodMaxClamp, rows[gx].mip == MF::Undefined ? 0.0f : 2.5f) << gx;
    }
    // Hardware codes 3 and 7 are plain nearest filtering.
    for (const uint32_t code : {3u, 7u}) {
        // No texture is bound here, and a descriptor must still come out. Magnification has its
        // own bit, so it stays linear while the minification code falls back to nearest.
        const wgpu::SamplerDescriptor d = bind({.magLinear = true, .hwFilter = code}).get_descriptor();
        EXPECT_EQ(d.minFilter, FM::Nearest);
        EXPECT_EQ(d.mipmapFilter, MF::Undefined);
        EXPECT_EQ(d.magFilter, FM::Linear);
        EXPECT_EQ(d.addressModeU, wgpu::AddressMode::ClampToEdge);
    }
}

TEST_F(Sampler, AnisotropyTable) {
    struct Case {
        const char* what;
        Mode mode;
        uint16_t configured;
        uint16_t forced;
        bool bound;
        bool arbitrary;
        uint16_t anisotropy;
    };
    // The code picks a base from the configured maximum (1 is half, 2 is all of it, 3 is 1), and
    // the result is never below 1: half of 1 rounds down to 0 and becomes 1. A forced value can
    // raise the base but not lower it, so 4 against 16 stays 16. Lack of mips or arbitrary mips
    // give 1 whatever the other settings are.
    const Case cases[] = {
        {"code 1 is half the configured maximum", {.hwFilter = kHardwareCode[2], .aniso = 1}, 16, 1, true, false, 8},
        {"configured maximum of 1", {.hwFilter = kHardwareCode[2], .aniso = 1}, 1, 1, true, false, 1},
        {"code 2 is the configured maximum", {.hwFilter = kHardwareCode[4], .aniso = 2}, 16, 1, true, false, 16},
        {"code 2 with no maximum is 1", {.hwFilter = kHardwareCode[4], .aniso = 2}, 0, 1, true, false, 1},
        {"code 3 is 1", {.hwFilter = kHardwareCode[4], .aniso = 3}, 16, 1, true, false, 1},
        {"forced with linear minification", {.hwFilter = kHardwareCode[5]}, 16, 16, true, false, 16},
        {"forced with linear magnification", {.magLinear = true, .hwFilter = kHardwareCode[2]}, 16, 16, true, false,
         16},
        {"forced needs a linear filter", {.hwFilter = kHardwareCode[2]}, 16, 16, true, false, 1},
        {"forced below the base keeps the base", {.hwFilter = kHardwareCode[5], .aniso = 2}, 16, 4, true, false, 16},
        {"arbitrary mips turn it off", {.hwFilter = kHardwareCode[5], .aniso = 2}, 16, 16, true, true, 1},
        {"no mips, no anisotropy", {.hwFilter = kHardwareCode[1], .aniso = 2}, 16, 16, true, false, 1},
        {"unbound with mips", {.hwFilter = kHardwareCode[3], .aniso = 1}, 16, 1, false, false, 8},
        {"unbound without mips", {.hwFilter = kHardwareCode[1], .aniso = 2}, 16, 16, false, false, 1},
    };
    for (const Case& c : cases) {
        kiln::webgpu::g_graphicsConfig.textureAnisotropy = c.configured;
        gfx::g_forcedAnisotropy = c.forced;
        const wgpu::SamplerDescriptor d =
            bind(c.mode, c.bound ? texture(c.arbitrary, 0) : nullptr).get_descriptor();
        EXPECT_EQ(d.maxAnisotropy, c.anisotropy) << c.what;
        // WebGPU accepts an anisotropy above 1 only with all three filters linear. The first row
        // asks for nearest filtering throughout, yet has to come out linear because its anisotropy
        // is 8.
        if (d.maxAnisotropy >= 2) {
            EXPECT_EQ(d.magFilter, wgpu::FilterMode::Linear) << c.what;
            EXPECT_EQ(d.minFilter, wgpu::FilterMode::Linear) << c.what;
            EXPECT_EQ(d.mipmapFilter, wgpu::MipmapFilterMode::Linear) << c.what;
        }
    }
    // With anisotropy 1 the table's filters stay.
    kiln::webgpu::g_graphicsConfig.textureAnisotropy = 1;
    // The mode word of the table's first row again; with a maximum of 1 instead of 16 its nearest
    // filters must survive.
    const wgpu::SamplerDescriptor d = bind({.hwFilter = kHardwareCode[2], .aniso = 1}, texture(false, 0)).get_descriptor();
    EXPECT_EQ(d.minFilter, wgpu::FilterMode::Nearest);
    EXPECT_EQ(d.mipmapFilter, wgpu::MipmapFilterMode::Nearest);
}

TEST_F(Sampler, ReplacementsShowTheirOwnMipChains) {
    // Sampled without mips by the game: nearest mip filtering over the whole chain, no anisotropy.
    wgpu::SamplerDescriptor d = bind({.hwFilter = kHardwareCode[1], .aniso = 2}, texture(false, 1)).get_descriptor();
    EXPECT_EQ(d.mipmapFilter, wgpu::MipmapFilterMode::Nearest);
    EXPECT_EQ(d.lodMinClamp, 0.0f);
    // A limit of 1000 lies far beyond the length of a real mip chain, so it leaves the whole chain
    // open.
    EXPECT_EQ(d.lodMaxClamp, 1000.0f);
    EXPECT_EQ(d.maxAnisotropy, 1);
    // The replacement rule changes the mip filter but keeps the game's own minification filter.
    EXPECT_EQ(d.minFilter, wgpu::FilterMode::Linear);
    // Sampled with mips: the game's LOD clamp gives way to the whole chain.
    d = bind({.hwFilter = kHardwareCode[3], .minLod = 16, .maxLod = 32}, texture(false, 1)).get_descriptor();
    EXPECT_EQ(d.lodMinClamp, 0.0f);
    EXPECT_EQ(d.lodMaxClamp, 1000.0f);
    // The same mode word on an ordinary texture, as a contrast: 16 and 32 sixteenths clamp to
    // levels 1 and 2.
    d = bind({.hwFilter = kHardwareCode[3], .minLod = 16, .maxLod = 32}, texture(false, 0)).get_descriptor();
    EXPECT_EQ(d.lodMinClamp, 1.0f);
    EXPECT_EQ(d.lodMaxClamp, 2.0f);
}

// Mode 3 names nothing on the GX: it samples clamped, in either direction, and the run goes on.
TEST_F(Sampler, WrapModeThreeSamplesClamped) {
    EXPECT_EQ(bind({.wrapS = 3}).get_descriptor().addressModeU, wgpu::AddressMode::ClampToEdge);
    EXPECT_EQ(bind({.wrapT = 3}).get_descriptor().addressModeV, wgpu::AddressMode::ClampToEdge);
    // An S mode of 3 sets both of its bits, and T, in the two bits above, must still be read as 1.
    EXPECT_EQ(bind({.wrapS = 3, .wrapT = 1}).get_descriptor().addressModeV, wgpu::AddressMode::Repeat);
}

}  // namespace
