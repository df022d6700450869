// The command stream decoder: opcodes, extension subcommands, draws as they are handed over, and the fatal
// checks of a malformed stream.
#include "frame_fixture.h"

#include "kiln/gx/draw.h"
#include "kiln/gx/texture.h"

#include <fmt/format.h>

#include <cstring>
#include <span>
#include <utility>

namespace kiln::gx::test {
namespace {

using Decoder = FrameTest;
using DecoderDeath = GxTest;

// Vertex format 0 with direct 8-bit XYZ positions: three bytes a vertex.
void position_only_format(GxStream& s) { s.cp(0x50, 1 << 9).cp(0x70, 1 | (GX_U8 << 1)); }

// Each byte is its index times 7 plus 1, cut to 8 bits, so 3 vertices of 3 bytes run 1, 8, 15 up
// to 57. As 7 is odd, no value repeats within 256 bytes, and a comparison fails if bytes are
// shifted or swapped.
std::vector<uint8_t> vertex_bytes(uint32_t count, uint32_t size) {
    std::vector<uint8_t> bytes(size_t{count} * size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 1);
    return bytes;
}

// The result carries the number of bytes consumed with the stop flag OR-ed in. The caller resumes
// by passing the rest of the stream itself, which the last part of the test does by hand.
TEST_F(Decoder, StopsRightAfterEachDrawDoneWrite) {
    GxStream s;
    s.nop().bp(0x45, 2);
    EXPECT_EQ(decode(s), s.bytes.size() | fifo::kStoppedAtDrawDone);
    // A nop is 1 byte and a BP write 5, so this is 6, the offset just behind the first draw-done
    // write.
    const size_t first = s.bytes.size();
    s.bp(0x40, 0x17).bp(0x45, 2).nop();
    // Decodes the longer stream from its start again. It stops at the same offset 6, so the write
    // to register 0x40 behind it must not have happened yet.
    EXPECT_EQ(decode(s), first | fifo::kStoppedAtDrawDone);
    EXPECT_FALSE(g_gxState.bpWritten.test(0x40));
    // An empty range consumes nothing and raises no stop flag.
    EXPECT_EQ(fifo::process(s.bytes.data(), 0), 0u);
    const uint64_t rest = fifo::process(s.bytes.data() + first, uint32_t(s.bytes.size() - first));
    // Two BP writes of 5 bytes each; the trailing nop stays unread because the second of them
    // stops the decoder.
    EXPECT_EQ(rest, 10u | fifo::kStoppedAtDrawDone);
    EXPECT_TRUE(g_gxState.bpWritten.test(0x40));
}

// The upper half of the header holds the number of values less one, the lower half the first XF
// address. 0x0000 loads one value, 0x000F sixteen.
TEST_F(Decoder, XfLoadHeadersCarryCountMinusOne) {
    GxStream one;
    one.u8(0x10).u32(0x0000'1018).u32(9);
    EXPECT_EQ(decode(one), one.bytes.size());
    // The register counts matrix rows, three to a position matrix, so the value 9 selects matrix
    // 3.
    EXPECT_EQ(g_gxState.currentPnMtx, 3u);
    GxStream sixteen;
    sixteen.u8(0x10).u32(0x000F'1040);
    for (int i = 0; i < 16; ++i) sixteen.u32(uint32_t(i) << 4 & 0x70);
    // One opcode byte, four header bytes and sixteen 4-byte values make 69 bytes. Taking the count
    // field as 15 would leave the last value to be read as opcodes.
    EXPECT_EQ(decode(sixteen), 1u + 4 + 64);
}

TEST_F(Decoder, IndexedXfLoadsReadTheArrayInItsByteOrder) {
    // Position matrix array: 12 floats per entry, little-endian host data.
    std::vector<float> matrices(24);
    for (size_t i = 0; i < matrices.size(); ++i) matrices[i] = float(i);
    GxStream s;
    // The stride is 48 bytes, so index 1 starts at float 12. XF address 0x00C is also 12, the
    // first float of position matrix 1, so floats 12 to 23 fill that matrix.
    s.array_base(GX_POS_MTX_ARRAY, matrices.data(), uint32_t(matrices.size() * 4), true)
        .cp(0xB0 + (GX_POS_MTX_ARRAY - GX_VA_POS), 48)
        .xf_indexed(0x20, 1, 0x00C, 12);
    EXPECT_EQ(decode(s), s.bytes.size());
    EXPECT_EQ(g_gxState.pnMtx[1].pos[0][0], 12.0f);
    EXPECT_EQ(g_gxState.pnMtx[1].pos[2][3], 23.0f);  // the array's very last byte

    // Big-endian light data through array D.
    uint8_t light[4] = {0x11, 0x22, 0x33, 0x44};
    GxStream d;
    // The flag is false here, so the four bytes are read as the big-endian word 0x11223344, with
    // red in the top byte. A read in little-endian order would give the channels reversed.
    d.array_base(GX_LIGHT_ARRAY, light, 4, false)
        .cp(0xB0 + (GX_LIGHT_ARRAY - GX_VA_POS), 4)
        .xf_indexed(0x38, 0, 0x603, 1);
    decode(d);
    EXPECT_EQ(g_gxState.lights[0].color, (Vec4{0x11 / 255.0f, 0x22 / 255.0f, 0x33 / 255.0f, 0x44 / 255.0f}));
}

// The bounds check covers the whole entry and not just its start: entry 1 spans bytes 48 to 95 and
// needs 96, so an array declared one byte shorter is fatal although its first 47 bytes are there.
TEST_F(DecoderDeath, IndexedXfLoadsOutsideTheirArrayAreFatal) {
    std::vector<float> matrices(24);
    GxStream s;
    s.array_base(GX_POS_MTX_ARRAY, matrices.data(), 95, true)
        .cp(0xB0 + (GX_POS_MTX_ARRAY - GX_VA_POS), 48)
        .xf_indexed(0x20, 1, 0x00C, 12);
    EXPECT_DEATH(decode(s), "indexed XF load outside array 21: offset=48, size=48, array size=95");
    GxStream unmapped;
    // No base was set for this array, so the load has to stop before it forms an address from it.
    unmapped.xf_indexed(0x28, 0, 0x400, 9);
    EXPECT_DEATH(decode(unmapped), "indexed XF load from unmapped array 22");
}

// A cached range describes vertex data already pushed for an array. It has to be dropped when the
// array's base changes and kept when the same base is sent again, or draws would use stale data or
// push it needlessly.
TEST_F(Decoder, ArrayBaseChangesOnlyOnADifference) {
    uint8_t data[16] = {};
    GxStream s;
    s.array_base(GX_VA_CLR0, data, 16, true);
    // A range that is not empty is planted so that the reset by the load can be seen; the same is
    // done before each later step that checks the range.
    g_gxState.arrays[GX_VA_CLR0].cachedRange = {64, 16};
    g_gxState.dirtyFlags = 0;
    decode(s);
    EXPECT_EQ(g_gxState.dirtyFlags, DirtyImmediates);  // new pointer, same byte order
    EXPECT_EQ(g_gxState.arrays[GX_VA_CLR0].cachedRange, (gfx::Range{}));
    g_gxState.arrays[GX_VA_CLR0].cachedRange = {64, 16};
    g_gxState.dirtyFlags = 0;
    decode(s);
    EXPECT_EQ(g_gxState.dirtyFlags, 0);
    EXPECT_EQ(g_gxState.arrays[GX_VA_CLR0].cachedRange, (gfx::Range{64, 16}));
    GxStream swapped;
    swapped.array_base(GX_VA_CLR0, data, 16, false);
    decode(swapped);
    // Pointer and size are the same as before and just the byte order differs. That alone also
    // marks the pipeline dirty, which a new pointer did not do above.
    EXPECT_EQ(g_gxState.dirtyFlags, DirtyImmediates | DirtyPipeline);
    EXPECT_EQ(g_gxState.arrays[GX_VA_CLR0].littleEndian, 0);
    EXPECT_EQ(g_gxState.arrays[GX_VA_CLR0].data, data);
    EXPECT_EQ(g_gxState.arrays[GX_VA_CLR0].size, 16u);

    // This array was given no base in the test, so the reset of its range comes from the
    // invalidate command alone.
    g_gxState.arrays[GX_VA_TEX7].cachedRange = {1, 2};
    g_gxState.dirtyFlags = 0;
    GxStream invalidate;
    invalidate.invalidate_vertex_cache();
    decode(invalidate);
    EXPECT_EQ(g_gxState.arrays[GX_VA_TEX7].cachedRange, (gfx::Range{}));
    EXPECT_EQ(g_gxState.dirtyFlags, DirtyImmediates);
}

// A load with the same contents as the slot is skipped, which keeps repeated loads from marking
// textures dirty. An eviction has to break that shortcut, or the slot would stay marked as evicted
// after the game loads the texture again.
TEST_F(Decoder, TextureLoadsStoreOnAChangeOrAfterAnEviction) {
    uint8_t texels[64] = {};
    GxStream s;
    s.load_texture(2, texels, 8, 4, 14, 3, true, 77, 5);
    // Bit 1 is set beforehand to show that the load merges its mipmap bit into the flags: 0x02
    // becomes 0x03.
    g_gxState.texMaps[2].flags = 0x02;
    g_gxState.dirtyFlags = 0;
    decode(s);
    const GXTexObj_& t = g_gxState.texMaps[2];
    EXPECT_EQ(t.data, texels);
    EXPECT_EQ((std::array{t.width, t.height, t.format, t.tlut, t.id, t.generation}),
              (std::array{8u, 4u, 14u, 3u, 77u, 5u}));
    EXPECT_EQ(t.flags, 0x03);  // bits 1-6 kept, bit 0 the mipmap flag
    EXPECT_EQ(g_gxState.dirtyFlags, DirtyTextures);
    g_gxState.dirtyFlags = 0;
    decode(s);
    EXPECT_EQ(g_gxState.dirtyFlags, 0);

    GxStream evict;
    evict.kiln(0x0032).u32(77);
    decode(evict);
    // Eviction by id finds the slot holding texture 77 and adds bit 7 to its flags, 0x03 to 0x83.
    // The repeated load below clears that bit and keeps the others.
    EXPECT_EQ(g_gxState.texMaps[2].flags, 0x83);
    decode(s);
    EXPECT_EQ(g_gxState.texMaps[2].flags, 0x03);
    EXPECT_EQ(g_gxState.dirtyFlags, DirtyTextures);

    GxStream outOfRange;
    outOfRange.load_texture(8, texels, 8, 4, 14, 3, true, 77, 5).nop();
    // The bad slot number is noticed without losing the place in the stream: the full payload is
    // consumed, and the nop behind it is decoded as an opcode.
    EXPECT_EQ(decode(outOfRange), outOfRange.bytes.size());
    EXPECT_EQ(lines_at(KILN_LOG_WARNING),
              (std::vector<std::string>{"GX_KILN_LOAD_TEXTURE: texture map 8 does not exist"}));
}

// The bind generation is a counter, so the test measures its steps. Both a new id or generation of
// the palette and an eviction move it by one; an identical load leaves it alone.
TEST_F(Decoder, PaletteLoadsInvalidateBindingsOnANewIdentity) {
    uint8_t entries[32] = {};
    uint64_t generation = texture::current_bind_generation();
    // Returns how far the counter moved since the previous call and stores the new reading, so
    // each call covers just the steps since the last one.
    const auto moved = [&generation] {
        const uint64_t now = texture::current_bind_generation();
        return now - std::exchange(generation, now);
    };
    GxStream s;
    s.load_tlut(19, entries, 2, 16, 9, 1);
    decode(s);
    EXPECT_EQ(moved(), 1u);
    const GXTlutObj_& t = g_gxState.tluts[19];
    EXPECT_EQ(t.data, entries);
    EXPECT_EQ((std::array{t.format, t.id, t.generation, uint32_t{t.entries}}), (std::array{2u, 9u, 1u, 16u}));
    g_gxState.dirtyFlags = 0;
    decode(s);
    EXPECT_EQ(g_gxState.dirtyFlags, 0);
    EXPECT_EQ(moved(), 0u);
    GxStream evict;
    evict.kiln(0x0033).u32(9);
    decode(evict);
    EXPECT_EQ(g_gxState.tluts[19].flags, 0x80);
    EXPECT_EQ(moved(), 1u);
    decode(s);  // same identity: stored again, no invalidation of its own
    EXPECT_EQ(g_gxState.tluts[19].flags, 0);
    EXPECT_EQ(g_gxState.dirtyFlags, DirtyTextures);
    EXPECT_EQ(moved(), 0u);
    GxStream next;
    // Same id and same data pointer, but generation 2 instead of 1: that is enough to count as a
    // new identity.
    next.load_tlut(19, entries, 2, 16, 9, 2);
    decode(next);
    EXPECT_EQ(moved(), 1u);
}

// Three streams run in order, before, inside and after a frame, and share one state that is
// checked at the end. Each must be consumed to its last byte, which ties the length of every
// payload here to what the decoder reads.
TEST_F(Decoder, ExtensionCommandsSetTheirState) {
    uint8_t copyTarget[4] = {};
    GxStream s;
    s.render_viewport(1, 2, 300, 400, 0.25f, 0.75f)
        .render_scissor(5, 6, 70, 80)
        .kiln(0x0035).i32(-4).i32(8).i32(320).i32(240)
        .kiln(0x0036).u32(160).u32(120).u32(6).u8(1)
        .kiln(0x0037).ptr(copyTarget)
        .kiln(0x0038).u8(4).ptr(copyTarget)
        .kiln(0x003B).i32(0).i32(2).i32(640).i32(476)
        .kiln(0x003C).i32(-3).u32(574)
        .kiln(0x003D).u8(2)
        .kiln(0x003E).u8(1).f32(0.5f).f32(-0.25f)
        .kiln(0x0042).u8(1)
        .kiln(0x1000).f32(1).f32(2).f32(3).f32(4).f32(5)
        .kiln(0x0020).string("shadow pass")
        .kiln(0x0022).string("marker")
        .kiln(0x0021);
    // Offscreen targets need an open frame; the rest is decoded outside one.
    GxStream offscreen;
    offscreen.kiln(0x0039).u32(128).u32(64).kiln(0x003A);
    GxStream rest;
    rest.kiln(0x0052).u8(0x0B).u32(1).u32(2).u32(3).u32(4).u8(10).u8(20).u8(30).u8(40).u32(0xABCDEF)
        .kiln(0x0034).ptr(copyTarget)
        .kiln(0x0050).u64(7).u64(8).u32(2).u8(1).raw(std::vector<uint8_t>(26, 0xEE))
        .kiln(0x0051).u64(9).u64(10).u32(1).raw(std::vector<uint8_t>(16, 0xEE))
        .nop();
    // An old id is planted so that binding the copy target to map 4 can be seen to reset it to 0.
    g_gxState.texMaps[4].id = 12;
    // The entry gives subcommand 0x0034 in the last stream something to remove, so the empty map
    // checked below is a result and not the starting state.
    g_gxState.copyTextures[reinterpret_cast<uintptr_t>(copyTarget)] = {};
    g_gxState.dirtyFlags = 0;
    ASSERT_EQ(decode(s), s.bytes.size());
    open_frame();
    allow_offscreen(128, 64);
    ASSERT_EQ(decode(offscreen), offscreen.bytes.size());
    close_frame();
    ASSERT_EQ(decode(rest), rest.bytes.size());
    const GXState& g = g_gxState;
    EXPECT_EQ(g.renderViewport, (webgpu::Viewport{1, 2, 300, 400, 0.25f, 0.75f}));
    // The render viewport is kept apart from the logical one, which must stay at 640 by 480.
    EXPECT_EQ(g.logicalViewport, (webgpu::Viewport{0, 0, 640, 480, 0, 1}));
    EXPECT_EQ(g.renderScissor, (gfx::ClipRect{5, 6, 70, 80}));
    EXPECT_EQ(g.copySrcRect, (Rect{-4, 8, 320, 240}));
    EXPECT_EQ((std::array{g.copyParams.width, g.copyParams.height, g.copyParams.format}), (std::array{160u, 120u, 6u}));
    EXPECT_EQ(g.copyParamsSet, 1);
    EXPECT_EQ(g.copyDest, reinterpret_cast<uintptr_t>(copyTarget));
    EXPECT_EQ(g.texMaps[4].data, copyTarget);
    EXPECT_EQ(g.texMaps[4].id, 0u);
    EXPECT_EQ(g.displayCopyRect, (Rect{0, 2, 640, 476}));
    EXPECT_EQ(g.displayCopyDest, -3);
    EXPECT_EQ(g.displayCopyLines, 574u);
    EXPECT_EQ(g.screenSpace2D, 1);
    EXPECT_EQ(g.drawOffsetEnabled, 1);
    EXPECT_EQ(g.drawOffsetX, 0.5f);
    EXPECT_EQ(g.drawOffsetY, -0.25f);
    EXPECT_EQ(g.drawsBlocking, 1);
    EXPECT_EQ(g.depthBias, (DepthBias{1, 2, 3, 4, 5}));
    EXPECT_TRUE(g.copyTextures.empty());
    // The flags are cleared once, before the first stream, so this is the union over all three.
    EXPECT_EQ(g.dirtyFlags, DirtyUniforms | DirtyTextures | DirtyPipeline);
    EXPECT_EQ(take_calls(),
              (std::vector<std::string>{
                  "set_viewport(1, 2, 300, 400, 0.25, 0.75)", "set_scissor(5, 6, 70, 80)",
                  "push_debug_group(shadow pass)", "insert_debug_marker(marker)", "pop_debug_group()",
                  "begin_offscreen(128, 64)", "end_offscreen()"}));
    // Outside a frame the recorder drops the viewport and scissor, the clear reaches the EFB clear and the captures
    // their handlers, and none of them records anything.
    EXPECT_EQ(lines_at(KILN_LOG_WARNING),
              (std::vector<std::string>{"Dropping command SetViewport", "Dropping command SetScissor",
                                        "clear_efb: called outside an active frame",
                                        "capture failed: no active frame to capture",
                                        "capture failed: 0xeeeeeeeeeeeeeeee is not a texture copy destination"}));
}

// The values sent equal those of the fresh state. The setters compare before they store, so a game
// that repeats them per draw causes no rebuild.
TEST_F(Decoder, UnchangedExtensionFlagsSetNoDirtyBits) {
    GxStream s;
    s.kiln(0x003D).u8(0).kiln(0x003E).u8(0).f32(0).f32(0).kiln(0x0042).u8(0);
    s.kiln(0x1000).f32(0).f32(0).f32(0).f32(0).f32(0);
    g_gxState.dirtyFlags = 0;
    decode(s);
    EXPECT_EQ(g_gxState.dirtyFlags, 0);
}

TEST_F(Decoder, UnknownSubcommandsLogAndDecodeOnFromTheNextByte) {
    GxStream s;
    // An unknown subcommand has no known payload length, so nothing is skipped after its number.
    // The bytes that follow are taken as opcodes, which works here because they are nops and a
    // whole BP write.
    s.kiln(0x0023).nop().nop().kiln(0x0053).bp(0x40, 0x01);
    EXPECT_EQ(decode(s), s.bytes.size());
    EXPECT_EQ(lines_at(KILN_LOG_ERROR),
              (std::vector<std::string>{"Unknown Kiln subcommand: 0023", "Unknown Kiln subcommand: 0053"}));
    EXPECT_EQ(g_gxState.depthTest, 1);
}

// The call is dropped with its address and size operands, so the BP write behind it is still read
// from its own first byte.
TEST_F(Decoder, NestedDisplayListCallsAreSkipped) {
    GxStream s;
    s.call_dl(0x80001000, 0x20).bp(0x40, 0x00);
    EXPECT_EQ(decode(s), s.bytes.size());
    EXPECT_EQ(lines_at(KILN_LOG_WARNING), (std::vector<std::string>{"Ignoring nested GX_CMD_CALL_DL"}));
    EXPECT_EQ(g_gxState.depthTest, 0);
}

TEST_F(Decoder, DrawsAreHandedOverWithTheirVertexBytes) {
    open_frame();
    GxStream s;
    position_only_format(s);
    const std::vector<uint8_t> tri = vertex_bytes(3, 3);
    const std::vector<uint8_t> two = vertex_bytes(2, 3);
    const std::vector<uint8_t> quads = vertex_bytes(8, 3);
    // Vertices are 3 bytes in this format. The triangle with two vertices and the sized draw with
    // no bytes yield no draw, so seven commands after the format setup leave four draws.
    s.draw(GX_TRIANGLES, 0, 3, tri)
        .draw(GX_TRIANGLES, 0, 2, two)  // too few: consumed, nothing drawn
        .draw(GX_LINES, 0, 2, two)
        .draw(GX_POINTS, 0, 1, std::vector<uint8_t>(3, 9))
        .draw_sized(GX_QUADS, 0, quads)
        .draw_sized(GX_TRIANGLES, 0, {})
        .nop();
    ASSERT_EQ(decode(s), s.bytes.size());
    const std::vector<DrawData> draws = take_draws();
    ASSERT_EQ(draws.size(), 4u);
    EXPECT_EQ(draws[0].vertexCount, 3u);
    EXPECT_EQ(vertex_arena(draws[0].vertexRange), tri);
    EXPECT_EQ(draws[1].vertexCount, 2u);  // the line
    EXPECT_EQ(draws[2].vertexCount, 1u);  // the point
    EXPECT_EQ(draws[3].vertexCount, 8u);
    // The 24 bytes give 8 vertices, or two quads; each is split into two triangles of 3 indices,
    // which makes 12.
    EXPECT_EQ(draws[3].indexCount, 12u);
    EXPECT_EQ(vertex_arena(draws[3].vertexRange), quads);
    EXPECT_EQ(g_gxState.vtxSizeCache, 3);
    EXPECT_EQ(g_gxState.vtxSizeCacheFmt, 0);
}

struct SizeCase {
    const char* name;
    uint32_t vcd, vcdHi, vat;
    uint32_t size;
};

TEST_F(Decoder, VertexSizesFollowDescriptorAndFormat) {
    // In the descriptor an attribute's two bits mean 1 direct, 2 an 8-bit index, 3 a 16-bit index.
    // The first case is thus 1 byte of matrix index plus three 4-byte floats, 13; the indexed case
    // is 1 byte for the position plus 2 for the texture coordinate, 3.
    const SizeCase cases[] = {
        {"matrix index and float xyz", 1 | (1 << 9), 0, 1 | (GX_F32 << 1), 13},
        {"s16 xy", 1 << 9, 0, GX_S16 << 1, 4},
        {"rgba8 colour direct", 1 << 13, 0, (1 << 13) | (GX_RGBA8 << 14), 4},
        {"rgb565 colour", 1 << 13, 0, GX_RGB565 << 14, 2},
        {"nbt normals direct", 1 << 11, 0, (1 << 9) | (GX_S8 << 10), 9},
        {"nbt3 normals indexed 16", 3 << 11, 0, (1u << 31), 6},
        {"nbt3 normals indexed 8", 2 << 11, 0, (1u << 31), 3},
        {"indexed position 8 and texcoord 16", 2 << 9, 3, 0, 3},
        {"u16 st texcoord", 0, 1, (1 << 21) | (GX_U16 << 22), 4},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Register writes and the cached vertex size would otherwise carry over from one case to
        // the next.
        reset_state();
        GxStream s;
        s.cp(0x50, c.vcd).cp(0x60, c.vcdHi).cp(0x70, c.vat);
        decode(s);
        EXPECT_EQ(calc_vtx_size(0), c.size);
    }
}

// Outside a frame the recorder's own rule holds: each arena push (indices, vertices, the draw's uniform block) warns
// with its name and keeps nothing, the draw is dropped, and an observer still sees the bytes the decoder handed over.
TEST_F(Decoder, OutsideAFrameArenaPushesWarnAndKeepNothing) {
    struct Pushes final : gfx::detail::RecorderObserver {
        // The spans handed to the observer do not own their bytes, so each push is copied to be
        // compared after the decode.
        std::vector<std::pair<std::vector<uint8_t>, uint64_t>> indices, vertices;
        void push_indices(std::span<const uint8_t> bytes, uint64_t alignment) override {
            indices.emplace_back(std::vector<uint8_t>(bytes.begin(), bytes.end()), alignment);
        }
        void push_verts(std::span<const uint8_t> bytes, uint64_t alignment) override {
            vertices.emplace_back(std::vector<uint8_t>(bytes.begin(), bytes.end()), alignment);
        }
    } pushes;
    // The observer is a local passed by address, so it has to stay alive for the whole decode
    // below.
    gfx::detail::testing::set_recorder_observer(&pushes);
    GxStream s;
    position_only_format(s);
    const std::vector<uint16_t> indices = {0, 1, 2};
    const std::vector<uint8_t> vertices = vertex_bytes(3, 3);
    s.draw_indexed(GX_TRIANGLES, 0, 3, indices, vertices);
    log_lines().clear();
    ASSERT_EQ(decode(s), s.bytes.size());
    observe_recorder(true);
    std::vector<uint8_t> raw(indices.size() * 2);
    std::memcpy(raw.data(), indices.data(), raw.size());
    EXPECT_EQ(pushes.indices, (std::vector<std::pair<std::vector<uint8_t>, uint64_t>>{{raw, 4}}));
    EXPECT_EQ(pushes.vertices, (std::vector<std::pair<std::vector<uint8_t>, uint64_t>>{{vertices, 4}}));
    EXPECT_EQ(lines_at(KILN_LOG_WARNING),
              (std::vector<std::string>{"push_indices: called outside an active frame",
                                        "push_verts: called outside an active frame",
                                        "push_uniform: called outside an active frame", "Dropping command Draw"}));
    // Direct calls follow the same rule as those made through the decoder: the returned range is
    // empty.
    EXPECT_EQ(gfx::push_uniform(raw.data(), raw.size()), (gfx::Range{}));
    EXPECT_EQ(gfx::push_verts(raw.data(), raw.size(), 0), (gfx::Range{}));
}

// Without a device the uniform blocks round up to WebGPU's default offset alignment of 256.
TEST_F(Decoder, UniformSizesRoundUpTo256BeforeThereIsADevice) {
    // Zero stays zero and an exact multiple is not raised: 256 remains 256, while 257 goes up to
    // 512.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 0}, {1, 256}, {256, 256}, {257, 512}, {1000, 1024}};
    for (const auto& [size, aligned] : cases) EXPECT_EQ(gfx::align_uniform(size), aligned) << size;
}

TEST_F(Decoder, IndexedDrawsTakeIndicesAsTheyStand) {
    open_frame();
    GxStream s;
    position_only_format(s);
    const std::vector<uint16_t> indices = {0, 1, 2, 2, 1, 3};
    const std::vector<uint8_t> vertices = vertex_bytes(4, 3);
    // The second draw has vertices but no indices. It is consumed in full and yields no draw.
    s.draw_indexed(GX_TRIANGLES, 0, 4, indices, vertices).draw_indexed(GX_TRIANGLES, 0, 4, {}, vertices);
    ASSERT_EQ(decode(s), s.bytes.size());
    const std::vector<DrawData> draws = take_draws();
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].indexCount, 6u);
    EXPECT_EQ(vertex_arena(draws[0].vertexRange), vertices);
    std::vector<uint8_t> raw(indices.size() * 2);
    std::memcpy(raw.data(), indices.data(), raw.size());
    EXPECT_EQ(index_arena(draws[0].indexRange), raw);
}

TEST_F(DecoderDeath, MalformedExtensionDrawsAreFatal) {
    GxStream format;
    position_only_format(format);
    // The format is set in the parent process. Each death check runs its statement in a child, so
    // the 3-byte vertex size holds for the cases below.
    decode(format);
    GxStream ragged;
    ragged.draw_sized(GX_TRIANGLES, 0, std::vector<uint8_t>(10));
    EXPECT_DEATH(decode(ragged), "GX_KILN_DRAW_SIZED: 10 bytes is not a whole number of size-3 vertices");
    GxStream huge;
    // The size is announced but no vertex bytes follow, so the count must be checked before the
    // payload is read. 65536 vertices are one more than a 16-bit index can address.
    huge.kiln(0x0040).u8(GX_TRIANGLES).u32(65536 * 3);
    EXPECT_DEATH(decode(huge), "GX_KILN_DRAW_SIZED: too many vertices \\(65536\\)");
    GxStream lines;
    // The primitive is rejected even though the draw is empty.
    lines.draw_indexed(GX_LINES, 0, 0, {}, {});
    EXPECT_DEATH(decode(lines), "GX_KILN_DRAW_INDEXED: primitive must be GX_TRIANGLES, got 168");
}

TEST_F(DecoderDeath, UnknownOpcodesAreFatalAfterAHexDump) {
    GxStream s;
    for (int i = 0; i < 20; ++i) s.nop();
    s.u8(0x18).u8(0x01).u8(0x02);
    // The bad opcode sits at position 20, behind twenty nops. The dump starts 16 bytes earlier, at
    // 4, and ends at 22, with the opcode in brackets.
    EXPECT_DEATH(decode(s), "hex dump \\(pos 4-22\\):( 00){16}\\[18\\] 01 02(.|\n)*"
                            "command_processor: unknown opcode 0x18 at pos 20");
}

TEST_F(DecoderDeath, CommandsCutOffByTheEndOfTheRangeAreFatal) {
    GxStream s;
    s.u8(0x61).u8(0x40).u8(0x00);
    // After the opcode at offset 0 a BP write needs 4 bytes, and the range holds 2 more.
    EXPECT_DEATH(decode(s), "Reader overrun: need 4 bytes at offset 1, have 2");
    GxStream xf;
    // The header announces 3 plus 1 values, 16 bytes, with 4 present. The whole block is asked for
    // at once, so the failure comes before the first value is applied.
    xf.u8(0x10).u32(0x0003'1000).u32(0);
    EXPECT_DEATH(decode(xf), "Reader overrun: need 16 bytes");
}

}  // namespace
}  // namespace kiln::gx::test
