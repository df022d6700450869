#pragma once
// GX shader configurations for the shader tests and gx_shader_bench: small builders, a corpus that takes every
// field of the vertex and fragment halves through its values, and the cheapest and costliest full-screen
// configurations.
#include "kiln/gx/shader_config.h"

#include <string>
#include <utility>
#include <vector>

namespace kiln::gx::test {

// A direct position of the given type and count, and one TEV stage.
ShaderConfig position_only(uint8_t compType = GX_F32, uint8_t cnt = 3);
// A stage that samples texture map `map` through coordinate `coord`.
void sample_stage(ShaderConfig& c, uint32_t stage, int32_t coord, int32_t map);

std::vector<std::pair<std::string, ShaderConfig>> shader_corpus();

// One stage passing a konstant colour through, and sixteen stages with every texture, indirect stage, lit channel,
// fog and the alpha test; both from a big-endian f32 position with coordinates from texture matrix 0.
ShaderConfig cheapest_full_screen();
ShaderConfig costliest_full_screen();

}  // namespace kiln::gx::test
