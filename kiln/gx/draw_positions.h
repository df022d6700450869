// What the draw path reads of the raw vertex bytes on the CPU: a vertex's position through its position matrix
// (for placing draws), the reference triangle of the depth-freeze mode and the plane made from it, and the
// binormal and tangent of NBT draws that later bump-mapped draws without them still need.
#pragma once

#include "kiln/gx/gx.h"

#include <cstdint>
#include <span>

namespace kiln::gx {

// Where a format keeps its position; also the array the position indexes.
struct PosLayout {
    bool valid = false;
    uint32_t offset = 0;
    uint32_t attrType = GX_NONE;
    uint32_t compType = GX_F32;
    uint8_t compCount = 3;
    uint8_t compSize = 4;
    uint8_t frac = 0;
    int32_t matrixIndexOffset = -1;
    const void* arrayData = nullptr;
    uint32_t arraySize = 0;
    uint32_t arrayStride = 0;
    uint8_t littleEndian = 1;
};

PosLayout pos_layout(uint32_t format);
// The object-space position (w = 1); false when an index points outside its array.
bool layout_position(const PosLayout& layout, const uint8_t* vertex, Vec4& out);
// The position through the vertex's position matrix (w = 1).
bool vertex_mv_pos(const PosLayout& layout, const uint8_t* vertex, Vec4& out);
// Matrix index 0-9: a position matrix, 10-19: a texture matrix, above: the identity.
const Mtx34& position_matrix(uint32_t index);

// Before a draw is recorded: capture the reference triangle, or turn it into the depth plane once frozen.
void depth_freeze_step(uint32_t primitive, uint32_t format, std::span<const uint8_t> vertices, uint32_t vertexSize,
                       uint32_t seenGeneration);
// Forgets the reference triangle (a fresh start of the draw path).
void forget_reference_triangle();
// Keeps the last vertex's binormal and tangent of an NBT draw.
void note_binormals(uint32_t format, std::span<const uint8_t> vertices, uint32_t vertexSize);

}  // namespace kiln::gx
