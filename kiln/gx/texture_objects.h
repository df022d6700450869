// What the texture and palette object records (gx_types.h) need beside them: the filter code table of their mode
// word and the byte size of a texture's data, the one GX library function that other code calls. The function is
// C-compatible so that the GX C interface can declare it to its callers.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bytes of a texture's data in the console's tiled layout, all levels when mipmapped (stopping at 1 x 1).
uint32_t GXGetTexBufferSize(uint16_t width, uint16_t height, uint32_t format, bool mipmap, uint8_t levels);

#ifdef __cplusplus
}

#include <array>

namespace kiln::gx {

// GX filter (0-5) to the hardware minification code of the mode word.
inline constexpr std::array<uint32_t, 6> GX2HWFiltConv{0, 4, 1, 5, 2, 6};

}  // namespace kiln::gx
#endif
