// The vertex stage of the specialised shader: GX attributes fetched from the raw vertex bytes and arrays, the
// model-view transform through the GX matrix memory, projection and depth range, line and point expansion, and
// the texture-coordinate generators.
#include "kiln/gx/draw.h"
#include "kiln/gx/shader_internal.h"

#include <array>

namespace kiln::gx {

// The initialiser comes from the included file, so that file must hold string literal text and
// nothing that ends the statement; the semicolon stands after the include.
const std::string_view kShaderHelpers =
#include "kiln/gx/shader_helpers.inc"
    ;

namespace {

// Eight type values count as bump, one per light: emit_texgen takes type - 2 as the light index,
// so type 5 reads light 3.
bool is_bump(int32_t type) { return type >= 2 && type <= 9; }

// The array starts are packed four to a vector, counted from the position: GX_VA_POS + 5 gives
// imm.array_start1.y. The subtraction is unsigned, so an attribute numbered below GX_VA_POS would
// wrap round to a huge index.
std::string array_start(uint32_t attr) {
    return fmt::format("imm.array_start{}.{}", (attr - GX_VA_POS) / 4, "xyzw"[(attr - GX_VA_POS) % 4]);
}

// The position and position-matrix index loads at one vertex number.
std::string load_at(const ShaderConfig& config, uint32_t attr, std::string_view indexName) {
    // A position has no default expression in vtx_attr, so a draw without one ends here instead of
    // producing a shader.
    if (attr == GX_VA_POS && config.attrs[GX_VA_POS].attrType == GX_NONE) {
        ShaderLog.fatal("unmapped vtx attr {}", attr_name(GX_VA_POS));
    }
    return attr_load(config, attr, indexName);
}

}  // namespace

// Builds the byte address as shader text and names the buffer it applies to. indexOffset moves the
// place in the vertex where the index is read; dataOffset moves within the array element it
// selects. With a vertex stride of 12, offset 4 and array stride 6, an indexed attribute reads its
// index at vtx_start + vertex * 12 + 4, multiplies it by 6 and adds the array start.
AttrAddress attr_address(const AttrConfig& attr, uint32_t attrIndex, std::string_view indexName, uint32_t vtxStride,
                         uint32_t indexOffset, uint32_t dataOffset) {
    switch (attr.attrType) {
    case GX_INDEX8:
        return {fmt::format("{} + raw_fetch_u8_1(&vbuf, imm.vtx_start + {} * {}u + {}u) * {}u + {}u",
                            array_start(attrIndex), indexName, vtxStride, attr.offset + indexOffset, attr.arrayStride,
                            dataOffset),
                "abuf", attr.littleEndian != 0};
    // The index sits in the vertex bytes and is read with a fixed false for its byte order;
    // attr.littleEndian describes the array data alone and is handed back for the caller's fetch.
    case GX_INDEX16:
        return {fmt::format("{} + raw_fetch_u16_1(&vbuf, imm.vtx_start + {} * {}u + {}u, false) * {}u + {}u",
                            array_start(attrIndex), indexName, vtxStride, attr.offset + indexOffset, attr.arrayStride,
                            dataOffset),
                "abuf", attr.littleEndian != 0};
    // Inline data needs no indirection, so all three offsets fold into one constant. GX_NONE would
    // also land here, which is why callers test for it first.
    default:
        return {fmt::format("imm.vtx_start + {} * {}u + {}u", indexName, vtxStride,
                            attr.offset + indexOffset + dataOffset),
                "vbuf", false};
    }
}

// Two and three components are put together from single fetches 2 bytes apart, other counts go to
// the helper named after the count. The address text is repeated and gets " + 2u" or " + 4u"
// appended without brackets, so it must be a plain sum, as attr_address makes it.
std::string fetch_fixed16_attr(std::string_view prefix, const AttrConfig& attr, std::string_view buffer,
                               std::string_view address, bool littleEndian) {
    const bool le = littleEndian;
    if (attr.cnt == 3) {
        return fmt::format("vec3f({}_1(&{}, {} + 0u, {}u, {}), {}_1(&{}, {} + 2u, {}u, {}), {}_1(&{}, {} + 4u, {}u, {}))",
                           prefix, buffer, address, attr.frac, le, prefix, buffer, address, attr.frac, le, prefix,
                           buffer, address, attr.frac, le);
    }
    if (attr.cnt == 2) {
        return fmt::format("vec2f({}_1(&{}, {} + 0u, {}u, {}), {}_1(&{}, {} + 2u, {}u, {}))", prefix, buffer, address,
                           attr.frac, le, prefix, buffer, address, attr.frac, le);
    }
    return fmt::format("{}_{}(&{}, {}, {}u, {})", prefix, attr.cnt, buffer, address, attr.frac, le);
}

std::string fetch_attr(const AttrConfig& attr, std::string_view buffer, std::string_view address, bool littleEndian) {
    switch (attr.compType) {
    case GX_U8: return fmt::format("fetch_u8_{}(&{}, {}, {}, {})", attr.cnt, buffer, address, attr.frac, littleEndian);
    case GX_S8: return fmt::format("fetch_s8_{}(&{}, {}, {}, {})", attr.cnt, buffer, address, attr.frac, littleEndian);
    case GX_U16: return fetch_fixed16_attr("fetch_u16", attr, buffer, address, littleEndian);
    case GX_S16: return fetch_fixed16_attr("fetch_s16", attr, buffer, address, littleEndian);
    case GX_F32: return fmt::format("fetch_f32_{}(&{}, {}, {})", attr.cnt, buffer, address, littleEndian);
    // This type yields a vec4f of four normalised bytes whatever the count says; cnt, frac and the
    // byte order do not enter.
    case 5: return fmt::format("unpack4x8unorm(load_u32_raw(&{}, {}))", buffer, address);
    default: break;
    }
    // No return follows, so the fatal call must not come back.
    ShaderLog.fatal("fetch_attr: Unimplemented {}", comp_type_name(attr.compType));
}

// Gives the expression that fetches an attribute at the vertex named by indexName, or the vtx_attr
// fallback when the draw lacks it. Positions come out as vec3f and texture coordinates as vec2f
// even when the data has one component fewer, so later text need not know the count.
std::string attr_load(const ShaderConfig& config, uint32_t attrIndex, std::string_view indexName) {
    // The range test comes first because it guards the array access; larger numbers are stopped by
    // the fatal below, before attrs is indexed again.
    if (attrIndex < GX_VA_MAX_ATTR && config.attrs[attrIndex].attrType == GX_NONE) {
        return vtx_attr(config, attrIndex);
    }
    if (attrIndex > GX_VA_TEX7) ShaderLog.fatal("attr_load: Unimplemented {}", attr_name(attrIndex));
    const AttrConfig& attr = config.attrs[attrIndex];
    const AttrAddress a = attr_address(attr, attrIndex, indexName, config.vtxStride, 0, 0);
    // Matrix indices come from vertex bytes and the device runs without robust buffer access: clamped to the
    // arrays, as the uber program does.
    if (attrIndex == GX_VA_PNMTXIDX) return fmt::format("min(raw_fetch_u8_1(&{}, {}) / 3u, 20u)", a.buffer, a.expr);
    // Texture matrix indices stay raw row numbers, whereas the position index is divided by 3 into
    // a matrix slot. They are clamped at their use in row_of, so a generator may start at a row
    // that is no multiple of 3.
    if (attrIndex <= GX_VA_TEX7MTXIDX) return fmt::format("raw_fetch_u8_1(&{}, {})", a.buffer, a.expr);
    if (attrIndex == GX_VA_CLR0 || attrIndex == GX_VA_CLR1) {
        // Indexed directly by compType, so the order of the names must follow the colour component
        // type values; a value past the end stops generation.
        static constexpr const char* kColorFetch[] = {"fetch_rgb565", "fetch_rgb8", "fetch_rgbx8",
                                                      "fetch_rgba4",  "fetch_rgba6", "fetch_rgba8"};
        if (attr.compType >= std::size(kColorFetch)) {
            ShaderLog.fatal("fetch_color_attr: Unimplemented {}", comp_type_name(attr.compType));
        }
        return fmt::format("{}(&{}, {}, {})", kColorFetch[attr.compType], a.buffer, a.expr, a.littleEndian);
    }
    // A copy, because the count may be cut for the fetch while the padding tests below still need
    // the configured one.
    AttrConfig read = attr;
    if (attrIndex == GX_VA_NRM && read.cnt > 3) read.cnt = 3;  // NBT: the normal is the first third
    const std::string value = fetch_attr(read, a.buffer, a.expr, a.littleEndian);
    if (attrIndex == GX_VA_POS && attr.cnt == 2) return fmt::format("vec3f({}, 0.0)", value);
    if (attrIndex >= GX_VA_TEX0 && attr.cnt == 1) return fmt::format("vec2f({}, 0.0)", value);
    return value;
}

// Names the variable that holds an attribute, or a constant when the draw lacks it.
// emit_vertex_setup uses this same result as the left side of its declarations, so names cannot
// drift apart; calling it for a present attribute before that text is emitted would name something
// undeclared.
std::string vtx_attr(const ShaderConfig& config, uint32_t attrIndex) {
    const bool present = attrIndex < GX_VA_MAX_ATTR && config.attrs[attrIndex].attrType != GX_NONE;
    if (attrIndex == GX_VA_PNMTXIDX) return present ? "in_pnmtxidx" : "min(imm.current_pnmtx, 20u)";
    if (attrIndex <= GX_VA_TEX7MTXIDX) {
        // An absent texture matrix index, like an absent position below, has no fallback and drops
        // through to the fatal at the end.
        if (present) return fmt::format("in_texmtxidx{}", attrIndex - GX_VA_TEX0MTXIDX);
    } else if (attrIndex == GX_VA_POS) {
        if (present) return "in_pos";
    } else if (attrIndex == GX_VA_NRM) {
        return present ? "in_nrm" : "vec3f(1.0, 0.0, 0.0)";
    } else if (attrIndex <= GX_VA_CLR1) {
        return present ? fmt::format("in_clr{}", attrIndex - GX_VA_CLR0) : "vec4f(0.0, 0.0, 0.0, 0.0)";
    } else if (attrIndex <= GX_VA_TEX7) {
        return present ? fmt::format("in_tex{}_uv", attrIndex - GX_VA_TEX0) : "vec2f(0.0, 0.0)";
    } else if (present) {
        ShaderLog.fatal("unhandled vtx attr {}", attr_name(attrIndex));
    }
    ShaderLog.fatal("unmapped vtx attr {}", attr_name(attrIndex));
}

// Fetches the second or third vector of a nine-component normal. The slice number n skips n
// vectors of data: with two-byte components, n = 1 starts 6 bytes in and n = 2 starts 12 bytes in.
// Without such a normal the result is a zero vector, so the text still compiles.
std::string attr_load_nbt_slice(const ShaderConfig& config, NbtSlice slice, std::string_view indexName) {
    const AttrConfig& normal = config.attrs[GX_VA_NRM];
    if (normal.attrType == GX_NONE || normal.cnt != 9) return "vec3f(0.0, 0.0, 0.0)";
    const auto n = static_cast<uint32_t>(slice);
    uint32_t indexOffset = 0;
    // With nbt3 each of the three vectors has an index of its own, stored one after another, so
    // the index read moves on by n indices of 1 or 2 bytes. Otherwise one index serves all three
    // and stays put.
    if (normal.nbt3 && normal.attrType == GX_INDEX8) indexOffset = n;
    else if (normal.nbt3 && normal.attrType == GX_INDEX16) indexOffset = 2 * n;
    const uint32_t dataOffset = n * 3 * comp_type_size(GX_VA_NRM, normal.compType);
    const AttrAddress a = attr_address(normal, GX_VA_NRM, indexName, config.vtxStride, indexOffset, dataOffset);
    AttrConfig read = normal;
    read.cnt = 3;
    return fetch_attr(read, a.buffer, a.expr, a.littleEndian);
}

// Writes the start of the vertex body: the vertex numbers, one in_ variable per attribute, then
// the binormal and tangent. It has to run before emit_position_and_normal, which appends to the
// same body and uses in_pnmtxidx, use_b and the mv_pos variables declared here.
void emit_vertex_setup(ShaderGen& gen) {
    const ShaderConfig& config = gen.config;
    std::string& body = gen.text.vertexBody1;
    const uint8_t cls = gen.primitive_class();
    std::string_view indexName = "vidx";
    if (cls == PrimTriangles) {
        // Later text names in_pnmtxidx unconditionally. When the attribute exists the loop below
        // declares it; when it does not, this line does, from the current matrix.
        if (!gen.has_attr(GX_VA_PNMTXIDX)) {
            append(body, "    let in_pnmtxidx = {};\n", vtx_attr(config, GX_VA_PNMTXIDX));
        }
    } else {
        // Points and lines are drawn as one instance per primitive: the instance number selects
        // the source vertices and vidx becomes the corner of the expanded quad.
        gen.text.vertexInputs += ", @builtin(instance_index) iidx: u32";
        indexName = "in_vidx";
        if (cls == PrimPoints) {
            body += "    let in_vidx = iidx;\n";
            append(body, "    let in_pos = {};\n", load_at(config, GX_VA_POS, "in_vidx"));
            append(body, "    let in_pnmtxidx = {};\n", attr_load(config, GX_VA_PNMTXIDX, "in_vidx"));
            body += "    let mv_pos = vec4f(in_pos, 1.0) * ubuf.postex_mtx[in_pnmtxidx];\n";
        } else {
            // Corners 0 and 1 belong to the first end of the line, corners 2 and up to the second.
            body += "    let use_b = vidx >= 2u;\n";
            // Separate lines use two vertices each, strips share them: instance 3 joins vertices 6
            // and 7 in the first case, 3 and 4 in the second.
            append(body, "    let vidx_a = iidx * {}u;\n", cls == PrimLines ? 2 : 1);
            body += "    let vidx_b = vidx_a + 1u;\n";
            body += "    let in_vidx = select(vidx_a, vidx_b, use_b);\n";
            // Every corner loads both ends, not just its own, because the direction of the line on
            // screen depends on both.
            append(body, "    let pos_a = {};\n", load_at(config, GX_VA_POS, "vidx_a"));
            append(body, "    let pos_b = {};\n", load_at(config, GX_VA_POS, "vidx_b"));
            body += "    let in_pos = select(pos_a, pos_b, use_b);\n";
            append(body, "    let pnmtxidx_a = {};\n", attr_load(config, GX_VA_PNMTXIDX, "vidx_a"));
            append(body, "    let pnmtxidx_b = {};\n", attr_load(config, GX_VA_PNMTXIDX, "vidx_b"));
            body += "    let in_pnmtxidx = select(pnmtxidx_a, pnmtxidx_b, use_b);\n";
            body += "    let mv_pos_a = vec4f(pos_a, 1.0) * ubuf.postex_mtx[pnmtxidx_a];\n";
            body += "    let mv_pos_b = vec4f(pos_b, 1.0) * ubuf.postex_mtx[pnmtxidx_b];\n";
            body += "    let mv_pos = select(mv_pos_a, mv_pos_b, use_b);\n";
        }
    }

    for (uint32_t a = GX_VA_PNMTXIDX; a <= GX_VA_TEX7; ++a) {
        if (!gen.has_attr(a)) continue;
        // The code above has already declared these two for points and lines, and WGSL refuses a
        // second declaration of the same name in one scope.
        if (cls != PrimTriangles && (a == GX_VA_PNMTXIDX || a == GX_VA_POS)) continue;
        append(body, "    let {} = {};\n", vtx_attr(config, a), attr_load(config, a, indexName));
    }

    bool binormal = false;
    bool tangent = false;
    for (uint32_t t = 0; t < 8; ++t) {
        if (!gen.info.sampledTexCoords.test(t)) continue;
        const TexGen& tg = config.texGens[t];
        // A bump generator needs both vectors; sources 2 and 3 need one each. Generators that are
        // not sampled are skipped, so their fetches are not emitted.
        binormal |= is_bump(tg.type) || tg.src == 2;
        tangent |= is_bump(tg.type) || tg.src == 3;
    }
    if (binormal) {
        append(body, "    let in_binrm = {};\n",
               gen.info.usesNbtCache ? "ubuf.nbt_cache[0].xyz"
                                     : attr_load_nbt_slice(config, NbtSlice::Binormal, indexName));
    }
    if (tangent) {
        append(body, "    let in_tangent = {};\n",
               gen.info.usesNbtCache ? "ubuf.nbt_cache[1].xyz"
                                     : attr_load_nbt_slice(config, NbtSlice::Tangent, indexName));
    }
}

// Writes the clip position and the view-space normal. Triangles are projected directly; points and
// lines are widened by a pixel offset turned into clip space, after which all of them share the
// depth mapping and the normal code.
void emit_position_and_normal(ShaderGen& gen) {
    const ShaderConfig& config = gen.config;
    std::string& body = gen.text.vertexBody1;
    const uint8_t cls = gen.primitive_class();
    if (cls == PrimTriangles) {
        if (!gen.has_attr(GX_VA_POS)) ShaderLog.fatal("unmapped vtx attr {}", attr_name(GX_VA_POS));
        body += "    let mv_pos = vec4f(in_pos, 1.0) * ubuf.postex_mtx[in_pnmtxidx];\n";
        body += "    out.pos = vec4f(mv_pos, 1.0) * ubuf.proj;\n";
    } else {
        // Widths are given in logical pixels and scaled to the rendered size: a 640 by 480
        // viewport rendered at 1280 by 960 doubles them. The max keeps an empty logical viewport
        // from dividing by zero.
        body += "    let viewport_scale = ubuf.render_viewport_size / max(ubuf.logical_viewport_size, vec2f(1.0));\n";
        if (cls == PrimPoints) {
            // Corners 0 to 3 go to (-,-), (+,-), (-,+) and (+,+). Device coordinates span 2 across
            // the viewport, so a point of 8 pixels on a width of 640 moves each corner by 4 * 2 /
            // 640 = 0.0125. Multiplying by clip.w cancels the later perspective divide and keeps
            // the size constant on screen.
            body += "    let clip = vec4f(mv_pos, 1.0) * ubuf.proj;\n"
                    "    let point_size = ubuf.line_width * min(viewport_scale.x, viewport_scale.y);\n"
                    "    let x_sign = select(-1.0, 1.0, (vidx & 1u) == 1u);\n"
                    "    let y_sign = select(-1.0, 1.0, vidx >= 2u);\n"
                    "    let offset_px = vec2f(x_sign, y_sign) * point_size / 2.0;\n"
                    "    let offset_ndc = offset_px * 2.0 / ubuf.render_viewport_size;\n"
                    "    out.pos = vec4f(clip.xy + offset_ndc * clip.w, clip.zw);\n";
        } else {
            // The direction is measured in pixels, not device coordinates, so the width stays even
            // when the viewport is not square. Odd corners go to one side of the line and even
            // ones to the other. Ends that coincide would make normalize divide by zero; they keep
            // the direction (1, 0) instead.
            body += "    let clip_a = vec4f(mv_pos_a, 1.0) * ubuf.proj;\n"
                    "    let clip_b = vec4f(mv_pos_b, 1.0) * ubuf.proj;\n"
                    "    let ndc_a = clip_a.xy / clip_a.w;\n"
                    "    let ndc_b = clip_b.xy / clip_b.w;\n"
                    "    let delta_px = (ndc_b - ndc_a) / 2.0 * ubuf.render_viewport_size;\n"
                    "    var dir_px = vec2f(1.0, 0.0);\n"
                    "    if (dot(delta_px, delta_px) > 1e-10) {\n"
                    "        dir_px = normalize(delta_px);\n"
                    "    }\n"
                    "    let perp_px = vec2f(-dir_px.y, dir_px.x);\n"
                    "    let line_width = ubuf.line_width * min(viewport_scale.x, viewport_scale.y);\n"
                    "    let offset_px = perp_px * line_width / 2.0 * select(-1.0, 1.0, (vidx & 1u) == 1u);\n"
                    "    let offset_ndc = offset_px * 2.0 / ubuf.render_viewport_size;\n"
                    "    let clip_base = select(clip_a, clip_b, use_b);\n"
                    "    out.pos = vec4f(clip_base.xy + offset_ndc * clip_base.w, clip_base.zw);\n";
        }
    }
    // Only depths inside the clip volume are remapped, so geometry outside it is still clipped.
    // After the divide the result is x + y * depth: with a range of (0.5, 0.5), depth 0.5 becomes
    // 0.75. The clamp stops the mapping from pushing a visible vertex out of the volume.
    body += "    if (out.pos.z >= 0.0 && out.pos.z <= out.pos.w) {\n"
            "        out.pos.z = clamp(out.pos.w * ubuf.depth_range.x + out.pos.z * ubuf.depth_range.y, 0.0, "
            "out.pos.w);\n"
            "    }\n";
    // The position index can reach 20 but the normal matrices are addressed up to 9, hence the
    // second clamp. The w of 0 leaves translation out.
    append(body, "    let nrm_tmp = vec4f({}, 0.0) * ubuf.nrm_mtx[min(in_pnmtxidx, 9u)];\n", vtx_attr(config, GX_VA_NRM));
    body += "    var mv_nrm = nrm_tmp;\n"
            "    if (dot(nrm_tmp, nrm_tmp) > 1e-10) {\n"
            "        mv_nrm = normalize(nrm_tmp);\n"
            "    }\n";
    // Lit draws declare the normal output too: the fragment's normal attachment reads it whenever it exists.
    if (gen.normalLocation != NoNormalOutput && gen.has_attr(GX_VA_NRM)) {
        gen.add_output("mv_nrm: vec3f");
        body += "    out.mv_nrm = mv_nrm;\n";
    }
}

namespace {

// The source vector of generator t. A copy of another generator's source reads its variable when that one is
// already written, else repeats its expression, so that the text never names an undeclared variable.
std::string texgen_source(const ShaderGen& gen, uint32_t t, uint32_t depth) {
    const ShaderConfig& config = gen.config;
    const int32_t src = config.texGens[t].src;
    switch (src) {
    case 0: return fmt::format("vec4f({}, 1.0)", vtx_attr(config, GX_VA_POS));
    case 1: return fmt::format("vec4f({}, 1.0)", vtx_attr(config, GX_VA_NRM));
    case 2: return "vec4f(in_binrm, 1.0)";
    case 3: return "vec4f(in_tangent, 1.0)";
    // These read the colour outputs, so the text that sets out.cc0 and out.cc1 must stand before
    // the generators' text.
    case 19: return "out.cc0";
    case 20: return "out.cc1";
    default: break;
    }
    if (src >= 4 && src <= 11) {
        return fmt::format("vec4f({}, 1.0, 1.0)", vtx_attr(config, GX_VA_TEX0 + static_cast<uint32_t>(src - 4)));
    }
    // A generator without a source (21: none set, so a coordinate the GX does not generate) gives nothing rather
    // than ending the process, as does a copy of one.
    if (src == 21 || (depth > 0 && (src < 0 || src > 20))) return "vec4f(0.0, 0.0, 0.0, 1.0)";
    if (src >= 12 && src <= 18) {
        const auto other = static_cast<uint32_t>(src - 12);
        // tc holds a generator's source before its matrix, so reading it equals repeating the
        // expression. The shortcut holds at depth 0 alone, where t is the generator being written;
        // deeper down, t is a link in the chain and says nothing about what is declared.
        if (depth == 0 && other < t && gen.info.sampledTexCoords.test(other) && !is_bump(config.texGens[other].type)) {
            return fmt::format("tc{}", other);
        }
        // The depth limit ends circular copies: generator 0 with source 12 names itself and, after
        // eight steps, gets the constant.
        if (depth < 8) return texgen_source(gen, other, depth + 1);
        return "vec4f(0.0, 0.0, 0.0, 1.0)";
    }
    ShaderLog.fatal("unhandled tcg src {}", src);
}

// A matrix row named by vertex data: rows past the last one read the last one.
std::string row_of(std::string_view row) {
    // The clamp applies to each row separately, after any addition in the text: a start of 61
    // reads rows 61, 62 and 62. Row 7 becomes matrix 2, column 1.
    return fmt::format("ubuf.postex_mtx[min({0}, 62u) / 3u][min({0}, 62u) % 3u]", row);
}

// Carries one coordinate through its stages, each with its own variable: source in tc, after the
// texture matrix in tc_tmp, after the post matrix in tc_proj, then the output. Bump generators
// leave early and read another generator's tc_proj.
void emit_texgen(ShaderGen& gen, uint32_t t) {
    const ShaderConfig& config = gen.config;
    const TexGen& tg = config.texGens[t];
    std::string& body = gen.text.vertexBody2;

    if (is_bump(tg.type)) {
        const uint32_t e = tg.embossCoord & 7u;
        // tc_proj exists just for sampled generators that are not bumps; with any other base the
        // offset is added to zero.
        const bool baseWritten = gen.info.sampledTexCoords.test(e) && !is_bump(config.texGens[e].type);
        append(body, "    let bump_ldir{0} = normalize(ubuf.lights[{1}].pos - mv_pos);\n", t, tg.type - 2);
        append(body, "    let bump_tan{0} = vec4f(in_tangent, 0.0) * ubuf.nrm_mtx[min(in_pnmtxidx, 9u)];\n", t);
        append(body, "    let bump_bin{0} = vec4f(in_binrm, 0.0) * ubuf.nrm_mtx[min(in_pnmtxidx, 9u)];\n", t);
        append(body,
               "    out.tex{0}_uv = {1} + vec2f(dot(bump_ldir{0}, bump_tan{0}), dot(bump_ldir{0}, bump_bin{0}));\n", t,
               baseWritten ? fmt::format("tc{}_proj.xy", e) : std::string("vec2f(0.0, 0.0)"));
        return;
    }

    append(body, "    var tc{} = {};\n", t, texgen_source(gen, t, 0));
    if (tg.type == 0 || tg.type == 1) {
        // Bit t + 1 is the generator's own texture matrix index attribute. When vertices carry it,
        // it takes precedence over the matrix in the configuration.
        if (gen.info.attrMask.test(t + 1)) {
            append(body, "    let tc{0}_row = in_texmtxidx{0};\n", t);
            const std::string row = fmt::format("tc{}_row", t);
            append(body, "    var tc{0}_tmp = tc{0} * mat3x4f({1}, {2}, {3});\n", t, row_of(row),
                   row_of(row + " + 1u"), row_of(row + " + 2u"));
        } else if (tg.mtx >= 60) {
            // Rows past the identity marker hold no matrix (a 3x4 there would run past the array): the identity.
            append(body, "    var tc{0}_tmp = tc{0}.xyz;\n", t);
        } else if (tg.mtx % 3 != 0) {
            // A start row that is no multiple of 3 straddles two slots: row 7 takes [2][1], [2][2]
            // and [3][0]. Starts stay below 60 here, so the last row read is at most 61, within
            // slot 20.
            const auto r = static_cast<uint32_t>(tg.mtx);
            append(body,
                   "    var tc{0}_tmp = tc{0} * mat3x4f(ubuf.postex_mtx[{1}][{2}], ubuf.postex_mtx[{3}][{4}], "
                   "ubuf.postex_mtx[{5}][{6}]);\n",
                   t, r / 3, r % 3, (r + 1) / 3, (r + 1) % 3, (r + 2) / 3, (r + 2) % 3);
        } else {
            append(body, "    var tc{0}_tmp = tc{0} * ubuf.postex_mtx[{1}];\n", t, tg.mtx / 3);
        }
        if (tg.type == 1) append(body, "    tc{0}_tmp.z = 1.0f;\n", t);
    } else {
        append(body, "    var tc{0}_tmp = vec3f(tc{0}.xy, 1.0f);\n", t);
    }
    if (tg.normalize) append(body, "    tc{0}_tmp = normalize(tc{0}_tmp);\n", t);
    // A post matrix outside the twenty has no slot: drawn as the identity.
    if (tg.postMtx == 125 || tg.postMtx < 64 || tg.postMtx > 121) {
        append(body, "    var tc{0}_proj = tc{0}_tmp;\n", t);
    } else {
        // Post matrix numbers run in steps of 3 from 64, so 64 is slot 0 and 121 is slot 19.
        append(body, "    var tc{0}_proj = vec4f(tc{0}_tmp.xyz, 1.0) * ubuf.postmtx[{1}];\n", t, (tg.postMtx - 64) / 3);
    }
    const uint8_t cls = gen.primitive_class();
    // Expanded corners share their source vertex's coordinate, so the offset is what spreads a
    // texture over them. Odd corners move in x; for points, corners 2 and 3 also move in y. Bit t
    // of the mask switches it per coordinate, 8u for t = 3.
    if (cls != PrimTriangles) {
        append(body, "    if ((ubuf.line_texcoord_mask & {}u) != 0u) {{\n", 1u << t);
        append(body, "        if ((vidx & 1u) == 1u) {{\n            tc{0}_proj.x += ubuf.line_tex_offset;\n        }}\n",
               t);
        if (cls == PrimPoints) {
            append(body, "        if (vidx >= 2u) {{\n            tc{0}_proj.y += ubuf.line_tex_offset;\n        }}\n", t);
        }
        body += "    }\n";
    }
    // Type 0 passes its third component on, since the division by it is left to the fragment
    // stage.
    if (tg.type == 0) append(body, "    out.tex{0}_uvw = tc{0}_proj.xyz;\n", t);
    else append(body, "    out.tex{0}_uv = tc{0}_proj.xy;\n", t);
}

}  // namespace

// Declares the outputs and the matching fragment variables in coordinate order first, then writes
// the generators in the order they depend on each other.
void emit_texgens(ShaderGen& gen) {
    for (uint32_t t = 0; t < 8; ++t) {
        if (!gen.info.sampledTexCoords.test(t)) continue;
        if (gen.config.texGens[t].type == 0) {
            gen.add_output(fmt::format("tex{}_uvw: vec3f", t));
            // The quotient is not linear across a triangle, so dividing in the vertex stage and
            // interpolating would distort the texture.
            append(gen.text.fragmentPrologue, "    var tex{0}_uv = in.tex{0}_uvw.xy / in.tex{0}_uvw.z;\n", t);
        } else {
            gen.add_output(fmt::format("tex{}_uv: vec2f", t));
            append(gen.text.fragmentPrologue, "    var tex{0}_uv = in.tex{0}_uv.xy;\n", t);
        }
    }
    // Bump generators offset another generator's result, so they follow all the others.
    for (const bool bumps : {false, true}) {
        for (uint32_t t = 0; t < 8; ++t) {
            // Within the first pass t rises, which is what lets texgen_source read the variable of
            // a lower-numbered generator.
            if (gen.info.sampledTexCoords.test(t) && is_bump(gen.config.texGens[t].type) == bumps) emit_texgen(gen, t);
        }
    }
}

}  // namespace kiln::gx
