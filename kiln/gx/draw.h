// Draw commands as the decoder hands them over: vertex sizes from the vertex descriptor and formats, and the
// entry points of the draw path.
#pragma once

#include "kiln/gx/gx_types.h"
#include "kiln/gx/pending.h"

#include <cstdint>
#include <string>

namespace kiln {
class ByteReader;
}  // namespace kiln

namespace kiln::gx {

// The GX enumerator name of an attribute, and the combined names a component type number stands for.
std::string attr_name(uint32_t attr);
std::string comp_type_name(uint32_t type);

uint32_t comp_type_size(uint32_t attr, uint32_t type);
uint32_t comp_cnt_count(uint32_t attr, uint32_t cnt);
// Also remembers the size in the GX state's vertex-size cache.
uint32_t calc_vtx_size(uint32_t format);
// The cached size when the cache holds this format, else calc_vtx_size.
uint32_t vtx_size(uint32_t format);

// Reads count vertices from the reader and records the draw.
void draw_prim(uint32_t primitive, uint32_t format, uint16_t count, ByteReader& reader);
// Never returns: a hex dump around the draw, then fatal.
[[noreturn]] void handle_draw_overrun(uint64_t needed, const ByteReader& reader);
void push_gx_draw(uint32_t primitive, uint32_t format, uint16_t vertexCount, gfx::Range vertices, gfx::Range indices,
                  uint32_t indexCount);

}  // namespace kiln::gx
