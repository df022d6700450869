// The uber shader on lavapipe: the assembled text keeps its placeholder contract, every module variant compiles
// into a pipeline, every configuration of the shader corpus draws the pixels its specialised shader draws from
// the same GX state and vertex bytes, and a few draws match GX arithmetic worked out here.
#include "kiln/gx/pipeline.h"
#include "kiln/gx/shader_info.h"
#include "kiln/gx/uber_shader.h"
#include "kiln/gx/uniform.h"
#include "tests/kiln/gx/shader_gpu.h"

#include <absl/container/flat_hash_map.h>
#include <dawn/native/DawnNative.h>
#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <regex>
#include <tuple>

namespace kiln::gx::test {
namespace {

// Width and height of the square target in pixels. vertices_of also appends one fog range factor
// per column, so its loop runs to this value as well.
constexpr uint32_t kSize = 32;

// Builds a target whose colour attachments carry the given roles in order, so a role's position in
// the list becomes its attachment index. The count is incremented in the second statement because
// both fields must go into the same slot. Nothing checks the list against the capacity of the
// colour array. In these tests role 0 is the drawn colour and role 1 takes normals.
gfx::RenderTargetLayout layout_of(std::initializer_list<uint8_t> roles) {
    gfx::RenderTargetLayout layout;
    for (const uint8_t role : roles) {
        layout.colors[layout.colorCount].role = role;
        layout.colors[layout.colorCount++].format = wgpu::TextureFormat::RGBA8Unorm;
    }
    return layout;
}

// Wraps a shader configuration in an otherwise zeroed pipeline key and folds it, so keys built
// here differ just in what the fold keeps of the shader configuration.
PipelineConfig uber_key(const ShaderConfig& config) {
    PipelineConfig key{};
    key.shaderConfig = config;
    return uber_pipeline_config(key);
}

// Folds one base key, then changes one property at a time and compares the folded results byte by
// byte. memcmp also covers padding, as fits a key that is compared or hashed as raw memory. A
// change marked same must vanish in the fold, so that such draws share one pipeline, while the
// others must leave a trace.
TEST(UberKey, FoldsEverythingButThePrimitiveKindDepthFreezeAndFixedFunctionState) {
    PipelineConfig base{};
    base.shaderConfig = cheapest_full_screen();
    base.dstAlpha = -1;
    const PipelineConfig folded = uber_pipeline_config(base);
    struct Case {
        const char* name;
        void (*change)(PipelineConfig&);
        bool same;
    };
    const Case cases[] = {
        {"more stages", [](PipelineConfig& k) { k.shaderConfig = costliest_full_screen(); }, true},
        {"a texgen", [](PipelineConfig& k) { k.shaderConfig.texGens[3] = {1, 4, 30, 64, 1, 0}; }, true},
        {"a lit channel", [](PipelineConfig& k) { k.shaderConfig.colorChannels[0].lightingEnabled = 1; }, true},
        {"fog", [](PipelineConfig& k) { k.shaderConfig.fogType = 5; }, true},
        {"fog range", [](PipelineConfig& k) { k.shaderConfig.configFlags |= ConfigFogRange; }, true},
        {"lines", [](PipelineConfig& k) { k.shaderConfig.configFlags |= PrimLines; }, false},
        {"depth freeze", [](PipelineConfig& k) { k.shaderConfig.configFlags |= ConfigDepthFreeze; }, false},
        {"blend mode", [](PipelineConfig& k) { k.blendMode = 1; }, false},
    };
    for (const Case& c : cases) {
        // Start again from the base for each case, so that a difference can come from this case's
        // change alone.
        PipelineConfig changed = base;
        c.change(changed);
        const PipelineConfig uber = uber_pipeline_config(changed);
        EXPECT_EQ(std::memcmp(&uber, &folded, sizeof(uber)) == 0, c.same) << c.name;
        EXPECT_EQ(uber.tag, kUberTag) << c.name;
    }
    // Destination alpha folds to whether it is on and nonzero, not to its value: 0x80 and 0xFF
    // both become 1, 0 stays 0 and the disabled value -1 stays -1. The concrete alpha therefore
    // has to reach the uber program by some route other than the key.
    for (const auto& [value, want] : {std::pair{0x80, 1}, {0xFF, 1}, {0, 0}, {-1, -1}}) {
        PipelineConfig k = base;
        k.dstAlpha = value;
        EXPECT_EQ(uber_pipeline_config(k).dstAlpha, want) << value;
    }
    PipelineConfig k = base;
    // With all eight flag bits set, 0x0B must survive: the low two bits (0x03) hold the primitive
    // kind and 0x08 is depth freeze. The remaining bits, fog range among them, are cleared by the
    // fold.
    k.shaderConfig.configFlags = 0xFF;
    EXPECT_EQ(uber_pipeline_config(k).shaderConfig.configFlags, 0x0B);
}

// Walks the four primitive kinds, both depth freeze settings and the three destination alpha
// modes, and checks the assembled text for marks of each choice. Most checks compare two booleans,
// so they fail both when a mark is missing and when it turns up in a variant that should not have
// it.
TEST(UberSource, FillsEveryPlaceholderByKindDepthFreezeModeAndNormalAttachment) {
    const std::regex placeholder("%[A-Z_]+%");
    for (uint8_t kind = 0; kind < 4; ++kind) {
        for (const bool zfreeze : {false, true}) {
            ShaderConfig c{};
            // The kind sits in the low bits of the flags, so or-ing in the depth freeze bit leaves
            // it intact.
            c.configFlags = uint8_t(kind | (zfreeze ? ConfigDepthFreeze : 0));
            for (const DstAlphaMode mode : {DstAlphaMode::None, DstAlphaMode::ForceOne, DstAlphaMode::DualSource}) {
                const std::string text = build_uber_shader_source(uber_key(c), layout_of({0}), mode);
                SCOPED_TRACE(fmt::format("kind {} zfreeze {} mode {}", kind, zfreeze, int(mode)));
                EXPECT_FALSE(std::regex_search(text, placeholder));
                // WGSL accepts enable directives only ahead of all declarations, so the directive
                // has to be the very start of the text, not just somewhere in it.
                EXPECT_EQ(text.starts_with("enable dual_source_blending;\n"), mode == DstAlphaMode::DualSource);
                EXPECT_EQ(text.find("prev.a = 1.0;") != std::string::npos, mode == DstAlphaMode::ForceOne);
                // Kind 0 is drawn as plain vertices, while the other kinds expand an instance into
                // a quad and need the instance index to find their GX vertices.
                EXPECT_EQ(text.find("instance_index") != std::string::npos, kind != 0);
                EXPECT_EQ(text.find("frag_depth") != std::string::npos, zfreeze);
            }
        }
    }
    ShaderConfig c{};
    c.configFlags = ConfigDepthFreeze;
    const std::string dual = build_uber_shader_source(uber_key(c), layout_of({0}), DstAlphaMode::DualSource);
    // Under dual-source blending the first output carries the alpha to be stored, here 1.0, and
    // the second carries the unmodified result so that its alpha can still act as the blend
    // factor. Swapping the two would blend with the wrong alpha.
    EXPECT_NE(dual.find("return FragmentOutput(vec4f(prev.rgb, 1.0), prev, zfreeze_depth);"), std::string::npos);
    // The last of several normal attachments takes the normal.
    const std::string normal = build_uber_shader_source(uber_key(c), layout_of({0, 1, 1}), DstAlphaMode::None);
    // Roles {0, 1, 1} put the normal attachments at indices 1 and 2, so the output must sit at
    // location 2.
    EXPECT_NE(normal.find("@location(2) normal: vec4f"), std::string::npos);
    EXPECT_NE(normal.find("@location(10) mv_nrm: vec3f"), std::string::npos);
    EXPECT_NE(normal.find("out.depth = zfreeze_depth;\n    return out;"), std::string::npos);
    // Lines advance two GX vertices per instance, strips one.
    c.configFlags = PrimLines;
    // The factor is the number of GX vertices from one segment's start to the next: instance 1 of
    // a line list joins vertices 2 and 3, while instance 1 of a strip joins vertices 1 and 2.
    EXPECT_NE(build_uber_shader_source(uber_key(c), layout_of({0}), DstAlphaMode::None).find("iidx * 2u"),
              std::string::npos);
    c.configFlags = PrimLineStrip;
    EXPECT_NE(build_uber_shader_source(uber_key(c), layout_of({0}), DstAlphaMode::None).find("iidx * 1u"),
              std::string::npos);
}

// Fixture that draws GX vertices through a given shader text. It keeps compiled pipelines, the
// eight test textures and the quad index buffer between draws, which matters in the corpus test
// with its hundreds of configurations. Everything it keeps belongs to the device that was current
// when it was made.
class UberGpu : public ShaderGpu {
protected:
    // Dual-source blending is an optional WebGPU feature, so tests that need it ask here first and
    // skip those variants on a device without it.
    bool dual_source() const { return device().HasFeature(wgpu::FeatureName::DualSourceBlending); }

    // Compiles a text once and returns the stored pipeline afterwards, keyed by the whole source.
    // Compile and validation errors are reported as test failures, not thrown, and the caller may
    // get a null pipeline.
    wgpu::RenderPipeline pipeline_of(const std::string& text) {
        const auto it = m_pipelines.find(text);
        if (it != m_pipelines.end()) return it->second;
        const Compiled compiled = compile(text);
        EXPECT_EQ(compiled.errors, "");
        wgpu::RenderPipeline pipeline;
        if (compiled.errors.empty()) {
            std::string errors;
            // The scope catches validation errors from pipeline creation, and pop_errors turns
            // them into text. Push and pop must stay paired around the creation, or an error would
            // surface in another scope.
            device().PushErrorScope(wgpu::ErrorFilter::Validation);
            pipeline = textured_pipeline(compiled.module);
            pop_errors(errors);
            EXPECT_EQ(errors, "");
        }
        // A failed compile is stored too, as a null pipeline, so the same text reports its errors
        // once and later draws just return no pixels.
        m_pipelines.emplace(text, pipeline);
        return pipeline;
    }

    // Draws three GX vertices as the configuration's primitive kind: one triangle, or quads per point or line
    // segment as the line and point programs expect them.
    std::vector<uint8_t> draw_gx(const std::string& text, const Inputs& in, uint8_t kind) {
        const wgpu::RenderPipeline pipeline = pipeline_of(text);
        // An empty result stands for a failed pipeline. Callers must check the size before they
        // index into the pixels.
        if (!pipeline) return {};
        // The textures and the index buffer are made on the first draw and reused. A fixture that
        // changes the device has to clear both, because WebGPU objects cannot be used with another
        // device.
        if (!m_textures) {
            TextureMaps maps;
            for (uint32_t n = 0; n < 8; ++n) {
                std::vector<uint8_t> texels;
                for (uint32_t i = 0; i < 16; ++i) {
                    // Gives map n, texel i, channel k the value (53n + 37i + 71k) mod 256, and
                    // other tests repeat this formula to predict samples. Texel 6 of map 0, at
                    // column 2 of row 1, is 222, 37, 108, 179. Changing the factors here changes
                    // those expectations.
                    for (uint32_t k = 0; k < 4; ++k) texels.push_back(uint8_t((n * 53 + i * 37 + k * 71) % 256));
                }
                maps[n] = make_texture(4, 4, texels);
            }
            m_textures = texture_group(maps);
            // Two triangles, 0-1-2 and 1-3-2, share the edge from corner 1 to corner 2. Six 16-bit
            // indices make 12 bytes, a multiple of four as WebGPU requires of buffer writes.
            const uint16_t quad[] = {0, 1, 2, 1, 3, 2};
            m_quad = buffer(quad, sizeof(quad), wgpu::BufferUsage::Index);
        }
        // The clear colour comes out as 64, 128, 191, 255 in eight bits, which is what a pixel
        // shows when its fragment was discarded. DrawsFollowTheGxFormulas relies on these values
        // in its alpha test case.
        return render(pipeline, in, m_textures, kSize, kSize, {0.25, 0.5, 0.75, 1.0},
                      [&](const wgpu::RenderPassEncoder& pass) {
                          if (kind == PrimTriangles) {
                              pass.Draw(3);
                              return;
                          }
                          pass.SetIndexBuffer(m_quad, wgpu::IndexFormat::Uint16);
                          // Six indices draw one quad, and the instance count says how many
                          // primitives three GX vertices make: three points, two strip segments,
                          // or one separate line, whose third vertex is left over.
                          pass.DrawIndexed(6, kind == PrimPoints ? 3 : kind == PrimLineStrip ? 2 : 1);
                      });
    }

    static Inputs vertices_of(const ShaderConfig& c, double colorScale = 1.0);

    // Pipelines by complete shader source. A null value records a text that failed to build.
    absl::flat_hash_map<std::string, wgpu::RenderPipeline> m_pipelines;
    wgpu::BindGroup m_textures;
    wgpu::Buffer m_quad;
};

// Builds each combination of kind, depth freeze, alpha mode and normal output twice: through the
// test's own pipeline builder, which returns its errors as text, and through build_uber_shader,
// whose errors the scope collects. With dual-source support that makes 40 variants, without it 32.
TEST_F(UberGpu, EveryModuleVariantCompilesIntoAPipeline) {
    for (uint8_t kind = 0; kind < 4; ++kind) {
        for (const bool zfreeze : {false, true}) {
            for (const DstAlphaMode mode : {DstAlphaMode::None, DstAlphaMode::ForceOne, DstAlphaMode::DualSource}) {
                if (mode == DstAlphaMode::DualSource && !dual_source()) continue;
                for (const uint32_t normal : {NoNormalOutput, 1u}) {
                    // WebGPU allows a single colour target when a pipeline blends with a second
                    // source, so there is no dual-source variant with a normal attachment.
                    if (mode == DstAlphaMode::DualSource && normal != NoNormalOutput) continue;
                    SCOPED_TRACE(fmt::format("kind {} zfreeze {} mode {} normal {}", kind, zfreeze, int(mode),
                                             int32_t(normal)));
                    ShaderConfig c{};
                    c.configFlags = uint8_t(kind | (zfreeze ? ConfigDepthFreeze : 0));
                    const gfx::RenderTargetLayout layout =
                        normal == NoNormalOutput ? layout_of({0}) : layout_of({0, 1});
                    const Compiled compiled = compile(build_uber_shader_source(uber_key(c), layout, mode));
                    // A fatal check, because the pipelines below cannot be built from a module
                    // that did not compile.
                    ASSERT_EQ(compiled.errors, "");
                    EXPECT_EQ(build_render_pipeline(compiled.module, normal, mode), "");
                    device().PushErrorScope(wgpu::ErrorFilter::Validation);
                    EXPECT_TRUE(build_uber_shader(uber_key(c), layout, mode));
                    std::string errors;
                    pop_errors(errors);
                    EXPECT_EQ(errors, "");
                    kiln::test::free_released_objects();
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The same draw through both programs.

void put_component(std::vector<uint8_t>& buf, size_t off, uint8_t compType, uint8_t frac, bool le, double value) {
    // Integer formats store value times 2^frac, rounded and then clamped to the type's range: 0.25
    // with frac 6 gives 16, and an unsigned type turns a negative value into 0. Floats ignore
    // frac.
    const double scaled = std::round(value * double(1u << frac));
    uint32_t bits = 0;
    size_t size = 1;
    switch (compType) {
    case GX_U8: bits = uint32_t(std::clamp(scaled, 0.0, 255.0)); break;
    // The value goes through int32_t because converting a negative double straight to an unsigned
    // type is undefined in C++. The mask then keeps the two's complement low byte, so -1 becomes
    // 0xFF.
    case GX_S8: bits = uint32_t(int32_t(std::clamp(scaled, -128.0, 127.0))) & 0xFF; break;
    case GX_U16: bits = uint32_t(std::clamp(scaled, 0.0, 65535.0)), size = 2; break;
    case GX_S16: bits = uint32_t(int32_t(std::clamp(scaled, -32768.0, 32767.0))) & 0xFFFF, size = 2; break;
    default: bits = std::bit_cast<uint32_t>(float(value)), size = 4; break;
    }
    // Grows the buffer when needed and never shrinks it, so passing the current size as the offset
    // appends a component. The fog range factors are written this way.
    if (buf.size() < off + size) buf.resize(off + size);
    // Big-endian order takes the highest byte first: 0x1234 is stored as 12 34, or as 34 12 when
    // le is set. For one-byte types both orders are the same.
    for (size_t i = 0; i < size; ++i) buf[off + i] = uint8_t(bits >> (8 * (le ? i : size - 1 - i)));
}

size_t comp_size(uint32_t attr, uint8_t compType) {
    if (attr == GX_VA_CLR0 || attr == GX_VA_CLR1) return 4;
    // Leans on the numeric order of the GX component types, in which the 16-bit types follow the
    // 8-bit ones. GX_F32 is tested first because it would otherwise also pass the >= GX_U16 check.
    return compType == GX_F32 ? 4 : compType >= GX_U16 ? 2 : 1;
}

// Bytes that directly stored data takes up in a vertex. Colours are sized by their packed format,
// whatever their component count: two bytes for RGB565 and RGBA4, three for RGB8 and RGBA6,
// otherwise four.
size_t attr_size(uint32_t attr, const AttrConfig& a) {
    if (attr == GX_VA_CLR0 || attr == GX_VA_CLR1) {
        return a.compType == GX_RGB565 || a.compType == GX_RGBA4 ? 2 : a.compType == GX_RGB8 || a.compType == GX_RGBA6 ? 3 : 4;
    }
    return comp_size(attr, a.compType) * a.cnt;
}

// Three GX vertices of the configuration's format: positions that cover part of the target whatever the
// primitive, matrix indices that pick real matrices, and varied values in every other attribute (colours scaled
// by `colorScale`), indexed ones through arrays in abuf; fog range factors per pixel column after the arrays.
UberGpu::Inputs UberGpu::vertices_of(const ShaderConfig& c, double colorScale) {
    Inputs in;
    const uint8_t kind = c.primitive_class();
    // Positions are in the units of set_gx_state's projection, where 3.5 units span the target.
    // The triangle fills the lower left half. Points and lines use vertices away from the edges,
    // since their quads widen around them.
    const std::array<std::array<double, 3>, 3> positions =
        kind == PrimTriangles ? std::array<std::array<double, 3>, 3>{{{0, 0, 0.25}, {3.5, 0, 0.5}, {0, 3.5, 0.75}}}
        : kind == PrimPoints  ? std::array<std::array<double, 3>, 3>{{{0.9, 0.9, 0.5}, {1.75, 2.6, 0.5}, {2.6, 1.2, 0.5}}}
                              : std::array<std::array<double, 3>, 3>{{{0.5, 0.7, 0.5}, {3.0, 1.75, 0.5}, {1.2, 3.0, 0.5}}};
    // The minimum stride of 1 keeps the size positive for an empty layout, and the eight extra
    // bytes give slack behind the last vertex.
    in.vbuf.assign(3 * std::max<size_t>(c.vtxStride, 1) + 8, 0);
    std::vector<uint8_t>& abuf = in.abuf;
    for (uint32_t a = 0; a <= GX_VA_TEX7; ++a) {
        const AttrConfig& attr = c.attrs[a];
        if (attr.attrType == GX_NONE) continue;
        const bool indexed = attr.attrType == GX_INDEX8 || attr.attrType == GX_INDEX16;
        uint32_t start = 0;
        // Each indexed attribute gets an array of its own in abuf, starting on a multiple of four,
        // and its byte offset goes into the immediate for that attribute, counted from GX_VA_POS.
        // There is room for four elements because the vertices use indices 1 to 3.
        if (indexed && a >= GX_VA_POS) {
            start = uint32_t((abuf.size() + 3) / 4 * 4);
            abuf.resize(start + 4 * std::max<size_t>(attr.arrayStride, 36) + 64, 0);
            in.imm[4 + (a - GX_VA_POS)] = start;
        }
        for (uint32_t v = 0; v < 3; ++v) {
            const size_t at = v * c.vtxStride + attr.offset;
            if (a <= GX_VA_TEX7MTXIDX) {
                // Matrix indices name the first row of a matrix. The position index runs 0, 3, 0
                // over the vertices, which is matrices 0 and 1. A texture matrix index takes 30,
                // 33 or 36, which is texture matrices 0 to 2, shifted by attribute so that
                // neighbouring ones differ.
                in.vbuf[at] = uint8_t(a == GX_VA_PNMTXIDX ? 3 * (v % 2) : 30 + 3 * ((a - 1 + v) % 3));
                continue;
            }
            std::vector<uint8_t>* data = &in.vbuf;
            size_t dataAt = at;
            if (indexed) {
                // Indices start at 1, so element 0 is not filled and a program that dropped the
                // index would read other data than the vertex names.
                const uint32_t index = v + 1;
                if (attr.attrType == GX_INDEX8) {
                    in.vbuf[at] = uint8_t(index);
                    // With nbt3 the vertex holds three separate indices, for normal, binormal and
                    // tangent. All three name the same element here.
                    if (attr.nbt3) in.vbuf[at + 1] = in.vbuf[at + 2] = uint8_t(index);
                } else {
                    for (uint32_t s = 0; s < (attr.nbt3 ? 3u : 1u); ++s) {
                        // 16-bit indices are written high byte first, and since they stay below
                        // 256 the high byte is 0.
                        in.vbuf[at + 2 * s] = 0;
                        in.vbuf[at + 2 * s + 1] = uint8_t(index);
                    }
                }
                data = &abuf;
                // From here on the data goes to the chosen element in abuf instead of into the
                // vertex, and the code below need not know which of the two it fills.
                dataAt = start + index * attr.arrayStride;
            }
            const bool le = attr.littleEndian != 0;
            if (a == GX_VA_CLR0 || a == GX_VA_CLR1) {
                for (uint32_t k = 0; k < 4; ++k) {
                    // Colours are written as four single bytes, so byte order plays no part. The
                    // multipliers spread the values over vertices, channels and attributes.
                    put_component(*data, dataAt + k, GX_U8, 0, false,
                                  std::floor(colorScale * double((v * 89 + k * 61 + a * 17) % 256)));
                }
                continue;
            }
            const uint32_t count = attr.cnt;
            for (uint32_t k = 0; k < count; ++k) {
                // Yields one of seven values from 0.2 to 0.8 in steps of 0.1, varied by attribute,
                // vertex and component. Signed normals are shifted down by 0.4 to between -0.2 and
                // 0.4, so that negative components are decoded as well.
                double value = 0.2 + 0.1 * ((a * 7 + v * 3 + k * 5) % 7);
                if (a == GX_VA_POS) value = positions[v][k];
                else if (a == GX_VA_NRM && (attr.compType == GX_S8 || attr.compType == GX_S16)) value -= 0.4;
                put_component(*data, dataAt + k * comp_size(a, attr.compType), attr.compType, attr.frac, le, value);
            }
        }
    }
    if (in.vbuf.size() % 4) in.vbuf.resize((in.vbuf.size() + 3) / 4 * 4, 0);
    abuf.resize((abuf.size() + 3) / 4 * 4, 0);
    // The fog range factors begin at this index, counted in 32-bit words. abuf has to be padded to
    // a multiple of four first, or the division would cut off and point before the first factor.
    in.imm[2] = uint32_t(abuf.size() / 4);
    // Factors rise from 0.5 in column 0 to about 1.47 in column 31, so reading a neighbouring
    // column's factor gives another value. They are little-endian, unlike direct vertex data.
    for (uint32_t x = 0; x < kSize; ++x) put_component(abuf, abuf.size(), GX_F32, 0, true, 0.5 + x / 32.0);
    return in;
}

// A GX state that gives every section of the uniform block values of its own.
void set_gx_state() {
    // Begin from the reset state, so that nothing set by an earlier configuration or test carries
    // over.
    reset_state();
    GXState& gx = g_gxState;
    for (uint32_t i = 0; i < 10; ++i) {
        // The scale differs per matrix, from 1.0 to 1.45, so that picking the wrong matrix moves
        // the vertex.
        const float s = 1.0f + 0.05f * float(i);
        gx.pnMtx[i].pos = {{{s, 0, 0, 0}, {0, s, 0, 0}, {0, 0, 1, 0}}};
        gx.pnMtx[i].nrm = {{{s, 0.1f, 0, 0}, {0, s, 0.2f, 0}, {0.1f, 0, 1, 0}}};
        gx.texMtxs[i] = {{{0.5f + 0.1f * float(i), 0.1f, 0.05f, 0.25f}, {0.05f, -0.5f, 0.1f, 0.5f}, {0, 0, 1, 0}}};
    }
    for (uint32_t i = 0; i < 20; ++i) {
        gx.postMtxs[i] = {{{1.0f, 0.05f * float(i), 0, 0.1f}, {0, 0.9f, 0, 0.2f}, {0, 0, 1, 0}}};
    }
    // GX units to clip space: 3.5 units span the target from its lower left corner.
    gx.proj = {{{2.0f / 3.5f, 0, 0, -1}, {0, 2.0f / 3.5f, 0, -1}, {0, 0, 0.2f, -0.5f}, {0, 0, 0, 1}}};
    gx.renderViewport = {0, 0, float(kSize), float(kSize), 0, 1};
    // The logical viewport is half the size of the render viewport and has its own depth range, so
    // a program that took one for the other would draw something else.
    gx.logicalViewport = {0, 0, float(kSize) / 2, float(kSize) / 2, 0.1f, 0.9f};
    gx.lineWidth = 18;
    gx.pointSize = 24;
    gx.lineTexOffset = 3;
    gx.pointTexOffset = 4;
    for (uint32_t t = 0; t < 8; ++t) {
        gx.texCoordScales[t].scaleS = uint16_t(3 + t);
        gx.texCoordScales[t].scaleT = uint16_t(5 - t % 3);
        // Line offsets are on for odd coordinates and point offsets for even ones, so each
        // coordinate has exactly one of the two and confusing them shows.
        gx.texCoordScales[t].lineOffset = t % 2;
        gx.texCoordScales[t].pointOffset = (t + 1) % 2;
        // These sizes are GX state that feeds the uniform block. The textures draw_gx binds stay 4
        // by 4, whatever is set here.
        gx.textureBinds[t].obj.width = uint16_t(4 + 4 * (t % 2));
        gx.textureBinds[t].obj.height = uint16_t(4 + 4 * (t % 3 == 0));
    }
    gx.numTexGens = 8;
    for (uint32_t i = 0; i < 8; ++i) {
        Light& l = gx.lights[i];
        const float f = float(i);
        l.pos = {0.5f * f - 1.0f, 2.0f - 0.3f * f, 4.0f, 0};
        l.dir = {0.2f, -0.3f + 0.1f * f, -1.0f, 0};
        l.color = {0.9f - 0.1f * f, 0.3f + 0.05f * f, 0.6f, 0.8f};
        l.cosAtt = {0.8f, 0.3f, 0.1f, 0};
        l.distAtt = {1.0f, 0.05f * f, 0.01f, 0};
    }
    for (uint32_t c = 0; c < 4; ++c) {
        ChannelColor& ch = gx.channelColors[c];
        const float f = float(c);
        ch.matColor = {0.8f - 0.1f * f, 0.4f + 0.1f * f, 0.6f, 0.7f - 0.1f * f};
        ch.ambColor = {0.1f * f, 0.2f, 0.15f + 0.05f * f, 0.3f};
        // The shift binds tighter than the or, giving masks 0xA5, 0x53, 0x29 and 0x15 for the four
        // channels. Light 0 is in each of them, so no channel is left without a light.
        ch.lightMask = std::bitset<8>(0xA5u >> c | 1u);
        gx.colorRegs[c] = {0.1f + 0.2f * f, 0.7f - 0.1f * f, 0.35f, 0.45f + 0.1f * f};
        gx.kColors[c] = {0.6f - 0.1f * f, 0.2f + 0.15f * f, 0.9f - 0.2f * f, 0.25f + 0.2f * f};
    }
    gx.fogA = 0.6f;
    gx.fogB = 1.4f;
    gx.fogC = 0.1f;
    gx.fogColor = {0.9f, 0.2f, 0.4f, 1.0f};
    gx.fogRangeCenter = 8;
    for (uint32_t k = 0; k < 10; ++k) gx.fogRangeK[k] = uint16_t(0x100 + 0x20 * k);
    for (uint32_t n = 0; n < 3; ++n) {
        gx.indMtxs[n].mtx = {{{0.5f, -0.25f}, {0.125f * float(n + 1), 0.5f}, {-0.25f, 0.375f}}};
        // The exponents are -1, 0 and 1, so that a negative, a neutral and a positive scale are
        // all represented.
        gx.indMtxs[n].scaleExp = int8_t(n) - 1;
    }
    gx.nbtBinormal = {0.0f, 0.8f, 0.6f, 0};
    gx.nbtTangent = {0.6f, 0.0f, 0.8f, 0};
    gx.depthFreezePlane = {0.01f, -0.005f, 0.4f, 0};
}

// Lights a twentieth as bright: with vertex colours at half as well, no sum of ambient and lights reaches 1, so a
// lit channel shows its lighting instead of saturating to its material.
void dim_lighting() {
    // Scales the current lights in place, so it has to run after set_gx_state, and running it
    // twice would dim twice.
    for (Light& l : g_gxState.lights) {
        for (float& v : l.color) v *= 0.05f;
    }
}

// Every difference the comparison allows, each with its reason; everything else draws within one step of eight
// bits (the two programs round the same arithmetic in their own order).
struct Allowance {
    // Has to equal the configuration's name in the corpus exactly. A renamed entry would no longer
    // match and would be compared again.
    const char* configuration;
    // Kept for the reader; the comparison does not use it.
    const char* reason;
};
constexpr const char* kCopyOfNoSource =
    "a copy of a generator whose own source is no source: the uber program copies the zero vector, the specialised "
    "one a (0, 0, 0, 1) of its own making, which a texture matrix then moves by its translation";
constexpr Allowance kAllowedDifferences[] = {
    {"texgen type 1 src 14", kCopyOfNoSource},
    {"texgen type 1 src 18", kCopyOfNoSource},
};
constexpr uint32_t kTolerance = 1;

// Lit channels that reach the pixel (the corpus's lit channels pass a TEV stage that zeroes them): each channel
// under every diffuse and attenuation function, 3 included, its alpha part lit with functions of its own, the
// material from the register and the ambient from the vertex or the other way round, in turn.
std::vector<std::pair<std::string, ShaderConfig>> visible_lit_channels() {
    std::vector<std::pair<std::string, ShaderConfig>> out;
    for (uint32_t ch = 0; ch < 2; ++ch) {
        for (int32_t diff = 0; diff < 4; ++diff) {
            for (int32_t attn = 0; attn < 4; ++attn) {
                // Alternates with the sum of channel, diffuse and attenuation. At 1 the colour
                // takes its material from the vertex and its ambient from the register, at 0 the
                // reverse, and the alpha part does the opposite of the colour. Channel 0, diffuse
                // 1, attenuation 0 gives 1.
                const int32_t vertexMaterial = (int32_t(ch) + diff + attn) % 2;
                ShaderConfig c = position_only();
                c.attrs[GX_VA_NRM] = {GX_DIRECT, 3, GX_F32, 12, 0, 0, 0, 0};
                c.attrs[GX_VA_CLR0] = {GX_DIRECT, 4, GX_RGBA8, 24, 0, 0, 0, 0};
                c.attrs[GX_VA_CLR1] = {GX_DIRECT, 4, GX_RGBA8, 28, 0, 0, 0, 0};
                c.vtxStride = 32;
                c.colorChannels[GX_COLOR0 + ch] = {vertexMaterial, 1 - vertexMaterial, diff, attn, 1, {}};
                // The shifts by 1 and by 2, modulo 4, never yield the functions the colour part
                // uses, so a program that lit alpha with the colour's settings would be noticed.
                c.colorChannels[GX_ALPHA0 + ch] = {1 - vertexMaterial, vertexMaterial, (diff + 1) % 4,
                                                   (attn + 2) % 4, 1, {}};
                TevStage& s = c.tevStages[0];
                s.colorD = 10;
                s.alphaD = 5;
                s.channelId = ch == 0 ? GX_COLOR0A0 : GX_COLOR1A1;
                out.emplace_back(fmt::format("lit channel {} diffuse {} attenuation {}, {} material", ch, diff,
                                             attn, vertexMaterial ? "vertex" : "register"),
                                 c);
            }
        }
    }
    return out;
}

bool has_lit_channel(const ShaderConfig& c, const ShaderInfo& info) {
    for (uint32_t ch = 0; ch < 2; ++ch) {
        // A lit channel counts only if a TEV stage samples it, as dimming could not change the
        // picture otherwise. Lighting on either the colour or the alpha part is enough.
        if (info.sampledColorChannels.test(ch) &&
            (c.colorChannels[GX_COLOR0 + ch].lightingEnabled || c.colorChannels[GX_ALPHA0 + ch].lightingEnabled)) {
            return true;
        }
    }
    return false;
}

// Draws each configuration with both programs and compares the targets byte by byte. State and
// vertex data are set up once per pair, and between the two draws only the uniform block and the
// program change. Differences are collected and reported together at the end, so one run shows
// every configuration that deviates.
TEST_F(UberGpu, EveryCorpusConfigurationDrawsThePixelsOfItsSpecialisedShader) {
    std::vector<std::string> differing;
    uint32_t drawn = 0;
    uint32_t dimDrawn = 0;
    std::vector<std::pair<std::string, ShaderConfig>> configurations = shader_corpus();
    for (auto& entry : visible_lit_channels()) configurations.push_back(std::move(entry));
    // Taken by copy, because the key is adjusted below before use.
    for (auto [name, config] : configurations) {
        const auto allowed = std::find_if(std::begin(kAllowedDifferences), std::end(kAllowedDifferences),
                                          [&](const Allowance& a) { return name == a.configuration; });
        if (allowed != std::end(kAllowedDifferences)) continue;
        // As in every key the draw path makes: direct data is the game's big-endian bytes, and a vertex holds
        // all its attributes (some corpus entries add attributes past the stride they were made with).
        for (uint32_t a = 0; a <= GX_VA_TEX7; ++a) {
            AttrConfig& attr = config.attrs[a];
            if (attr.attrType == GX_NONE) continue;
            if (attr.attrType == GX_DIRECT) attr.littleEndian = 0;
            // The order of the tests matters. An index takes one or two bytes, or three times that
            // with nbt3, whatever it points to; a direct matrix index is one byte; what remains is
            // sized by its format.
            const size_t size = attr.attrType == GX_INDEX8    ? (attr.nbt3 ? 3 : 1)
                                : attr.attrType == GX_INDEX16 ? (attr.nbt3 ? 6 : 2)
                                : a <= GX_VA_TEX7MTXIDX       ? 1
                                                              : attr_size(a, attr);
            // Widens the stride to reach the end of the furthest attribute and never narrows it,
            // so padding the corpus entry asked for is kept.
            config.vtxStride = uint8_t(std::max<size_t>(config.vtxStride, attr.offset + size));
        }
        // Must come after the adjustments above, so that the uniform layout belongs to the
        // configuration that is really drawn.
        const ShaderInfo info = build_shader_info(config);
        // Lit channels are drawn again under dim lighting: under the bright lights most of them saturate.
        for (const bool dim : {false, true}) {
            if (dim && !has_lit_channel(config, info)) continue;
            // The state is rebuilt for each pass because dim_lighting changes the lights in place.
            set_gx_state();
            if (dim) dim_lighting();
            // Lighting switches and sources also live in the GX state, and they must match the
            // configuration before either uniform block is built from it.
            g_gxState.colorChannels = config.colorChannels;
            Inputs in = vertices_of(config, dim ? 0.5 : 1.0);
            in.uniform = uniform_bytes([&] { return build_uniform(info); });
            const std::vector<uint8_t> specialised = draw_gx(
                build_shader_source(config, DstAlphaMode::None, NoNormalOutput), in, config.primitive_class());
            in.uniform = uniform_bytes([&] { return build_uber_uniform(config, info); });
            const std::vector<uint8_t> uber = draw_gx(
                build_uber_shader_source(uber_key(config), layout_of({0}), DstAlphaMode::None), in,
                config.primitive_class());
            const std::string drawnAs = dim ? name + " (dim lighting)" : name;
            // Fatal, since the loop below indexes both images with one counter and a failed
            // pipeline returns an empty one.
            ASSERT_EQ(specialised.size(), size_t(kSize * kSize * 4)) << drawnAs;
            ASSERT_EQ(uber.size(), specialised.size()) << drawnAs;
            uint32_t worst = 0;
            size_t where = 0;
            uint32_t count = 0;
            for (size_t i = 0; i < uber.size(); ++i) {
                const uint32_t d = uint32_t(std::abs(int(uber[i]) - int(specialised[i])));
                // Counts the channel values beyond the tolerance and remembers the largest
                // deviation and its position. The report turns the byte position into a linear
                // pixel number and a channel letter: byte 134 is pixel 33, channel b, so column 1
                // of row 1.
                if (d > kTolerance) ++count;
                if (d > worst) worst = d, where = i;
            }
            if (worst > kTolerance) {
                differing.push_back(fmt::format("{}: {} values, worst {} at pixel {} channel {} (uber {}, "
                                                "specialised {})",
                                                drawnAs, count, worst, where / 4, "rgba"[where % 4], uber[where],
                                                specialised[where]));
            }
            // The conditional yields the variable itself, so this increments one of the two
            // counters.
            ++(dim ? dimDrawn : drawn);
        }
    }
    // Guards against a test that passes because it compared nothing, such as after the corpus
    // shrinks or too many names are allowed.
    EXPECT_GT(drawn, 400u);
    // visible_lit_channels alone supplies 2 x 4 x 4 = 32 configurations, so passing this needs at
    // least one lit configuration from the corpus as well.
    EXPECT_GT(dimDrawn, 32u);
    std::string all;
    for (const std::string& d : differing) all += d + "\n";
    EXPECT_TRUE(differing.empty()) << differing.size() << " configurations differ:\n" << all;
}

// ---------------------------------------------------------------------------------------------------------------
// The uber program against GX arithmetic worked out here.

void put_be_f32(std::vector<uint8_t>& out, float v) { put_be32(out, std::bit_cast<uint32_t>(v)); }

// Checks the uber program against results computed on the CPU, so a mistake shared with the
// specialised shader can still be found. Each case draws one triangle over the whole target with
// uniform inputs and reads the centre pixel. Expected values are in eight-bit units and not
// rounded.
TEST_F(UberGpu, DrawsFollowTheGxFormulas) {
    const Vec4 reg1{0.2f, 0.6f, 1.0f, 0.4f};
    const Vec4 reg2{0.8f, 0.2f, 0.4f, 0.9f};
    const Vec4 konst{0.5f, 0.25f, 0.125f, 0.75f};
    const Vec4 fogColor{1.0f, 0.0f, 0.5f, 1.0f};
    // Texel (2, 1) of map 0, as draw_gx fills it.
    const std::array<double, 4> texel{(6 * 37) % 256, (6 * 37 + 71) % 256, (6 * 37 + 142) % 256, (6 * 37 + 213) % 256};
    // The common starting point: one stage that puts out konst colour 0 and its alpha, clamped.
    // The cases override what they test and may rely on the untouched channels still showing
    // konst.
    const auto konstStage = [] {
        ShaderConfig c = position_only();
        c.attrs[GX_VA_POS].littleEndian = 0;
        TevStage& s = c.tevStages[0];
        s.colorD = 14;
        s.kcSel = 12;  // konst colour 0
        s.alphaD = 6;
        s.kaSel = 28;  // its alpha
        s.colorOp.clamp = s.alphaOp.clamp = 1;
        return c;
    };
    const auto to8 = [](double v) { return 255.0 * std::clamp(v, 0.0, 1.0); };
    struct Case {
        const char* name;
        ShaderConfig config;
        std::array<double, 4> want;
        uint32_t colorIndex = 0;  // for the vertex colour case: the array index each vertex names
    };
    std::vector<Case> cases;
    {
        ShaderConfig c = konstStage();
        TevStage& s = c.tevStages[0];
        s.colorA = 2;  // register 1
        s.colorB = 4;  // register 2
        s.colorC = 13;  // one half
        s.colorOp.bias = 2;
        s.colorOp.scale = 1;
        std::array<double, 4> want{};
        // With inputs A and B mixed by one half, plus D, less the bias of one half and then
        // doubled, red is ((0.2 + 0.8) / 2 + 0.5 - 0.5) x 2 = 1, or 255. Green is 0.3, or 76.5,
        // and blue 0.65, or 165.75. Alpha has its own operation, so bias and scale leave it at
        // 0.75.
        for (int k = 0; k < 3; ++k) want[k] = to8(((reg1[k] + reg2[k]) / 2 + konst[k] - 0.5) * 2);
        want[3] = to8(konst[3]);
        cases.push_back({"a lerp of two registers plus konst, biased and scaled", c, want});
    }
    {
        ShaderConfig c = konstStage();
        TevStage& s = c.tevStages[0];
        // Inputs 8 and 4 select the texture colour and alpha. The stage names a coordinate but no
        // map, so there is nothing to sample and white is expected in all four channels.
        s.colorD = 8;
        s.alphaD = 4;
        s.texCoordId = 0;
        cases.push_back({"a stage without a texture map reads white", c, {255, 255, 255, 255}});
    }
    {
        ShaderConfig c = konstStage();
        TevStage& s = c.tevStages[0];
        s.colorD = 8;
        s.alphaD = 4;
        s.texMapId = 0;
        // The matrix has zeros in its variable columns, so any position gives the coordinate
        // (0.625, 0.375). On a 4 by 4 texture that is (2.5, 1.5), the centre of column 2 in row 1,
        // whose values are 222, 37, 108, 179.
        c.texGens[7] = {1, 0, 30, 125, 0, 0};  // texture matrix 0 holds a constant coordinate
        cases.push_back({"a stage without a texture coordinate samples through coordinate 7", c, texel});
    }
    {
        ShaderConfig c = konstStage();
        c.fogType = 0;
        cases.push_back({"fog type 0 leaves the colour", c, {to8(konst[0]), to8(konst[1]), to8(konst[2]), to8(konst[3])}});
    }
    {
        ShaderConfig c = konstStage();
        c.fogType = 4;  // exponential, perspective: 1 - 2^(-8 f) with f = a / (b - depth) - c
        // With the fog values set below, f is 0.3 / 1 - 0.1 = 0.2 and the amount is 1 - 2^-1.6,
        // about 0.67. Red moves from 0.5 towards 1 and lands near 213. Fog leaves alpha alone, so
        // that stays at konst.
        const double f = std::clamp(0.3 / (2.0 - 1.0) - 0.1, 0.0, 1.0);
        const double amount = 1.0 - std::exp2(-8.0 * f);
        std::array<double, 4> want{};
        for (int k = 0; k < 3; ++k) want[k] = to8(konst[k] + (fogColor[k] - konst[k]) * amount);
        want[3] = to8(konst[3]);
        cases.push_back({"exponential fog at depth 1", c, want});
    }
    {
        ShaderConfig c = konstStage();
        // Alpha input 7 is zero. The expected konst colour with alpha 0 differs from the clear
        // colour, which shows the fragment was kept.
        c.tevStages[0].alphaD = 7;
        cases.push_back({"an alpha test of two always keeps an alpha of 0", c, {to8(konst[0]), to8(konst[1]), to8(konst[2]), 0}});
        // Greater than 128, combined by and with a test that passes regardless. Konst 4/8 rounds
        // from 127.5 to 128 and fails, leaving the clear colour, while 5/8 gives 159 and passes.
        // The same configuration is altered between the pushes, which works because each push
        // copies it.
        c.alphaCompare = {4, 128, 0, 7, 0};
        c.tevStages[0].alphaD = 6;
        c.tevStages[0].kaSel = 4;  // 4/8: alpha 128 is not greater than 128
        cases.push_back({"alpha greater than 128 discards 128", c, {64, 128, 191, 255}});
        c.tevStages[0].kaSel = 3;  // 5/8
        cases.push_back({"alpha greater than 128 keeps 159", c, {to8(konst[0]), to8(konst[1]), to8(konst[2]), to8(0.625)}});
    }
    {
        ShaderConfig c = konstStage();
        c.attrs[GX_VA_CLR0] = {GX_INDEX8, 4, GX_RGBA8, 12, 4, 0, 0, 0};
        // Twelve bytes of position and one index byte. The draw loop below recognises the indexed
        // cases by this stride of 13.
        c.vtxStride = 13;
        c.colorChannels[GX_COLOR0].matSrc = 1;
        c.colorChannels[GX_ALPHA0].matSrc = 1;
        TevStage& s = c.tevStages[0];
        s.channelId = GX_COLOR0A0;
        s.colorD = 10;
        s.alphaD = 5;
        cases.push_back({"an indexed colour inside its array", c, {255, 128, 64, 32}, 1});
        // Index 200 with an element size of 4 points to byte 800, while the array buffer holds 16
        // bytes. The read must yield zero.
        cases.push_back({"an indexed colour past the end of the arrays reads zero", c, {0, 0, 0, 0}, 200});
    }

    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        reset_state();
        GXState& gx = g_gxState;
        const Mtx34 identity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
        for (PnMtx& m : gx.pnMtx) m.pos = m.nrm = identity;
        // The zero z row puts all vertices at the same depth, so the fog case has one known depth
        // over the whole target.
        gx.proj = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}}};
        gx.texMtxs[0] = {{{0, 0, 0, 0.625f}, {0, 0, 0, 0.375f}, {0, 0, 0, 1}}};
        gx.renderViewport = gx.logicalViewport = {0, 0, float(kSize), float(kSize), 0, 1};
        gx.numTexGens = 8;
        gx.textureBinds[0].obj.width = gx.textureBinds[0].obj.height = 4;
        gx.colorRegs[1] = reg1;
        gx.colorRegs[2] = reg2;
        gx.kColors[0] = konst;
        gx.fogA = 0.3f;
        gx.fogB = 2.0f;
        gx.fogC = 0.1f;
        gx.fogColor = fogColor;
        gx.colorChannels = tc.config.colorChannels;

        Inputs in;
        // One triangle with corners outside the target covers the full clip square, so the centre
        // pixel lies well inside it.
        for (const auto& [x, y] : {std::pair{-1.0f, -1.0f}, {3.0f, -1.0f}, {-1.0f, 3.0f}}) {
            for (const float f : {x, y, 0.0f}) put_be_f32(in.vbuf, f);
            if (tc.config.vtxStride == 13) in.vbuf.push_back(uint8_t(tc.colorIndex));
        }
        // Element 1 is the colour the first indexed case expects. The final 0xFF bytes reveal a
        // read clamped to the end of the buffer, which would give white instead of zero.
        in.abuf = {0, 0, 0, 0, 255, 128, 64, 32, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
        in.uniform = uniform_bytes([&] { return build_uber_uniform(tc.config, build_shader_info(tc.config)); });
        const std::vector<uint8_t> pixels =
            draw_gx(build_uber_shader_source(uber_key(tc.config), layout_of({0}), DstAlphaMode::None), in,
                    PrimTriangles);
        ASSERT_EQ(pixels.size(), size_t(kSize * kSize * 4));
        // The pixel at column 16 of row 16, with four bytes to a pixel.
        const uint8_t* px = &pixels[(kSize / 2 * kSize + kSize / 2) * 4];
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(double(px[k]), tc.want[k], 1.0) << "channel " << "rgba"[k];
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Matrix indices from vertex bytes, on a device without robust buffer access as the game runs it: both programs
// clamp them, so no byte reads outside the matrix arrays.

class UnguardedGpu : public UberGpu {
protected:
    // Builds a second device with the same features and limits but with Dawn's robustness turned
    // off, then puts it in place of the global device and queue. The globals change only after
    // both requests succeeded, so a failure on the way leaves nothing to restore.
    void SetUp() override {
        UberGpu::SetUp();
        // A fatal failure in the base set-up returns only from that function, so it has to be
        // checked here before going on.
        if (HasFatalFailure()) return;
        // Features and limits are copied from the working device, so that shaders accepted there
        // are accepted here too.
        wgpu::Limits limits{};
        device().GetLimits(&limits);
        wgpu::SupportedFeatures features;
        device().GetFeatures(&features);
        static const char* const kToggles[] = {"disable_robustness"};
        wgpu::DawnTogglesDescriptor toggles{};
        toggles.enabledToggleCount = std::size(kToggles);
        toggles.enabledToggles = kToggles;
        wgpu::DeviceDescriptor desc{};
        desc.nextInChain = &toggles;
        desc.requiredFeatureCount = features.featureCount;
        desc.requiredFeatures = features.features;
        desc.requiredLimits = &limits;
        // An adapter serves one device, and the test build's device keeps robustness: a second adapter, asked
        // for as the start-up asks.
        wgpu::RequestAdapterOptions options{};
        options.featureLevel = wgpu::FeatureLevel::Compatibility;
        options.powerPreference = wgpu::PowerPreference::HighPerformance;
        options.backendType = webgpu::g_backendType;
        wgpu::Adapter adapter;
        const auto onAdapter = [&](wgpu::RequestAdapterStatus status, wgpu::Adapter a, wgpu::StringView) {
            if (status == wgpu::RequestAdapterStatus::Success) adapter = a;
        };
        // Blocks until the callback has run. The callbacks write to locals of this function by
        // reference, so the function must not return before they are done.
        webgpu::g_instance.WaitAny(
            webgpu::g_instance.RequestAdapter(&options, wgpu::CallbackMode::WaitAnyOnly, onAdapter), UINT64_MAX);
        ASSERT_TRUE(adapter);
        wgpu::Device unguarded;
        std::string failure;
        const auto onDevice = [&](wgpu::RequestDeviceStatus status, wgpu::Device d, wgpu::StringView message) {
            if (status == wgpu::RequestDeviceStatus::Success) unguarded = d;
            failure = std::string(message.data, message.length);
        };
        webgpu::g_instance.WaitAny(adapter.RequestDevice(&desc, wgpu::CallbackMode::WaitAnyOnly, onDevice),
                                   UINT64_MAX);
        ASSERT_TRUE(unguarded) << failure;
        // The saved handle doubles as the sign for TearDown that the exchange took place.
        m_guarded = webgpu::g_device;
        m_guardedQueue = webgpu::g_queue;
        webgpu::g_device = unguarded;
        webgpu::g_queue = unguarded.GetQueue();
        // The base set-up made its layouts on the first device, so they have to be made again on
        // the new one.
        make_layout();
    }
    // Undoes SetUp in order: first drop what was made on the second device, then put the first
    // device and queue back, then let the base class clean up with its own device in place.
    void TearDown() override {
        m_pipelines.clear();
        m_textures = nullptr;
        m_quad = nullptr;
        m_layout = m_textureLayout = m_probeLayout = m_drawProbeLayout = nullptr;
        m_emptyGroup = nullptr;
        m_groups.clear();
        m_keep = {};
        m_dummyTexture = nullptr;
        // Null if SetUp stopped before the exchange, in which case the globals still hold their
        // first values.
        if (m_guarded) {
            webgpu::g_device = m_guarded;
            webgpu::g_queue = m_guardedQueue;
        }
        UberGpu::TearDown();
    }

    wgpu::Device m_guarded;
    wgpu::Queue m_guardedQueue;
};

using V3d = std::array<double, 3>;
using V4d = std::array<double, 4>;

double dot4(const V4d& a, const V4d& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]; }
double dot3(const V3d& a, const V3d& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// Divides by the length, so the vector must not be zero.
V3d unit3(const V3d& a) {
    const double l = std::sqrt(dot3(a, a));
    return {a[0] / l, a[1] / l, a[2] / l};
}

// Draws with index bytes inside and beyond the matrix memory and compares both programs with a CPU
// model of the clamped indices. Lighting in the colour channels reveals the position and normal
// matrices, and the sampled texture alpha reveals the texture matrix rows, so one pixel checks
// them all.
TEST_F(UnguardedGpu, MatrixIndicesFromVertexBytesDrawAsTheClampedIndices) {
    // Confirms that the toggle really took effect. With robust access still on, the driver would
    // catch stray indices itself and the test would prove nothing about the programs.
    const std::vector<const char*> toggles = dawn::native::GetTogglesUsed(device().Get());
    ASSERT_TRUE(std::any_of(toggles.begin(), toggles.end(),
                            [](const char* t) { return std::string_view(t) == "disable_robustness"; }));

    // The GX matrix memory: ten position matrices and ten texture matrices, each a scale in x and y and a shift
    // in z (so that any of them keeps the ring below symmetric about the z axis), then the identity rows.
    std::array<V4d, 63> rows{};
    std::array<std::array<V3d, 3>, 10> normals{};
    GXState& gx = g_gxState;
    const auto set_matrix = [&](uint32_t first, double s, double tz) {
        rows[first] = {s, 0, 0, 0};
        rows[first + 1] = {0, s, 0, 0};
        rows[first + 2] = {0, 0, 1, tz};
    };
    // Matrix i occupies rows 3i to 3i + 2 among the position matrices and rows 30 + 3i onwards
    // among the texture matrices. Scale and shift differ for each i, so a neighbouring matrix
    // gives another distance to the light or another coordinate.
    for (uint32_t i = 0; i < 10; ++i) {
        set_matrix(3 * i, 0.6 + 0.04 * i, 0.25 * i - 1.0);
        set_matrix(30 + 3 * i, 0.5 + 0.03 * i, 0.2 - 0.15 * i);
        // A turn about z and a scale of z: normal matrices that keep the symmetry too.
        const double a = std::cos(0.3 + 0.25 * i), b = std::sin(0.3 + 0.25 * i), c = 2.0 + 0.3 * i;
        normals[i] = {{{a, -b, 0}, {b, a, 0}, {0, 0, c}}};
    }
    // Rows 60 to 62 exist in this model but are not copied into the GX state below, which receives
    // rows 0 to 59. The programs' uniform blocks have to supply them.
    rows[60] = {1, 0, 0, 0};
    rows[61] = {0, 1, 0, 0};
    rows[62] = {0, 0, 1, 0};
    const V4d post0 = {0.35, 0, 0, 0.24}, post1 = {0, 0.35, 0, 0.23};

    // Colour channel 0 lit by one spot light on the z axis with signed diffuse; texture coordinate 0 from a
    // constant texture coordinate through the texture matrix the vertex names and post matrix 0.
    ShaderConfig c = position_only();
    c.attrs[GX_VA_POS].littleEndian = 0;
    c.attrs[GX_VA_NRM] = {GX_DIRECT, 3, GX_F32, 12, 0, 0, 0, 0};
    c.attrs[GX_VA_TEX0] = {GX_DIRECT, 2, GX_F32, 24, 0, 0, 0, 0};
    c.attrs[GX_VA_PNMTXIDX] = {GX_DIRECT, 1, 0, 32, 0, 0, 0, 0};
    c.attrs[GX_VA_TEX0MTXIDX] = {GX_DIRECT, 1, 0, 33, 0, 0, 0, 0};
    // Position 12 bytes, normal 12, texture coordinate 8 and two index bytes make 34; two bytes of
    // padding bring it to 36.
    c.vtxStride = 36;
    c.colorChannels[GX_COLOR0] = {0, 0, 1, 1, 1, {}};
    c.texGens[0] = {1, 4, 60, 64, 0, 0};
    TevStage& s = c.tevStages[0];
    // Colour comes from the lit channel and alpha from the texture, so the effects of the two
    // index bytes can be told apart in the result.
    s.colorD = 10;
    s.channelId = GX_COLOR0A0;
    s.alphaD = 4;
    s.texCoordId = 0;
    s.texMapId = 0;

    const double kRadius = 2.0, kHeight = -1.0;
    const V3d n0{0.6, 0.0, 0.8};
    const double s0 = 0.3, t0 = 0.55;
    const V3d lightPos{0, 0, 3}, lightColor{0.5, 0.35, 0.2}, distAtt{0.5, 0.2, 0.05};
    const V3d amb{0.1, 0.15, 0.2}, mat{0.9, 0.8, 0.7};

    reset_state();
    for (uint32_t i = 0; i < 10; ++i) {
        for (uint32_t r = 0; r < 3; ++r) {
            for (uint32_t k = 0; k < 4; ++k) {
                gx.pnMtx[i].pos[r][k] = float(rows[3 * i + r][k]);
                gx.texMtxs[i][r][k] = float(rows[30 + 3 * i + r][k]);
                gx.pnMtx[i].nrm[r][k] = k < 3 ? float(normals[i][r][k]) : 0.0f;
            }
        }
    }
    gx.postMtxs[0] = {
        {{float(post0[0]), 0, 0, float(post0[3])}, {0, float(post1[1]), 0, float(post1[3])}, {0, 0, 1, 0}}};
    // Scales the ring of radius 2 to clip units. Even the smallest matrix scale, 0.6, leaves the
    // triangle reaching 0.3 from the centre on its closest side, which is almost five pixels, so
    // the centre pixel stays covered.
    gx.proj = {{{float(1 / kRadius), 0, 0, 0}, {0, float(1 / kRadius), 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}}};
    gx.renderViewport = gx.logicalViewport = {0, 0, float(kSize), float(kSize), 0, 1};
    gx.numTexGens = 1;
    gx.textureBinds[0].obj.width = gx.textureBinds[0].obj.height = 4;
    // The angle coefficients {1, 0, 0} make the spot factor a constant 1, which is why the
    // expected lighting below contains only the distance attenuation.
    gx.lights[0] = {{float(lightPos[0]), float(lightPos[1]), float(lightPos[2]), 0}, {0, 0, -1, 0},
                    {float(lightColor[0]), float(lightColor[1]), float(lightColor[2]), 1}, {1, 0, 0, 0},
                    {float(distAtt[0]), float(distAtt[1]), float(distAtt[2]), 0}};
    gx.channelColors[GX_COLOR0] = {{float(mat[0]), float(mat[1]), float(mat[2]), 1},
                                   {float(amb[0]), float(amb[1]), float(amb[2]), 1}, 1};
    gx.colorChannels = c.colorChannels;
    // Past the block, a value of no matrix: an index read unclamped lands there or in the next member.
    const auto padded = [](std::vector<uint8_t> block) {
        // The fill begins where the real block ends. Blocks must not exceed 8192 bytes, since the
        // resize would cut off a longer one.
        const size_t used = block.size();
        block.resize(8192);
        for (size_t at = used; at + 4 <= block.size(); at += 4) {
            const uint32_t bits = std::bit_cast<uint32_t>(0.7f);
            std::memcpy(&block[at], &bits, 4);
        }
        return block;
    };
    struct Programs {
        std::string specialised, uber;
        std::vector<uint8_t> specialisedBlock, uberBlock;
    };
    // With the position matrix index in the vertex, and without it (the current matrix of the draw).
    std::array<Programs, 2> programs;
    // The flag is also the array index: element 1 holds the programs that read the matrix index
    // from the vertex, element 0 those that use the draw's current matrix.
    for (const bool vertexIndex : {true, false}) {
        ShaderConfig config = c;
        // Clearing the attribute leaves stride and offsets as they are, so both variants read the
        // same vertex bytes and one of them ignores byte 32.
        if (!vertexIndex) config.attrs[GX_VA_PNMTXIDX] = {};
        const ShaderInfo info = build_shader_info(config);
        programs[vertexIndex] = {build_shader_source(config, DstAlphaMode::None, NoNormalOutput),
                                 build_uber_shader_source(uber_key(config), layout_of({0}), DstAlphaMode::None),
                                 padded(uniform_bytes([&] { return build_uniform(info); })),
                                 padded(uniform_bytes([&] { return build_uber_uniform(config, info); }))};
    }

    // The rule both programs keep: position matrix min(byte / 3, 20) (the current matrix min(index, 20)), its
    // normal matrix min(that, 9), and each texture matrix row min(row, 62).
    const auto frac = [](double v) { return v - std::floor(v); };
    const auto texel_index = [&](double coord) {
        // Repeat wrapping keeps the fractional part, and times 4 gives the position in texels. The
        // check keeps the coordinate at least a tenth of a texel from an edge, so that rounding on
        // the GPU cannot select the neighbour.
        const double x = frac(coord) * 4.0;
        EXPECT_LT(std::abs(frac(x) - 0.5), 0.4) << "the case's coordinate lies on a texel edge";
        return uint32_t(x);
    };
    // Computes the colour of vertex 0. The caller passes p already clamped to 0 to 20, whereas
    // texByte comes in raw and is clamped here, once for each of its two rows.
    const auto expected = [&](uint32_t p, uint32_t texByte) {
        const V4d vertex{kRadius, 0, kHeight, 1};
        // Matrices 10 to 19 run into the texture matrix rows: p = 14 reads rows 42 to 44, which is
        // texture matrix 4. p = 20 gives the identity rows.
        const V3d mv{dot4(rows[3 * p], vertex), dot4(rows[3 * p + 1], vertex), dot4(rows[3 * p + 2], vertex)};
        // There are ten normal matrices, so position matrices above 9 share the last one.
        const auto& n = normals[std::min(p, 9u)];
        const V3d normal = unit3({dot3(n[0], n0), dot3(n[1], n0), dot3(n[2], n0)});
        const V3d toLight{lightPos[0] - mv[0], lightPos[1] - mv[1], lightPos[2] - mv[2]};
        const double dist = std::sqrt(dot3(toLight, toLight));
        const V3d ldir{toLight[0] / dist, toLight[1] / dist, toLight[2] / dist};
        const double attn = 1.0 / (distAtt[0] + distAtt[1] * dist + distAtt[2] * dist * dist);
        // Not clamped at zero, because the channel uses signed diffuse, where a surface facing
        // away from the light darkens the result.
        const double diff = dot3(ldir, normal);
        std::array<double, 4> want{};
        for (int k = 0; k < 3; ++k) {
            const double lit = amb[k] + attn * diff * lightColor[k];
            // Near 0 or 1 the clamp would hide which matrix was used, so this ensures that the
            // chosen values keep the lighting between the limits.
            EXPECT_TRUE(lit > 0.02 && lit < 0.98) << "the case's lighting saturates";
            want[k] = 255.0 * mat[k] * std::clamp(lit, 0.0, 1.0);
        }
        const V4d src{s0, t0, 1, 1};
        // Bytes from 62 up clamp both rows to row 62, giving the coordinate (1, 1). The post
        // matrix makes that 0.59 and 0.58, which is column 2 and row 2, texel 10, with alpha (370
        // + 213) mod 256 = 71. Byte 61 reads rows 61 and 62, so only its second row is at the
        // limit.
        const double sc = dot4(rows[std::min(texByte, 62u)], src);
        const double tc = dot4(rows[std::min(texByte + 1, 62u)], src);
        const V4d coord{sc, tc, 1, 1};
        const uint32_t texel = texel_index(dot4(post1, coord)) * 4 + texel_index(dot4(post0, coord));
        want[3] = double((texel * 37 + 213) % 256);  // map 0's alpha as draw_gx fills it
        return want;
    };

    struct Case {
        bool vertexIndex;
        uint32_t matrix;  // the vertex's index byte, or the draw's current matrix
        uint32_t texByte;
    };
    // The vertex bytes cover both sides of each limit: 29 / 3 = 9 is the last matrix with a normal
    // matrix of its own and 30 / 3 = 10 the first without; 62 gives 20, while 63, 90 and 255 must
    // clamp to 20. The current matrix is not divided by 3, so 9 is used directly and 21 clamps to
    // 20.
    const Case cases[] = {{true, 0, 57},   {true, 29, 60},  {true, 30, 61},  {true, 44, 59},  {true, 62, 62},
                          {true, 63, 63},  {true, 90, 64},  {true, 255, 255}, {false, 9, 60}, {false, 21, 62}};
    for (const Case& tc : cases) {
        // Three vertices a third of a turn apart about the z axis, which holds the light: each is lit alike, so
        // every pixel has the colour of vertex 0.
        Inputs in;
        for (int k = 0; k < 3; ++k) {
            const double a = 2.0 * M_PI * k / 3.0, ca = std::cos(a), sa = std::sin(a);
            for (const double f : {kRadius * ca, kRadius * sa, kHeight}) put_be_f32(in.vbuf, float(f));
            // The normal turns by the same angle as the position, which keeps the angle to the
            // light equal at the three vertices.
            for (const double f : {n0[0] * ca - n0[1] * sa, n0[0] * sa + n0[1] * ca, n0[2]}) {
                put_be_f32(in.vbuf, float(f));
            }
            put_be_f32(in.vbuf, float(s0));
            put_be_f32(in.vbuf, float(t0));
            // Byte 32 is the position matrix index, byte 33 the texture matrix index and the last
            // two are padding, in the layout declared above.
            for (const uint32_t b : {tc.vertexIndex ? tc.matrix : 0u, tc.texByte, 0u, 0u}) {
                in.vbuf.push_back(uint8_t(b));
            }
        }
        // Left at 0 when the vertex carries the index, so a program that ignored the byte would
        // draw with matrix 0 and give a different result in the cases whose matrix is not 0.
        in.imm[1] = tc.vertexIndex ? 0 : tc.matrix;  // current_pnmtx
        const std::array<double, 4> want =
            expected(std::min(tc.vertexIndex ? tc.matrix / 3 : tc.matrix, 20u), tc.texByte);
        const Programs& p = programs[tc.vertexIndex];
        for (const auto& [program, text, block] :
             {std::tuple{"specialised", &p.specialised, &p.specialisedBlock}, {"uber", &p.uber, &p.uberBlock}}) {
            SCOPED_TRACE(fmt::format("{} program, {} {}, texture matrix byte {}", program,
                                     tc.vertexIndex ? "matrix index byte" : "current matrix", tc.matrix, tc.texByte));
            in.uniform = *block;
            const std::vector<uint8_t> pixels = draw_gx(*text, in, PrimTriangles);
            ASSERT_EQ(pixels.size(), size_t(kSize * kSize * 4));
            const uint8_t* px = &pixels[(kSize / 2 * kSize + kSize / 2) * 4];
            // Twice the tolerance of the formula test above, on account of the longer chain here
            // through normalisation, a square root and a division.
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(double(px[k]), want[k], 2.0) << "channel " << "rgba"[k];
        }
    }
}

}  // namespace
}  // namespace kiln::gx::test
