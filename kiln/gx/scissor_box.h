// The scissor box offset register (BP 0x59) as one table for everyone who writes or reads it: the GX C interface
// writes it, the graphics bridge reads the game's loads of it, and the corners it offsets (BP 0x20, 0x21).
//
// Each axis is a 10-bit field holding half the offset, biased so that the hardware's 11-bit corner arithmetic
// (corners carry +342) cancels: field = ((offset + 1706) >> 1) & 0x3FF, so a zero offset is 853 (0x355) and the
// register value for (0, 0) is 0x0D5755. Reading inverts it in the same 11-bit arithmetic.
#pragma once

#include <cstdint>

namespace kiln::gx::scissor_box {

inline constexpr uint32_t kRegister = 0x59;
inline constexpr int32_t kCornerBias = 342;     // added to every scissor corner coordinate
inline constexpr int32_t kOffsetFieldBias = 1706;  // 342 + 1364: the halves land 0x2AA past the corner bias
inline constexpr uint32_t kFieldMask = 0x3FF;
inline constexpr uint32_t kCornerMask = 0x7FF;

constexpr uint32_t offset_field(int32_t offset) {
    return (static_cast<uint32_t>(offset + kOffsetFieldBias) >> 1) & kFieldMask;
}

// The 24-bit register value for an offset of (x, y).
constexpr uint32_t offset_value(int32_t x, int32_t y) { return offset_field(x) | (offset_field(y) << 10); }

// The offset a field stands for, from -1024 to 1022 (the register holds halves, so odd offsets read one lower).
constexpr int32_t field_offset(uint32_t field) {
    const uint32_t wrapped = (2 * (field & kFieldMask) + kCornerBias) & kCornerMask;
    return wrapped >= 1024 ? static_cast<int32_t>(wrapped) - 2048 : static_cast<int32_t>(wrapped);
}

constexpr int32_t offset_x(uint32_t value) { return field_offset(value); }
constexpr int32_t offset_y(uint32_t value) { return field_offset(value >> 10); }

constexpr uint32_t corner(int32_t coordinate) {
    return static_cast<uint32_t>(coordinate + kCornerBias) & kCornerMask;
}

static_assert(offset_value(0, 0) == 0x0D5755);
static_assert(offset_x(offset_value(0, 0)) == 0 && offset_y(offset_value(0, 0)) == 0);
static_assert(offset_x(offset_value(-40, 12)) == -40 && offset_y(offset_value(-40, 12)) == 12);

}  // namespace kiln::gx::scissor_box
