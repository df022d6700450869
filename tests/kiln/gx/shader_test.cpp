// The specialised GX shader on lavapipe: a corpus of configurations compiled through Dawn with validation on, the
// generated vertex stage run in a compute pass against a model of the GX transform written here from its
// formulas, lines and points rasterised and counted, and the uniform block read back member by member.
#include "shader_gpu.h"

#include "kiln/gfx/recorder.h"
#include "kiln/gx/shader_info.h"
#include "kiln/gx/uniform.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <functional>

namespace {

using namespace kiln::gx;
using namespace kiln::gx::test;
namespace webgpu = kiln::webgpu;

using V3 = std::array<float, 3>;
using V4 = std::array<float, 4>;

// The program with vs_main as a plain function that a compute entry point can call.
std::string callable_vertex_stage(std::string text) {
    // Erases each occurrence of the given text, searching again from the start after every cut.
    // The loop ends because each pass shortens the text, which holds for the non-empty strings
    // passed below.
    const auto drop = [&](std::string_view what) {
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what)) text.erase(at, what.size());
    };
    // WGSL forbids calling an entry point and allows builtin attributes on parameters of entry
    // points only, so the stage attribute and both parameter attributes have to go together. The
    // builtin on the member of VertexOutput may stay, as struct members can carry it in a plain
    // function's result.
    drop("@vertex\n");
    drop("@builtin(vertex_index) ");
    drop("@builtin(instance_index) ");
    return text;
}


// ---------------------------------------------------------------------------------------------------------------
// The text itself: the expressions the generator writes, identifier for identifier.

class ShaderText : public ::testing::Test {
protected:
    void SetUp() override {
        // The threadsafe style runs the test binary again for each death test instead of
        // continuing in a bare fork, which matters when a library in the process may have started
        // threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The configuration is global, so it is reset before the log callback and level are set;
        // the other way round the reset would wipe them.
        kiln::g_config = {};
        kiln::g_config.logCallback = quiet_log;
        kiln::g_config.logLevel = KILN_LOG_WARNING;
    }
};

// An exact substring match, so spacing, suffixes such as 12u and line breaks in the expected text
// all count. A harmless change of formatting in the generator fails these tests too.
bool has(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

// Each case starts from the plain f32 position layout, lets its function change the configuration,
// and looks for one piece of WGSL. Nothing is compiled or drawn here, so some cases leave the
// vertex stride at 12 although their attribute starts at byte 12.
TEST_F(ShaderText, AttributeLoadsForEveryFormAndIndexType) {
    struct Case {
        const char* name;
        std::function<void(ShaderConfig&)> make;
        const char* line;
    };
    // An attribute's initialiser reads, in order: how it is supplied, component count, component
    // type, byte offset in the vertex, array stride, fraction bits, the little-endian flag and the
    // flag for separate NBT indices. The little-endian flag acts on array data; the direct
    // attributes below set it and still expect false.
    const Case cases[] = {
        {"f32 position", [](ShaderConfig&) {},
         "let in_pos = fetch_f32_3(&vbuf, imm.vtx_start + vidx * 12u + 0u, false);"},
        {"u16 position, three separate reads", [](ShaderConfig& c) { c = position_only(GX_U16, 3); c.attrs[GX_VA_POS].frac = 8; },
         "let in_pos = vec3f(fetch_u16_1(&vbuf, imm.vtx_start + vidx * 6u + 0u + 0u, 8u, false), "
         "fetch_u16_1(&vbuf, imm.vtx_start + vidx * 6u + 0u + 2u, 8u, false), "
         "fetch_u16_1(&vbuf, imm.vtx_start + vidx * 6u + 0u + 4u, 8u, false));"},
        {"s8 xy through an 8-bit index into a little-endian array", [](ShaderConfig& c) {
             // The vertex holds nothing but the index byte, hence a vertex stride of 1. The index
             // is scaled by the array stride of 2, the value has 3 fraction bits, and the missing
             // z is filled with 0.
             c.attrs[GX_VA_POS] = {GX_INDEX8, 2, GX_S8, 0, 2, 3, 1, 0};
             c.vtxStride = 1;
         }, "let in_pos = vec3f(fetch_s8_2(&abuf, imm.array_start0.x + raw_fetch_u8_1(&vbuf, imm.vtx_start + vidx * 1u + "
            "0u) * 2u + 0u, 3, true), 0.0);"},
        {"position matrix index", [](ShaderConfig& c) {
             // The byte names a matrix row, so it is divided by 3 to give an element: 27 becomes
             // 9. The bound of 20 is the last element of the 21-element postex_mtx, which keeps a
             // stray byte inside the array.
             c.attrs[GX_VA_PNMTXIDX] = {GX_DIRECT, 1, 0, 12, 0, 0, 1, 0};
             c.vtxStride = 13;
         }, "let in_pnmtxidx = min(raw_fetch_u8_1(&vbuf, imm.vtx_start + vidx * 13u + 12u) / 3u, 20u);"},
        {"texture matrix index", [](ShaderConfig& c) {
             // Unlike the position index this one stays a row number, because a texture matrix may
             // begin at a row that is not a multiple of 3.
             c.attrs[GX_VA_TEX6MTXIDX] = {GX_DIRECT, 1, 0, 12, 0, 0, 1, 0};
             c.vtxStride = 13;
         }, "let in_texmtxidx6 = raw_fetch_u8_1(&vbuf, imm.vtx_start + vidx * 13u + 12u);"},
        {"RGBA6 colour 1 through a 16-bit index", [](ShaderConfig& c) {
             // Array starts are packed four to a vector, counted from the position attribute:
             // colour 1 is the fourth, so array_start0.w. An RGBA6 entry takes 3 bytes, which is
             // the factor on the index.
             c.attrs[GX_VA_CLR1] = {GX_INDEX16, 4, GX_RGBA6, 12, 3, 0, 0, 0};
             c.vtxStride = 14;
         }, "let in_clr1 = fetch_rgba6(&abuf, imm.array_start0.w + raw_fetch_u16_1(&vbuf, imm.vtx_start + vidx * 14u + "
            "12u, false) * 3u + 0u, false);"},
        {"RGB565 colour 0", [](ShaderConfig& c) { c.attrs[GX_VA_CLR0] = {GX_DIRECT, 3, GX_RGB565, 12, 0, 0, 1, 0}; },
         "let in_clr0 = fetch_rgb565(&vbuf, imm.vtx_start + vidx * 12u + 12u, false);"},
        {"one-component f32 coordinate 7", [](ShaderConfig& c) {
             // Coordinate 7 is eleven places after the position, and 11 is vector 2, component w.
             // One component is read and t is filled with 0.
             c.attrs[GX_VA_TEX7] = {GX_INDEX8, 1, GX_F32, 12, 4, 0, 0, 0};
         }, "let in_tex7_uv = vec2f(fetch_f32_1(&abuf, imm.array_start2.w + raw_fetch_u8_1(&vbuf, imm.vtx_start + vidx * "
            "12u + 12u) * 4u + 0u, false), 0.0);"},
        {"u8 coordinate 2 with a fraction", [](ShaderConfig& c) { c.attrs[GX_VA_TEX2] = {GX_DIRECT, 2, GX_U8, 12, 0, 7, 1, 0}; },
         "let in_tex2_uv = fetch_u8_2(&vbuf, imm.vtx_start + vidx * 12u + 12u, 7, false);"},
        {"NBT normal: the first third", [](ShaderConfig& c) { c.attrs[GX_VA_NRM] = {GX_DIRECT, 9, GX_F32, 12, 0, 0, 1, 0}; },
         "let in_nrm = fetch_f32_3(&vbuf, imm.vtx_start + vidx * 12u + 12u, false);"},
        {"NBT3 tangent with 16-bit indices: its index 4 bytes on", [](ShaderConfig& c) {
             // With separate indices the vertex carries three 16-bit indices from byte 12, so the
             // tangent's is at 12 + 2 * 2 = 16. Its data is the third vector of the element, 2 * 6
             // = 12 bytes in. The expected text stops after the x component.
             c.attrs[GX_VA_NRM] = {GX_INDEX16, 9, GX_S16, 12, 6, 14, 0, 1};
             c.texGens[0] = {1, 3, 60, 125, 0, 0};
             sample_stage(c, 0, 0, 0);
         }, "let in_tangent = vec3f(fetch_s16_1(&abuf, imm.array_start0.y + raw_fetch_u16_1(&vbuf, imm.vtx_start + vidx "
            "* 12u + 16u, false) * 6u + 12u + 0u, 14u, false), "},
        {"binormal and tangent noted by the draw path", [](ShaderConfig& c) {
             // The layout has no normal attribute, so the bump texgen has no per-vertex binormal
             // or tangent to read. They come from the uniform block instead, binormal first and
             // tangent second.
             c.texGens[0] = {2, 0, 60, 125, 0, 0};
             sample_stage(c, 0, 0, 0);
         }, "let in_binrm = ubuf.nbt_cache[0].xyz;\n    let in_tangent = ubuf.nbt_cache[1].xyz;"},
        {"absent matrix index", [](ShaderConfig&) {}, "let in_pnmtxidx = min(imm.current_pnmtx, 20u);"},
        {"absent normal", [](ShaderConfig&) {}, "let nrm_tmp = vec4f(vec3f(1.0, 0.0, 0.0), 0.0) * ubuf.nrm_mtx[min(in_pnmtxidx, 9u)];"},
        {"absent colour", [](ShaderConfig& c) {
             // The channel takes its material from the vertex and the stage uses the channel's
             // colour, but the layout has no colour attribute. The value must then be zero in all
             // four components, alpha included.
             c.colorChannels[GX_COLOR0].matSrc = 1;
             c.tevStages[0].colorD = 10;
             c.tevStages[0].channelId = GX_COLOR0;
         }, "out.cc0 = vec4f(0.0, 0.0, 0.0, 0.0);"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh configuration for each case keeps one case's attributes from leaking into the
        // next.
        ShaderConfig c = position_only();
        tc.make(c);
        const std::string text = build_shader_source(c, DstAlphaMode::None, NoNormalOutput);
        EXPECT_TRUE(has(text, tc.line)) << text.substr(text.find("fn vs_main"));
    }
}

// A texgen's initialiser gives its type, source, matrix row, post matrix row and normalise flag.
// Row 60 stands for the identity and post row 125 for no post matrix; several lines per case
// follow one coordinate from its source to the fragment stage.
TEST_F(ShaderText, TexgenMatrixFormsAndOutputs) {
    struct Case {
        const char* name;
        TexGen tg;
        bool perVertexMatrix;
        std::vector<const char*> lines;
    };
    // Row 33 is 33 / 3 = 11 exactly, so a whole element serves. Row 31 is element 10, row 1, so
    // its three rows come from elements 10, 10 and 11. Post row 67 gives (67 - 64) / 3 = 1. When
    // the row comes from the vertex, each of the three is capped at 62, the last row of 21
    // elements.
    const Case cases[] = {
        {"3x4 matrix 33 is element 11, divided per fragment", {0, 0, 33, 125, 0, 0}, false,
         {"var tc0 = vec4f(in_pos, 1.0);", "var tc0_tmp = tc0 * ubuf.postex_mtx[11];", "var tc0_proj = tc0_tmp;",
          "@location(0) tex0_uvw: vec3f,", "out.tex0_uvw = tc0_proj.xyz;",
          "var tex0_uv = in.tex0_uvw.xy / in.tex0_uvw.z;"}},
        {"2x4 matrix at row 31 crosses elements, then a post matrix", {1, 1, 31, 67, 1, 0}, false,
         {"var tc0 = vec4f(vec3f(1.0, 0.0, 0.0), 1.0);",
          "var tc0_tmp = tc0 * mat3x4f(ubuf.postex_mtx[10][1], ubuf.postex_mtx[10][2], ubuf.postex_mtx[11][0]);",
          "tc0_tmp.z = 1.0f;", "tc0_tmp = normalize(tc0_tmp);",
          "var tc0_proj = vec4f(tc0_tmp.xyz, 1.0) * ubuf.postmtx[1];", "out.tex0_uv = tc0_proj.xy;",
          "var tex0_uv = in.tex0_uv.xy;"}},
        {"identity", {1, 4, 60, 125, 0, 0}, false,
         {"var tc0 = vec4f(vec2f(0.0, 0.0), 1.0, 1.0);", "var tc0_tmp = tc0.xyz;"}},
        {"rows past the identity marker are the identity too", {0, 4, 62, 125, 0, 0}, false,
         {"var tc0_tmp = tc0.xyz;"}},
        {"the last row", {1, 4, 63, 125, 0, 0}, false, {"var tc0_tmp = tc0.xyz;"}},
        {"matrix from the vertex", {1, 0, 30, 125, 0, 0}, true,
         {"let tc0_row = in_texmtxidx0;",
          "var tc0_tmp = tc0 * mat3x4f(ubuf.postex_mtx[min(tc0_row, 62u) / 3u][min(tc0_row, 62u) % 3u], "
          "ubuf.postex_mtx[min(tc0_row + 1u, 62u) / 3u][min(tc0_row + 1u, 62u) % 3u], "
          "ubuf.postex_mtx[min(tc0_row + 2u, 62u) / 3u][min(tc0_row + 2u, 62u) % 3u]);"}},
        {"SRTG", {10, 19, 30, 125, 0, 0}, false, {"var tc0 = out.cc0;", "var tc0_tmp = vec3f(tc0.xy, 1.0f);"}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ShaderConfig c = position_only();
        // The matrix index is a single byte after the 12 bytes of position, which makes the vertex
        // 13 bytes long.
        if (tc.perVertexMatrix) {
            c.attrs[GX_VA_TEX0MTXIDX] = {GX_DIRECT, 1, 0, 12, 0, 0, 1, 0};
            c.vtxStride = 13;
        }
        c.texGens[0] = tc.tg;
        // The stage samples texture map 0 with coordinate 0. That use is what the fragment-side
        // lines of the first two cases depend on.
        sample_stage(c, 0, 0, 0);
        const std::string text = build_shader_source(c, DstAlphaMode::None, NoNormalOutput);
        for (const char* line : tc.lines) EXPECT_TRUE(has(text, line)) << line << "\n" << text.substr(text.find("struct VertexOutput"));
    }
}

// Lines and points are drawn as instances of a four-corner quad, so the instance index picks the
// vertices and the vertex index picks the corner. A line needs both of its ends in each
// invocation, a point needs one vertex.
TEST_F(ShaderText, LinesAndPointsLoadBothEndsAndOffsetTheirCoordinates) {
    ShaderConfig c = position_only();
    c.texGens[0] = {1, 0, 60, 125, 0, 0};
    sample_stage(c, 0, 0, 0);
    c.configFlags = PrimLines;
    // Separate segments consume two vertices each, so instance 3 starts at vertex 6. The extra
    // uniform members must sit just before the projection, as the uniform writer puts them there.
    const std::string lines = build_shader_source(c, DstAlphaMode::None, NoNormalOutput);
    for (const char* line : {"fn vs_main(@builtin(vertex_index) vidx: u32, @builtin(instance_index) iidx: u32)",
                             "let vidx_a = iidx * 2u;", "let in_vidx = select(vidx_a, vidx_b, use_b);",
                             "let pos_a = fetch_f32_3(&vbuf, imm.vtx_start + vidx_a * 12u + 0u, false);",
                             "let mv_pos = select(mv_pos_a, mv_pos_b, use_b);",
                             "    line_width: f32,\n    line_aspect_y: f32,\n    line_tex_offset: f32,\n"
                             "    line_texcoord_mask: u32,\n    proj: mat4x4f,",
                             "if ((ubuf.line_texcoord_mask & 1u) != 0u) {"}) {
        EXPECT_TRUE(has(lines, line)) << line;
    }
    // A line's texture offset is applied across its width in s alone; adding it to t as well is
    // what points do, as checked below.
    EXPECT_FALSE(has(lines, "tc0_proj.y += ubuf.line_tex_offset;"));
    // In a strip neighbouring segments share a vertex, so the first vertex advances by 1 per
    // instance and instance 3 starts at vertex 3.
    c.configFlags = PrimLineStrip;
    EXPECT_TRUE(has(build_shader_source(c, DstAlphaMode::None, NoNormalOutput), "let vidx_a = iidx * 1u;"));
    // A point reads one vertex directly by its instance index, with no choice between two ends,
    // and offsets both coordinates.
    c.configFlags = PrimPoints;
    const std::string points = build_shader_source(c, DstAlphaMode::None, NoNormalOutput);
    for (const char* line : {"let in_vidx = iidx;", "let in_pos = fetch_f32_3(&vbuf, imm.vtx_start + in_vidx * 12u + 0u, false);",
                             "let in_pnmtxidx = min(imm.current_pnmtx, 20u);", "tc0_proj.x += ubuf.line_tex_offset;",
                             "tc0_proj.y += ubuf.line_tex_offset;"}) {
        EXPECT_TRUE(has(points, line)) << line;
    }
}

TEST_F(ShaderText, TheProgramFrame) {
    const ShaderConfig c = position_only();
    const std::string text = build_shader_source(c, DstAlphaMode::None, NoNormalOutput);
    // The same inputs must give the same text, since a program is identified by a key made from
    // those inputs and not from the text.
    EXPECT_EQ(text, build_shader_source(c, DstAlphaMode::None, NoNormalOutput));
    // Searching backwards from position 0 can match at the start only, so this is a starts-with
    // test.
    EXPECT_EQ(text.rfind("fn load_word(p: ptr<storage, array<u32>, read>, word_idx: u32) -> u32 {", 0), 0u);
    // The 21 elements of postex_mtx are ten position matrices, ten texture matrices and the
    // identity. A plain triangle configuration has none of the optional members, so depth_range is
    // followed at once by the matrices.
    for (const char* part : {"var<immediate> imm: Immediate;",
                             "struct Uniform {\n    render_viewport_size: vec2f,\n    logical_viewport_size: vec2f,\n"
                             "    proj: mat4x4f,\n    depth_range: vec4f,\n    postex_mtx: array<mat3x4f, 21>,\n"
                             "    nrm_mtx: array<mat3x4f, 10>,\n    texcoord_scale: array<vec4f, 8>,\n}",
                             "@group(0) @binding(0) var<storage, read> vbuf: array<u32>;",
                             "@group(0) @binding(1) var<storage, read> abuf: array<u32>;",
                             "@group(1) @binding(0) var<uniform> ubuf: Uniform;",
                             "struct VertexOutput {\n    @builtin(position) pos: vec4f,\n}",
                             "fn fs_main(in: VertexOutput) -> @location(0) vec4f {", "    return prev;\n}"}) {
        EXPECT_TRUE(has(text, part)) << part;
    }
    // No stage samples a texture here, so the program must not declare the texture group.
    EXPECT_FALSE(has(text, "@group(2)"));
    EXPECT_FALSE(has(text, "enable dual_source_blending;"));
    // WGSL requires enable directives ahead of all declarations, so the directive has to be the
    // very first text. The blend value shares location 0 with the colour and is told apart by its
    // blend source index.
    const std::string dual = build_shader_source(c, DstAlphaMode::DualSource, NoNormalOutput);
    EXPECT_EQ(dual.rfind("enable dual_source_blending;\nfn load_word", 0), 0u);
    EXPECT_TRUE(has(dual, "@location(0) @blend_src(1) blend: vec4f,"));

    ShaderConfig sampled = position_only();
    sampled.texGens[3] = {1, 0, 60, 125, 0, 0};
    // Stage 0 samples map 5 through coordinate 3. Each map owns two bindings, texture then
    // sampler, so map 5 takes 10 and 11, and its size and bias close the uniform struct.
    sample_stage(sampled, 0, 3, 5);
    const std::string withMap = build_shader_source(sampled, DstAlphaMode::None, NoNormalOutput);
    EXPECT_TRUE(has(withMap, "@group(2) @binding(10) var tex5: texture_2d<f32>;\n"
                             "@group(2) @binding(11) var tex5_samp: sampler;"));
    EXPECT_TRUE(has(withMap, "    tex5_size_bias: vec4f,\n}"));

    // The key changes with each argument; the text with the mode and the location.
    const uint64_t key = shader_key(c, NoNormalOutput, DstAlphaMode::None);
    // Computing the key again must reproduce it; the lines after it change one argument at a time.
    EXPECT_EQ(key, shader_key(c, NoNormalOutput, DstAlphaMode::None));
    EXPECT_NE(key, shader_key(c, NoNormalOutput, DstAlphaMode::ForceOne));
    EXPECT_NE(key, shader_key(c, 1, DstAlphaMode::None));
    EXPECT_NE(key, shader_key(sampled, NoNormalOutput, DstAlphaMode::None));
    // Asking for a normal output has to alter the program even when no lighting is in use.
    EXPECT_NE(text, build_shader_source(c, DstAlphaMode::None, 1));

    // Role 0 marks a colour attachment and role 1 a normal attachment. With no attachment of role
    // 1 the result is the marker for no output, not a location.
    kiln::gfx::RenderTargetLayout layout{};
    layout.colorCount = 1;
    layout.colors[0].role = 0;
    EXPECT_EQ(normal_output_location(layout), NoNormalOutput);
    // When two attachments have role 1, the later one wins: locations 1 and 2 both qualify and 2
    // is returned. Raising the count is needed for the new entries to be considered.
    layout.colorCount = 3;
    layout.colors[1].role = 1;
    layout.colors[2].role = 1;
    EXPECT_EQ(normal_output_location(layout), 2u);
}

// Locations are handed out without gaps to the outputs in use: the normal, then colour channels,
// then coordinates. Colour channel 0 is unused here, so channel 1 takes location 1 and coordinate
// t takes t + 2.
TEST_F(ShaderText, OutputsTakeLocationsInOrder) {
    ShaderConfig c = position_only();
    c.attrs[GX_VA_NRM] = {GX_DIRECT, 3, GX_F32, 12, 0, 0, 0, 0};
    c.vtxStride = 24;
    // Stage 0 is kept for the colour of channel 1; the sampling stages in the loop therefore start
    // at stage 1.
    c.tevStages[0].colorA = 10;
    c.tevStages[0].channelId = GX_COLOR1A1;
    for (uint32_t t = 0; t < 8; ++t) {
        // Coordinate 5 alone is a 3x4 texgen. It must come out as a three-component uvw at
        // location 7 without shifting the locations of its neighbours.
        c.texGens[t] = {int32_t(t == 5 ? 0 : 1), 0, 60, 125, 0, 0};
        sample_stage(c, t + 1, int32_t(t), 0);
    }
    const std::string text = build_shader_source(c, DstAlphaMode::None, 1);
    EXPECT_TRUE(has(text, "    @location(0) mv_nrm: vec3f,\n    @location(1) cc1: vec4f,\n    @location(2) tex0_uv: vec2f,\n"));
    EXPECT_TRUE(has(text, "    @location(7) tex5_uvw: vec3f,\n    @location(8) tex6_uv: vec2f,\n    @location(9) tex7_uv: vec2f,\n}"));
}

TEST_F(ShaderText, ValuesOutsideWhatTheGeneratorHandlesAreFatal) {
    // An empty configuration has no position attribute, and the generator must stop instead of
    // writing a program without one.
    ShaderConfig noPos{};
    EXPECT_DEATH(build_shader_source(noPos, DstAlphaMode::None, NoNormalOutput), "unmapped vtx attr GX_VA_POS");
    ShaderConfig badSrc = position_only();
    badSrc.texGens[0] = {1, 22, 60, 125, 0, 0};
    sample_stage(badSrc, 0, 0, 0);
    EXPECT_DEATH(build_shader_source(badSrc, DstAlphaMode::None, NoNormalOutput), "unhandled tcg src 22");
    // 21 is the generator no register set: a coordinate the GX does not make, read from the origin.
    badSrc.texGens[0].src = 21;
    // Source 21 must not end the process. It yields the origin with w = 1, so a matrix translation
    // still applies to it.
    EXPECT_TRUE(has(build_shader_source(badSrc, DstAlphaMode::None, NoNormalOutput),
                    "    var tc0 = vec4f(0.0, 0.0, 0.0, 1.0);\n"));
    ShaderConfig badColor = position_only();
    // Type 6 is beyond the colour formats the generator reads. The expected message is a regular
    // expression, hence the escaped parentheses around the number.
    badColor.attrs[GX_VA_CLR0] = {GX_DIRECT, 4, 6, 12, 0, 0, 1, 0};
    EXPECT_DEATH(build_shader_source(badColor, DstAlphaMode::None, NoNormalOutput),
                 "fetch_color_attr: Unimplemented GXCompType\\(6\\)");
    // The argument of position_only is the component type, and 7 is none of the position types.
    // Position data goes through a different fetch routine from colours, so it has its own
    // message.
    ShaderConfig badType = position_only(7);
    EXPECT_DEATH(build_shader_source(badType, DstAlphaMode::None, NoNormalOutput), "fetch_attr: Unimplemented GXCompType\\(7\\)");
}

// ---------------------------------------------------------------------------------------------------------------
// Every configuration of a corpus built from a table of each field's values compiles, and lavapipe builds its
// render pipeline.

TEST_F(ShaderGpu, EveryConfigurationOfTheCorpusCompilesAndBuildsAPipeline) {
    // One way of generating a configuration: how destination alpha is handled, and the colour
    // location of the normal output or the marker for none.
    struct Variant {
        DstAlphaMode mode;
        uint32_t normalLocation;
    };
    std::vector<Variant> variants = {{DstAlphaMode::None, NoNormalOutput}, {DstAlphaMode::ForceOne, 1}};
    // The dual-source program starts with an enable directive that the device accepts only with
    // the matching feature, so this variant is added only where the feature was found.
    if (webgpu::g_dualSourceBlendingSupported) variants.push_back({DstAlphaMode::DualSource, NoNormalOutput});
    size_t built = 0;
    for (const auto& [name, config] : shader_corpus()) {
        for (const Variant& v : variants) {
            const std::string text = build_shader_source(config, v.mode, v.normalLocation);
            const Compiled c = compile(text);
            // The assertion ends the test at the first failure and prints the whole program, since
            // a fault in a shared part of the generator could otherwise repeat for hundreds of
            // texts.
            ASSERT_EQ(c.errors, "") << name << " mode " << int(v.mode) << "\n" << text;
            ASSERT_EQ(build_render_pipeline(c.module, v.normalLocation, v.mode), "") << name << "\n" << text;
            ++built;
        }
    }
    // Guards against a corpus that has shrunk, which would let the loop pass while testing little.
    // With two variants more than 300 builds need at least 151 configurations, with three at least
    // 101.
    EXPECT_GT(built, 300u);
}

// Lit draws read the normal for their lighting and, with a normal attachment, write it there as well; the output
// they read is declared, so the program compiles and the normal reaches the attachment.
TEST_F(ShaderGpu, LitDrawsWithANormalAttachmentDeclareTheNormalTheyWrite) {
    // The normal is three f32 at byte 12, directly after the position, so a vertex is 24 bytes.
    ShaderConfig c = position_only();
    c.attrs[GX_VA_NRM] = {GX_DIRECT, 3, GX_F32, 12, 0, 0, 0, 0};
    c.vtxStride = 24;
    c.colorChannels[GX_COLOR0] = {0, 0, 2, 2, 1, {}};
    c.tevStages[0].colorD = 10;
    c.tevStages[0].channelId = GX_COLOR0A0;
    // The rest of the test means nothing unless the channel really is lit, so this is checked
    // before any text is built.
    ASSERT_TRUE(build_shader_info(c).usesLights);
    // The number passed is the fragment output's location, whereas mv_nrm is a value between the
    // stages. The latter stays at location 0 for either attachment slot.
    for (uint32_t location : {1u, 2u}) {
        const std::string text = build_shader_source(c, DstAlphaMode::None, location);
        EXPECT_NE(text.find("@location(0) mv_nrm: vec3f"), std::string::npos);
        EXPECT_NE(text.find("out.normal = vec4f(unit_nrm * 0.5 + 0.5"), std::string::npos);
        const Compiled compiled = compile(text);
        ASSERT_EQ(compiled.errors, "") << text;
        EXPECT_EQ(build_render_pipeline(compiled.module, location, DstAlphaMode::None), "");
    }
    // Without the attachment nothing reads it, so nothing is declared.
    EXPECT_EQ(build_shader_source(c, DstAlphaMode::None, NoNormalOutput).find("mv_nrm: vec3f"), std::string::npos);

    // Drawn, the normal (0, 3, 4) through identity matrices lands in the attachment as (0.5, 0.8, 0.9, 1).
    GXState& gx = g_gxState;
    // build_uniform takes its values from the global state, so the state must hold the same
    // channel setup as the configuration the shader is built from.
    gx.colorChannels = c.colorChannels;
    gx.pnMtx[0].pos = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
    gx.pnMtx[0].nrm = gx.pnMtx[0].pos;
    // Row 2 is zero and row 3 gives w = 1, so the corners keep their x and y and land at depth 0.
    gx.proj = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}}};
    Inputs in;
    // The triangle (-1, -1), (3, -1), (-1, 3) covers the whole clip square with one primitive, so
    // no inner edge crosses the target. Each vertex is written as x, y, z = 0 and then the normal
    // 0, 3, 4, matching the 24-byte layout.
    for (const auto& [x, y] : {std::pair{-1.0f, -1.0f}, {3.0f, -1.0f}, {-1.0f, 3.0f}}) {
        for (float f : {x, y, 0.0f, 0.0f, 3.0f, 4.0f}) put_be32(in.vbuf, std::bit_cast<uint32_t>(f));
    }
    in.uniform = uniform_bytes([&] { return build_uniform(build_shader_info(c)); });
    // Built for location 1, because the normal texture is the second attachment of the pass below.
    const Compiled compiled = compile(build_shader_source(c, DstAlphaMode::None, 1));
    wgpu::RenderPipeline pipeline;
    ASSERT_EQ(build_render_pipeline(compiled.module, 1, DstAlphaMode::None, "fs_main", &pipeline), "");
    wgpu::TextureDescriptor td{};
    td.size = {8, 8, 1};
    td.format = wgpu::TextureFormat::RGBA8Unorm;
    td.usage = wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::CopySrc;
    const wgpu::Texture color = device().CreateTexture(&td);
    const wgpu::Texture normal = device().CreateTexture(&td);
    const auto groups = bind_inputs(in, {});
    const wgpu::CommandEncoder encoder = device().CreateCommandEncoder();
    // The order is fixed by the shader's output locations: colour at 0, normal at 1.
    wgpu::RenderPassColorAttachment attachments[2]{};
    for (int i = 0; i < 2; ++i) {
        attachments[i].view = (i == 0 ? color : normal).CreateView();
        attachments[i].loadOp = wgpu::LoadOp::Clear;
        attachments[i].storeOp = wgpu::StoreOp::Store;
    }
    wgpu::RenderPassDescriptor rpd{};
    rpd.colorAttachmentCount = 2;
    rpd.colorAttachments = attachments;
    const wgpu::RenderPassEncoder pass = encoder.BeginRenderPass(&rpd);
    pass.SetPipeline(pipeline);
    pass.SetBindGroup(0, groups[0]);
    pass.SetBindGroup(1, groups[1]);
    // The program samples no texture, so the group for textures is filled by the empty one.
    pass.SetBindGroup(2, m_emptyGroup);
    // The immediate block is sixteen 32-bit words. Words 4 to 15 are the array starts and word 1
    // is the current position matrix.
    pass.SetImmediates(0, in.imm.data(), 64);
    pass.Draw(3);
    pass.End();
    const wgpu::CommandBuffer commands = encoder.Finish();
    webgpu::g_queue.Submit(1, &commands);
    const std::vector<uint8_t> px = kiln::test::read_texture_4bpp(normal, 8, 8);
    // The centre pixel is addressed directly below, so the size has to be right before the pointer
    // is formed.
    ASSERT_EQ(px.size(), 8u * 8 * 4);
    const uint8_t* centre = &px[(4 * 8 + 4) * 4];
    // The normal has length 5 and becomes (0, 0.6, 0.8), then (0.5, 0.8, 0.9) after halving and
    // shifting. In bytes that is 127.5, 204, 229.5 and 255; the tolerance of 1 admits either
    // rounding of the halves.
    const int want[] = {128, 204, 230, 255};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(int(centre[k]), want[k], 1) << "channel " << k;
}

TEST_F(ShaderGpu, BuildShaderLabelsTheModuleByItsKey) {
    const ShaderConfig c = position_only();
    kiln::gfx::RenderTargetLayout layout{};
    layout.colorCount = 2;
    layout.colors[0].role = 0;
    layout.colors[1].role = 1;
    EXPECT_EQ(normal_output_location(layout), 1u);
    // The scope must be opened before the module is created and popped after it, so that a
    // validation error ends up in the string compared with empty.
    device().PushErrorScope(wgpu::ErrorFilter::Validation);
    const wgpu::ShaderModule module = build_shader(c, layout, DstAlphaMode::None);
    std::string errors;
    pop_errors(errors);
    EXPECT_EQ(errors, "");
    // Being accepted as a module is not enough; it must also link into a pipeline whose normal
    // output is at the location found from the layout.
    EXPECT_EQ(build_render_pipeline(module, 1, DstAlphaMode::None), "");
}

// ---------------------------------------------------------------------------------------------------------------
// The vertex transform and texture-coordinate generation against a model of the GX formulas.

struct Model {
    // Position and texture matrices are kept apart here although they share one row-addressed
    // memory; memory_row joins them. Post matrices have row numbers of their own, starting at 64.
    std::array<Mtx34, 10> pos{};
    std::array<Mtx34, 10> tex{};
    std::array<Mtx34, 20> post{};
    std::array<V4, 4> proj{};  // as the game set it
    float znear = 0.0f, zfar = 1.0f;

    // Component j of the result is the dot product of the vector with row j. This is the same
    // product as the shader's vector times mat3x4f, where each column of the WGSL matrix holds one
    // GX row.
    static V3 row_times(const V4& v, const Mtx34& m) {
        V3 r{};
        for (int j = 0; j < 3; ++j) r[j] = v[0] * m[j][0] + v[1] * m[j][1] + v[2] * m[j][2] + v[3] * m[j][3];
        return r;
    }
    // The matrix memory as rows: position matrices 0-9, texture matrices 10-19, then the identity.
    std::array<float, 4> memory_row(uint32_t r) const {
        // Row 31 gives k = 10 and j = 1, which is row 1 of texture matrix 0. Rows from 60 upwards
        // fall through to rows of the identity.
        const uint32_t k = r / 3, j = r % 3;
        if (k < 10) return pos[k][j];
        if (k < 20) return tex[k - 10][j];
        std::array<float, 4> id{};
        id[j] = 1.0f;
        return id;
    }
    // Gives the expected clip position in the order the shader must follow: position matrix,
    // projection, sign of z, then the depth range.
    V4 clip(const V3& p, uint32_t pnmtx) const {
        const V3 mv = row_times({p[0], p[1], p[2], 1.0f}, pos[pnmtx]);
        V4 c{};
        for (int j = 0; j < 4; ++j) {
            const float sign = j == 2 ? -1.0f : 1.0f;  // the host depth runs the other way
            c[j] = sign * (mv[0] * proj[j][0] + mv[1] * proj[j][1] + mv[2] * proj[j][2] + proj[j][3]);
        }
        // The range is applied to depths inside 0..w only, so that vertices outside are still
        // clipped. With range 0.25 to 0.75, w = 2 and z = 0.5 the result is 2 * 0.25 + 0.5 * 0.5 =
        // 0.75. The condition also ensures that w is not negative, as the clamp needs.
        if (c[2] >= 0.0f && c[2] <= c[3]) c[2] = std::clamp(c[3] * (1.0f - zfar) + c[2] * (zfar - znear), 0.0f, c[3]);
        return c;
    }
    // A matrix texgen of the given type on source vector s, through rows mtx.. and post matrix post.
    V3 texgen(const V4& s, int type, uint32_t mtx, uint32_t postMtx, bool normalize) const {
        // Rows are fetched one by one and not as a matrix, so a start such as 31 may run from one
        // matrix into the next.
        V3 t{};
        for (uint32_t j = 0; j < 3; ++j) {
            const auto row = memory_row(mtx + j);
            t[j] = s[0] * row[0] + s[1] * row[1] + s[2] * row[2] + s[3] * row[3];
        }
        if (mtx == 60) t = {s[0], s[1], s[2]};
        // A 2x4 texgen has no third row result; the third value is 1. It is set before
        // normalising, so it counts towards the length, as in the generated text.
        if (type == 1) t[2] = 1.0f;
        if (normalize) {
            const float l = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
            for (float& v : t) v /= l;
        }
        // Without a post matrix the result is final. Otherwise the row becomes a matrix number, 97
        // giving (97 - 64) / 3 = 11, and the third component takes part in the product with w = 1.
        if (postMtx == 125) return t;
        return row_times({t[0], t[1], t[2], 1.0f}, post[(postMtx - 64) / 3]);
    }
    // Copies the model into the global state from which the uniform block is built, so shader and
    // model work on the same numbers. Normal matrices are left alone, so this has to follow a
    // reset and not precede it.
    void load_into_state() const {
        GXState& gx = g_gxState;
        for (int i = 0; i < 10; ++i) {
            gx.pnMtx[i].pos = pos[i];
            gx.texMtxs[i] = tex[i];
        }
        gx.postMtxs = post;
        gx.proj = proj;
        gx.logicalViewport.znear = znear;
        gx.logicalViewport.zfar = zfar;
    }
};

Mtx34 affine(float seed) {
    Mtx34 m{};
    for (int j = 0; j < 3; ++j) {
        // The factor 7 * j + 3 * i + 1 differs for all twelve entries, so swapped rows or columns
        // give other results. The fourth column is a translation of up to 40, the rest stays
        // within 1.5, and the values are the same on each run.
        for (int i = 0; i < 4; ++i) m[j][i] = std::sin(seed * float(7 * j + 3 * i + 1)) * (i == 3 ? 40.0f : 1.5f);
    }
    return m;
}

// One value of a direct component, big-endian, as the game writes it.
void put_component(std::vector<uint8_t>& out, uint8_t type, float value, uint8_t frac) {
    // Fixed-point types store the value times 2 to the power of frac; the f32 case ignores frac
    // and stores the value itself. The signed cases convert to the signed type first: -1.5 with 4
    // fraction bits is -24, stored as 0xE8.
    const float scaled = value * float(1u << frac);
    switch (type) {
    case GX_U8: out.push_back(uint8_t(std::lround(scaled))); break;
    case GX_S8: out.push_back(uint8_t(int8_t(std::lround(scaled)))); break;
    case GX_U16: put_be16(out, uint16_t(std::lround(scaled))); break;
    case GX_S16: put_be16(out, uint16_t(int16_t(std::lround(scaled)))); break;
    default: put_be32(out, std::bit_cast<uint32_t>(value)); break;
    }
}

TEST_F(ShaderGpu, PositionsAndTextureCoordinatesFollowTheGxTransform) {
    Model model;
    for (int i = 0; i < 10; ++i) {
        model.pos[i] = affine(0.3f + 0.1f * float(i));
        model.tex[i] = affine(1.7f + 0.2f * float(i));
    }
    for (int i = 0; i < 20; ++i) model.post[i] = affine(2.9f + 0.05f * float(i));
    // A perspective projection as GX holds it: w = -z.
    model.proj = {{{1.2f, 0.0f, 0.3f, 0.0f}, {0.0f, 1.6f, -0.2f, 0.0f}, {0.0f, 0.0f, -0.6f, -30.0f},
                   {0.0f, 0.0f, -1.0f, 0.0f}}};
    // A range narrower than 0 to 1 makes the depth step visible; with the full range it would
    // leave z unchanged.
    model.znear = 0.1f;
    model.zfar = 0.9f;

    struct Case {
        const char* name;
        uint8_t posType;
        uint8_t posCnt;
        uint8_t frac;
        bool pnmtxAttr;
        int texType;  // texgen 0 on the position
        int mtx;
        int post;
        bool normalize;
        bool texmtxAttr;  // the texture matrix comes per vertex
    };
    // Together the rows vary the component type, the fraction, where the matrices come from,
    // aligned and unaligned matrix rows, and the post matrix. The post rows 64, 121 and 97 are
    // matrices 0, 19 and 11.
    const Case cases[] = {
        {"f32 xyz, current matrix, 3x4 texgen", GX_F32, 3, 0, false, 0, 30, 125, false, false},
        {"s16 xyz frac 8, per-vertex matrices, 2x4 texgen with post matrix", GX_S16, 3, 8, true, 1, 36, 64, false, false},
        {"u8 xy frac 2, unaligned matrix rows", GX_U8, 2, 2, false, 1, 31, 121, true, false},
        {"s8 xyz frac 4, identity texgen then post", GX_S8, 3, 4, true, 1, 60, 97, false, false},
        {"u16 xyz frac 6, texture matrix per vertex", GX_U16, 3, 6, true, 0, 30, 125, false, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The state is global and carries over from the case before, so it is cleared and the
        // model loaded again each time.
        reset_state();
        model.load_into_state();
        g_gxState.logicalViewport = {0, 0, 640, 480, model.znear, model.zfar};

        ShaderConfig c{};
        uint8_t offset = 0;
        // Matrix indices are single bytes ahead of the position. Each one present moves the offset
        // on, so the position begins at byte 0 or 1 in these cases.
        if (tc.pnmtxAttr) c.attrs[GX_VA_PNMTXIDX] = {GX_DIRECT, 1, 0, offset++, 0, 0, 1, 0};
        if (tc.texmtxAttr) c.attrs[GX_VA_TEX0MTXIDX] = {GX_DIRECT, 1, 0, offset++, 0, 0, 1, 0};
        // f32 is tested first because its enum value is also above GX_U16 and would otherwise be
        // taken for a 2-byte type.
        const uint8_t compSize = tc.posType == GX_F32 ? 4 : tc.posType >= GX_U16 ? 2 : 1;
        c.attrs[GX_VA_POS] = {GX_DIRECT, tc.posCnt, tc.posType, offset, 0, tc.frac, 1, 0};
        // For the s16 case this is 1 + 3 * 2 = 7 bytes, so successive vertices start at differing
        // alignments within a word and the fetches must join bytes from two words.
        c.vtxStride = uint8_t(offset + tc.posCnt * compSize);
        c.texGens[0] = {tc.texType, 0, tc.mtx, tc.post, uint8_t(tc.normalize), 0};
        sample_stage(c, 0, 0, 0);

        // Vertex values that the format represents exactly.
        const uint32_t kVerts = 6;
        std::vector<uint8_t> vbuf;
        std::vector<V3> positions;
        std::vector<uint32_t> pnmtx, texmtx;
        const bool isSigned = tc.posType == GX_S8 || tc.posType == GX_S16 || tc.posType == GX_F32;
        // The smallest step of the format. Values are whole multiples of it, so encoding loses
        // nothing and any difference comes from the transform.
        const float step = 1.0f / float(1u << tc.frac);
        for (uint32_t v = 0; v < kVerts; ++v) {
            // The matrices run 3, 0, 7, 4, 1, 8 for the positions and 1, 4, 7, 0, 3, 6 for the
            // textures, so using the vertex number or the wrong one of the two indices shows up.
            const uint32_t pm = (v * 7 + 3) % 10;
            const uint32_t tm = (v * 3 + 1) % 10;
            // The bytes are pushed in the order in which the offsets were given out above:
            // position index, texture index, position. Both indices are row numbers, and texture
            // matrices start at row 30.
            if (tc.pnmtxAttr) vbuf.push_back(uint8_t(pm * 3));
            if (tc.texmtxAttr) vbuf.push_back(uint8_t(30 + tm * 3));
            // Without the attribute matrix 4 applies to the whole draw, the same number that is
            // put into the state and the immediates below.
            pnmtx.push_back(tc.pnmtxAttr ? pm : 4);
            texmtx.push_back(tm);
            V3 p{};
            for (uint32_t k = 0; k < tc.posCnt; ++k) {
                // Gives 0 to 22 units for unsigned types and -11 to 11 for signed ones, which fits
                // the 8-bit types as well. A z that the layout leaves out stays 0, as the shader
                // fills it.
                const float units = float((v * 5 + k * 11) % 23) - (isSigned ? 11.0f : 0.0f);
                p[k] = units * step * (tc.posType == GX_F32 ? 0.37f : 1.0f);
                put_component(vbuf, tc.posType, p[k], tc.frac);
            }
            positions.push_back(p);
        }

        const ShaderInfo info = build_shader_info(c);
        // The shader reads the current matrix from the immediates, so the number has to agree
        // there, in the state and in the expected list.
        g_gxState.currentPnMtx = 4;
        Inputs in;
        in.vbuf = vbuf;
        in.uniform = uniform_bytes([&] { return build_uniform(info); });
        in.imm[1] = 4;  // current_pnmtx
        // The compute entry point calls the vertex stage with the invocation number as the vertex
        // index and stores two vectors, position then coordinate. That makes 8 floats per vertex,
        // which is the spacing used when the results are read.
        const std::string probe =
            callable_vertex_stage(build_shader_source(c, DstAlphaMode::None, NoNormalOutput)) +
            "@group(3) @binding(0) var<storage, read_write> probe_out: array<vec4f>;\n"
            "@compute @workgroup_size(1)\nfn probe_main(@builtin(global_invocation_id) gid: vec3u) {\n"
            "    let o = vs_main(gid.x);\n    probe_out[gid.x * 2u] = o.pos;\n" +
            std::string(tc.texType == 0 ? "    probe_out[gid.x * 2u + 1u] = vec4f(o.tex0_uvw, 0.0);\n}\n"
                                        : "    probe_out[gid.x * 2u + 1u] = vec4f(o.tex0_uv, 0.0, 0.0);\n}\n");
        const std::vector<float> got = run_probe(probe, in, kVerts, kVerts * 8);
        for (uint32_t v = 0; v < kVerts; ++v) {
            const V4 want = model.clip(positions[v], pnmtx[v]);
            for (int j = 0; j < 4; ++j) {
                // The tolerance is relative for large values and has an absolute floor near zero,
                // because the matrices carry translations of up to 40 and the GPU may round its
                // sums differently.
                EXPECT_NEAR(got[v * 8 + j], want[j], 1e-3f * std::max(1.0f, std::fabs(want[j]))) << "vertex " << v << " component " << j;
            }
            // A per-vertex row overrides the row in the texgen, so the expected matrix changes
            // from vertex to vertex.
            const uint32_t mtx = tc.texmtxAttr ? 30 + texmtx[v] * 3 : uint32_t(tc.mtx);
            const V3 uv = model.texgen({positions[v][0], positions[v][1], positions[v][2], 1.0f}, tc.texType, mtx,
                                       uint32_t(tc.post), tc.normalize);
            // A 3x4 texgen leaves the vertex stage undivided, with its third component, so all
            // three are compared. A 2x4 texgen passes on s and t alone.
            const int comps = tc.texType == 0 ? 3 : 2;
            for (int j = 0; j < comps; ++j) {
                EXPECT_NEAR(got[v * 8 + 4 + j], uv[j], 2e-3f * std::max(1.0f, std::fabs(uv[j]))) << "vertex " << v << " s/t/q " << j;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Attribute bytes as the game writes them read back as the GX values.

TEST_F(ShaderGpu, AttributeFetchReadsGxBytes) {
    // The helpers on their own, at the awkward offsets.
    std::vector<uint8_t> bytes = {0x01, 0x00,              // 0: u16 0x0100
                                  0xFF, 0x00,              // 2: s16 0xFF00
                                  0xF8, 0x00,              // 4: RGB565 red
                                  0x00, 0x0F,              // 6: RGBA4 alpha
                                  0xFF, 0xFF, 0xFF,        // 8: RGBA6 all set
                                  0x12, 0x34,              // 11: u16 across two words
                                  0x3F, 0x80, 0x00, 0x00,  // 13: f32 1.0, unaligned
                                  0x80,                    // 17: s8 -128
                                  0xAB, 0xCD, 0xEF,        // 18: RGB8
                                  0x00, 0x00, 0x00,
                                  0x00, 0x00, 0xC0, 0x3F};  // 24: 1.5 stored little-endian
    // The last four bytes taken in big-endian order. This read asks for no swap to little-endian,
    // so it must give this tiny number and not 1.5.
    const float swapped = std::bit_cast<float>(0x0000C03Fu);
    struct Read {
        const char* expr;
        V4 want;
    };
    // Fractions divide after the integer is formed: 0x0100 with 8 bits is 256 / 256 = 1, and
    // 0xFF00 as signed is -256 / 256 = -1. The load of word 100000 lies far past the buffer and
    // has to give 0.
    const Read reads[] = {
        {"vec4f(fetch_u16_1(&vbuf, 0u, 8u, false), fetch_s16_1(&vbuf, 2u, 8u, false), fetch_u16_1(&vbuf, 11u, 0u, "
         "false), fetch_f32_1(&vbuf, 13u, false))",
         {1.0f, -1.0f, 4660.0f, 1.0f}},
        {"fetch_rgb565(&vbuf, 4u, false)", {1, 0, 0, 1}},
        {"fetch_rgba4(&vbuf, 6u, false)", {0, 0, 0, 1}},
        {"fetch_rgba6(&vbuf, 8u, false)", {1, 1, 1, 1}},
        {"fetch_rgb8(&vbuf, 18u, false)", {0xAB / 255.0f, 0xCD / 255.0f, 0xEF / 255.0f, 1}},
        {"vec4f(fetch_s8_1(&vbuf, 17u, 1u, false), f32(load_word(&vbuf, 100000u)), fetch_f32_1(&abuf, 0u, true), "
         "fetch_f32_1(&vbuf, 24u, false))",
         {-64.0f, 0.0f, 1.5f, swapped}},
    };
    // The fetch helpers are called directly, so vs_main can remain an entry point and its
    // attributes need not be removed.
    std::string probe = build_shader_source(position_only(), DstAlphaMode::None, NoNormalOutput) +
                        "@group(3) @binding(0) var<storage, read_write> probe_out: array<vec4f>;\n"
                        "@compute @workgroup_size(1)\nfn probe_main() {\n";
    // Each expression gets one vec4f slot under its own index, so slot i is compared with entry i
    // of the table.
    for (size_t i = 0; i < std::size(reads); ++i) probe += fmt::format("    probe_out[{}] = {};\n", i, reads[i].expr);
    probe += "}\n";
    Inputs in;
    in.vbuf = bytes;
    in.abuf = {0x00, 0x00, 0xC0, 0x3F};
    // The expressions do not read the uniform block; the zeroed bytes just give the binding
    // something to point at.
    in.uniform.resize(4096);
    std::vector<float> got = run_probe(probe, in, 1, std::size(reads) * 4);
    for (size_t i = 0; i < std::size(reads); ++i) {
        for (int j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(got[i * 4 + j], reads[i].want[j]) << reads[i].expr << " [" << j << "]";
    }

    // Indexed attributes through the vertex stage: a little-endian coordinate array and NBT3 normals whose
    // tangent index follows the normal's, both reaching the outputs through identity texgens.
    ShaderConfig c = position_only();
    // The coordinate array is flagged little-endian and the normal array is not, so one draw needs
    // both byte orders. The indices in the vertex are big-endian in either case.
    c.attrs[GX_VA_TEX1] = {GX_INDEX16, 2, GX_F32, 12, 8, 0, 1, 0};
    c.attrs[GX_VA_NRM] = {GX_INDEX16, 9, GX_S16, 14, 6, 6, 0, 1};
    // 12 bytes of position, 2 for the coordinate index and three 2-byte indices for normal,
    // binormal and tangent make 20.
    c.vtxStride = 20;
    c.texGens[0] = {1, 5, 60, 125, 0, 0};  // TEX1
    c.texGens[1] = {0, 3, 60, 125, 0, 0};  // tangent
    sample_stage(c, 0, 0, 0);
    sample_stage(c, 1, 1, 1);
    std::vector<uint8_t> vbuf;
    for (uint32_t v = 0; v < 2; ++v) {
        for (int k = 0; k < 3; ++k) put_be32(vbuf, std::bit_cast<uint32_t>(float(v)));
        // The coordinate and tangent indices run against the vertex number, and the tangent's
        // differs from the normal's: 3 against 0, then 2 against 1. Reading the tangent through
        // the normal's index would therefore fetch another element.
        put_be16(vbuf, 2 - v);  // coordinate index
        put_be16(vbuf, v);      // normal index
        put_be16(vbuf, 7);      // binormal index
        put_be16(vbuf, 3 - v);  // tangent index
    }
    std::vector<uint8_t> abuf(256, 0);
    const uint32_t coordStart = 0, nbtStart = 64;
    // Element e holds (10e, 10e + 1), so a value read back tells both which element and which
    // component it came from.
    for (uint32_t e = 0; e < 3; ++e) {
        for (int k = 0; k < 2; ++k) {
            const uint32_t bits = std::bit_cast<uint32_t>(float(e) * 10.0f + float(k));
            std::memcpy(&abuf[coordStart + e * 8 + k * 4], &bits, 4);  // little-endian, as the host stored it
        }
    }
    for (uint32_t e = 0; e < 4; ++e) {
        for (uint32_t slice = 0; slice < 3; ++slice) {
            for (uint32_t k = 0; k < 3; ++k) {
                // The factor 64 cancels the 6 fraction bits. The largest value is (300 + 20 + 2 -
                // 50) * 64 = 17408, which fits 16 bits, and the offset of -50 makes element 0
                // negative to test the sign.
                const int16_t value = int16_t((int(e) * 100 + int(slice) * 10 + int(k) - 50) * 64);
                const size_t at = nbtStart + e * 6 + slice * 6 + k * 2;  // tangent data 12 bytes into the element
                // Elements lie 6 bytes apart but the tangent is 12 bytes in, so the three vectors
                // of neighbouring elements overlap. Writing the tangent alone keeps them from
                // overwriting one another.
                if (at + 1 < abuf.size() && slice == 2) {
                    abuf[at] = uint8_t(uint16_t(value) >> 8);
                    abuf[at + 1] = uint8_t(value);
                }
            }
        }
    }
    Inputs vin;
    vin.vbuf = vbuf;
    vin.abuf = abuf;
    reset_state();
    vin.uniform = uniform_bytes([&] { return build_uniform(build_shader_info(c)); });
    vin.imm[4] = 0;                          // array_start0.x: position (unused)
    vin.imm[5] = nbtStart;                   // array_start0.y: normal
    vin.imm[9] = coordStart;                 // array_start1.y: coordinate 1 (attribute 14)
    const std::string vprobe =
        callable_vertex_stage(build_shader_source(c, DstAlphaMode::None, NoNormalOutput)) +
        "@group(3) @binding(0) var<storage, read_write> probe_out: array<vec4f>;\n"
        "@compute @workgroup_size(1)\nfn probe_main(@builtin(global_invocation_id) gid: vec3u) {\n"
        "    let o = vs_main(gid.x);\n    probe_out[gid.x * 2u] = vec4f(o.tex0_uv, 0.0, 0.0);\n"
        "    probe_out[gid.x * 2u + 1u] = vec4f(o.tex1_uvw, 0.0);\n}\n";
    // Two vertices with two vec4f each, 16 floats in all.
    got = run_probe(vprobe, vin, 2, 16);
    for (uint32_t v = 0; v < 2; ++v) {
        // Vertex 0 uses coordinate element 2 and tangent element 3, so it expects (20, 21) and
        // (270, 271, 272). Vertex 1 expects (10, 11) and (170, 171, 172).
        const uint32_t coord = 2 - v, tangent = 3 - v;
        EXPECT_FLOAT_EQ(got[v * 8 + 0], float(coord) * 10.0f);
        EXPECT_FLOAT_EQ(got[v * 8 + 1], float(coord) * 10.0f + 1.0f);
        for (uint32_t k = 0; k < 3; ++k) {
            EXPECT_FLOAT_EQ(got[v * 8 + 4 + k], float(int(tangent) * 100 + 20 + int(k) - 50)) << "vertex " << v;
        }
    }
}

// The four corners of points and line segments, with the texture offset of their far corners and the depth
// range that leaves clip depths outside 0..w alone.
TEST_F(ShaderGpu, PointAndLineCornersOffsetPositionAndCoordinates) {
    GXState& gx = g_gxState;
    for (PnMtx& m : gx.pnMtx) m.pos = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
    gx.proj = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 2}}};  // w = 2, z kept
    // The target is twice the logical viewport in each direction, so sizes given in logical pixels
    // double on the target.
    gx.renderViewport = {0, 0, 64, 64, 0, 1};
    gx.logicalViewport = {0, 0, 32, 32, 0.25f, 0.75f};
    gx.pointSize = 24;  // 4 logical pixels: 8 target pixels
    gx.lineWidth = 12;  // 2 logical pixels: 4 target pixels
    gx.pointTexOffset = 4;  // 0.5
    gx.lineTexOffset = 3;   // 0.25
    // The offsets take effect for coordinates that enable them, and points and lines have separate
    // switches.
    gx.texCoordScales[0].pointOffset = 1;
    gx.texCoordScales[0].lineOffset = 1;
    struct Case {
        uint8_t cls;
        std::vector<V3> verts;
        float half;       // half the size in clip units: pixels / 64 * 2 * w
        float texOffset;
    };
    // The first point has z = 3, beyond w = 2, so its depth must pass through unchanged; the other
    // depths are in range. The line's ends coincide, which leaves no direction to normalise, and
    // the expected fallback is (1, 0).
    const Case cases[] = {
        {PrimPoints, {{0.25f, -0.5f, 3.0f}, {0.0f, 0.0f, 0.5f}}, 4.0f / 32.0f * 2.0f, 0.5f},
        {PrimLines, {{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}}, 2.0f / 32.0f * 2.0f, 0.25f},  // no length: widened in y
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(int(tc.cls));
        ShaderConfig c = position_only();
        c.configFlags = tc.cls;
        c.texGens[0] = {1, 0, 60, 125, 0, 0};
        sample_stage(c, 0, 0, 0);
        Inputs in;
        for (const V3& v : tc.verts) {
            for (float f : v) put_be32(in.vbuf, std::bit_cast<uint32_t>(f));
        }
        in.uniform = uniform_bytes([&] { return build_uniform(build_shader_info(c)); });
        // Two vertices are two points but a single line segment.
        const uint32_t instances = tc.cls == PrimPoints ? 2 : 1;
        // Four invocations serve one instance: the remainder by 4 is the corner and the quotient
        // the instance, so invocation 5 is corner 1 of instance 1.
        const std::string probe =
            callable_vertex_stage(build_shader_source(c, DstAlphaMode::None, NoNormalOutput)) +
            "@group(3) @binding(0) var<storage, read_write> probe_out: array<vec4f>;\n"
            "@compute @workgroup_size(1)\nfn probe_main(@builtin(global_invocation_id) gid: vec3u) {\n"
            "    let o = vs_main(gid.x % 4u, gid.x / 4u);\n    probe_out[gid.x * 2u] = o.pos;\n"
            "    probe_out[gid.x * 2u + 1u] = vec4f(o.tex0_uv, 0.0, 0.0);\n}\n";
        const std::vector<float> got = run_probe(probe, in, 4 * instances, 4 * instances * 8);
        for (uint32_t i = 0; i < instances; ++i) {
            for (uint32_t vidx = 0; vidx < 4; ++vidx) {
                SCOPED_TRACE(fmt::format("instance {} corner {}", i, vidx));
                // For a line, corners 0 and 1 belong to the first end and corners 2 and 3 to the
                // second.
                const V3 p = tc.verts[tc.cls == PrimPoints ? i : 2 * i + (vidx >= 2 ? 1 : 0)];
                // Bit 0 of the corner number picks the side and bit 1 the far half. A point moves
                // by both, whereas a line moves sideways by bit 0 and uses bit 1 to choose its
                // end.
                const float odd = (vidx & 1) ? 1.0f : -1.0f;
                const float far = vidx >= 2 ? 1.0f : -1.0f;
                V4 want{p[0], p[1], p[2], 2.0f};
                if (tc.cls == PrimPoints) {
                    want[0] += odd * tc.half;
                    want[1] += far * tc.half;
                } else {
                    want[1] += odd * tc.half;  // perpendicular of the direction (1, 0)
                }
                // The model's depth step with w = 2 and the range 0.25 to 0.75: a z of 0.5 becomes
                // 0.5 + 0.25 = 0.75, and the z of 3 skips it.
                if (want[2] >= 0 && want[2] <= 2.0f) want[2] = 2.0f * (1.0f - 0.75f) + want[2] * 0.5f;
                const float* o = &got[(i * 4 + vidx) * 8];
                for (int j = 0; j < 4; ++j) EXPECT_NEAR(o[j], want[j], 1e-5f) << "position " << j;
                // The coordinate is generated from the vertex itself, before the corner is moved,
                // so the quad's size does not enter it; the texture offset alone separates the
                // corners.
                const float s = p[0] + ((vidx & 1) ? tc.texOffset : 0.0f);
                const float t = p[1] + (tc.cls == PrimPoints && vidx >= 2 ? tc.texOffset : 0.0f);
                EXPECT_NEAR(o[4], s, 1e-6f);
                EXPECT_NEAR(o[5], t, 1e-6f);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Lines and points become screen-space quads of the GX width and size.

TEST_F(ShaderGpu, LinesAndPointsCoverTheirWidthInPixels) {
    constexpr uint32_t kSize = 64;
    struct Case {
        const char* name;
        uint8_t cls;
        std::vector<V3> verts;  // in target pixels
        uint8_t width;          // sixths of a logical pixel
        float logical;          // logical viewport side (the target is 64)
        uint32_t x0, y0, x1, y1;  // the covered pixels, inclusive-exclusive
        uint32_t instances;
    };
    // Widths are in sixths: 36 is 6 pixels, so a point at 16 covers 13 to 19. The second point is
    // 18 / 6 = 3 logical pixels, doubled to 6 on the target. Lines widen across their direction
    // only and get no caps, so the horizontal one still spans x from 8 to 56.
    const Case cases[] = {
        {"point of 6 pixels", PrimPoints, {{16, 16, 0}}, 36, 64, 13, 13, 19, 19, 1},
        {"point of 3 logical pixels at twice the scale", PrimPoints, {{40, 20, 0}}, 18, 32, 37, 17, 43, 23, 1},
        {"horizontal line 4 wide", PrimLines, {{8, 40, 0}, {56, 40, 0}}, 24, 64, 8, 38, 56, 42, 1},
        {"vertical line strip 2 wide", PrimLineStrip, {{30, 4, 0}, {30, 60, 0}}, 12, 64, 29, 4, 31, 60, 1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        reset_state();
        GXState& gx = g_gxState;
        for (PnMtx& m : gx.pnMtx) m.pos = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
        // Target pixels to clip space; row 2 is negated by the writer into z = 0.5.
        gx.proj = {{{2.0f / kSize, 0, 0, -1}, {0, -2.0f / kSize, 0, 1}, {0, 0, 0, -0.5f}, {0, 0, 0, 1}}};
        gx.renderViewport = {0, 0, float(kSize), float(kSize), 0, 1};
        gx.logicalViewport = {0, 0, tc.logical, tc.logical, 0, 1};
        // Line and point size get the same number, so the case needs no branch on its primitive
        // class.
        gx.lineWidth = tc.width;
        gx.pointSize = tc.width;

        ShaderConfig c = position_only();
        c.configFlags = tc.cls;
        std::vector<uint8_t> vbuf;
        for (const V3& v : tc.verts) {
            for (float f : v) put_be32(vbuf, std::bit_cast<uint32_t>(f));
        }
        const ShaderInfo info = build_shader_info(c);
        Inputs in;
        in.vbuf = vbuf;
        in.uniform = uniform_bytes([&] { return build_uniform(info); });

        // A fragment entry point of the test's own writes white, so that coverage does not depend
        // on what the generated fragment stage computes.
        const std::string text = build_shader_source(c, DstAlphaMode::None, NoNormalOutput) +
                                 "@fragment\nfn fs_probe() -> @location(0) vec4f {\n    return vec4f(1.0);\n}\n";
        const Compiled compiled = compile(text);
        ASSERT_EQ(compiled.errors, "");
        wgpu::RenderPipeline pipeline;
        ASSERT_EQ(build_render_pipeline(compiled.module, NoNormalOutput, DstAlphaMode::None, "fs_probe", &pipeline),
                  "");

        wgpu::TextureDescriptor td{};
        td.size = {kSize, kSize, 1};
        td.format = wgpu::TextureFormat::RGBA8Unorm;
        td.usage = wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::CopySrc;
        const wgpu::Texture target = device().CreateTexture(&td);
        // Two triangles sharing the edge between corners 1 and 2. Corners are numbered with the
        // side in bit 0 and the end in bit 1, so 0, 1, 2, 3 in plain order would not trace the
        // outline.
        const uint16_t quad[] = {0, 1, 2, 1, 3, 2};
        const wgpu::Buffer indices = buffer(quad, sizeof(quad), wgpu::BufferUsage::Index);
        const auto groups = bind_inputs(in, {});
        const wgpu::CommandEncoder encoder = device().CreateCommandEncoder();
        wgpu::RenderPassColorAttachment ca{};
        ca.view = target.CreateView();
        ca.loadOp = wgpu::LoadOp::Clear;
        ca.storeOp = wgpu::StoreOp::Store;
        // Cleared to zero, so that any non-zero red byte means the quad covered the pixel.
        ca.clearValue = {0, 0, 0, 0};
        wgpu::RenderPassDescriptor rpd{};
        rpd.colorAttachmentCount = 1;
        rpd.colorAttachments = &ca;
        const wgpu::RenderPassEncoder pass = encoder.BeginRenderPass(&rpd);
        pass.SetPipeline(pipeline);
        pass.SetBindGroup(0, groups[0]);
        pass.SetBindGroup(1, groups[1]);
        pass.SetBindGroup(2, m_emptyGroup);
        pass.SetImmediates(0, in.imm.data(), 64);
        pass.SetIndexBuffer(indices, wgpu::IndexFormat::Uint16, 0, sizeof(quad));
        // Six indices draw one quad, and the instance count is the number of points or segments.
        pass.DrawIndexed(6, tc.instances, 0, 0, 0);
        pass.End();
        const wgpu::CommandBuffer commands = encoder.Finish();
        webgpu::g_queue.Submit(1, &commands);
        const std::vector<uint8_t> px = kiln::test::read_texture_4bpp(target, kSize, kSize);
        ASSERT_EQ(px.size(), size_t(kSize) * kSize * 4);
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < kSize; ++y) {
            for (uint32_t x = 0; x < kSize; ++x) {
                const bool covered = px[(y * kSize + x) * 4] != 0;
                // The rectangle includes its first row and column and excludes its end, so x from
                // 13 to 19 means 6 pixels.
                const bool want = x >= tc.x0 && x < tc.x1 && y >= tc.y0 && y < tc.y1;
                if (covered != want) ++wrong;
            }
        }
        // Both missing and surplus pixels are counted, so a quad of the right area in the wrong
        // place fails as well.
        EXPECT_EQ(wrong, 0u);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The uniform block as the shader declares it holds what the writer put there, member by member.

TEST_F(ShaderGpu, TheShaderReadsEveryUniformSectionWhereTheWriterPutIt) {
    // The configuration switches on the optional sections together: point sizes, fog, lights, the
    // noted binormal and tangent, a post matrix, registers, a konst colour, an indirect matrix and
    // two texture sizes. An error in the size of one section then shifts the members after it.
    ShaderConfig c = position_only();
    c.configFlags = PrimPoints;
    c.fogType = 4;
    c.attrs[GX_VA_TEX1] = {GX_DIRECT, 2, GX_F32, 12, 0, 0, 0, 0};
    c.vtxStride = 20;
    c.texGens[0] = {3, 5, 60, 125, 0, 1};        // bump: lights, binormal and tangent from the block
    c.texGens[1] = {1, 5, 60, 121, 0, 0};        // post matrix 19
    c.colorChannels[GX_COLOR1] = {0, 0, 2, 2, 1, {}};
    c.colorChannels[GX_ALPHA1] = {0, 1, 2, 2, 0, {}};
    TevStage& s0 = c.tevStages[0];
    s0.colorA = 10;
    s0.channelId = GX_COLOR1A1;
    s0.colorB = 14;
    s0.kcSel = 14;  // konst 2
    s0.colorC = 5;  // REG1 alpha: tevreg0
    s0.colorD = 8;
    s0.texCoordId = 0;
    s0.texMapId = 5;
    s0.alphaOp.outReg = 3;  // REG2 written alpha-only: tevreg2 loaded
    // The selector counts from 1, as 0 means no matrix; 2 is therefore matrix 1, which the
    // assertions below rely on.
    s0.indMtx = 2;
    s0.indStage = 0;
    c.numTevStages = 1;
    // The indirect stage reads map 6 through coordinate 1, so the block needs that map's size
    // although no colour stage samples it.
    c.indStages[0] = {1, 6, 0, 0};
    c.numIndStages = 1;
    const ShaderInfo info = build_shader_info(c);
    // If a section were not in use, the shader would not declare its members and the probe would
    // fail to compile. These checks report the cause more directly.
    ASSERT_TRUE(info.usesLights && info.usesNbtCache && info.usesFog);
    ASSERT_TRUE(info.usedPostMtxs.test(19) && info.usedIndMtxs.test(1) && info.sampledKColors.test(2));
    // Register numbers are one higher than the names in the block: register 2 is read as tevreg1
    // and register 3 as tevreg2.
    ASSERT_TRUE(info.loadsTevReg.test(2) && info.loadsTevReg.test(3));

    GXState& gx = g_gxState;
    gx.colorChannels = c.colorChannels;  // the key is made from them
    gx.renderViewport = {64, 0, 1280, 960, 0, 1};
    gx.logicalViewport = {10, 0, 640, 480, 0.25f, 0.75f};
    gx.pointSize = 27;
    gx.pointTexOffset = 3;
    // Coordinates 1 and 6 set bits 1 and 6 of the mask, 2 + 64 = 0x42.
    gx.texCoordScales[1].pointOffset = 1;
    gx.texCoordScales[6].pointOffset = 1;
    // The scales are stored one less than their value, so 99 and 7 must arrive as 100 and 8, and
    // an untouched zero as 1.
    gx.texCoordScales[4] = {99, 7, 0, 0, 0, 0, 0, 0};
    for (int r = 0; r < 4; ++r) {
        // The sixteen entries are numbered 1 to 16 by rows, so a transposed matrix is noticed. Row
        // 2 is negated on the way, which turns its first entry, 9, into -9.
        for (int i = 0; i < 4; ++i) gx.proj[r][i] = float(r * 4 + i + 1);
    }
    gx.nbtBinormal = {0.5f, 0.25f, 0.125f, 0};
    gx.nbtTangent = {-1, -2, -3, 0};
    // The last matrix numbers are reflected in the values: position matrix 7 is element 7 of the
    // shared array, and texture matrix 9 is element 10 + 9 = 19.
    gx.pnMtx[7].pos[2] = {7.5f, 7.25f, 7.125f, 7.0f};
    gx.pnMtx[3].nrm[1] = {3.5f, 3.25f, 3.125f, 0};
    gx.texMtxs[9][0] = {9.5f, 9.25f, 9.125f, 9.0f};
    gx.colorRegs[2] = {0.1f, 0.2f, 0.3f, 0.4f};
    gx.colorRegs[3] = {0.7f, 0.6f, 0.5f, 0.45f};
    // The direction (0, 3, 4) has length 5 and is stored normalised, while the position and the
    // attenuation terms are copied unchanged.
    gx.lights[3] = {{1, 2, 3, 4}, {0, 3, 4, 9}, {0.25f, 0.5f, 0.75f, 1}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    // A direction of zero length cannot be normalised. It must stay 0; a division by its length
    // would give NaN, which fails any comparison.
    gx.lights[5].dir = {0, 0, 0, 6};
    gx.channelColors[GX_COLOR1].ambColor = {0.11f, 0.12f, 0.13f, 0.14f};
    gx.channelColors[GX_COLOR1].matColor = {0.21f, 0.22f, 0.23f, 0.24f};
    gx.channelColors[GX_ALPHA1].matColor = {0.31f, 0.32f, 0.33f, 0.34f};
    // The mask is set on the alpha half of channel 0, which shows that each half of a channel has
    // its own light state.
    gx.channelColors[GX_ALPHA0].lightMask = 0xA5;
    gx.kColors[2] = {0.9f, 0.8f, 0.7f, 0.6f};
    gx.postMtxs[19][1] = {19.5f, 19.25f, 19.125f, 19.0f};
    gx.fogColor = {0.4f, 0.3f, 0.2f, 1};
    gx.fogA = 1.5f;
    gx.fogB = 2.5f;
    gx.fogC = 3.5f;
    // The centre is turned into clip units: 2 * (490 - 10) / 640 - 1 = 0.5, plus 2 * 64 / 1280 =
    // 0.1 for the left edge of the target viewport, giving 0.6.
    gx.fogRangeCenter = 490;
    // Different multiples of 64 make the components read back distinct whole numbers, so a
    // misplaced entry is recognised by its value.
    for (int k = 0; k < 10; ++k) gx.fogRangeK[k] = uint16_t(64 * (k + 1));
    // The two-component columns are packed one after another over the vectors, so the third column
    // begins in the second vector. The exponent 3 arrives as the factor 2 to the power of 3, which
    // is 8.
    gx.indMtxs[1] = {{{{0.5f, -0.5f}, {0.25f, -0.25f}, {0.125f, -0.125f}}}, 3, 0};
    gx.textureBinds[5].obj.image0 = (63u << 10) | 127u;  // 128 x 64
    gx.textureBinds[5].obj.mode0 = 0x80u << 9;             // LOD bias -128 / 32
    // An explicit width and height take precedence over the packed size word, which is filled with
    // ones here so that its use would show.
    gx.textureBinds[6].obj.width = 300;
    gx.textureBinds[6].obj.height = 200;
    gx.textureBinds[6].obj.image0 = 0xFFFFFFFF;

    Inputs in;
    in.uniform = uniform_bytes([&] { return build_uniform(info); });
    // The size predicted for the configuration must equal the bytes actually written once both are
    // aligned. This catches a section that one side counts and the other does not.
    ASSERT_EQ(kiln::gfx::align_uniform(uint32_t(in.uniform.size())), info.uniformSize);

    const float len = 5.0f;
    struct Read {
        const char* expr;
        float want;
    };
    // Each expression goes through the shader's own struct, so the member offsets are those WGSL
    // assigns. The aspect is 1 because the target is twice the logical size in both directions,
    // 1280 / 640 and 960 / 480.
    const Read reads[] = {
        {"ubuf.render_viewport_size.y", 960},
        {"ubuf.logical_viewport_size.x", 640},
        {"ubuf.line_width", 27.0f / 6.0f},
        {"ubuf.line_aspect_y", 1.0f},
        {"ubuf.line_tex_offset", 0.25f},
        {"f32(ubuf.line_texcoord_mask)", float(0x42)},
        {"ubuf.proj[1][3]", 8},
        {"ubuf.proj[2][0]", -9},
        {"ubuf.proj[3][2]", 15},
        {"ubuf.depth_range.x", 0.25f},
        {"ubuf.depth_range.y", 0.5f},
        {"ubuf.nbt_cache[0].y", 0.25f},
        {"ubuf.nbt_cache[1].z", -3},
        {"ubuf.postex_mtx[7][2].z", 7.125f},
        {"ubuf.postex_mtx[19][0].w", 9.0f},
        {"ubuf.postex_mtx[20][1].y", 1.0f},
        {"ubuf.postex_mtx[20][1].x", 0.0f},
        {"ubuf.nrm_mtx[3][1].y", 3.25f},
        {"ubuf.tevreg1.y", 0.2f},
        {"ubuf.tevreg2.w", 0.45f},
        {"ubuf.lights[3].pos.z", 3},
        {"ubuf.lights[3].dir.y", 3 / len},
        {"ubuf.lights[3].dir.z", 4 / len},
        {"ubuf.lights[3].color.y", 0.5f},
        {"ubuf.lights[3].cos_att.z", 7},
        {"ubuf.lights[3].dist_att.x", 9},
        {"ubuf.lights[5].dir.x", 0},
        {"f32(ubuf.lightState0a)", float(0xA5)},
        {"ubuf.cc1_amb.z", 0.13f},
        {"ubuf.cc1_mat.w", 0.24f},
        {"ubuf.cc1a_mat.x", 0.31f},
        {"ubuf.kcolor2.y", 0.8f},
        {"ubuf.postmtx[19][1].y", 19.25f},
        {"ubuf.fog.color.y", 0.3f},
        {"ubuf.fog.b", 2.5f},
        {"ubuf.fog.range_center", 2.0f * (490.0f - 10.0f) / 640.0f - 1.0f + 2.0f * 64.0f / 1280.0f},
        {"ubuf.fog.range_k[0].x", 2},
        {"ubuf.fog.range_k[1].w", 7},
        {"ubuf.fog.range_k[2].z", 9},
        {"ubuf.texcoord_scale[4].x", 100},
        {"ubuf.texcoord_scale[4].y", 8},
        {"ubuf.texcoord_scale[0].x", 1},
        {"ubuf.ind_mtx[1][0].y", -0.5f},
        {"ubuf.ind_mtx[1][0].z", 0.25f},
        {"ubuf.ind_mtx[1][1].x", 0.125f},
        {"ubuf.ind_mtx[1][1].z", 8},
        {"ubuf.tex5_size_bias.x", 128},
        {"ubuf.tex5_size_bias.y", 64},
        {"ubuf.tex5_size_bias.z", -4},
        {"ubuf.tex6_size_bias.x", 300},
        {"ubuf.tex6_size_bias.y", 200},
    };
    // The probe is added to the complete generated program and so reads the very declaration of
    // the block that the draw would use.
    std::string probe = build_shader_source(c, DstAlphaMode::None, NoNormalOutput) +
                        "@group(3) @binding(0) var<storage, read_write> probe_out: array<f32>;\n"
                        "@compute @workgroup_size(1)\nfn probe_main() {\n";
    for (size_t i = 0; i < std::size(reads); ++i) probe += fmt::format("    probe_out[{}] = {};\n", i, reads[i].expr);
    probe += "}\n";
    const std::vector<float> got = run_probe(probe, in, 1, std::size(reads));
    // Results and expectations share one index, and the failing expression is printed, which names
    // the first member out of place when a whole run is shifted.
    for (size_t i = 0; i < std::size(reads); ++i) EXPECT_NEAR(got[i], reads[i].want, 1e-5f) << reads[i].expr;
}

}  // namespace
