// The GPU conversions of EFB copies and palettes on lavapipe, through the frame recorder and the encoder: an EFB
// painted with known colours and depths is copied in every conversion format, and each copy is compared with the
// CPU decoding of the bytes an independent model of the console's copy encoder makes from the same pixels; scaled
// copies filter linearly, partial copies keep the rest of their texture; palette conversions inside a frame equal
// the CPU path for every index and palette format, an index past the palette included.
#include "kiln/gfx/encode.h"
#include "kiln/gfx/texture_upload.h"
#include "kiln/texture/tex_copy_conv.h"
#include "kiln/texture/tex_palette_conv.h"
#include "kiln/texture/texture.h"
#include "kiln/texture/texture_convert.h"
#include "tests/kiln/gfx/gfx_fixture.h"
#include "tests/kiln/gpu_readback.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

namespace gfx = kiln::gfx;
namespace webgpu = kiln::webgpu;
using Rgba = std::array<uint8_t, 4>;
using Codes = std::array<uint32_t, 4>;
using TexturePtr = std::shared_ptr<gfx::TextureRef>;

constexpr uint32_t W = 32, H = 16;  // eight 8 x 8 regions

gfx::ClipRect region(uint32_t i) { return {int32_t(i % 4) * 8, int32_t(i / 4) * 8, 8, 8}; }
uint32_t region_of(uint32_t x, uint32_t y) { return (y / 8) * 4 + x / 8; }

kiln::gx::Vec4 unit(Rgba c) { return {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, c[3] / 255.0f}; }

// The console's copy encoder, from its formulas: BT.601 luma with its offset, 4-bit steps of floor(v x 16).
double luma(const Rgba& c) { return (0.257 * c[0] + 0.504 * c[1] + 0.098 * c[2]) / 255.0 + 16.0 / 255.0; }
uint32_t byte(double v) { return uint32_t(std::clamp(std::lround(v * 255.0), 0L, 255L)); }
uint32_t step4(double v) { return std::min(uint32_t(std::floor(v * 16.0)), 15u); }
uint32_t step4_8(uint32_t v8) { return step4(v8 / 255.0); }

// Tiles of the texture format the game reads a copy as, from each texel's channel codes (intensity and alpha,
// or the colour channels).
std::vector<uint8_t> encode_tiles(uint32_t format, uint32_t w, uint32_t h,
                                  const std::function<Codes(uint32_t, uint32_t)>& codes) {
    struct Tile {
        uint32_t w, h, bytes;
    };
    const Tile tile = format == GX_TF_I4 ? Tile{8, 8, 32}
                      : format == GX_TF_I8 || format == GX_TF_IA4 ? Tile{8, 4, 32}
                      : format == GX_TF_RGBA8 ? Tile{4, 4, 64}
                                              : Tile{4, 4, 32};
    std::vector<uint8_t> out;
    for (uint32_t ty = 0; ty < h; ty += tile.h) {
        for (uint32_t tx = 0; tx < w; tx += tile.w) {
            std::vector<uint8_t> t(tile.bytes, 0);
            for (uint32_t i = 0; i < tile.w * tile.h; ++i) {
                const Codes c = codes(tx + i % tile.w, ty + i / tile.w);
                switch (format) {
                case GX_TF_I4: t[i / 2] |= uint8_t(c[0] << (i % 2 ? 0 : 4)); break;
                case GX_TF_I8: t[i] = uint8_t(c[0]); break;
                case GX_TF_IA4: t[i] = uint8_t(c[1] << 4 | c[0]); break;
                case GX_TF_IA8: t[2 * i] = uint8_t(c[1]), t[2 * i + 1] = uint8_t(c[0]); break;
                case GX_TF_RGB565: {
                    const uint32_t v = c[0] << 11 | c[1] << 5 | c[2];
                    t[2 * i] = uint8_t(v >> 8), t[2 * i + 1] = uint8_t(v);
                    break;
                }
                default:  // RGBA8: alpha and red, then green and blue
                    t[2 * i] = uint8_t(c[3]), t[2 * i + 1] = uint8_t(c[0]);
                    t[32 + 2 * i] = uint8_t(c[1]), t[33 + 2 * i] = uint8_t(c[2]);
                    break;
                }
            }
            out.insert(out.end(), t.begin(), t.end());
        }
    }
    return out;
}

std::vector<uint8_t> cpu_decode(uint32_t format, uint32_t w, uint32_t h, const std::vector<uint8_t>& tiles) {
    const gfx::ConvertedTexture t = gfx::convert_texture(format, w, h, 1, {tiles.data(), tiles.size()});
    return {t.data.data(), t.data.data() + t.data.size()};
}

// Every texel within the tolerance, channel by channel; the first difference is reported.
void expect_near(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int tolerance, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::abs(int(got[i]) - int(want[i])) > tolerance) {
            ADD_FAILURE() << what << ": texel " << i / 4 << " channel " << i % 4 << " is " << int(got[i])
                          << ", the CPU path gives " << int(want[i]);
            return;
        }
    }
}

struct ColourCase {
    GXTexFmt copy;
    uint32_t read;  // the texture format the game samples the copy as
    int tolerance;  // in 8-bit steps: the luma's float rounding, or RGB565's coarser channels
    std::function<Codes(const Rgba&, double a)> codes;
};

const std::vector<ColourCase>& colour_cases() {
    static const std::vector<ColourCase> cases{
        {GX_TF_I4, GX_TF_I4, 0, [](const Rgba& c, double) { return Codes{step4(luma(c))}; }},
        {GX_TF_I8, GX_TF_I8, 1, [](const Rgba& c, double) { return Codes{byte(luma(c))}; }},
        {GX_TF_IA4, GX_TF_IA4, 0, [](const Rgba& c, double a) { return Codes{step4(luma(c)), step4(a)}; }},
        {GX_TF_IA8, GX_TF_IA8, 1, [](const Rgba& c, double a) { return Codes{byte(luma(c)), byte(a)}; }},
        {GX_TF_RGB565, GX_TF_RGB565, 5,
         [](const Rgba& c, double) {
             return Codes{uint32_t(std::lround(c[0] * 31 / 255.0)), uint32_t(std::lround(c[1] * 63 / 255.0)),
                          uint32_t(std::lround(c[2] * 31 / 255.0))};
         }},
        {GX_CTF_R4, GX_TF_I4, 0, [](const Rgba& c, double) { return Codes{step4_8(c[0])}; }},
        {GX_CTF_RA4, GX_TF_IA4, 0, [](const Rgba& c, double a) { return Codes{step4_8(c[0]), step4(a)}; }},
        {GX_CTF_RA8, GX_TF_IA8, 0, [](const Rgba& c, double a) { return Codes{c[0], byte(a)}; }},
        {GX_CTF_A8, GX_TF_I8, 0, [](const Rgba&, double a) { return Codes{byte(a)}; }},
        {GX_CTF_R8, GX_TF_I8, 0, [](const Rgba& c, double) { return Codes{c[0]}; }},
        {GX_CTF_G8, GX_TF_I8, 0, [](const Rgba& c, double) { return Codes{c[1]}; }},
        {GX_CTF_B8, GX_TF_I8, 0, [](const Rgba& c, double) { return Codes{c[2]}; }},
        {GX_CTF_RG8, GX_TF_IA8, 0, [](const Rgba& c, double) { return Codes{c[0], c[1]}; }},
        {GX_CTF_GB8, GX_TF_IA8, 0, [](const Rgba& c, double) { return Codes{c[1], c[2]}; }},
    };
    return cases;
}

// Lumas keep clear of the 4-bit steps, so that float rounding cannot move a step.
constexpr std::array<Rgba, 8> kColours{{{255, 255, 255, 255},
                                        {0, 0, 0, 0},
                                        {200, 100, 50, 180},
                                        {12, 240, 77, 30},
                                        {128, 128, 128, 128},
                                        {90, 30, 220, 250},
                                        {255, 0, 0, 64},
                                        {0, 255, 128, 200}}};

TexturePtr conv_target(uint32_t w, uint32_t h, uint32_t format) {
    return gfx::new_conv_texture(w, h, format, "Copy Conv Texture");
}

void end_and_wait() {
    kiln_test::end_frame(kiln_test::submit_encoder);
    gfx::synchronize();
}

using CopyConversion = kiln_test::LayerTest;

TEST_F(CopyConversion, EveryColourFormatEqualsTheCpuDecodingOfTheModelsBytes) {
    for (const Rgba& c : kColours) {
        const double steps = luma(c) * 16.0;
        ASSERT_GT(std::abs(steps - std::round(steps)), 1e-3) << "a test colour sits on a 4-bit step";
    }
    for (const uint32_t pixelFormat : {1u, 0u}) {  // with alpha, and an EFB without (alpha reads as 1)
        SCOPED_TRACE(pixelFormat);
        std::vector<TexturePtr> copies;
        ASSERT_TRUE(gfx::begin_frame());
        gfx::begin_offscreen(W, H);
        for (uint32_t i = 0; i < kColours.size(); ++i) {
            gfx::clear_rect(region(i), true, true, false, unit(kColours[i]), 0.0f);
        }
        for (const ColourCase& k : colour_cases()) {
            ASSERT_TRUE(gfx::tex_copy_conv::needs_conversion(k.copy)) << k.copy;
            copies.push_back(conv_target(W, H, k.copy));
            gfx::resolve_pass_into(copies.back(), {0, 0, W, H}, false, false, false, {}, 0.0f, k.copy, pixelFormat,
                                   {});
        }
        gfx::end_offscreen();
        end_and_wait();

        kiln::test::LevelReader reader;
        for (size_t n = 0; n < copies.size(); ++n) {
            const ColourCase& k = colour_cases()[n];
            const auto tiles = encode_tiles(k.read, W, H, [&](uint32_t x, uint32_t y) {
                const Rgba& c = kColours[region_of(x, y)];
                return k.codes(c, pixelFormat == 1 ? c[3] / 255.0 : 1.0);
            });
            expect_near(reader.read(*copies[n]), cpu_decode(k.read, W, H, tiles), k.tolerance,
                        format_as(k.copy).c_str());
        }
    }
}

// Host depth d stands for GX depth round((1 - d) x 16777215); the conversion's own float steps may move it by one.
uint32_t z24_of(float d) { return uint32_t(std::lround((1.0 - double(d)) * 16777215.0)); }

struct DepthCase {
    GXTexFmt copy;
    uint32_t read;
    std::function<Codes(uint32_t z)> codes;
};

TEST_F(CopyConversion, EveryDepthFormatEqualsTheCpuDecodingOfTheModelsBytes) {
    ASSERT_TRUE(webgpu::g_hasCoreFeatures);
    // 0.0 gives 0xFFFFFF, 1.0 gives 0 and 0.5 gives 0x800000 exactly; the rest have middle and low bytes clear of
    // their carries.
    const std::array<uint32_t, 8> z24{0xFFFFFF, 0x000000, 0x800000, 0x123456, 0xABCDEF, 0x0F1E2D, 0x7F8081, 0x400000};
    std::array<float, 8> depth{};
    for (size_t i = 0; i < z24.size(); ++i) depth[i] = 1.0f - float(z24[i]) / 16777215.0f;
    const auto H8 = [](uint32_t z) { return (z >> 16) & 0xFF; };
    const auto M8 = [](uint32_t z) { return (z >> 8) & 0xFF; };
    const auto L8 = [](uint32_t z) { return z & 0xFF; };
    const std::vector<DepthCase> cases{
        {GX_CTF_Z4, GX_TF_I4, [](uint32_t z) { return Codes{(z >> 20) & 0xF}; }},
        {GX_TF_Z8, GX_TF_I8, [&](uint32_t z) { return Codes{H8(z)}; }},
        {GX_CTF_Z8M, GX_TF_I8, [&](uint32_t z) { return Codes{M8(z)}; }},
        {GX_CTF_Z8L, GX_TF_I8, [&](uint32_t z) { return Codes{L8(z)}; }},
        {GX_TF_Z16, GX_TF_IA8, [&](uint32_t z) { return Codes{H8(z), M8(z)}; }},
        {GX_CTF_Z16L, GX_TF_IA8, [&](uint32_t z) { return Codes{M8(z), L8(z)}; }},
        {GX_TF_Z24X8, GX_TF_RGBA8, [&](uint32_t z) { return Codes{H8(z), M8(z), L8(z), 255}; }},
    };

    std::vector<TexturePtr> copies;
    ASSERT_TRUE(gfx::begin_frame());
    gfx::begin_offscreen(W, H);
    for (uint32_t i = 0; i < depth.size(); ++i) gfx::clear_rect(region(i), false, false, true, {}, depth[i]);
    for (const DepthCase& k : cases) {
        ASSERT_TRUE(gfx::tex_copy_conv::needs_conversion(k.copy)) << k.copy;
        copies.push_back(conv_target(W, H, k.copy));
        gfx::resolve_pass_into(copies.back(), {0, 0, W, H}, false, false, false, {}, 0.0f, k.copy, 1, {});
    }
    gfx::end_offscreen();
    end_and_wait();

    kiln::test::LevelReader reader;
    for (size_t n = 0; n < copies.size(); ++n) {
        const DepthCase& k = cases[n];
        SCOPED_TRACE(format_as(k.copy));
        const std::vector<uint8_t> got = reader.read(*copies[n]);
        // The CPU decoding of the model's bytes at z - 1, z and z + 1; each texel must equal one of them.
        std::array<std::vector<uint8_t>, 3> want;
        for (int delta = -1; delta <= 1; ++delta) {
            const auto tiles = encode_tiles(k.read, W, H, [&](uint32_t x, uint32_t y) {
                const uint32_t z = z24_of(depth[region_of(x, y)]);
                return k.codes(std::clamp<int64_t>(int64_t(z) + delta, 0, 0xFFFFFF));
            });
            want[delta + 1] = cpu_decode(k.read, W, H, tiles);
        }
        ASSERT_EQ(got.size(), want[1].size());
        for (size_t t = 0; t < got.size() / 4; ++t) {
            bool matched = false;
            for (const auto& w : want) matched = matched || std::equal(&got[4 * t], &got[4 * t + 4], &w[4 * t]);
            ASSERT_TRUE(matched) << "texel " << t << ": " << int(got[4 * t]) << " " << int(got[4 * t + 1]) << " "
                                 << int(got[4 * t + 2]) << " " << int(got[4 * t + 3]) << ", the CPU path gives "
                                 << int(want[1][4 * t]) << " " << int(want[1][4 * t + 1]) << " "
                                 << int(want[1][4 * t + 2]) << " " << int(want[1][4 * t + 3]);
        }
    }
    // The three values the system names exactly.
    EXPECT_EQ(z24_of(depth[0]), 0xFFFFFFu);
    EXPECT_EQ(z24_of(depth[1]), 0u);
    EXPECT_EQ(z24_of(depth[2]), 0x800000u);
}

// A copy whose destination is smaller than its source samples linearly: the texel centred on the border between
// black and white is their mean. The same rectangle copied at its own size samples nearest. Both through a
// conversion (R8) and through the blit (RGBA8).
TEST_F(CopyConversion, ScaledCopiesFilterLinearlyAndUnscaledOnesDoNot) {
    constexpr Rgba black{0, 0, 0, 255}, white{255, 255, 255, 255};
    struct Out {
        TexturePtr texture;
        GXTexFmt format;
    };
    std::vector<Out> outs;
    ASSERT_TRUE(gfx::begin_frame());
    gfx::begin_offscreen(16, 8);
    gfx::clear_rect({0, 0, 8, 8}, true, true, false, unit(black), 0.0f);
    gfx::clear_rect({8, 0, 8, 8}, true, true, false, unit(white), 0.0f);
    for (const GXTexFmt format : {GX_CTF_R8, GX_TF_RGBA8}) {
        // Three texels across sixteen: the middle one's centre is at source x = 8.0.
        TexturePtr scaled = format == GX_TF_RGBA8 ? gfx::new_render_texture(3, 1, GX_TF_RGBA8, "Resolved Texture")
                                                  : conv_target(3, 1, format);
        TexturePtr same = format == GX_TF_RGBA8 ? gfx::new_render_texture(16, 8, GX_TF_RGBA8, "Resolved Texture")
                                                : conv_target(16, 8, format);
        gfx::resolve_pass_into(scaled, {0, 0, 16, 8}, false, false, false, {}, 0.0f, format, 1, {});
        gfx::resolve_pass_into(same, {0, 0, 16, 8}, false, false, false, {}, 0.0f, format, 1, {});
        outs.push_back({scaled, format});
        outs.push_back({same, format});
    }
    gfx::end_offscreen();
    end_and_wait();

    kiln::test::LevelReader reader;
    for (size_t n = 0; n < outs.size(); n += 2) {
        SCOPED_TRACE(format_as(outs[n].format));
        const std::vector<uint8_t> scaled = reader.read(*outs[n].texture);
        ASSERT_EQ(scaled.size(), 12u);
        EXPECT_NEAR(scaled[4], 128, 1);  // half of each neighbour
        EXPECT_EQ(scaled[0], 0);         // centre at 2.67: inside black (the linear weights stay on black texels)
        EXPECT_EQ(scaled[8], 255);       // centre at 13.33
        const std::vector<uint8_t> same = reader.read(*outs[n + 1].texture);
        for (uint32_t x = 0; x < 16; ++x) EXPECT_EQ(same[4 * x], x < 8 ? 0 : 255) << x;
    }
}

// A copy with a destination rectangle loads what the texture held and draws only there; one without clears the
// whole texture and draws over all of it.
TEST_F(CopyConversion, APartialCopyKeepsTheRestOfItsTexture) {
    constexpr Rgba first{200, 10, 10, 255}, second{10, 200, 10, 255};
    const TexturePtr copy = conv_target(16, 16, GX_CTF_R8);
    ASSERT_TRUE(gfx::begin_frame());
    gfx::begin_offscreen(16, 16);
    gfx::clear_rect({0, 0, 16, 16}, true, true, false, unit(first), 0.0f);
    gfx::resolve_pass_into(copy, {0, 0, 16, 16}, false, false, false, {}, 0.0f, GX_CTF_R8, 1, {});
    gfx::clear_rect({0, 0, 16, 16}, true, true, false, unit(second), 0.0f);
    gfx::resolve_pass_into(copy, {0, 0, 16, 4}, false, false, false, {}, 0.0f, GX_CTF_R8, 1, {0, 4, 16, 4});
    gfx::end_offscreen();
    end_and_wait();

    kiln::test::LevelReader reader;
    const std::vector<uint8_t> got = reader.read(*copy);
    ASSERT_EQ(got.size(), 16u * 16 * 4);
    for (uint32_t y = 0; y < 16; ++y) EXPECT_EQ(got[y * 64], y >= 4 && y < 8 ? 10 : 200) << y;
}

TEST_F(CopyConversion, OnlyTheTableFormatsHaveConversions) {
    for (const uint32_t format : {5u, 6u, 14u, 38u, 7u}) EXPECT_FALSE(gfx::tex_copy_conv::needs_conversion(format));
    for (const ColourCase& k : colour_cases()) EXPECT_TRUE(gfx::tex_copy_conv::needs_conversion(k.copy));
    EXPECT_TRUE(gfx::tex_copy_conv::snapshot_depth_supported());
}

TEST_F(CopyConversion, RunningAFormatWithoutConversionIsFatal) {
    EXPECT_DEATH(
        {
            gfx::tex_copy_conv::ConvRequest request;
            request.format = GX_TF_RGB5A3;
            gfx::tex_copy_conv::run(webgpu::g_device.CreateCommandEncoder(), request);
        },
        "No copy conversion pipeline for format 5");
}

// A depth copy from a multisampled EFB reads sample 0 through the resolve target, which stays while its size does.
TEST(CopyConversionMultisampled, DepthCopiesResolveSampleZeroIntoOneReusedTarget) {
    kiln_test::Layer layer;
    layer.set_msaa_samples(4);
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    kiln::gx::g_gxState.drawsBlocking = 1;
    ASSERT_EQ(webgpu::g_graphicsConfig.msaaSamples, 4u);

    wgpu::TextureDescriptor desc{};
    desc.size = {16, 16, 1};
    desc.format = webgpu::g_graphicsConfig.depthFormat;
    desc.sampleCount = 4;
    desc.usage = wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::TextureBinding;
    const wgpu::TextureView ms = webgpu::g_device.CreateTexture(&desc).CreateView();
    const wgpu::CommandEncoder encoder = webgpu::g_device.CreateCommandEncoder();
    const wgpu::TextureView first = gfx::tex_copy_conv::resolve_depth_ms(encoder, ms, 16, 16);
    const wgpu::TextureView again = gfx::tex_copy_conv::resolve_depth_ms(encoder, ms, 16, 16);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Get(), again.Get());
    EXPECT_NE(gfx::tex_copy_conv::resolve_depth_ms(encoder, ms, 8, 8).Get(), first.Get());
    EXPECT_FALSE(gfx::tex_copy_conv::resolve_depth_ms(encoder, ms, 0, 8));
    const wgpu::CommandBuffer commands = encoder.Finish();
    webgpu::g_queue.Submit(1, &commands);

    const TexturePtr copy = conv_target(32, 16, GX_TF_Z16);
    ASSERT_TRUE(gfx::begin_frame());
    ASSERT_EQ(kiln_test::current_packet().passes.back().sampleCount, 4u);
    gfx::clear_rect({0, 0, 32, 16}, false, false, true, {}, 0.5f);
    gfx::resolve_pass_into(copy, {0, 0, 32, 16}, false, false, false, {}, 0.0f, GX_TF_Z16, 1, {});
    end_and_wait();
    kiln::test::LevelReader reader;
    const std::vector<uint8_t> got = reader.read(*copy);
    ASSERT_EQ(got.size(), 32u * 16 * 4);
    for (size_t t = 0; t < 32 * 16; ++t) {
        ASSERT_EQ(std::vector<uint8_t>(got.begin() + 4 * t, got.begin() + 4 * t + 4),
                  (std::vector<uint8_t>{128, 128, 128, 0}))
            << t;  // host depth 0.5 is GX depth 0x800000
    }
}

// Palette conversions queued in a frame, as the texture cache queues them for copies read as colour-indexed
// textures, run before the pass they join.
class PaletteConversion : public kiln_test::LayerTest {
protected:
    static std::vector<uint8_t> palette_bytes(uint32_t entries, uint32_t seed) {
        std::vector<uint8_t> bytes(entries * 2);
        for (uint32_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37 + seed * 11 + (i >> 3));
        return bytes;
    }
    static TexturePtr palette_texture(GXTlutFmt format, const std::vector<uint8_t>& bytes) {
        return gfx::new_static_texture_2d(uint32_t(bytes.size() / 2), 1, 1, gfx::tlut_texture_format(format),
                                          {bytes.data(), bytes.size()}, true, "Loaded TLUT");
    }
    static TexturePtr destination(uint32_t w, uint32_t h) {
        return gfx::new_conv_texture(w, h, GX_TF_RGBA8, "GX Dynamic Palette Texture");
    }
    void run(const std::vector<gfx::tex_palette_conv::ConvRequest>& requests) {
        ASSERT_TRUE(gfx::begin_frame());
        for (const auto& request : requests) gfx::queue_palette_conv(request);
        end_and_wait();
    }
};

TEST_F(PaletteConversion, IndexTexturesEqualTheCpuPathForEveryPaletteFormatIndicesPastThePaletteIncluded) {
    constexpr uint32_t w = 16, h = 16;
    struct Case {
        GXTexFmt format;
        uint32_t entries;  // fewer than the indices reach, so that some are past the palette
    };
    const std::array<Case, 3> cases{{{GX_TF_C4, 12}, {GX_TF_C8, 200}, {GX_TF_C14X2, 300}}};
    struct Run {
        std::vector<uint8_t> want;
        TexturePtr out;
        std::string what;
    };
    std::vector<Run> runs;
    std::vector<gfx::tex_palette_conv::ConvRequest> requests;
    for (const Case& c : cases) {
        const uint64_t size = gfx::convert_input_size(c.format, w, h, 1);
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 7 + 3);
        if (c.format == GX_TF_C14X2) {
            for (size_t i = 0; i < size; i += 2) data[i] &= 0x01;  // indices 0-511 besides the top bits
        }
        const TexturePtr indices =
            gfx::new_static_texture_2d(w, h, 1, c.format, {data.data(), data.size()}, false, "indices");
        for (const GXTlutFmt tlut : {GX_TL_IA8, GX_TL_RGB565, GX_TL_RGB5A3}) {
            const std::vector<uint8_t> palette = palette_bytes(c.entries, tlut);
            const gfx::ConvertedTexture cpu = gfx::convert_texture_palette(
                c.format, w, h, 1, {data.data(), data.size()}, tlut, uint16_t(c.entries),
                {palette.data(), palette.size()});
            Run run{{cpu.data.data(), cpu.data.data() + cpu.data.size()}, destination(w, h),
                    format_as(c.format) + " / " + format_as(tlut)};
            requests.push_back({0, indices, run.out, palette_texture(tlut, palette)});
            runs.push_back(std::move(run));
        }
    }
    run(requests);
    kiln::test::LevelReader reader;
    for (const Run& r : runs) {
        const std::vector<uint8_t> got = reader.read(*r.out);
        EXPECT_EQ(got, r.want) << r.what;
        size_t transparent = 0;
        for (size_t i = 0; i < r.want.size(); i += 4) transparent += r.want[i + 3] == 0 && r.want[i] == 0;
        EXPECT_GT(transparent, 0u) << r.what << ": the case must reach past its palette";
    }
}

// Indices stored as colours by 8-bit and 4-bit copies: every red value reads its own entry through the 8-bit
// variant; a 4-bit copy's 15/15 reads entry 15 through the 4-bit variant and entry 255 through the 8-bit one.
TEST_F(PaletteConversion, CopiesStoringIndicesAsColoursReadTheirEntries) {
    std::vector<uint8_t> red(256 * 4);
    for (uint32_t i = 0; i < 256; ++i) red[4 * i] = uint8_t(i), red[4 * i + 3] = 255;
    const TexturePtr eight = gfx::new_dynamic_texture_2d(256, 1, 1, gfx::kNoGxFormat, "8-bit copy");
    gfx::write_texture(*eight, {red.data(), red.size()});
    const std::vector<uint8_t> full{255, 0, 0, 255};
    const TexturePtr four = gfx::new_dynamic_texture_2d(1, 1, 1, gfx::kNoGxFormat, "4-bit copy");
    gfx::write_texture(*four, {full.data(), full.size()});
    const std::vector<uint8_t> palette = palette_bytes(256, 1);
    const TexturePtr tlut = palette_texture(GX_TL_RGB5A3, palette);
    const gfx::ConvertedTexture entries = gfx::convert_tlut(gfx::tlut_texture_format(GX_TL_RGB5A3), 256,
                                                            {palette.data(), palette.size()});
    const auto entry = [&](uint32_t i) {
        return std::vector<uint8_t>(entries.data.data() + 4 * i, entries.data.data() + 4 * i + 4);
    };
    const TexturePtr all = destination(256, 1), via4 = destination(1, 1), via8 = destination(1, 1);
    const TexturePtr repeated = destination(512, 2);  // larger than its source: texels repeat
    run({{1, eight, all, tlut}, {2, four, via4, tlut}, {1, four, via8, tlut}, {1, eight, repeated, tlut}});

    kiln::test::LevelReader reader;
    const std::vector<uint8_t> got = reader.read(*all);
    ASSERT_EQ(got.size(), 256u * 4);
    for (uint32_t i = 0; i < 256; ++i) {
        ASSERT_EQ(std::vector<uint8_t>(got.begin() + 4 * i, got.begin() + 4 * i + 4), entry(i)) << "red " << i;
    }
    EXPECT_EQ(reader.read(*via4), entry(15));
    EXPECT_EQ(reader.read(*via8), entry(255));
    const std::vector<uint8_t> big = reader.read(*repeated);
    ASSERT_EQ(big.size(), 512u * 2 * 4);
    for (uint32_t x = 0; x < 512; ++x) {
        ASSERT_EQ(std::vector<uint8_t>(big.begin() + 4 * x, big.begin() + 4 * x + 4), entry(x / 2)) << x;
    }
}

TEST_F(PaletteConversion, AVariantPastTheTableIsFatal) {
    EXPECT_DEATH(gfx::tex_palette_conv::run(webgpu::g_device.CreateCommandEncoder(), {3, nullptr, nullptr, nullptr}),
                 "invalid palette conv variant 3");
}

}  // namespace
