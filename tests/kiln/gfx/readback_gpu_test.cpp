// Readback on lavapipe: EFB peeks of known colours and depths come back as the console's peek words, packed copies
// (of copy textures made here, and of real EFB copies) come back byte for byte in the console's texture layouts
// (against a model of those layouts written here, and the CPU decoder for RGBA8), colour captures come back as RGBA
// rows, the staging pool keeps to its budget, and a stream whose job is lost with the device keeps its previous
// result.
#include "gfx_fixture.h"

#include "kiln/core/vi.h"
#include "kiln/gfx/readback.h"
#include "kiln/gx/efb_copy.h"
#include "kiln/gx/fifo.h"
#include "kiln/gx/gx.h"
#include "kiln/gx/readback.h"
#include "kiln/texture/texture_convert.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace gfx = kiln::gfx;
namespace rb = kiln::gfx::readback;
namespace gx = kiln::gx;
namespace webgpu = kiln::webgpu;
using kiln_test::logged_prefix;
using kiln_test::submit_encoder;

// Closes the open frame through the fixture and then synchronizes. The caller must have a frame
// open, since wait_for and the tests pair this with a begin_frame that succeeded.
void end_frame() {
    kiln_test::end_frame(submit_encoder);
    gfx::synchronize();
}

// Results arrive frames later, through map callbacks.
std::shared_ptr<const rb::Packet> wait_for(uint64_t stream, uint64_t sequence = 1) {
    // Polls the stream and runs an empty frame between looks, for at most 200 rounds with a sleep
    // of 1 ms in each. It opens frames itself, so call it with no frame open. A packet newer than
    // the one asked for also satisfies it.
    for (int i = 0; i < 200; ++i) {
        const auto packet = rb::latest(stream);
        if (packet && packet->sequence >= sequence) return packet;
        if (!gfx::begin_frame()) break;
        end_frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Null means that the rounds ran out or a frame could not begin. A test that expects null
    // therefore sits through the whole wait.
    return nullptr;
}

// The console's peek word of a colour the EFB holds as these bytes (GXPeekARGB: A, R, G, B from the top).
uint32_t peek_word(std::array<uint8_t, 4> rgba, uint32_t pixelFormat, uint32_t alphaMode) {
    // Models the EFB's loss of precision first and the alpha mode second, because the mode
    // overrides whatever alpha the format left.
    uint32_t r = rgba[0], g = rgba[1], b = rgba[2], a = rgba[3];
    // Keeps the top six bits and repeats the top two below them, so that full scale stays 255: 128
    // becomes 128 | 2 = 130, and 255 stays 255.
    const auto six = [](uint32_t v) { return (v & 0xFC) | (v >> 6); };
    // The same with five bits and the top three repeated: 200 becomes 200 | 6 = 206.
    const auto five = [](uint32_t v) { return (v & 0xF8) | (v >> 5); };
    if (pixelFormat == 1) {
        r = six(r), g = six(g), b = six(b), a = six(a);
    } else if (pixelFormat == 2) {
        // Format 2 holds 5, 6 and 5 bits of colour and no alpha, so alpha reads as opaque before
        // the mode is applied.
        r = five(r), g = six(g), b = five(b), a = 255;
    } else {
        a = 255;
    }
    // Mode 0 forces alpha to 0 and mode 1 forces it to 255. Mode 2 falls through both lines and
    // keeps the alpha worked out above.
    if (alphaMode == 0) a = 0;
    if (alphaMode == 1) a = 255;
    return a << 24 | r << 16 | g << 8 | b;
}

// GX depth is 24 bits and the host buffer holds it reversed.
uint32_t peek_depth(double hostDepth) { return static_cast<uint32_t>(std::floor((1.0 - hostDepth) * 16777215.0 + 0.5)); }

// Brings up the layer through the shared fixture. A failed assertion in SetUp keeps the test body
// from running, so the tests may take readback support for granted.
class Readback : public kiln_test::LayerTest {
protected:
    void SetUp() override {
        kiln_test::LayerTest::SetUp();
        ASSERT_TRUE(rb::supported());
    }
    // Writes go through the decoder's thread: what the test sets in the GX state waits until it is idle.
    static void set_pixel_format(int32_t format) {
        // Draining first also lets captures queued earlier be handled under the old format. The
        // peek test depends on this when it changes the format between captures of one frame.
        gx::fifo::drain();
        gx::g_gxState.pixelFormat = format;
    }
};

TEST_F(Readback, PeeksReadTheConsoleWordsOfKnownColoursAndDepths) {
    // The depths give the words 0xFFFFFF, 0, 0x800000 and 0x200000. For 0.875 the sum is 0.125 *
    // 16777215 + 0.5 = 2097152.375, which floors to 0x200000.
    struct Quad {
        std::array<uint8_t, 4> rgba;
        float depth;
    };
    // Depths whose 24-bit value is exact in single precision too.
    const std::array<Quad, 4> quads{{{{255, 128, 0, 255}, 0.0f},
                                     {{17, 200, 99, 64}, 1.0f},
                                     {{0, 0, 0, 0}, 0.5f},
                                     {{250, 3, 77, 131}, 0.875f}}};
    // Pairs of EFB format and alpha mode. Mode 2 appears here with format 1 alone, because an EFB
    // without alpha refuses it, as the capture after the loop shows.
    struct Case {
        uint32_t pixelFormat, alphaMode;
    };
    const std::vector<Case> cases{{1, 2}, {2, 0}, {1, 1}, {0, 1}, {2, 1}, {1, 0}};

    ASSERT_TRUE(gfx::begin_frame());
    const gfx::ReadbackCapture target = gfx::readback_capture();
    ASSERT_TRUE(target.valid);
    const kiln::vi::FbSize logical = kiln::vi::configured_fb_size();
    // Clears work in pixels of the render target while peeks work in logical framebuffer
    // coordinates, so the two sizes are kept apart. Quadrant q lies in column q % 2 and row q / 2.
    const int32_t hw = int32_t(target.width / 2), hh = int32_t(target.height / 2);
    for (uint32_t q = 0; q < 4; ++q) {
        const auto& c = quads[q].rgba;
        gfx::clear_rect({int32_t(q % 2) * hw, int32_t(q / 2) * hh, hw, hh}, true, true, true,
                        {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, c[3] / 255.0f}, quads[q].depth);
    }
    // Item 2q + kind peeks the middle of quadrant q.
    std::vector<KilnReadbackPeekRequest> peeks;
    for (uint32_t q = 0; q < 4; ++q) {
        // Aims at the centre of the quadrant, away from its edges, so that a target of another
        // size than the logical one still gives the right colour. With a logical width of 640,
        // column 1 is peeked at 320 + 160 = 480.
        const auto x = uint16_t(q % 2 * logical.width / 2 + logical.width / 4);
        const auto y = uint16_t(q / 2 * logical.height / 2 + logical.height / 4);
        // The request holds key, kind, x and y. Kind 0 asks for depth and kind 1 for colour, so
        // even keys return depths and odd keys return colours.
        peeks.push_back({2 * q, 0, x, y});
        peeks.push_back({2 * q + 1, 1, x, y});
    }
    std::vector<uint64_t> streams;
    // One stream for each case, all captured from the same EFB contents in one frame. What differs
    // between their results comes from the format and the alpha mode.
    for (const Case& c : cases) {
        streams.push_back(rb::create_stream());
        set_pixel_format(int32_t(c.pixelFormat));
        ASSERT_TRUE(gx::readback::capture_peeks(streams.back(), peeks.data(), uint32_t(peeks.size()), c.alphaMode));
    }
    // GX_READ_NONE of an EFB without alpha: nothing is published.
    const uint64_t refused = rb::create_stream();
    set_pixel_format(2);
    // The call still returns true: it accepts the request, and the refusal shows up later as a
    // warning and a stream that stays empty.
    ASSERT_TRUE(gx::readback::capture_peeks(refused, peeks.data(), uint32_t(peeks.size()), 2));
    // The queued captures must be handled while this frame is still open, hence the drain before
    // the frame ends.
    gx::fifo::drain();
    end_frame();

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "pixel format " << cases[i].pixelFormat << " alpha mode "
                                        << cases[i].alphaMode);
        ASSERT_NE(wait_for(streams[i]), nullptr);
        std::array<uint32_t, 8> words{};
        std::array<KilnReadbackDest, 8> dests{};
        // A destination names the key, where to write, how many bytes fit, and a filled flag that
        // starts at 0 and is set by get.
        for (uint32_t k = 0; k < 8; ++k) dests[k] = {k, &words[k], 4, 0};
        ASSERT_TRUE(gx::readback::get(streams[i], dests.data(), 8));
        for (uint32_t q = 0; q < 4; ++q) {
            EXPECT_EQ(dests[2 * q].filled, 1);
            EXPECT_EQ(words[2 * q], peek_depth(quads[q].depth)) << "depth of quadrant " << q;
            EXPECT_EQ(words[2 * q + 1], peek_word(quads[q].rgba, cases[i].pixelFormat, cases[i].alphaMode))
                << "colour of quadrant " << q;
        }
        // Literal words for the first quadrant, so that a mistake shared by peek_word and the
        // implementation would still show. Green 128 expands to 130 = 0x82 in six bits, which
        // formats 1 and 2 both use for green.
        if (i == 0) {
            EXPECT_EQ(words[1], 0xFFFF8200u);
            EXPECT_EQ(words[0], 0xFFFFFFu);  // host depth 0
            EXPECT_EQ(words[2], 0u);         // host depth 1
        }
        if (i == 1) {
            EXPECT_EQ(words[1], 0x00FF8200u);
        }
    }
    // Looked at after the other streams of the same frame have published, so a null here is not
    // merely a result that is still on its way.
    EXPECT_EQ(rb::latest(refused), nullptr);
    EXPECT_TRUE(logged_prefix(KILN_LOG_WARNING, "kiln::gx::readback",
                              "capture failed: GX_READ_NONE alpha requires an EFB format with alpha"));
}

TEST_F(Readback, ColourCapturesComeBackAsRgbaRows) {
    ASSERT_TRUE(gfx::begin_frame());
    const gfx::ReadbackCapture target = gfx::readback_capture();
    const std::array<uint8_t, 4> left{10, 20, 30, 40}, right{200, 150, 100, 255};
    // The right-hand rectangle takes the target's width minus hw, so an odd width leaves no column
    // uncleared.
    const int32_t hw = int32_t(target.width / 2);
    gfx::clear_rect({0, 0, hw, int32_t(target.height)}, true, true, true,
                    {left[0] / 255.0f, left[1] / 255.0f, left[2] / 255.0f, left[3] / 255.0f}, 1.0f);
    gfx::clear_rect({hw, 0, int32_t(target.width) - hw, int32_t(target.height)}, true, true, true,
                    {right[0] / 255.0f, right[1] / 255.0f, right[2] / 255.0f, right[3] / 255.0f}, 1.0f);
    const uint64_t stream = rb::create_stream();
    uint32_t w = 0, h = 0;
    // This capture is made directly on the gfx layer while the frame is open, so no drain is
    // needed before the frame ends. The key 0xC0 is what get looks up below.
    ASSERT_TRUE(rb::capture_color(stream, 0xC0, &w, &h));
    EXPECT_EQ(w, target.width);
    EXPECT_EQ(h, target.height);
    end_frame();
    const auto packet = wait_for(stream);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->width, w);
    EXPECT_EQ(packet->height, h);
    // The rows are expected tightly packed, w * 4 bytes apart, with no padding between them.
    std::vector<uint8_t> rows(size_t(w) * h * 4);
    KilnReadbackDest dest{0xC0, rows.data(), uint32_t(rows.size()), 0};
    ASSERT_TRUE(gx::readback::get(stream, &dest, 1));
    // Samples the first, middle and last rows, at both outer columns and at the two columns that
    // meet at the seam. A wrong row stride or a shift by one pixel shows at these points.
    for (const uint32_t y : {0u, h / 2, h - 1}) {
        for (const uint32_t x : {0u, uint32_t(hw) - 1, uint32_t(hw), w - 1}) {
            const uint8_t* p = &rows[(size_t(y) * w + x) * 4];
            const auto& want = x < uint32_t(hw) ? left : right;
            EXPECT_EQ((std::array{p[0], p[1], p[2], p[3]}), want) << x << ", " << y;
        }
    }
}

// The console's texture layouts, written from their definitions: tiles left to right, top to bottom; inside a
// tile rows top to bottom; 16-bit texels big-endian; RGBA8 as 16 alpha-red pairs then 16 green-blue pairs.
struct Layout {
    // Bits per texel, and the tile size in texels. A tile is 32 bytes at 4, 8 and 16 bits, and 64
    // bytes at 32 bits.
    uint32_t bits, tileW, tileH;
};
Layout layout_of(uint32_t format) {
    switch (format) {
    case 0: case 32: case 48: return {4, 8, 8};
    case 1: case 17: case 57: case 58: case 39: case 40: case 41: case 42: case 2: case 34: return {8, 8, 4};
    case 6: case 22: return {32, 4, 4};
    // Any format not listed above counts as 16-bit, so a new format of another size must be added
    // to a case or the model will lay it out wrongly.
    default: return {16, 4, 4};
    }
}
// Formats whose packed bytes show the RGBA6 rounding. Formats 4 and 5 are left out because their
// fields come from the top six bits of a channel, which the rounding leaves alone.
bool quantisable(uint32_t format) {
    for (uint32_t f : {39u, 40u, 41u, 42u, 35u, 43u, 44u, 6u}) {
        if (f == format) return true;
    }
    return false;
}

// Rows of four bytes per pixel, top row first, with no padding.
struct Image {
    uint32_t width, height;
    std::vector<uint8_t> rgba;
};

// Reference packer that the GPU's bytes are compared with. It resamples the source to w by h,
// optionally rounds to six bits, and emits whole tiles, so the result can be larger than the
// visible copy: 10x6 in format 6 fills 12x8 texels, 384 bytes.
std::vector<uint8_t> console_layout(uint32_t format, const Image& src, uint32_t w, uint32_t h, bool quantise) {
    // The copy's texel (x, y): nearest source texel of its centre, black outside the copy.
    const auto texel = [&](uint32_t x, uint32_t y) {
        std::array<uint32_t, 4> c{};
        if (x >= w || y >= h) return c;
        // Integer arithmetic keeps the choice of texel exact. Shrinking 20 to 10, x = 0 gives 20 /
        // 20 = 1 and x = 9 gives 19; stretching 7 to 13, x = 12 gives 175 / 26 = 6.
        const uint32_t sx = std::min(uint32_t(((2 * x + 1) * src.width) / (2 * w)), src.width - 1);
        const uint32_t sy = std::min(uint32_t(((2 * y + 1) * src.height) / (2 * h)), src.height - 1);
        for (int i = 0; i < 4; ++i) {
            uint32_t v = src.rgba[(size_t(sy) * src.width + sx) * 4 + i];
            c[i] = quantise ? (v & 0xFC) | (v >> 6) : v;
        }
        return c;
    };
    // Scales 0..255 to 0..15 and rounds to the nearest: 8 gives 0, 9 gives 1, 128 gives 8 and 255
    // gives 15. A plain shift would disagree for values such as 9.
    const auto nib = [](uint32_t v) { return (v * 15 + 127) / 255; };
    const Layout l = layout_of(format);
    std::vector<uint8_t> out;
    // Partial tiles are rounded up and written out in full, with texel supplying zeros beyond the
    // copy's edge.
    for (uint32_t ty = 0; ty < (h + l.tileH - 1) / l.tileH; ++ty) {
        for (uint32_t tx = 0; tx < (w + l.tileW - 1) / l.tileW; ++tx) {
            std::vector<uint8_t> second;  // RGBA8's green-blue half
            for (uint32_t y = ty * l.tileH; y < (ty + 1) * l.tileH; ++y) {
                for (uint32_t x = tx * l.tileW; x < (tx + 1) * l.tileW; x += l.bits == 4 ? 2 : 1) {
                    const auto [r, g, b, a] = texel(x, y);
                    if (l.bits == 4) {
                        // Two texels share a byte, the left one in the high four bits, which is
                        // why the x loop steps by two here. The value comes from red.
                        out.push_back(uint8_t(nib(r) << 4 | nib(texel(x + 1, y)[0])));
                    } else if (format == 2 || format == 34) {
                        // Alpha goes in the high four bits and red in the low four.
                        out.push_back(uint8_t(nib(a) << 4 | nib(r)));
                    } else if (l.bits == 8) {
                        out.push_back(uint8_t(r));
                    } else if (l.bits == 32) {
                        out.insert(out.end(), {uint8_t(a), uint8_t(r)});
                        second.insert(second.end(), {uint8_t(g), uint8_t(b)});
                    } else {
                        uint32_t v;
                        if (format == 4) {
                            v = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3);
                        } else if (format == 5) {
                            // An alpha of 224 or more fills the top three bits, so the texel is
                            // stored opaque with five bits per channel. For (9, 250, 128, 230)
                            // that is 0x8000 | 1 << 10 | 31 << 5 | 16 = 0x87F0. Lower alphas keep
                            // three bits of alpha and four of each colour.
                            v = a >= 224 ? 0x8000 | (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3)
                                         : (a >> 5) << 12 | (r >> 4) << 8 | (g >> 4) << 4 | (b >> 4);
                        } else {
                            v = a << 8 | r;  // the alpha-red pair
                        }
                        out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)});
                    }
                }
            }
            // The green-blue pairs follow once the tile's alpha-red pairs are complete. For the
            // other formats this vector is empty and nothing is added.
            out.insert(out.end(), second.begin(), second.end());
        }
    }
    return out;
}

// Fills an image with repeatable noise: the same seed gives the same bytes. Unsigned arithmetic
// wraps by definition, and the top byte is taken because the low bits of such a generator repeat
// quickly.
Image pattern(uint32_t width, uint32_t height, uint32_t seed) {
    Image image{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
    uint32_t s = seed * 2654435761u + 1;
    for (uint8_t& byte : image.rgba) {
        s = s * 1664525u + 1013904223u;
        byte = uint8_t(s >> 24);
    }
    // Alphas on both sides of RGB5A3's opaque threshold.
    for (size_t i = 3; i < image.rgba.size(); i += 8) image.rgba[i] = i % 16 == 3 ? 224 : 223;
    return image;
}

// Makes a sampled texture with exactly these bytes, to stand in for an EFB copy. CopyDst is there
// for the queue write below.
std::shared_ptr<gfx::TextureRef> upload(const Image& image) {
    wgpu::TextureDescriptor desc{};
    desc.label = "readback test copy";
    desc.size = {image.width, image.height, 1};
    desc.format = wgpu::TextureFormat::RGBA8Unorm;
    desc.usage = wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopyDst;
    auto ref = std::make_shared<gfx::TextureRef>();
    ref->texture = webgpu::g_device.CreateTexture(&desc);
    ref->view = ref->texture.CreateView();
    ref->size = desc.size;
    ref->format = desc.format;
    wgpu::TexelCopyTextureInfo dst{};
    dst.texture = ref->texture;
    wgpu::TexelCopyBufferLayout layout{};
    // Queue writes accept tight rows. The 256-byte row alignment that WebGPU asks for applies to
    // copies between buffers and textures.
    layout.bytesPerRow = image.width * 4;
    layout.rowsPerImage = image.height;
    webgpu::g_queue.WriteTexture(&dst, image.rgba.data(), image.rgba.size(), &layout, &desc.size);
    return ref;
}

TEST_F(Readback, CopyReadbackLandsInTheConsoleLayoutOfEveryFormat) {
    struct Item {
        // Width and height are those of the copy as the console sees it. The source image may have
        // another size, which makes the packing resample.
        uint32_t format, width, height;
        Image source;
        uint32_t pixelFormat;
    };
    std::vector<Item> items;
    const std::vector<uint32_t> formats{0, 32, 48, 1, 17, 57, 58, 39, 40, 41, 42, 2, 34,
                                        3, 19, 60, 35, 43, 44, 4, 5, 6, 22};
    // 10 by 6 is a multiple of no tile width or height in use, so each of these formats has
    // partial tiles on the right and at the bottom.
    for (const uint32_t f : formats) items.push_back({f, 10, 6, pattern(10, 6, f), 1});
    items.push_back({6, 10, 6, pattern(20, 12, 100), 0});  // downscaled source, no RGBA6 quantisation
    items.push_back({5, 13, 5, pattern(7, 3, 101), 1});    // upscaled source
    items.push_back({4, 1, 1, pattern(1, 1, 102), 2});     // a single texel, partial tile

    // These arrays serve as distinct destination addresses to look the copies up by. The vector
    // gets its full size here and must not grow later, or the addresses would change.
    std::vector<std::array<uint8_t, 4>> dests(items.size());
    std::vector<KilnReadbackCopySrc> sources;
    ASSERT_TRUE(gfx::begin_frame());
    // The loop below edits the copy table of the GX state from this thread, so the decoder must be
    // idle first.
    gx::fifo::drain();
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        auto& ref = gx::g_gxState.copyTextures[reinterpret_cast<uintptr_t>(dests[i].data())];
        ref.texture = upload(it.source);
        // The key carries the texture's real size, while copyWidth and copyHeight carry the copy's
        // size. The two differ for the resampled items.
        ref.key = {dests[i].data(), it.source.width, it.source.height, it.format};
        ref.copyWidth = it.width;
        ref.copyHeight = it.height;
        ref.pixelFormat = it.pixelFormat;
        // Results are found by key, here 1000 plus the item's index, and the loop that checks them
        // uses the same keys.
        sources.push_back({1000 + i, dests[i].data()});
    }
    const uint64_t stream = rb::create_stream();
    ASSERT_TRUE(gx::readback::capture_copies(stream, sources.data(), uint32_t(sources.size())));
    gx::fifo::drain();
    end_frame();
    ASSERT_NE(wait_for(stream), nullptr);

    for (size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        SCOPED_TRACE(testing::Message() << "item " << i << " format " << it.format << " " << it.width << "x"
                                        << it.height);
        // Rounding to six bits needs both a format that shows it and a copy taken from an EFB of
        // format 1, so the downscaled item with format 0 keeps all eight bits.
        const bool quantise = quantisable(it.format) && it.pixelFormat == 1;
        const std::vector<uint8_t> want = console_layout(it.format, it.source, it.width, it.height, quantise);
        // Prefilled with 0xEE so that bytes get leaves unwritten are likely to show up as a
        // mismatch.
        std::vector<uint8_t> got(want.size(), 0xEE);
        KilnReadbackDest dest{1000 + i, got.data(), uint32_t(got.size()), 0};
        ASSERT_TRUE(gx::readback::get(stream, &dest, 1));
        EXPECT_EQ(got, want);
        // The width test leaves out the downscaled item, whose decoded size cannot match its
        // source. For the 10x6 item the decoder must drop the tile padding: 384 packed bytes
        // become 240.
        if (it.format == 6 && it.source.width == it.width) {
            // The CPU decoder reads the packed bytes back as the (quantised) source.
            const gfx::ConvertedTexture decoded = gfx::convert_texture(6, it.width, it.height, 1, got);
            ASSERT_EQ(decoded.data.size(), it.source.rgba.size());
            for (size_t b = 0; b < it.source.rgba.size(); ++b) {
                const uint32_t v = it.source.rgba[b];
                ASSERT_EQ(decoded.data.data()[b], (v & 0xFC) | (v >> 6)) << "byte " << b;
            }
        }
    }
}

// An EFB copy made by the GX state's texture copy, read back packed: the bytes are the console's layout of what
// the EFB held (RGBA6-quantised where the format keeps 8 bits), and the CPU decoder reads RGBA8 back as that.
TEST_F(Readback, AnEfbCopyReadsBackAsTheConsoleLaidItOut) {
    constexpr uint32_t kW = 16, kH = 8;
    // Both alphas are at least 224, so format 5 stores both halves in its opaque form.
    const std::array<uint8_t, 4> left{200, 100, 37, 255}, right{9, 250, 128, 230};
    // Used as destination addresses. The packed bytes are fetched through the stream, not read
    // from these arrays.
    std::array<uint8_t, 4> destRgba8{}, dest565{}, dest5a3{};
    struct Copy {
        uint32_t format;
        const void* dest;
    };
    const std::array<Copy, 3> copies{{{6, destRgba8.data()}, {4, dest565.data()}, {5, dest5a3.data()}}};

    ASSERT_TRUE(gfx::begin_frame());
    const gfx::ReadbackCapture target = gfx::readback_capture();
    const kiln::vi::FbSize logical = kiln::vi::configured_fb_size();
    ASSERT_EQ(target.width, logical.width);  // the copy below is then one EFB pixel per texel
    ASSERT_EQ(target.height, logical.height);
    const auto floats = [](std::array<uint8_t, 4> c) {
        return gx::Vec4{c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, c[3] / 255.0f};
    };
    // The seam at x = 8 falls on a 4-texel tile boundary, so a tile holds one colour and a
    // misplaced tile is easy to recognise.
    gfx::clear_rect({0, 0, int32_t(kW / 2), int32_t(kH)}, true, true, true, floats(left), 1.0f);
    gfx::clear_rect({int32_t(kW / 2), 0, int32_t(kW / 2), int32_t(kH)}, true, true, true, floats(right), 1.0f);
    set_pixel_format(1);
    gx::g_gxState.copySrcRect = {0, 0, int32_t(kW), int32_t(kH)};
    for (const Copy& c : copies) {
        gx::g_gxState.copyParams = {kW, kH, c.format};
        gx::copy_tex(c.dest, false);
    }
    const uint64_t stream = rb::create_stream();
    // The format number doubles as the key, which is why the check below asks for c.format.
    const KilnReadbackCopySrc sources[] = {{6, copies[0].dest}, {4, copies[1].dest}, {5, copies[2].dest}};
    ASSERT_TRUE(gx::readback::capture_copies(stream, sources, 3));
    gx::fifo::drain();
    end_frame();
    ASSERT_NE(wait_for(stream), nullptr);

    // Rebuilds what the two clears left in the EFB, as the source for the model.
    Image efb{kW, kH, {}};
    for (uint32_t y = 0; y < kH; ++y) {
        for (uint32_t x = 0; x < kW; ++x) {
            const auto& c = x < kW / 2 ? left : right;
            efb.rgba.insert(efb.rgba.end(), c.begin(), c.end());
        }
    }
    for (const Copy& c : copies) {
        SCOPED_TRACE(testing::Message() << "format " << c.format);
        // Formats 4 and 5 need no rounding flag, since they keep at most the top six bits of a
        // channel and would come out the same either way.
        const std::vector<uint8_t> want = console_layout(c.format, efb, kW, kH, c.format == 6);
        std::vector<uint8_t> got(want.size(), 0xEE);
        KilnReadbackDest dest{c.format, got.data(), uint32_t(got.size()), 0};
        ASSERT_TRUE(gx::readback::get(stream, &dest, 1));
        EXPECT_EQ(got, want);
        if (c.format == 6) {
            const gfx::ConvertedTexture decoded = gfx::convert_texture(6, kW, kH, 1, got);
            ASSERT_EQ(decoded.data.size(), efb.rgba.size());
            for (size_t b = 0; b < efb.rgba.size(); ++b) {
                const uint32_t v = efb.rgba[b];
                ASSERT_EQ(decoded.data.data()[b], (v & 0xFC) | (v >> 6)) << "byte " << b;
            }
        }
    }
}

// Covers both layers: the GX capture is accepted and then dropped with a warning, and the gfx
// layer refuses a job handed to it directly.
TEST_F(Readback, PeeksInsideAnOffscreenPassPublishNothing) {
    const uint64_t stream = rb::create_stream();
    const KilnReadbackPeekRequest peek{1, 1, 4, 4};
    ASSERT_TRUE(gfx::begin_frame());
    gx::fifo::drain();
    gfx::begin_offscreen(64, 64);
    ASSERT_TRUE(gx::readback::capture_peeks(stream, &peek, 1, 1));
    // This drain has to come before end_offscreen, so that the capture is handled while the
    // offscreen pass is still current.
    gx::fifo::drain();
    // A hand-made job with sequence 9 and one entry: key 1, offset 0, 4 bytes. Had it published,
    // the wait below would have found it, because 9 is at least 1.
    EXPECT_FALSE(gfx::push_readback_op(rb::create_job(stream, 9, rb::JobKind::EfbGather, {{1, 0, 4}}, 4), true));
    gfx::end_offscreen();
    end_frame();
    EXPECT_EQ(wait_for(stream), nullptr);
    EXPECT_TRUE(logged_prefix(KILN_LOG_WARNING, "kiln::gx::readback",
                              "capture failed: EFB capture inside an offscreen framebuffer is unsupported"));
}

TEST_F(Readback, TheStagingPoolKeepsAtMostSixteenMebibytes) {
    const auto buffer = [](uint64_t size) {
        wgpu::BufferDescriptor desc{};
        desc.size = size;
        // WebGPU allows MapRead to be combined with CopyDst and no other usage.
        desc.usage = wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst;
        return webgpu::g_device.CreateBuffer(&desc);
    };
    const rb::gpu::testing::PoolStats before = rb::gpu::testing::pool_stats();
    // The counts below are absolute, so the pool has to start empty.
    ASSERT_EQ(before.bytes, 0u);
    // One buffer of 16777216 bytes fills the budget exactly and is still kept, so the limit is
    // inclusive.
    rb::gpu::release_buffer(buffer(16u << 20), 16u << 20);
    EXPECT_EQ(rb::gpu::testing::pool_stats().bytes, 16u << 20);
    // With the budget used up, 256 more bytes are not pooled. A null buffer is not counted either,
    // so one entry remains.
    rb::gpu::release_buffer(buffer(256), 256);
    rb::gpu::release_buffer(nullptr, 256);
    EXPECT_EQ(rb::gpu::testing::pool_stats().entries, 1u);
    EXPECT_EQ(rb::gpu::testing::pool_stats().bytes, 16u << 20);
}

TEST_F(Readback, AStreamWaitingOnAJobLostWithTheDeviceKeepsItsPreviousResult) {
    const uint64_t stream = rb::create_stream();
    const KilnReadbackPeekRequest peek{1, 0, 4, 4};
    ASSERT_TRUE(gfx::begin_frame());
    ASSERT_TRUE(gx::readback::capture_peeks(stream, &peek, 1, 1));
    gx::fifo::drain();
    end_frame();
    // The first result must have arrived before the device is lost, or there would be no earlier
    // result to keep.
    ASSERT_NE(wait_for(stream, 1), nullptr);
    uint32_t first = 0;
    KilnReadbackDest dest{1, &first, 4, 0};
    ASSERT_TRUE(gx::readback::get(stream, &dest, 1));

    // The second capture's mapping is still pending when the device goes.
    ASSERT_TRUE(gfx::begin_frame());
    ASSERT_TRUE(gx::readback::capture_peeks(stream, &peek, 1, 1));
    gx::fifo::drain();
    kiln_test::end_frame(submit_encoder);
    gfx::synchronize();
    // The mapping may win the race, and then there is nothing left to lose. Reading through latest
    // is fine here because the first packet has already been seen.
    if (rb::latest(stream)->sequence == 2) GTEST_SKIP() << "the mapping finished before the device could go";
    webgpu::g_initialized = false;  // the loss is then a warning, as during start-up
    webgpu::g_device.Destroy();
    for (int i = 0; i < 20; ++i) {
        // The aborted mapping is reported through a callback, which needs the instance's events to
        // be processed. The loop allows it about 100 ms.
        webgpu::g_instance.ProcessEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto packet = rb::latest(stream);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->sequence, 1u);
    EXPECT_TRUE(logged_prefix(KILN_LOG_WARNING, "kiln::gfx::readback", "capture failed: buffer mapping Aborted: "));
    // A reader still gets the first result, whole.
    uint32_t after = ~first;
    // The variable starts as the complement of the first result, so a get that reports success
    // without writing anything fails the comparison.
    dest = {1, &after, 4, 0};
    EXPECT_TRUE(gx::readback::get(stream, &dest, 1));
    EXPECT_EQ(after, first);
}

}  // namespace
