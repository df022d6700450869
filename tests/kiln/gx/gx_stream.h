// A GX command stream encoder for the tests: writes the opcodes and extension subcommands with their operands
// big-endian, as the graphics bridge and the GX C interface write them.
#pragma once

#include "kiln/gx/fifo.h"

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace kiln::gx::test {

// Collects a command stream in bytes. The operand writers all come down to u8() and return the
// stream itself, so calls chain in the order in which the decoder reads them. Nothing is checked
// against the data that follows, so a test can also write counts that do not match.
class GxStream {
public:
    std::vector<uint8_t> bytes;

    GxStream& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    // High byte first: 0x1234 becomes 12 34. The wider writers split their value into halves the
    // same way.
    GxStream& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
    GxStream& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
    GxStream& u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }
    GxStream& i32(int32_t v) { return u32(uint32_t(v)); }
    // Writes the bit pattern and not a converted number: 1.0f becomes 3F 80 00 00.
    GxStream& f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
    // Takes eight bytes whatever the host's pointer size. Only the address enters the stream, so
    // the memory must outlive the decoding.
    GxStream& ptr(const void* p) { return u64(reinterpret_cast<uintptr_t>(p)); }
    GxStream& raw(std::span<const uint8_t> data) {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    GxStream& string(std::string_view text) {
        // The length has 16 bits, so the text may hold at most 65535 bytes. No terminator follows
        // it.
        u16(uint16_t(text.size()));
        for (char c : text) u8(uint8_t(c));
        return *this;
    }

    GxStream& nop() { return u8(0x00); }
    GxStream& cp(uint8_t reg, uint32_t value) { return u8(0x08).u8(reg).u32(value); }
    // The register sits in the top byte and the value is cut to 24 bits: bp(0x41, 1) gives 61 41
    // 00 00 01.
    GxStream& bp(uint8_t reg, uint32_t value) { return u8(0x61).u32((uint32_t{reg} << 24) | (value & 0xFFFFFF)); }
    GxStream& xf(uint16_t address, std::initializer_list<uint32_t> words) {
        // The header holds the word count less one, so at least one word is needed. Two words at
        // 0x1000 give 10 00 01 10 00 before the data.
        u8(0x10).u32((uint32_t(words.size() - 1) << 16) | address);
        for (uint32_t w : words) u32(w);
        return *this;
    }
    GxStream& xf_floats(uint16_t address, std::initializer_list<float> values) {
        u8(0x10).u32((uint32_t(values.size() - 1) << 16) | address);
        for (float v : values) f32(v);
        return *this;
    }
    // opcode 0x20, 0x28, 0x30 or 0x38
    GxStream& xf_indexed(uint8_t opcode, uint16_t index, uint16_t address, uint32_t count) {
        // The top four bits hold the count less one and the low twelve the address, so count runs
        // from 1 to 16: 12 words at address 0 give 0xB000.
        return u8(opcode).u16(index).u16(uint16_t(((count - 1) << 12) | (address & 0xFFF)));
    }
    GxStream& call_dl(uint32_t address, uint32_t size) { return u8(0x40).u32(address).u32(size); }
    GxStream& invalidate_vertex_cache() { return u8(0x48); }
    GxStream& draw(uint8_t primitive, uint8_t format, uint16_t count, std::span<const uint8_t> vertices) {
        // Primitive and format share the opcode byte, so the format may use only bits that the
        // primitive leaves clear.
        return u8(uint8_t(primitive | format)).u16(count).raw(vertices);
    }

    GxStream& kiln(uint16_t subcommand) { return u8(0x50).u16(subcommand); }
    GxStream& render_viewport(float l, float t, float w, float h, float n, float f) {
        return kiln(0x0001).f32(l).f32(t).f32(w).f32(h).f32(n).f32(f);
    }
    GxStream& render_scissor(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
        return kiln(0x0002).u32(x).u32(y).u32(w).u32(h);
    }
    GxStream& array_base(uint8_t attr, const void* data, uint32_t size, bool littleEndian) {
        // The subcommand carries the attribute: 9 gives 0x0010, 10 gives 0x0011.
        return kiln(uint16_t(0x0010 + attr - 9)).ptr(data).u32(size).u8(littleEndian ? 1 : 0);
    }
    GxStream& load_texture(uint8_t map, const void* data, uint32_t w, uint32_t h, uint32_t format, uint32_t tlut,
                           bool mip, uint32_t id, uint32_t generation) {
        return kiln(0x0030).u8(map).ptr(data).u32(w).u32(h).u32(format).u32(tlut).u8(mip ? 1 : 0).u32(id).u32(
            generation);
    }
    GxStream& load_tlut(uint8_t slot, const void* data, uint32_t format, uint16_t entries, uint32_t id,
                        uint32_t generation) {
        return kiln(0x0031).u8(slot).ptr(data).u32(format).u16(entries).u32(id).u32(generation);
    }
    GxStream& draw_sized(uint8_t primitive, uint8_t format, std::span<const uint8_t> vertices) {
        // Unlike draw(), this gives the length of the vertex data in bytes and no vertex count.
        return kiln(0x0040).u8(uint8_t(primitive | format)).u32(uint32_t(vertices.size())).raw(vertices);
    }
    // Indices in host order, as the writer stores them.
    GxStream& draw_indexed(uint8_t primitive, uint8_t format, uint16_t vertexCount, std::span<const uint16_t> indices,
                           std::span<const uint8_t> vertices) {
        // The 32-bit field counts indices, not their bytes.
        kiln(0x0041).u8(uint8_t(primitive | format)).u16(vertexCount).u32(uint32_t(indices.size()));
        const auto* raw = reinterpret_cast<const uint8_t*>(indices.data());
        bytes.insert(bytes.end(), raw, raw + indices.size_bytes());
        // The local raw hides the member of that name, hence this->.
        return this->raw(vertices);
    }

    // Appends the stream to the host FIFO through the writer protocol.
    void write_to_fifo() const {
        // Pieces of at most 4096 bytes: a stream of 5000 goes in as 4096 and 904, and an empty one
        // writes nothing.
        for (size_t i = 0; i < bytes.size(); i += 4096) {
            const size_t n = std::min<size_t>(4096, bytes.size() - i);
            fifo::write_data(bytes.data() + i, uint32_t(n));
        }
    }
};

}  // namespace kiln::gx::test
