// The BP, CP and XF register files: each write is shadowed, dropped when it changes nothing, decoded into the GX
// state with its dirty bits, and a few registers run actions (EFB copies, palette loads).
#pragma once

#include <cstdint>
#include <span>

namespace kiln::gx {

enum class ByteOrder : uint8_t { Big, Little };

// Register in bits 24-31, value in bits 0-23.
void handle_bp(uint32_t word);
void handle_cp(uint8_t reg, uint32_t value);
// data holds big-endian 32-bit words.
void handle_xf(uint16_t address, std::span<const uint8_t> data);
// Writes count words to XF memory (below 0x1000); addresses of the register range are ignored here.
void copy_xf_data(uint32_t address, const uint8_t* data, uint32_t count, ByteOrder order);
// The EFB pixel format from the PE control word and the cmode1 word.
int32_t decode_pixel_fmt(uint32_t peCtrl, uint32_t cmode1);

// BP register 0x7E carries the game hooks' private markers (begin and end of a bracketed drawing in bit 0).
inline bool is_private_marker(uint32_t word) {
    if ((word >> 24) != 0x7E) return false;
    const uint32_t kind = word & 0xFFFFFE;
    return kind == 0x5C5200 || kind == 0x5C5210 || kind == 0x5C5220;
}

}  // namespace kiln::gx
