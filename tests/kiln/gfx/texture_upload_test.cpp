// Texture uploads inside a frame on lavapipe: rows staged at a 256-byte pitch in the frame's upload area, an
// overflow buffer once the area is full, and the textures they fill sampled in a draw and read back, for raw bytes
// and for a GX texture that the texture cache decodes and uploads mid-frame; texture copies and palette
// conversions against the recorder's current pass.
#include "kiln/gfx/texture_upload.h"

#include "kiln/gfx/recorder_internal.h"
#include "kiln/gx/gx.h"
#include "kiln/gx/texture.h"
#include "kiln/texture/gx_formats.h"
#include "kiln/webgpu/gpu.h"
#include "tests/kiln/gfx/gfx_fixture.h"
#include "tests/kiln/gpu_readback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

namespace gfx = kiln::gfx;
using kiln_test::current_packet;
using kiln_test::Layer;

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t((i * 29 + seed * 101 + (i >> 8) * 7) & 0xFF);
    return bytes;
}

wgpu::TexelCopyTextureInfo level0(const gfx::TextureRef& texture) {
    wgpu::TexelCopyTextureInfo dst{};
    dst.texture = texture.texture;
    dst.aspect = wgpu::TextureAspect::All;
    return dst;
}

TEST(TextureUpload, StagedAndOverflowUploadsReachTheirTextures) {
    Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    const auto narrow = gfx::new_dynamic_texture_2d(25, 4, 1, gfx::kNoGxFormat, "narrow");
    const auto staged = gfx::new_dynamic_texture_2d(64, 64, 1, gfx::kNoGxFormat, "staged");
    const auto overflow = gfx::new_dynamic_texture_2d(64, 64, 1, gfx::kNoGxFormat, "overflow");
    const std::vector<uint8_t> narrowBytes = pattern(100 * 4, 1);
    const std::vector<uint8_t> bytes = pattern(256 * 64, 2);

    ASSERT_TRUE(gfx::begin_frame());
    gfx::detail::FramePacket& packet = current_packet();
    gfx::queue_texture_upload_data(narrowBytes.data(), 100, 4, level0(*narrow), {25, 4, 1});
    EXPECT_EQ(packet.uploads.size(), 1024u);
    ASSERT_EQ(packet.textureUploads.size(), 1u);
    EXPECT_EQ(packet.textureUploads[0].bytesPerRow, 100u);
    EXPECT_EQ(packet.textureUploads[0].offset, 0u);
    EXPECT_FALSE(packet.textureUploads[0].buffer);

    // Fill the area so that the next upload brings it to exactly 24 MiB.
    const uint32_t fillerRows = (0x1800000 - 1024 - 256 * 64) / 256;
    const std::vector<uint8_t> filler(size_t(fillerRows) * 256, 0xEE);
    EXPECT_EQ(gfx::push_texture_data(filler.data(), 256, fillerRows), (gfx::Range{1024, fillerRows * 256}));
    gfx::queue_texture_upload_data(bytes.data(), 256, 64, level0(*staged), {64, 64, 1});
    EXPECT_EQ(packet.uploads.size(), 0x1800000u);
    EXPECT_FALSE(packet.textureUploads.back().buffer);
    gfx::queue_texture_upload_data(bytes.data(), 256, 64, level0(*overflow), {64, 64, 1});
    EXPECT_EQ(packet.uploads.size(), 0x1800000u);
    ASSERT_EQ(packet.textureUploads.size(), 3u);
    EXPECT_TRUE(packet.textureUploads.back().buffer);
    EXPECT_EQ(packet.textureUploads.back().offset, 0u);
    kiln_test::end_frame(kiln_test::submit_encoder);
    gfx::synchronize();

    kiln::test::LevelReader reader;
    EXPECT_EQ(reader.read(*narrow), narrowBytes);
    EXPECT_EQ(reader.read(*staged), bytes);
    EXPECT_EQ(reader.read(*overflow), bytes);
}

TEST(TextureUpload, OutsideAFrameNothingIsStaged) {
    Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    const uint8_t row[16] = {};
    EXPECT_EQ(gfx::push_texture_data(row, 16, 1), (gfx::Range{}));
    // Textures made outside a frame go straight to the queue and read back all the same.
    const std::vector<uint8_t> bytes = pattern(4 * 4 * 4, 3);
    const auto texture = gfx::new_static_texture_2d(4, 4, 1, gfx::kNoGxFormat, bytes, false, "outside");
    kiln::test::LevelReader reader;
    EXPECT_EQ(reader.read(*texture), bytes);
}

// The copy ends the open pass and runs after the upload queued before it; an upload queued once no operation
// follows still reaches its texture at the frame's end, and with no pass open a palette conversion is refused.
TEST(TextureUpload, ATextureCopyEndsThePassAndCopiesWhatWasUploadedBeforeIt) {
    Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    wgpu::TextureDescriptor sourceDesc{};
    sourceDesc.label = "copy source";
    sourceDesc.size = {64, 8, 1};
    sourceDesc.format = wgpu::TextureFormat::RGBA8Unorm;
    sourceDesc.usage = wgpu::TextureUsage::CopySrc | wgpu::TextureUsage::CopyDst;
    wgpu::TexelCopyTextureInfo source{};
    source.texture = kiln::webgpu::g_device.CreateTexture(&sourceDesc);
    const auto copy = gfx::new_dynamic_texture_2d(64, 8, 1, gfx::kNoGxFormat, "copy destination");
    const auto late = gfx::new_dynamic_texture_2d(64, 8, 1, gfx::kNoGxFormat, "late upload");
    const std::vector<uint8_t> bytes = pattern(256 * 8, 4);
    const std::vector<uint8_t> lateBytes = pattern(256 * 8, 5);

    ASSERT_TRUE(gfx::begin_frame());
    gfx::detail::FramePacket& packet = current_packet();
    const gfx::detail::RenderPass* efb = gfx::detail::current_pass();
    ASSERT_NE(efb, nullptr);
    gfx::queue_texture_upload_data(bytes.data(), 256, 8, source, {64, 8, 1});
    gfx::queue_texture_copy(source, level0(*copy), {64, 8, 1});
    EXPECT_TRUE(efb->sealed);
    EXPECT_EQ(gfx::detail::current_pass(), nullptr);
    ASSERT_EQ(packet.ops.size(), 2u);
    EXPECT_EQ(packet.ops[1].type, gfx::detail::FrameOpType::TextureCopy);
    EXPECT_EQ(packet.ops[1].textureCopy, &packet.textureCopies[0]);

    gfx::queue_palette_conv({1, copy, late, copy});
    EXPECT_TRUE(efb->paletteConversions.empty());
    gfx::queue_texture_upload_data(lateBytes.data(), 256, 8, level0(*late), {64, 8, 1});
    kiln_test::end_frame(kiln_test::submit_encoder);
    gfx::synchronize();

    kiln::test::LevelReader reader;
    EXPECT_EQ(reader.read(*copy), bytes);
    EXPECT_EQ(reader.read(*late), lateBytes);
}

// A palette conversion joins the open pass, ahead of the draws it serves.
TEST(TextureUpload, APaletteConversionJoinsTheOpenPass) {
    Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    const auto source = gfx::new_dynamic_texture_2d(4, 4, 1, gfx::kNoGxFormat, "indices");
    const auto destination = gfx::new_conv_texture(4, 4, GX_TF_RGBA8, "GX Dynamic Palette Texture");
    const auto palette = gfx::new_dynamic_texture_2d(16, 1, 1, gfx::kNoGxFormat, "palette");
    ASSERT_TRUE(gfx::begin_frame());
    const gfx::detail::RenderPass* pass = gfx::detail::current_pass();
    ASSERT_NE(pass, nullptr);
    gfx::queue_palette_conv({2, source, destination, palette});
    ASSERT_EQ(pass->paletteConversions.size(), 1u);
    EXPECT_EQ(pass->paletteConversions[0].variant, 2u);
    EXPECT_EQ(pass->paletteConversions[0].destination, destination);
    kiln_test::end_frame(kiln_test::submit_encoder);
    gfx::synchronize();
}

// An RGB565 texel as the console expands it: each channel's top bits repeated into the low bits.
uint32_t expand_rgb565(uint16_t v) {
    const uint32_t r = v >> 11, g = (v >> 5) & 63, b = v & 31;
    return ((r << 3) | (r >> 2)) | ((g << 2) | (g >> 4)) << 8 | ((b << 3) | (b >> 2)) << 16 | 0xFFu << 24;
}

// The GX texture cache decodes a texture in the middle of a frame; its rows are staged and the texture a draw
// samples afterwards holds the decoded texels.
TEST(TextureUpload, AGxTextureResolvedInAFrameIsSampledWithItsTexels) {
    Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    kiln::gx::reset_state();
    // 8 x 4 RGB565: two 4 x 4 blocks side by side, each 16 big-endian texels in rows.
    std::vector<uint8_t> guest(0x20000);
    uint8_t* data = guest.data() + 0x10000;
    std::vector<uint16_t> texels(32);
    for (uint32_t i = 0; i < 32; ++i) {
        texels[i] = uint16_t(i * 2113 + 0x1234);
        data[2 * i] = uint8_t(texels[i] >> 8);
        data[2 * i + 1] = uint8_t(texels[i]);
    }
    GXTexObj_& map = kiln::gx::g_gxState.texMaps[0];
    map = {};
    map.image0 = 0xFFFFFFFF;
    map.data = data;
    map.width = 8;
    map.height = 4;
    map.format = GX_TF_RGB565;
    map.id = 3;
    map.generation = 1;

    ASSERT_TRUE(gfx::begin_frame());
    const size_t before = current_packet().textureUploads.size();
    const auto texture = kiln::gx::texture::resolve_static_texture(map);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(current_packet().textureUploads.size(), before + 1);
    EXPECT_GE(current_packet().uploads.size(), 256u * 4);
    kiln_test::end_frame(kiln_test::submit_encoder);
    gfx::synchronize();

    std::vector<uint8_t> expected(8 * 4 * 4);
    for (uint32_t y = 0; y < 4; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            const uint32_t block = x / 4;
            const uint32_t rgba = expand_rgb565(texels[block * 16 + y * 4 + (x % 4)]);
            std::memcpy(&expected[(y * 8 + x) * 4], &rgba, 4);
        }
    }
    kiln::test::LevelReader reader;
    EXPECT_EQ(reader.read(*texture), expected);
    kiln::gx::texture::shutdown();
}

}  // namespace
