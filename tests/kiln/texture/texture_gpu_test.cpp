// Textures created on lavapipe (Dawn's Vulkan back end, validation on, every WebGPU error fatal): formats, usages
// and mip counts as asked, every level read back equal to the CPU conversion, palettes, rewrites, the size
// warnings, render and conversion targets, and the swizzled views of one- and two-channel host formats.
#include "kiln/core/config.h"
#include "kiln/texture/dds.h"
#include "kiln/texture/png.h"
#include "kiln/texture/texture.h"
#include "kiln/texture/texture_convert.h"
#include "kiln/webgpu/gpu.h"
#include "tests/kiln/gpu_readback.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace gfx = kiln::gfx;
namespace webgpu = kiln::webgpu;

struct Line {
    KilnLogLevel level;
    std::string message;
};
std::vector<Line> s_lines;

void capture(KilnLogLevel level, const char* module, const char* message, uint32_t length) {
    s_lines.push_back({level, std::string(message, length)});
    if (level >= KILN_LOG_ERROR) std::fprintf(stderr, "%s: %.*s\n", module, static_cast<int>(length), message);
}

size_t count_lines(KilnLogLevel level, const std::string& prefix) {
    size_t n = 0;
    for (const Line& l : s_lines) n += l.level == level && l.message.rfind(prefix, 0) == 0;
    return n;
}

class GpuTexture : public ::testing::Test {
protected:
    void SetUp() override {
        s_lines.clear();
        char pattern[] = "/tmp/kiln_texture_gpu_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = std::string(pattern) + "/";
        kiln::g_config = {};
        kiln::g_config.configPath = m_dir.c_str();
        kiln::g_config.cachePath = m_dir.c_str();
        kiln::g_config.msaaSamples = 1;
        kiln::g_config.maxTextureAnisotropy = 16;
        kiln::g_config.logCallback = capture;
        kiln::g_config.logLevel = KILN_LOG_DEBUG;
        kiln::g_config.surface.type = KILN_SURFACE_NONE;
        ASSERT_TRUE(webgpu::initialize(KILN_BACKEND_VULKAN, true));
        m_bc = webgpu::g_bcTexturesSupported;
        m_swizzle = webgpu::g_textureComponentSwizzleSupported;
    }
    void TearDown() override {
        webgpu::shutdown();
        kiln::g_config = {};
        fs::remove_all(m_dir);
    }
    // Puts the device's capability flags back, or pretends the device lacks them.
    void set_capabilities(bool on) {
        webgpu::g_bcTexturesSupported = on && m_bc;
        webgpu::g_textureComponentSwizzleSupported = on && m_swizzle;
    }

    std::string m_dir;
    bool m_bc = false;
    bool m_swizzle = false;
};

std::vector<uint8_t> noise(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = uint8_t(rng());
    return bytes;
}

std::vector<uint8_t> bytes_of(const gfx::ConvertedTexture& c) { return {c.data.data(), c.data.data() + c.data.size()}; }

// What a shader should see: the CPU conversion as if the device lacked every capability (a one- or two-channel
// texture through its swizzled view reads as the converted RGBA), palette indices widened to 32 bits.
std::vector<uint8_t> expected_texels(uint32_t format, uint32_t w, uint32_t h, uint32_t mips,
                                     const std::vector<uint8_t>& input) {
    const bool bc = webgpu::g_bcTexturesSupported;
    const bool swizzle = webgpu::g_textureComponentSwizzleSupported;
    webgpu::g_bcTexturesSupported = false;
    webgpu::g_textureComponentSwizzleSupported = false;
    const gfx::ConvertedTexture c = gfx::convert_texture(format, w, h, mips, input);
    webgpu::g_bcTexturesSupported = bc;
    webgpu::g_textureComponentSwizzleSupported = swizzle;
    if (c.data.empty()) return input;
    if (c.format != wgpu::TextureFormat::R16Sint) return bytes_of(c);
    std::vector<uint8_t> wide;
    for (size_t i = 0; i < c.data.size(); i += 2) {
        wide.insert(wide.end(), {c.data.data()[i], c.data.data()[i + 1], 0, 0});
    }
    return wide;
}

// The largest channel difference, or -1 when the sizes differ.
int largest_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return -1;
    int most = 0;
    for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(int(a[i]) - int(b[i])));
    return most;
}

TEST_F(GpuTexture, StaticTexturesOfEveryFormatHoldTheirConversionAtEveryLevel) {
    std::printf("device: BC %d, component swizzles %d, largest texture %u\n", m_bc, m_swizzle,
                gfx::max_texture_dimension());
    struct Size {
        uint32_t w, h, mips;
    };
    // Block-compressed textures need whole blocks at level 0; their small levels are part blocks.
    const Size sizes[] = {{1, 1, 1}, {13, 7, 3}, {64, 32, 7}, {8, 8, 4}};
    const uint32_t formats[] = {GX_TF_I4, GX_TF_I8, GX_TF_IA4, GX_TF_IA8, GX_TF_RGB565, GX_TF_RGB5A3, GX_TF_RGBA8,
                                GX_TF_C4, GX_TF_C8, GX_TF_C14X2, GX_TF_CMPR, GX_TF_R8_PC, GX_TF_RG8_PC,
                                GX_TF_RGBA8_PC, GX_TF_BC1_PC};
    kiln::test::LevelReader reader;
    uint32_t seed = 1;
    for (const bool capable : {true, false}) {
        set_capabilities(capable);
        for (const uint32_t format : formats) {
            for (const Size& s : sizes) {
                if (format == GX_TF_BC1_PC && (s.w % 4 != 0 || s.h % 4 != 0)) continue;
                SCOPED_TRACE(format_as(GXTexFmt(format)) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) +
                             (capable ? " with" : " without") + " capabilities");
                const std::vector<uint8_t> input =
                    noise(gfx::convert_input_size(format, s.w, s.h, s.mips), seed++);
                const auto texture =
                    gfx::new_static_texture_2d(s.w, s.h, s.mips, format, input, false, "GX Static Texture");
                ASSERT_TRUE(texture && texture->texture && texture->view);
                EXPECT_FALSE(texture->attachmentView);
                EXPECT_EQ(texture->format, gfx::host_texture_format(format));
                EXPECT_EQ(texture->texture.GetFormat(), texture->format);
                EXPECT_EQ(texture->texture.GetUsage(), wgpu::TextureUsage::CopyDst | wgpu::TextureUsage::TextureBinding);
                EXPECT_EQ(texture->texture.GetMipLevelCount(), s.mips);
                EXPECT_EQ(texture->texture.GetWidth(), s.w);
                EXPECT_EQ(texture->texture.GetHeight(), s.h);
                EXPECT_EQ(texture->texture.GetDepthOrArrayLayers(), 1u);
                EXPECT_EQ(texture->mipCount, s.mips);
                EXPECT_EQ(texture->gxFormat, format);
                EXPECT_EQ(texture->isReplacement, 0);
                // Texels the device decodes itself (BC1) round its interpolation differently from the CPU: within
                // 12 of 255, while a level at a wrong offset would be noise.
                const bool deviceDecoded = texture->format == wgpu::TextureFormat::BC1RGBAUnorm;
                EXPECT_LE(largest_difference(reader.read(*texture), expected_texels(format, s.w, s.h, s.mips, input)),
                          deviceDecoded ? 12 : 0);
            }
        }
    }
    EXPECT_EQ(count_lines(KILN_LOG_WARNING, "new_static_texture_2d"), 0u);
}

TEST_F(GpuTexture, PalettesWritesAndHostBytes) {
    // A palette texture: entries wide, one row, RGBA8.
    const std::vector<uint8_t> tlut = noise(2 * 16, 9);
    const auto palette = gfx::new_static_texture_2d(16, 1, 1, gfx::tlut_texture_format(GX_TL_RGB5A3), tlut, true,
                                                    "Loaded TLUT");
    EXPECT_EQ(palette->format, wgpu::TextureFormat::RGBA8Unorm);
    const gfx::ConvertedTexture entries = gfx::convert_tlut(GX_TF_RGB5A3, 16, tlut);
    kiln::test::LevelReader reader;
    EXPECT_EQ(reader.read(*palette), bytes_of(entries));

    // Bytes already in the host format go up unchanged.
    const std::vector<uint8_t> rgba = noise(8 * 4 * 4 + 4 * 2 * 4, 10);
    const auto host = gfx::new_static_texture_2d(8, 4, 2, gfx::kNoGxFormat, rgba, false, "GX Static Palette Texture");
    EXPECT_EQ(host->gxFormat, gfx::kNoGxFormat);
    EXPECT_EQ(reader.read(*host), rgba);

    // A rewrite converts with the texture's own format and takes the new chain's arbitrary-mip flag.
    const auto texture = gfx::new_static_texture_2d(16, 16, 2, GX_TF_RGBA8, std::vector<uint8_t>(
                                                        gfx::convert_input_size(GX_TF_RGBA8, 16, 16, 2), 0x80),
                                                    false, "GX Static Texture");
    EXPECT_FALSE(texture->hasArbitraryMips);
    const std::vector<uint8_t> other = noise(gfx::convert_input_size(GX_TF_RGBA8, 16, 16, 2), 11);
    gfx::write_texture(*texture, other);
    EXPECT_TRUE(texture->hasArbitraryMips);
    EXPECT_EQ(reader.read(*texture), expected_texels(GX_TF_RGBA8, 16, 16, 2, other));
    EXPECT_EQ(count_lines(KILN_LOG_WARNING, "write_texture"), 0u);
}

TEST_F(GpuTexture, MoreBytesThanTheLevelsUseAreWarnedAbout) {
    // 4x4 RGBA8 with one level uses 64 bytes.
    std::vector<uint8_t> bytes(100, 1);
    gfx::new_static_texture_2d(4, 4, 1, GX_TF_RGBA8_PC, bytes, false, "Oversized");
    EXPECT_EQ(count_lines(KILN_LOG_WARNING, "new_static_texture_2d[Oversized]: texture used 64 bytes, but given 100 bytes"),
              1u);
    // A caller that gives no size (0xFFFFFFFF) is never warned about.
    const auto texture = gfx::new_static_texture_2d(4, 4, 1, GX_TF_RGBA8_PC, {bytes.data(), gfx::kUnknownSize}, false,
                                                    "Unsized");
    gfx::write_texture(*texture, {bytes.data(), gfx::kUnknownSize});
    EXPECT_EQ(count_lines(KILN_LOG_WARNING, "new_static_texture_2d[Unsized]"), 0u);
    gfx::write_texture(*texture, bytes);
    EXPECT_EQ(count_lines(KILN_LOG_WARNING, "write_texture: texture used 64 bytes, but given 100 bytes"), 1u);
    // Exactly the bytes used: no warning either.
    gfx::write_texture(*texture, {bytes.data(), 64});
    EXPECT_EQ(count_lines(KILN_LOG_WARNING, "write_texture"), 1u);
    // A chain longer than halving allows is cut to what the device takes; its extra level's bytes are left over.
    const auto cut = gfx::new_static_texture_2d(1, 1, 3, GX_TF_RGBA8_PC, {bytes.data(), 12}, false, "Cut");
    EXPECT_EQ(cut->mipCount, 1u);
    EXPECT_EQ(cut->texture.GetMipLevelCount(), 1u);
    EXPECT_EQ(count_lines(KILN_LOG_WARNING, "new_static_texture_2d[Cut]: texture used 4 bytes, but given 12 bytes"), 1u);
    // A converted texture is measured by its converted bytes: an 8x8 I8 texture of 64 bytes gives 256.
    gfx::new_static_texture_2d(8, 8, 1, GX_TF_I8, std::vector<uint8_t>(64, 3), false, "Converted");
    EXPECT_EQ(count_lines(KILN_LOG_WARNING, "new_static_texture_2d[Converted]"), 0u);
}

TEST_F(GpuTexture, RenderAndConversionTargets) {
    const auto render = gfx::new_render_texture(320, 240, GX_TF_RGB565, "EFB Copy");
    EXPECT_EQ(render->format, webgpu::g_efbFormat);
    EXPECT_EQ(render->texture.GetUsage(), wgpu::TextureUsage::CopyDst | wgpu::TextureUsage::TextureBinding |
                                              wgpu::TextureUsage::RenderAttachment);
    EXPECT_EQ(render->texture.GetMipLevelCount(), 1u);
    EXPECT_EQ(render->texture.GetSampleCount(), 1u);
    EXPECT_EQ(render->attachmentView.Get(), render->view.Get());
    EXPECT_EQ(render->gxFormat, uint32_t(GX_TF_RGB565));
    EXPECT_EQ(render->mipCount, 1u);

    const auto conv = gfx::new_conv_texture(64, 32, GX_TF_C8, "Index Conversion");
    EXPECT_EQ(conv->format, wgpu::TextureFormat::R16Sint);
    EXPECT_EQ(conv->texture.GetUsage(), wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::RenderAttachment);
    EXPECT_EQ(conv->attachmentView.Get(), conv->view.Get());
    const auto palette = gfx::new_conv_texture(64, 32, GX_TF_RGBA8, "GX Dynamic Palette Texture");
    EXPECT_EQ(palette->format, wgpu::TextureFormat::RGBA8Unorm);
    EXPECT_EQ(palette->gxFormat, uint32_t(GX_TF_RGBA8));

    // Passes can render into both.
    for (const auto& target : {render, palette}) {
        wgpu::RenderPassColorAttachment attachment{};
        attachment.view = target->attachmentView;
        attachment.loadOp = wgpu::LoadOp::Clear;
        attachment.storeOp = wgpu::StoreOp::Store;
        attachment.clearValue = {1.0, 0.0, 0.0, 1.0};
        wgpu::RenderPassDescriptor pass{};
        pass.colorAttachmentCount = 1;
        pass.colorAttachments = &attachment;
        const wgpu::CommandEncoder encoder = webgpu::g_device.CreateCommandEncoder();
        encoder.BeginRenderPass(&pass).End();
        const wgpu::CommandBuffer commands = encoder.Finish();
        webgpu::g_queue.Submit(1, &commands);
    }
    kiln::test::LevelReader reader;
    for (const auto& target : {render, palette}) {
        const std::vector<uint8_t> texels = reader.read(*target);
        ASSERT_EQ(texels.size(), size_t(target->size.width) * target->size.height * 4);
        EXPECT_EQ((std::vector<uint8_t>(texels.begin(), texels.begin() + 4)), (std::vector<uint8_t>{255, 0, 0, 255}));
    }
}

// Every descriptor the sampler rules give is one the device takes (an invalid one would be a fatal WebGPU
// error): all filter codes, both magnifications, all anisotropy codes, with and without a texture of each kind.
TEST_F(GpuTexture, EverySamplerDescriptorIsValid) {
    auto plain = std::make_shared<gfx::TextureRef>();
    auto arbitrary = std::make_shared<gfx::TextureRef>();
    arbitrary->hasArbitraryMips = true;
    auto replacement = std::make_shared<gfx::TextureRef>();
    replacement->isReplacement = 1;
    uint32_t made = 0;
    for (const uint16_t forced : {uint16_t(1), uint16_t(16)}) {
        gfx::g_forcedAnisotropy = forced;
        for (uint32_t mode0 = 0; mode0 < 8 * 2 * 4; ++mode0) {
            for (const auto& texture : {std::shared_ptr<gfx::TextureRef>(), plain, arbitrary, replacement}) {
                gfx::TextureBind bind;
                bind.texture = texture;
                const uint32_t hw = mode0 & 7;
                const uint32_t mag = (mode0 >> 3) & 1;
                const uint32_t aniso = mode0 >> 4;
                bind.obj.mode0 = (made % 3) | ((made / 3) % 3) << 2 | mag << 4 | hw << 5 | aniso << 19;
                bind.obj.mode1 = 4 | 80 << 8;
                const wgpu::SamplerDescriptor desc = bind.get_descriptor();
                EXPECT_TRUE(webgpu::g_device.CreateSampler(&desc));
                ++made;
            }
        }
    }
    gfx::g_forcedAnisotropy = 1;
    EXPECT_EQ(made, 2u * 64 * 4);
}

// A PNG that ends after its header: enough for the reader to decide on the size.
std::vector<uint8_t> png_header(uint32_t width, uint32_t height) {
    std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (const uint32_t v : {width, height}) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (24 - 8 * i)));
    }
    b.insert(b.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
    const uint32_t crc = uint32_t(crc32(0, b.data() + 12, 17));
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(crc >> (24 - 8 * i)));
    return b;
}

std::vector<uint8_t> dds_header(uint32_t width, uint32_t height) {
    std::vector<uint8_t> b(128);
    const auto put = [&](size_t offset, uint32_t v) { std::memcpy(b.data() + offset, &v, 4); };
    put(0, 0x20534444);
    put(4, 124);
    put(12, height);
    put(16, width);
    put(76, 32);
    put(80, 0x41);
    put(88, 32);
    put(92, 0xFF);
    put(96, 0xFF00);
    put(100, 0xFF0000);
    put(104, 0xFF000000);
    return b;
}

TEST_F(GpuTexture, ImagesLargerThanTheDevicesLargestTextureAreRefused) {
    wgpu::Limits limits{};
    ASSERT_EQ(webgpu::g_device.GetLimits(&limits), wgpu::Status::Success);
    const uint32_t largest = limits.maxTextureDimension2D;
    EXPECT_EQ(gfx::max_texture_dimension(), largest);

    EXPECT_TRUE(gfx::dds::parse_dds_header(dds_header(largest, 1)).valid);
    const gfx::dds::ParsedDDS wide = gfx::dds::parse_dds_header(dds_header(largest + 1, 1));
    EXPECT_FALSE(wide.valid);
    EXPECT_STREQ(wide.error, "larger than the device's largest texture");
    EXPECT_FALSE(gfx::dds::parse_dds_header(dds_header(1, largest + 1)).valid);

    s_lines.clear();
    EXPECT_FALSE(gfx::png::parse_png_bytes(png_header(largest + 1, 1)));
    EXPECT_EQ(count_lines(KILN_LOG_ERROR, "image of " + std::to_string(largest + 1) +
                                              "x1 texels is larger than the largest texture (" +
                                              std::to_string(largest) + " a side, 67108864 texels)"),
              1u);
    // Both sides allowed, but more texels than a decoded image may have: refused before anything is allocated.
    const uint32_t tall = uint32_t(gfx::png::kMaxPixels / largest) + 1;
    if (tall <= largest) {
        EXPECT_FALSE(gfx::png::parse_png_bytes(png_header(largest, tall)));
        EXPECT_EQ(count_lines(KILN_LOG_ERROR, "image of " + std::to_string(largest) + "x" + std::to_string(tall)), 1u);
    }
    // Within both, the header passes and the missing image data is what stops it.
    s_lines.clear();
    EXPECT_FALSE(gfx::png::parse_png_bytes(png_header(64, 64)));
    EXPECT_EQ(count_lines(KILN_LOG_ERROR, "libpng encountered an error"), 1u);
}

}  // namespace
