// The command stream decoder: GX opcodes with big-endian operands plus the extension opcode 0x50 and its
// subcommands, applied to the GX state.
#include "kiln/gx/command_processor.h"

#include "kiln/gx/draw.h"
#include "kiln/gx/draw_internal.h"
#include "kiln/gx/efb_copy.h"
#include "kiln/gx/fifo.h"
#include "kiln/gx/gx.h"
#include "kiln/gx/readback.h"
#include "kiln/gx/texture.h"

#include "kiln/core/byte_reader.h"
#include "kiln/core/log.h"
#include "kiln/gfx/recorder.h"

#include <algorithm>
#include <string>

namespace kiln::gx::fifo {
namespace {

constexpr Module Log{"kiln::gx::fifo"};

// The decode loop compares only the top five bits, so each value stands for eight opcodes: 0x20 to
// 0x27 all reach GX_LOAD_INDX_A. Draw opcodes start at 0x80 and are left out here, because process
// takes them in its default branch.
enum Opcode : uint8_t {
    GX_NOP = 0x00,
    GX_LOAD_CP_REG = 0x08,
    GX_LOAD_XF_REG = 0x10,
    GX_LOAD_INDX_A = 0x20,
    GX_LOAD_INDX_B = 0x28,
    GX_LOAD_INDX_C = 0x30,
    GX_LOAD_INDX_D = 0x38,
    GX_CMD_CALL_DL = 0x40,
    GX_CMD_INVL_VC = 0x48,
    GX_KILN = 0x50,
    GX_LOAD_BP_REG = 0x60,
};

// A subcommand is a 16-bit word after the 0x50 opcode and carries no length. A handler therefore
// has to read its operands in full even when it rejects them, or the next command would start in
// the middle of this one.
enum Subcommand : uint16_t {
    GX_KILN_SET_RENDER_VIEWPORT = 0x0001,
    GX_KILN_SET_RENDER_SCISSOR = 0x0002,
    GX_KILN_SET_PROJECTION = 0x0003,
    GX_KILN_LOAD_ARRAYBASE = 0x0010,  // to 0x001F, one per array
    GX_KILN_LOAD_ARRAYBASE_LAST = 0x001F,
    GX_KILN_PUSH_DEBUG_GROUP = 0x0020,
    GX_KILN_POP_DEBUG_GROUP = 0x0021,
    GX_KILN_INSERT_DEBUG_MARKER = 0x0022,
    GX_KILN_LOAD_TEXTURE = 0x0030,
    GX_KILN_LOAD_TLUT = 0x0031,
    GX_KILN_EVICT_TEXTURE = 0x0032,
    GX_KILN_EVICT_TLUT = 0x0033,
    GX_KILN_EVICT_COPY_TEXTURE = 0x0034,
    GX_KILN_TEX_COPY_SRC = 0x0035,
    GX_KILN_TEX_COPY_DST = 0x0036,
    GX_KILN_TEX_COPY_TARGET = 0x0037,
    GX_KILN_BIND_COPY_TEXTURE = 0x0038,
    GX_KILN_BEGIN_OFFSCREEN = 0x0039,
    GX_KILN_END_OFFSCREEN = 0x003A,
    GX_KILN_DISP_COPY_SRC = 0x003B,
    GX_KILN_DISP_COPY_DST = 0x003C,
    GX_KILN_SCREEN_SPACE_2D = 0x003D,
    GX_KILN_DRAW_OFFSET = 0x003E,
    GX_KILN_DRAW_SIZED = 0x0040,
    GX_KILN_DRAW_INDEXED = 0x0041,
    GX_KILN_DRAWS_BLOCKING = 0x0042,
    GX_KILN_CAPTURE_PEEKS = 0x0050,
    GX_KILN_CAPTURE_COPIES = 0x0051,
    GX_KILN_CLEAR = 0x0052,
    GX_KILN_POLYGON_OFFSET = 0x1000,
};

// Matched against the top byte of a BP word, where the register number sits.
constexpr uint32_t kDrawDoneRegister = 0x45;
// The largest count that survives the narrowing to uint16_t in draw_sized.
constexpr uint32_t kMaxSizedDrawVertices = 65535;

GXState& gx() { return g_gxState; }

// An equal write must leave the dirty bits alone: draw_prim merges into the last record only while
// dirtyFlags is zero, so a needless bit would split draws.
template <typename T>
void set_if_changed(T& field, T value, uint8_t dirty) {
    if (field == value) return;
    field = value;
    gx().dirtyFlags |= dirty;
}

// Shows up to 16 bytes on either side of the opcode, clamped to the range: with pos 5 and size 10
// the dump covers 0 to 9. The size must not be zero, which process ensures by returning early. The
// dump is logged first because the fatal call ends the run.
[[noreturn]] void unknown_opcode(const uint8_t* data, uint32_t size, uint64_t pos, uint8_t opcode) {
    const uint64_t first = pos >= 16 ? pos - 16 : 0;
    const uint64_t last = std::min<uint64_t>(pos + 16, size - 1);
    std::string text;
    for (uint64_t i = first; i <= last; ++i) {
        text += i == pos ? fmt::format("[{:02x}]", data[i]) : fmt::format(" {:02x}", data[i]);
    }
    Log.error("  hex dump (pos {}-{}):{}", first, last, text);
    Log.fatal("command_processor: unknown opcode 0x{:02X} at pos {}", opcode, pos);
}

void load_indexed_xf(uint8_t opcode, ByteReader& r) {
    const uint16_t index = r.read_u16();
    const uint16_t header = r.read_u16();
    // The top four bits hold the word count less one and the low twelve the XF address: 0x3010
    // means 4 words, 16 bytes, at address 0x010.
    const uint32_t count = (header >> 12) + 1u;
    const uint32_t address = header & 0xFFF;
    // Opcodes 0x20, 0x28, 0x30 and 0x38 become 0 to 3, which picks the position matrix, normal
    // matrix, texture matrix or light array.
    const uint32_t attr = GX_POS_MTX_ARRAY + ((opcode - GX_LOAD_INDX_A) >> 3);
    const VtxArray& array = gx().arrays[attr];
    const uint64_t offset = uint64_t{array.stride} * index;
    const uint64_t bytes = uint64_t{count} * 4;
    if (array.data == nullptr) Log.fatal("indexed XF load from unmapped array {}", attr);
    // The offset is tested first so that the subtraction cannot wrap. For an array of 256 bytes,
    // offset 240 leaves exactly the 16 bytes of four words and passes, while 244 leaves 12 and
    // fails.
    if (offset > array.size || array.size - offset < bytes) {
        Log.fatal("indexed XF load outside array {}: offset={}, size={}, array size={}", attr, offset, bytes,
                  array.size);
    }
    copy_xf_data(address, static_cast<const uint8_t*>(array.data) + offset, count,
                 array.littleEndian != 0 ? ByteOrder::Little : ByteOrder::Big);
}

void load_array_base(uint16_t subcommand, ByteReader& r) {
    // Subcommand 0x0010 sets the array of GX_VA_POS, and 0x001C to 0x001F reach the four matrix
    // and light arrays that indexed XF loads read.
    VtxArray& array = gx().arrays[GX_VA_POS + (subcommand - GX_KILN_LOAD_ARRAYBASE)];
    // Only the host address is stored. The bytes are read later, by an indexed XF load or when a
    // draw uploads the array, so the memory has to stay valid until then.
    const auto* data = reinterpret_cast<const void*>(static_cast<uintptr_t>(r.read_u64()));
    const uint32_t size = r.read_u32();
    // Reduced to 0 or 1 so that the comparison below does not take two different non-zero bytes
    // for a change.
    const uint8_t littleEndian = r.read_u8() != 0 ? 1 : 0;
    // New contents at an unchanged address are not noticed here; GX_CMD_INVL_VC drops the cached
    // ranges for that case.
    if (array.data == data && array.size == size && array.littleEndian == littleEndian) return;
    // Array offsets travel in the immediates of a draw. The bit also stops the next draw from
    // merging into a record that still refers to the old upload.
    uint8_t dirty = DirtyImmediates;
    // The shaders fetch array words in the array's byte order.
    if (array.littleEndian != littleEndian) dirty |= DirtyPipeline;
    array.data = data;
    array.size = size;
    array.littleEndian = littleEndian;
    array.cachedRange = {};
    gx().dirtyFlags |= dirty;
}

void load_texture(ByteReader& r) {
    const uint8_t map = r.read_u8();
    const auto* data = reinterpret_cast<const void*>(static_cast<uintptr_t>(r.read_u64()));
    const uint32_t width = r.read_u32();
    const uint32_t height = r.read_u32();
    const uint32_t format = r.read_u32();
    const uint32_t tlut = r.read_u32();
    const bool mipmapped = r.read_u8() != 0;
    const uint32_t id = r.read_u32();
    const uint32_t generation = r.read_u32();
    // Checked only after all operands are read, so a bad map number costs this one command and the
    // stream stays in step.
    if (map >= gx().texMaps.size()) {
        Log.warn("GX_KILN_LOAD_TEXTURE: texture map {} does not exist", map);
        return;
    }
    GXTexObj_& obj = gx().texMaps[map];
    // Bits 1 to 6 are kept, bit 0 takes the mipmap flag and bit 7 is cleared: 0x83 without mipmaps
    // becomes 0x02. An object whose bit 7 is set thus fails the comparison below and is loaded
    // again.
    const auto flags = static_cast<uint8_t>((obj.flags & 0x7E) | (mipmapped ? 1 : 0));
    if (obj.data == data && obj.width == width && obj.height == height && obj.format == format && obj.tlut == tlut &&
        obj.flags == flags && obj.id == id && obj.generation == generation) {
        return;
    }
    obj.data = data;
    obj.width = width;
    obj.height = height;
    obj.format = format;
    obj.tlut = tlut;
    obj.flags = flags;
    obj.id = id;
    obj.generation = generation;
    gx().dirtyFlags |= DirtyTextures;
}

void load_tlut(ByteReader& r) {
    const uint8_t slot = r.read_u8();
    const auto* data = reinterpret_cast<const void*>(static_cast<uintptr_t>(r.read_u64()));
    const uint32_t format = r.read_u32();
    const uint16_t entries = r.read_u16();
    const uint32_t id = r.read_u32();
    const uint32_t generation = r.read_u32();
    if (slot >= gx().tluts.size()) {
        Log.warn("GX_KILN_LOAD_TLUT: TLUT slot {} does not exist", slot);
        return;
    }
    GXTlutObj_& tlut = gx().tluts[slot];
    // Bit 7 marks an evicted palette. It forces the reload even when all fields match, and the
    // store below clears it.
    const bool evicted = (tlut.flags & 0x80) != 0;
    if (!evicted && tlut.data == data && tlut.format == format && tlut.entries == entries && tlut.id == id &&
        tlut.generation == generation) {
        return;
    }
    // This has to come before the fields are overwritten, since it compares the new identity with
    // the old one.
    if (tlut.id != id || tlut.generation != generation) texture::invalidate_bindings();
    tlut.data = data;
    tlut.format = format;
    tlut.entries = entries;
    tlut.id = id;
    tlut.generation = generation;
    tlut.flags &= 0x7F;
    gx().dirtyFlags |= DirtyTextures;
}

Rect read_rect(ByteReader& r) {
    Rect rect;
    rect.left = r.read_i32();
    rect.top = r.read_i32();
    rect.width = r.read_i32();
    rect.height = r.read_i32();
    return rect;
}

// The operand is a byte count instead of a vertex count, so the vertex size must be known here: 96
// bytes of 12-byte vertices make 8. The low three bits of kind are the vertex format, the rest the
// primitive.
void draw_sized(ByteReader& r) {
    const uint8_t kind = r.read_u8();
    const uint32_t bytes = r.read_u32();
    if (bytes == 0) return;
    const uint32_t format = kind & 7;
    const uint32_t size = vtx_size(format);
    // A zero size has to be caught first, as the remainder would divide by it.
    if (size == 0 || bytes % size != 0) {
        Log.fatal("GX_KILN_DRAW_SIZED: {} bytes is not a whole number of size-{} vertices", bytes, size);
    }
    const uint32_t count = bytes / size;
    if (count > kMaxSizedDrawVertices) Log.fatal("GX_KILN_DRAW_SIZED: too many vertices ({})", count);
    draw_prim(kind & 0xF8, format, static_cast<uint16_t>(count), r);
}

// The stream holds the indices first and the vertices after them, and the two takes must keep that
// order. The record goes straight to push_gx_draw, so it does not join the previous one.
void draw_indexed(ByteReader& r) {
    const uint8_t kind = r.read_u8();
    const uint16_t vertexCount = r.read_u16();
    const uint32_t indexCount = r.read_u32();
    const uint32_t primitive = kind & 0xF8;
    const uint32_t format = kind & 7;
    if (primitive != GX_TRIANGLES) {
        Log.fatal("GX_KILN_DRAW_INDEXED: primitive must be GX_TRIANGLES, got {}", primitive);
    }
    // Indices are the writer's host-order u16 values, taken as they stand.
    const std::span<const uint8_t> indices = r.take(uint64_t{indexCount} * 2);
    const gfx::Range indexRange = gfx::push_indices(indices.data(), indices.size(), 4);
    const std::span<const uint8_t> vertices = r.take(uint64_t{vertexCount} * vtx_size(format));
    const gfx::Range vertexRange = gfx::push_verts(vertices.data(), vertices.size(), 4);
    // With no indices the operands and vertices are still consumed, but no record is made.
    if (indexCount != 0) push_gx_draw(GX_TRIANGLES, format, vertexCount, vertexRange, indexRange, indexCount);
}

void clear(ByteReader& r) {
    const uint8_t flags = r.read_u8();
    gfx::ClipRect rect;
    // Read unsigned and cast, so a negative origin survives: 0xFFFFFFFC becomes -4.
    rect.x = static_cast<int32_t>(r.read_u32());
    rect.y = static_cast<int32_t>(r.read_u32());
    rect.width = static_cast<int32_t>(r.read_u32());
    rect.height = static_cast<int32_t>(r.read_u32());
    GXColor colour;
    colour.r = r.read_u8();
    colour.g = r.read_u8();
    colour.b = r.read_u8();
    colour.a = r.read_u8();
    const uint32_t depth = r.read_u32();
    clear_efb(rect, (flags & 8) != 0, (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0, colour, depth);
}

void kiln_command(ByteReader& r) {
    GXState& s = gx();
    const uint16_t subcommand = r.read_u16();
    // Sixteen subcommands share one handler, which derives the array from the number, so they are
    // tested as a range ahead of the switch.
    if (subcommand >= GX_KILN_LOAD_ARRAYBASE && subcommand <= GX_KILN_LOAD_ARRAYBASE_LAST) {
        load_array_base(subcommand, r);
        return;
    }
    switch (subcommand) {
    case GX_KILN_SET_RENDER_VIEWPORT: {
        webgpu::Viewport v;
        v.left = r.read_f32();
        v.top = r.read_f32();
        v.width = r.read_f32();
        v.height = r.read_f32();
        v.znear = r.read_f32();
        v.zfar = r.read_f32();
        set_render_viewport(v);
        break;
    }
    case GX_KILN_SET_RENDER_SCISSOR: {
        gfx::ClipRect rect;
        rect.x = static_cast<int32_t>(r.read_u32());
        rect.y = static_cast<int32_t>(r.read_u32());
        rect.width = static_cast<int32_t>(r.read_u32());
        rect.height = static_cast<int32_t>(r.read_u32());
        set_render_scissor(rect);
        break;
    }
    case GX_KILN_SET_PROJECTION:
        for (auto& row : s.proj) {
            for (float& value : row) value = r.read_f32();
        }
        // The next projection write through XF must apply even when equal to its last one.
        for (uint32_t reg = 0x20; reg <= 0x26; ++reg) s.xfWritten.reset(reg);
        s.dirtyFlags |= DirtyUniforms;
        break;
    case GX_KILN_PUSH_DEBUG_GROUP: gfx::push_debug_group(r.read_string()); break;
    case GX_KILN_POP_DEBUG_GROUP: gfx::pop_debug_group(); break;
    case GX_KILN_INSERT_DEBUG_MARKER: gfx::insert_debug_marker(r.read_string()); break;
    case GX_KILN_LOAD_TEXTURE: load_texture(r); break;
    case GX_KILN_LOAD_TLUT: load_tlut(r); break;
    case GX_KILN_EVICT_TEXTURE: evict_texture_object(r.read_u32()); break;
    case GX_KILN_EVICT_TLUT: evict_tlut_object(r.read_u32()); break;
    case GX_KILN_EVICT_COPY_TEXTURE:
        evict_copy_texture(reinterpret_cast<const void*>(static_cast<uintptr_t>(r.read_u64())));
        break;
    // The copy operands are only stored for a later copy. They raise no dirty bit, so the draws
    // around them can still merge.
    case GX_KILN_TEX_COPY_SRC: s.copySrcRect = read_rect(r); break;
    case GX_KILN_TEX_COPY_DST:
        s.copyParams.width = r.read_u32();
        s.copyParams.height = r.read_u32();
        s.copyParams.format = r.read_u32();
        r.read_u8();  // mipmapped copies are not made
        s.copyParamsSet = 1;
        break;
    case GX_KILN_TEX_COPY_TARGET: s.copyDest = r.read_u64(); break;
    case GX_KILN_BIND_COPY_TEXTURE: {
        const uint8_t map = r.read_u8();
        const auto* data = reinterpret_cast<const void*>(static_cast<uintptr_t>(r.read_u64()));
        if (map >= s.texMaps.size()) {
            Log.warn("GX_KILN_BIND_COPY_TEXTURE: texture map {} does not exist", map);
            break;
        }
        GXTexObj_& obj = s.texMaps[map];
        // Only the address changes; width, height and format stay as they were. Clearing id and
        // generation cuts the tie to the object loaded into this map before.
        if (obj.data != data) {
            obj.data = data;
            obj.id = 0;
            obj.generation = 0;
            s.dirtyFlags |= DirtyTextures;
        }
        break;
    }
    case GX_KILN_BEGIN_OFFSCREEN: {
        // Read into locals because C++ does not fix the order in which function arguments are
        // evaluated; two reads inside the call could swap width and height.
        const uint32_t width = r.read_u32();
        const uint32_t height = r.read_u32();
        gfx::begin_offscreen(width, height);
        break;
    }
    case GX_KILN_END_OFFSCREEN: gfx::end_offscreen(); break;
    case GX_KILN_DISP_COPY_SRC: s.displayCopyRect = read_rect(r); break;
    case GX_KILN_DISP_COPY_DST:
        s.displayCopyDest = r.read_i32();
        s.displayCopyLines = r.read_u32();
        break;
    case GX_KILN_SCREEN_SPACE_2D: set_if_changed(s.screenSpace2D, uint8_t{r.read_u8() != 0}, DirtyUniforms); break;
    case GX_KILN_DRAW_OFFSET: {
        const uint8_t enabled = r.read_u8() != 0 ? 1 : 0;
        const float x = r.read_f32();
        const float y = r.read_f32();
        if (enabled != s.drawOffsetEnabled || x != s.drawOffsetX || y != s.drawOffsetY) s.dirtyFlags |= DirtyUniforms;
        s.drawOffsetEnabled = enabled;
        s.drawOffsetX = x;
        s.drawOffsetY = y;
        break;
    }
    case GX_KILN_DRAW_SIZED: draw_sized(r); break;
    case GX_KILN_DRAW_INDEXED: draw_indexed(r); break;
    case GX_KILN_DRAWS_BLOCKING: set_if_changed(s.drawsBlocking, uint8_t{r.read_u8() != 0}, DirtyPipeline); break;
    case GX_KILN_CAPTURE_PEEKS: readback::handle_capture_peeks(r); break;
    case GX_KILN_CAPTURE_COPIES: readback::handle_capture_copies(r); break;
    case GX_KILN_CLEAR: clear(r); break;
    case GX_KILN_POLYGON_OFFSET: {
        DepthBias bias;
        bias.frontConstant = r.read_f32();
        bias.frontSlope = r.read_f32();
        bias.backConstant = r.read_f32();
        bias.backSlope = r.read_f32();
        bias.clamp = r.read_f32();
        set_if_changed(s.depthBias, bias, DirtyPipeline);
        break;
    }
    default:
        // Its operands, if any, are decoded as commands from here on.
        Log.error("Unknown Kiln subcommand: {:04X}", subcommand);
        break;
    }
}

}  // namespace

// Decodes until the range is used up and returns its size, or stops after a draw-done write and
// returns the position reached with kStoppedAtDrawDone set in it.
uint64_t process(const uint8_t* data, uint32_t size) {
    if (size == 0) return 0;
    // handle_draw_overrun uses this range to turn the reader's cursor back into a stream position
    // for its message.
    gx::detail::sDecodeRange = {data, data + size};
    ByteReader r(data, size);
    while (r.remaining() != 0) {
        const uint64_t pos = r.position();
        const uint8_t opcode = r.read_u8();
        switch (opcode & 0xF8) {
        case GX_NOP: break;
        case GX_LOAD_CP_REG: {
            const uint8_t reg = r.read_u8();
            handle_cp(reg, r.read_u32());
            break;
        }
        case GX_LOAD_XF_REG: {
            const uint32_t header = r.read_u32();
            // The upper half holds the word count less one, the lower half the address: 0x00051000
            // writes 6 words, 24 bytes, from 0x1000. The count can reach 65536, which needs more
            // than 16 bits.
            const uint32_t count = (header >> 16) + 1;
            handle_xf(static_cast<uint16_t>(header), r.take(uint64_t{count} * 4));
            break;
        }
        case GX_LOAD_INDX_A:
        case GX_LOAD_INDX_B:
        case GX_LOAD_INDX_C:
        case GX_LOAD_INDX_D: load_indexed_xf(opcode & 0xF8, r); break;
        case GX_CMD_CALL_DL:
            // The bridge expands display lists before they get here; this one cannot be followed.
            Log.warn("Ignoring nested GX_CMD_CALL_DL");
            // Steps over the address and the size, four bytes each, so that decoding resumes at
            // the next opcode.
            r.skip(8);
            break;
        case GX_CMD_INVL_VC:
            // Emptied ranges make the next indexed draw upload its arrays again. The dirty bit is
            // needed too, as a merged draw would skip push_gx_draw and with it the upload.
            for (VtxArray& array : gx().arrays) array.cachedRange = {};
            gx().dirtyFlags |= DirtyImmediates;
            break;
        case GX_KILN: kiln_command(r); break;
        case GX_LOAD_BP_REG: {
            const uint32_t word = r.read_u32();
            // The write is applied before the draw-done test, so the register state is current
            // when the caller gets control.
            handle_bp(word);
            // The caller runs the draw-done callback before anything after this write is decoded.
            if ((word >> 24) == kDrawDoneRegister) return r.position() | kStoppedAtDrawDone;
            break;
        }
        default:
            // The upper five bits are the primitive and the lower three the vertex format: 0x92
            // draws triangles with format 2. Values that name no primitive also come here, and
            // draw_prim drops them after taking their vertices.
            if (opcode >= 0x80) {
                const uint16_t count = r.read_u16();
                draw_prim(opcode & 0xF8u, opcode & 7u, count, r);
                break;
            }
            unknown_opcode(data, size, pos, opcode);
        }
    }
    return size;
}

}  // namespace kiln::gx::fifo
