// Draw commands as the decoder hands them over: vertex sizes from the vertex descriptor and formats, and the
// entry points of the draw path.
#pragma once

#include "kiln/gx/gx_types.h"
#include "kiln/gfx/recorder_types.h"

#include <cstdint>
#include <string>

namespace kiln {
class ByteBuffer;
class ByteReader;
}  // namespace kiln

namespace kiln::gx {

// The GX enumerator name of an attribute, and the combined names a component type number stands for.
std::string attr_name(uint32_t attr);
std::string comp_type_name(uint32_t type);
std::string channel_name(uint32_t channel);

uint32_t comp_type_size(uint32_t attr, uint32_t type);
uint32_t comp_cnt_count(uint32_t attr, uint32_t cnt);
// Bytes the attribute takes in one vertex of the format (its value, or its index).
uint32_t attr_vertex_size(uint32_t format, uint32_t attr);
// Also remembers the size in the GX state's vertex-size cache.
uint32_t calc_vtx_size(uint32_t format);
// The cached size when the cache holds this format, else calc_vtx_size.
uint32_t vtx_size(uint32_t format);

// Reads count vertices from the reader and records the draw. A draw that cannot be drawn safely (vertices past
// the range, an index past its array, a format without a size, an unknown primitive) is dropped with a warning;
// when its size is unknown or too large, the rest of the range goes with it.
void draw_prim(uint32_t primitive, uint32_t format, uint16_t count, ByteReader& reader);
// The warning with the bytes around the draw; consumes the rest of the range.
void handle_draw_overrun(uint64_t needed, ByteReader& reader);
// Appends the draw's u16 triangle indices (six for a line or point quad) and returns how many.
uint16_t prepare_idx_buffer(ByteBuffer& buffer, uint32_t primitive, uint16_t base, uint16_t count);
void push_gx_draw(uint32_t primitive, uint32_t format, uint16_t vertexCount, gfx::Range vertices, gfx::Range indices,
                  uint32_t indexCount);

namespace detail {
// Forgets the draw cache, the fog tables, the reference triangle and the placement memory.
void reset_draw_path();
}  // namespace detail

}  // namespace kiln::gx
