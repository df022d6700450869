// What the files of the GX C interface share: the shadow of the packed register words and the command writer.
#pragma once

#include "kiln/gx/gx_api.h"

#include <array>
#include <cstdint>
#include <span>

namespace kiln::gx::api {

enum Dirty : uint32_t {
    DirtySuTex = 0x01,
    DirtyBpMask = 0x02,
    DirtyGenMode = 0x04,
    DirtyVcd = 0x08,
    DirtyVat = 0x10,
};

// The hardware registers cannot be read back, so packed words are kept here and rewritten whole. BP words carry
// their register number in bits 24-31 once GXInit has stamped it.
struct GXData {
    uint32_t vcdLo;
    uint32_t vcdHi;
    std::array<uint32_t, 8> vatA;
    std::array<uint32_t, 8> vatB;
    std::array<uint32_t, 8> vatC;
    uint32_t lpSize;
    uint32_t matIdxA;
    uint32_t matIdxB;
    std::array<uint32_t, 2> ambColor;
    std::array<uint32_t, 2> matColor;
    std::array<uint32_t, 8> suTs0;
    std::array<uint32_t, 8> suTs1;
    uint8_t suScaleManual;
    uint32_t suScis0;
    uint32_t suScis1;
    std::array<uint32_t, 8> tref;
    uint32_t iref;
    uint32_t bpMask;
    std::array<uint32_t, 2> ims;
    std::array<uint32_t, 16> tevc;
    std::array<uint32_t, 16> teva;
    std::array<uint32_t, 8> tevKsel;
    uint32_t cmode0;
    uint32_t cmode1;
    uint32_t zmode;
    uint32_t peCtrl;
    uint32_t cpTex;
    GXAlphaReadMode alphaRead;
    uint32_t genMode;
    std::array<uint32_t, 8> texImage0;
    std::array<uint32_t, 8> texMode0;
    std::array<uint32_t, 16> texmapId;
    uint32_t nrmType;
    uint8_t hasNrms;
    uint8_t hasBiNrms;
    uint32_t projType;
    std::array<float, 6> projMtx;
    std::array<float, 6> viewport;  // left, top, width, height, near, far
    float zScale;
    float zOffset;
    uint8_t dirtyVat;
    uint32_t dirtyState;
};

extern GXData sGXData;
extern GXData* const __gx;

constexpr uint32_t set_field(uint32_t word, unsigned first, unsigned count, uint32_t value) {
    const uint32_t mask = ((count == 32 ? 0u : 1u << count) - 1u) << first;
    return (word & ~mask) | ((value << first) & mask);
}

// One command assembled whole before any byte reaches the FIFO, so that a display list never holds half of one.
class Command {
public:
    explicit Command(uint8_t opcode) { u8(opcode); }

    Command& u8(uint8_t v) {
        m_bytes[m_size++] = v;
        return *this;
    }
    Command& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
    Command& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
    Command& u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }
    Command& f32(float v);
    Command& ptr(const void* p) { return u64(reinterpret_cast<uintptr_t>(p)); }

    std::span<const uint8_t> bytes() const { return {m_bytes.data(), m_size}; }

private:
    // The longest fixed command: an XF load of sixteen values.
    std::array<uint8_t, 72> m_bytes{};
    uint32_t m_size = 0;
};

// Appends a command, or in a display list without room for all of it, drops it whole with a warning and marks the
// list unusable.
void emit(std::span<const uint8_t> first, std::span<const uint8_t> second = {});
inline void emit(const Command& command) { emit(command.bytes()); }

void write_bp(uint32_t word);
void write_bp(uint32_t reg, uint32_t value);
void write_cp(uint8_t reg, uint32_t value);
void write_xf(uint16_t address, std::span<const uint32_t> values);
void write_xf(uint16_t address, uint32_t value);
void write_xf_floats(uint16_t address, std::span<const float> values);
// Extension command 0x50 with its subcommand; operands follow.
Command extension(uint16_t subcommand);

inline constexpr uint8_t kOpBp = 0x61;
inline constexpr uint8_t kOpCp = 0x08;
inline constexpr uint8_t kOpXf = 0x10;
inline constexpr uint8_t kOpExtension = 0x50;

// For tests: the next texture and palette object ids.
void set_next_object_ids(uint32_t texObj, uint32_t tlutObj);

// The viewport written from the stored record (GXSetZScaleOffset rewrites it).
void write_viewport();

}  // namespace kiln::gx::api
