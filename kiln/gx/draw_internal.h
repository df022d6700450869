// What the decoder and the draw path share while a range is decoded.
#pragma once

#include <cstdint>

namespace kiln::gx::detail {

// The range being decoded, so that a dump around a draw can show the bytes before it.
struct DecodeRange {
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
};
extern DecodeRange sDecodeRange;

}  // namespace kiln::gx::detail
