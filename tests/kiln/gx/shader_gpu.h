// The GPU side of the specialised-shader tests: a Dawn device on lavapipe with the GX binding layout, WGSL
// compiled with its errors collected, compute probes of generated functions and draws of generated programs
// read back pixel by pixel; plus the small configuration builders both shader test files use.
#pragma once

#include "kiln/core/config.h"
#include "kiln/gx/gx.h"
#include "kiln/gx/shader.h"
#include "kiln/webgpu/gpu.h"
#include "tests/kiln/gpu_readback.h"
#include "tests/support/gx_shader_corpus.h"
#include "tests/support/uniform_bytes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace kiln::gx::test {

// Runs generated WGSL on a Vulkan device with software adapters allowed and brings the results
// back to the CPU for comparison. Shader text goes through compile first; run_probe then
// dispatches a compute entry and returns floats, while draw builds a pipeline, renders and returns
// pixels. Both paths bind through the group layouts that SetUp creates, so a shader's bindings
// must match make_layout. Validation errors are caught by pushing an error scope before the WebGPU
// calls and closing it with pop_errors, so the two must stay paired. The input buffers of the
// latest run stay in m_keep until the next run replaces them.
inline void quiet_log(KilnLogLevel level, const char* module, const char* message, uint32_t length) {
    // The message is printed with its length as precision, so it need not end in a null byte;
    // module goes through plain %s and must.
    if (level >= KILN_LOG_WARNING) std::fprintf(stderr, "[%d %s] %.*s\n", int(level), module, int(length), message);
}

// GoogleTest makes a new fixture object for each test, so each test starts with its own device,
// layouts and temporary directory. The configuration and the device are globals, though, so two of
// these fixtures cannot be live at once in one process.
class ShaderGpu : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the real name over the six X characters, so this has to be a writable
        // array, not a pointer to a literal.
        char pattern[] = "/tmp/kiln_gx_shader_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = std::string(pattern) + "/";
        kiln::g_config = {};
        // The pointer comes from the member string, assigned just before, so the characters
        // outlive SetUp. Changing m_dir later in a test would invalidate it.
        kiln::g_config.configPath = m_dir.c_str();
        kiln::g_config.cachePath = m_dir.c_str();
        kiln::g_config.backend = KILN_BACKEND_VULKAN;
        kiln::g_config.allowSoftwareAdapter = true;  // lavapipe is all this machine has
        kiln::g_config.logCallback = quiet_log;
        kiln::g_config.logLevel = KILN_LOG_WARNING;
        kiln::g_config.msaaSamples = 1;
        kiln::g_config.maxTextureAnisotropy = 16;
        kiln::g_config.surface.type = KILN_SURFACE_NONE;
        // A failed ASSERT leaves SetUp, and GoogleTest then skips the test body, so tests may
        // assume a device. make_layout comes last because it creates objects on that device.
        ASSERT_TRUE(webgpu::initialize(KILN_BACKEND_VULKAN, true));
        reset_state();
        make_layout();
    }
    // WebGPU handles are reference counted, so the fixture drops its own before shutdown;
    // otherwise they would outlive the device. The directory is deleted after shutdown because the
    // configured paths point into it.
    void TearDown() override {
        m_layout = nullptr;
        m_textureLayout = nullptr;
        m_probeLayout = nullptr;
        m_drawProbeLayout = nullptr;
        m_emptyGroup = nullptr;
        m_keep = {};
        m_dummyTexture = nullptr;
        m_groups.clear();
        webgpu::shutdown();
        std::filesystem::remove_all(m_dir);
    }

    const wgpu::Device& device() const { return webgpu::g_device; }

    // Group 0 the vertex bytes and arrays, group 1 the uniform block, group 2 the texture maps, group 3 the
    // probe's output; 64 bytes of immediates.
    void make_layout() {
        // The outer index is the group number. The layout descriptors below hold only pointers
        // into these vectors, so the vectors must stay unchanged until the layouts are created.
        std::vector<std::vector<wgpu::BindGroupLayoutEntry>> entries(4);
        const auto all = wgpu::ShaderStage::Vertex | wgpu::ShaderStage::Fragment | wgpu::ShaderStage::Compute;
        for (uint32_t b = 0; b < 2; ++b) {
            wgpu::BindGroupLayoutEntry e{};
            e.binding = b;
            // As in the GX layout: the fragment stage reads fog range tables from the array storage.
            e.visibility = b == 1 ? all : wgpu::ShaderStage::Vertex | wgpu::ShaderStage::Compute;
            e.buffer.type = wgpu::BufferBindingType::ReadOnlyStorage;
            entries[0].push_back(e);
        }
        wgpu::BindGroupLayoutEntry u{};
        u.binding = 0;
        u.visibility = all;
        u.buffer.type = wgpu::BufferBindingType::Uniform;
        entries[1].push_back(u);
        for (uint32_t n = 0; n < 8; ++n) {
            wgpu::BindGroupLayoutEntry t{};
            // Map n takes bindings 2n for the texture and 2n + 1 for its sampler, so map 3 has 6
            // and 7. texture_group has to number its entries the same way.
            t.binding = 2 * n;
            t.visibility = wgpu::ShaderStage::Fragment;
            t.texture.sampleType = wgpu::TextureSampleType::Float;
            t.texture.viewDimension = wgpu::TextureViewDimension::e2D;
            entries[2].push_back(t);
            wgpu::BindGroupLayoutEntry s{};
            s.binding = 2 * n + 1;
            s.visibility = wgpu::ShaderStage::Fragment;
            s.sampler.type = wgpu::SamplerBindingType::Filtering;
            entries[2].push_back(s);
        }
        // Writable storage is visible to compute alone: run_probe is the one that binds this
        // group, and the drawing layouts end before it.
        wgpu::BindGroupLayoutEntry o{};
        o.binding = 0;
        o.visibility = wgpu::ShaderStage::Compute;
        o.buffer.type = wgpu::BufferBindingType::Storage;
        entries[3].push_back(o);
        // Later code indexes m_groups by group number, so a second call must not append behind the
        // earlier layouts.
        m_groups.clear();
        for (const auto& list : entries) {
            wgpu::BindGroupLayoutDescriptor d{};
            d.entryCount = list.size();
            d.entries = list.data();
            m_groups.push_back(device().CreateBindGroupLayout(&d));
        }
        wgpu::PipelineLayoutDescriptor pd{};
        pd.bindGroupLayoutCount = m_groups.size();
        pd.bindGroupLayouts = m_groups.data();
        // This equals the 16 words of Inputs::imm, which the passes set in full. The descriptor is
        // reused below with other groups, so all four pipeline layouts get the same immediate
        // size.
        pd.immediateSize = 64;
        m_layout = device().CreatePipelineLayout(&pd);
        // The probes bind no textures: an empty group 2.
        const wgpu::BindGroupLayoutDescriptor emptyDesc{};
        const wgpu::BindGroupLayout empty = device().CreateBindGroupLayout(&emptyDesc);
        // Same groups as m_layout except for the empty one at index 2, so a compute probe need not
        // supply eight textures and samplers.
        const wgpu::BindGroupLayout probeGroups[] = {m_groups[0], m_groups[1], empty, m_groups[3]};
        pd.bindGroupLayouts = probeGroups;
        m_probeLayout = device().CreatePipelineLayout(&pd);
        // The two layouts made from here on have three groups and so lack the probe output.
        // m_drawProbeLayout keeps the empty group 2, while m_textureLayout takes the group with
        // the maps.
        pd.bindGroupLayoutCount = 3;
        m_drawProbeLayout = device().CreatePipelineLayout(&pd);
        pd.bindGroupLayouts = m_groups.data();
        m_textureLayout = device().CreatePipelineLayout(&pd);
        wgpu::BindGroupDescriptor bd{};
        bd.layout = empty;
        m_emptyGroup = device().CreateBindGroup(&bd);
    }

    // CreateShaderModule returns a handle even for invalid WGSL, so errors, not module, tells
    // whether the text compiled.
    struct Compiled {
        wgpu::ShaderModule module;
        std::string errors;  // compilation messages and validation errors; empty when clean
    };
    // Gathers errors from two places: the compiler's messages, of which warnings and notes are
    // dropped, and the validation scope around the module's creation. One mistake in the text can
    // therefore show up twice in errors.
    Compiled compile(const std::string& text) {
        Compiled out;
        device().PushErrorScope(wgpu::ErrorFilter::Validation);
        wgpu::ShaderSourceWGSL wgsl{};
        wgsl.code = wgpu::StringView(text.c_str(), text.size());
        wgpu::ShaderModuleDescriptor desc{};
        desc.nextInChain = &wgsl;
        out.module = device().CreateShaderModule(&desc);
        // The wait has no practical timeout and returns once the callback has run, which is why
        // the callback may capture out by reference.
        webgpu::g_instance.WaitAny(
            out.module.GetCompilationInfo(wgpu::CallbackMode::WaitAnyOnly,
                                          [&](wgpu::CompilationInfoRequestStatus, const wgpu::CompilationInfo* info) {
                                              // info is tested on each pass of the loop, so a null
                                              // one gives no messages. Message strings carry a
                                              // length and need not be null-terminated.
                                              for (size_t i = 0; info && i < info->messageCount; ++i) {
                                                  const wgpu::CompilationMessage& m = info->messages[i];
                                                  if (m.type != wgpu::CompilationMessageType::Error) continue;
                                                  out.errors += std::string(m.message.data, m.message.length);
                                                  out.errors += "\n";
                                              }
                                          }),
            UINT64_MAX);
        pop_errors(out.errors);
        return out;
    }
    // Closes the innermost open scope and appends its error, if it caught one, so text already in
    // the string is kept. Scopes form a stack: a call without a matching PushErrorScope would
    // close somebody else's scope or fail.
    void pop_errors(std::string& errors) {
        webgpu::g_instance.WaitAny(device().PopErrorScope(wgpu::CallbackMode::WaitAnyOnly,
                                                          [&](wgpu::PopErrorScopeStatus, wgpu::ErrorType type,
                                                              wgpu::StringView message) {
                                                              if (type != wgpu::ErrorType::NoError) {
                                                                  errors += std::string(message.data, message.length);
                                                              }
                                                          }),
                                   UINT64_MAX);
    }

    // A render pipeline of the module on an RGBA8 target (plus the normal attachment and a depth buffer), so
    // that lavapipe compiles both stages; the errors of the build.
    std::string build_render_pipeline(const wgpu::ShaderModule& module, uint32_t normalLocation, DstAlphaMode mode,
                                      const char* fragmentEntry = "fs_main",
                                      wgpu::RenderPipeline* pipelineOut = nullptr) {
        std::string errors;
        device().PushErrorScope(wgpu::ErrorFilter::Validation);
        // Locations have no gaps, so a normal output at location 2 gives three targets: 0 for
        // colour, 1 unused and 2 for the normal. The unused one gets an empty write mask, because
        // WebGPU rejects a writable target for which the fragment shader has no output.
        std::vector<wgpu::ColorTargetState> targets(normalLocation == NoNormalOutput ? 1 : normalLocation + 1);
        for (size_t i = 0; i < targets.size(); ++i) {
            targets[i].format = wgpu::TextureFormat::RGBA8Unorm;
            if (i != 0 && i != normalLocation) targets[i].writeMask = wgpu::ColorWriteMask::None;
        }
        wgpu::BlendState blend{};
        if (mode == DstAlphaMode::DualSource) {
            // The alpha of the second fragment output weighs the colour, and the first output's
            // alpha is stored unchanged. With colour 0.8 over 0.2 and a second alpha of 0.25 the
            // result is 0.8 * 0.25 + 0.2 * 0.75 = 0.35.
            blend.color = {wgpu::BlendOperation::Add, wgpu::BlendFactor::Src1Alpha, wgpu::BlendFactor::OneMinusSrc1Alpha};
            blend.alpha = {wgpu::BlendOperation::Add, wgpu::BlendFactor::One, wgpu::BlendFactor::Zero};
            targets[0].blend = &blend;
        }
        wgpu::FragmentState fs{};
        fs.module = module;
        fs.entryPoint = fragmentEntry;
        fs.targetCount = targets.size();
        fs.targets = targets.data();
        wgpu::DepthStencilState ds{};
        ds.format = wgpu::TextureFormat::Depth32Float;
        ds.depthWriteEnabled = wgpu::OptionalBool::True;
        ds.depthCompare = wgpu::CompareFunction::Always;
        wgpu::RenderPipelineDescriptor rp{};
        // A caller that asks for the pipeline gets one to draw with: no texture maps, no probe
        // output and no depth state, so its render pass must have no depth attachment. Otherwise
        // the pipeline is built with the full layout and depth just to see its errors.
        rp.layout = pipelineOut ? m_drawProbeLayout : m_layout;
        rp.vertex.module = module;
        rp.vertex.entryPoint = "vs_main";
        rp.fragment = &fs;
        rp.depthStencil = pipelineOut ? nullptr : &ds;
        const wgpu::RenderPipeline pipeline = device().CreateRenderPipeline(&rp);
        // The handle is stored before the errors are known, so a caller must look at the returned
        // string before drawing with it.
        if (pipelineOut) *pipelineOut = pipeline;
        pop_errors(errors);
        kiln::test::free_released_objects();
        return errors;
    }

    // Sizes are rounded up to a multiple of 256 with a minimum of 256: 0 gives 256 and 300 gives
    // 512. An empty input thus still yields a buffer that can be bound. Without data nothing is
    // written, and WebGPU leaves new buffers zeroed.
    wgpu::Buffer buffer(const void* data, size_t size, wgpu::BufferUsage usage) {
        wgpu::BufferDescriptor d{};
        d.size = std::max<size_t>((size + 255) / 256 * 256, 256);
        d.usage = usage | wgpu::BufferUsage::CopyDst;
        const wgpu::Buffer b = device().CreateBuffer(&d);
        if (data && size) {
            // The write covers the whole rounded size, so it goes through a zero-filled copy;
            // reading that many bytes straight from data would run past its end. WriteBuffer also
            // needs a multiple of 4 bytes, which an input may not have.
            std::vector<uint8_t> padded(d.size, 0);
            std::memcpy(padded.data(), data, size);
            webgpu::g_queue.WriteBuffer(b, 0, padded.data(), padded.size());
        }
        return b;
    }

    // WebGPU lets a MapRead buffer be combined with CopyDst alone, so a storage buffer has to be
    // copied into a staging buffer first. The source needs CopySrc usage. A failed mapping returns
    // an empty vector; success returns exactly size bytes without the padding.
    std::vector<uint8_t> read_buffer(const wgpu::Buffer& source, size_t size) {
        const wgpu::Buffer staging = buffer(nullptr, size, wgpu::BufferUsage::MapRead);
        const wgpu::CommandEncoder encoder = device().CreateCommandEncoder();
        // Copies the rounded length, so the source must be that long too, as it is when buffer()
        // made it for the same size.
        encoder.CopyBufferToBuffer(source, 0, staging, 0, (size + 255) / 256 * 256);
        const wgpu::CommandBuffer commands = encoder.Finish();
        webgpu::g_queue.Submit(1, &commands);
        bool mapped = false;
        webgpu::g_instance.WaitAny(staging.MapAsync(wgpu::MapMode::Read, 0, staging.GetSize(),
                                                    wgpu::CallbackMode::WaitAnyOnly,
                                                    [&](wgpu::MapAsyncStatus s, wgpu::StringView) {
                                                        mapped = s == wgpu::MapAsyncStatus::Success;
                                                    }),
                                   UINT64_MAX);
        std::vector<uint8_t> out;
        if (!mapped) return out;
        const auto* p = static_cast<const uint8_t*>(staging.GetConstMappedRange(0, staging.GetSize()));
        // The bytes are copied out before Unmap, which ends the life of the mapped pointer.
        out.assign(p, p + size);
        staging.Unmap();
        return out;
    }

    // vbuf and abuf become bindings 0 and 1 of group 0, uniform becomes group 1, and imm is sent
    // as the immediates. The byte arrays may have any length, but uniform must not be empty, since
    // its binding size follows from it.
    struct Inputs {
        std::vector<uint8_t> vbuf;
        std::vector<uint8_t> abuf;
        std::vector<uint8_t> uniform;
        std::array<uint32_t, 16> imm{};
    };

    // The array slots are not all group numbers: slots 0 and 1 are groups 0 and 1, but slot 2
    // holds group 3, the probe output. It is a null handle when out is null, as in render.
    std::array<wgpu::BindGroup, 3> bind_inputs(const Inputs& in, const wgpu::Buffer& out) {
        const wgpu::BufferUsage storage = wgpu::BufferUsage::Storage;
        m_keep = {buffer(in.vbuf.data(), in.vbuf.size(), storage), buffer(in.abuf.data(), in.abuf.size(), storage),
                  buffer(in.uniform.data(), in.uniform.size(), wgpu::BufferUsage::Uniform)};
        const auto group = [&](uint32_t index, std::vector<wgpu::BindGroupEntry> entries) {
            wgpu::BindGroupDescriptor d{};
            d.layout = m_groups[index];
            d.entryCount = entries.size();
            d.entries = entries.data();
            return device().CreateBindGroup(&d);
        };
        wgpu::BindGroupEntry v{}, a{}, u{}, o{};
        v.binding = 0;
        v.buffer = m_keep[0];
        a.binding = 1;
        a.buffer = m_keep[1];
        u.binding = 0;
        u.buffer = m_keep[2];
        // Binds the block's own size rounded to 16, not the padded buffer: 1716 bytes bind as
        // 1728, not 1792. Otherwise the padding could hide from validation that the block is
        // shorter than the one the shader declares.
        u.size = (in.uniform.size() + 15) / 16 * 16;
        o.binding = 0;
        o.buffer = out;
        return {group(0, {v, a}), group(1, {u}), out ? group(3, {o}) : wgpu::BindGroup{}};
    }

    // Runs compute entry probe_main of the text over count invocations; returns the floats it wrote.
    std::vector<float> run_probe(const std::string& text, const Inputs& in, uint32_t count, size_t floats) {
        const Compiled c = compile(text);
        // EXPECT is used because ASSERT needs a function returning void. The run goes on after a
        // failed compile, so further failures may follow the first.
        EXPECT_EQ(c.errors, "");
        const wgpu::Buffer out = buffer(nullptr, floats * 4, wgpu::BufferUsage::Storage | wgpu::BufferUsage::CopySrc);
        wgpu::ComputePipelineDescriptor cp{};
        cp.layout = m_probeLayout;
        cp.compute.module = c.module;
        cp.compute.entryPoint = "probe_main";
        const wgpu::ComputePipeline pipeline = device().CreateComputePipeline(&cp);
        const auto groups = bind_inputs(in, out);
        const wgpu::CommandEncoder encoder = device().CreateCommandEncoder();
        const wgpu::ComputePassEncoder pass = encoder.BeginComputePass();
        pass.SetPipeline(pipeline);
        pass.SetBindGroup(0, groups[0]);
        pass.SetBindGroup(1, groups[1]);
        pass.SetBindGroup(2, m_emptyGroup);
        pass.SetBindGroup(3, groups[2]);
        pass.SetImmediates(0, in.imm.data(), 64);
        // This counts workgroups, so count equals the number of invocations when probe_main has a
        // workgroup size of 1.
        pass.DispatchWorkgroups(count);
        pass.End();
        const wgpu::CommandBuffer commands = encoder.Finish();
        webgpu::g_queue.Submit(1, &commands);
        const std::vector<uint8_t> bytes = read_buffer(out, floats * 4);
        // The result has the requested length in every case. If the buffer could not be read it
        // stays all zeros, so a test that expects zeros would not notice.
        std::vector<float> result(floats);
        if (bytes.size() == floats * 4) std::memcpy(result.data(), bytes.data(), bytes.size());
        return result;
    }

    // An RGBA8 texture of one level, rows top to bottom.
    wgpu::Texture make_texture(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
        wgpu::TextureDescriptor td{};
        td.size = {width, height, 1};
        td.format = wgpu::TextureFormat::RGBA8Unorm;
        td.usage = wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopyDst;
        const wgpu::Texture texture = device().CreateTexture(&td);
        kiln::test::write_texture_4bpp(texture, rgba, width, height);
        return texture;
    }

    using TextureMaps = std::array<wgpu::Texture, 8>;

    // A pipeline of the program's vs_main and fs_main on an RGBA8 target with a depth buffer (for programs that
    // write depth) in the layout with texture maps.
    wgpu::RenderPipeline textured_pipeline(const wgpu::ShaderModule& module) {
        // No blend state is set, so the fragment's four components replace what the target holds.
        wgpu::ColorTargetState target{};
        target.format = wgpu::TextureFormat::RGBA8Unorm;
        wgpu::FragmentState fs{};
        fs.module = module;
        fs.entryPoint = "fs_main";
        fs.targetCount = 1;
        fs.targets = &target;
        wgpu::DepthStencilState ds{};
        ds.format = wgpu::TextureFormat::Depth32Float;
        ds.depthWriteEnabled = wgpu::OptionalBool::True;
        // The depth test passes for every fragment, so where triangles overlap the later one wins,
        // whatever depth the program writes.
        ds.depthCompare = wgpu::CompareFunction::Always;
        wgpu::RenderPipelineDescriptor rp{};
        rp.layout = m_textureLayout;
        rp.vertex.module = module;
        rp.vertex.entryPoint = "vs_main";
        rp.fragment = &fs;
        rp.depthStencil = &ds;
        return device().CreateRenderPipeline(&rp);
    }

    // Group 2 of the maps, sampled nearest and repeating; a map left empty is one transparent black texel.
    wgpu::BindGroup texture_group(const TextureMaps& maps) {
        // The layout has 16 entries and a bind group must fill them all, so absent maps need a
        // texture as well. It is made on first use and then shared until TearDown.
        if (!m_dummyTexture) m_dummyTexture = make_texture(1, 1, {0, 0, 0, 0});
        wgpu::SamplerDescriptor sd{};
        // The filter modes are left at WebGPU's default, which is nearest. Repeat wraps a
        // coordinate of 1.25 to 0.25.
        sd.addressModeU = sd.addressModeV = wgpu::AddressMode::Repeat;
        const wgpu::Sampler sampler = device().CreateSampler(&sd);
        std::vector<wgpu::BindGroupEntry> entries;
        for (uint32_t n = 0; n < 8; ++n) {
            wgpu::BindGroupEntry t{};
            t.binding = 2 * n;
            t.textureView = (maps[n] ? maps[n] : m_dummyTexture).CreateView();
            entries.push_back(t);
            wgpu::BindGroupEntry s{};
            s.binding = 2 * n + 1;
            s.sampler = sampler;
            entries.push_back(s);
        }
        wgpu::BindGroupDescriptor bd{};
        bd.layout = m_groups[2];
        bd.entryCount = entries.size();
        bd.entries = entries.data();
        return device().CreateBindGroup(&bd);
    }

    // One pass of the pipeline into an RGBA8 target of the given size cleared to `clear`, with the inputs and
    // maps bound and `record` issuing the draws; its pixels row by row, or nothing on a reported error.
    template <typename Record>
    std::vector<uint8_t> render(const wgpu::RenderPipeline& pipeline, const Inputs& in, const wgpu::BindGroup& textures,
                                uint32_t width, uint32_t height, wgpu::Color clear, Record&& record) {
        std::string errors;
        // The scope opens before the targets are created and closes after the submit, so errors in
        // the attachments, the bindings or the recorded draws all end up in the same check.
        device().PushErrorScope(wgpu::ErrorFilter::Validation);
        wgpu::TextureDescriptor td{};
        td.size = {width, height, 1};
        td.format = wgpu::TextureFormat::RGBA8Unorm;
        td.usage = wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::CopySrc;
        const wgpu::Texture color = device().CreateTexture(&td);
        td.format = wgpu::TextureFormat::Depth32Float;
        td.usage = wgpu::TextureUsage::RenderAttachment;
        const wgpu::Texture depth = device().CreateTexture(&td);
        // With no output buffer only slots 0 and 1 are filled; group 2 comes from the caller.
        const auto groups = bind_inputs(in, {});
        const wgpu::CommandEncoder encoder = device().CreateCommandEncoder();
        wgpu::RenderPassColorAttachment ca{};
        ca.view = color.CreateView();
        ca.loadOp = wgpu::LoadOp::Clear;
        ca.storeOp = wgpu::StoreOp::Store;
        ca.clearValue = clear;
        // The pass needs this attachment because its formats must match the pipeline's depth
        // state. Its contents are not read back, hence the discard.
        wgpu::RenderPassDepthStencilAttachment da{};
        da.view = depth.CreateView();
        da.depthLoadOp = wgpu::LoadOp::Clear;
        da.depthStoreOp = wgpu::StoreOp::Discard;
        da.depthClearValue = 0.0f;
        wgpu::RenderPassDescriptor rpd{};
        rpd.colorAttachmentCount = 1;
        rpd.colorAttachments = &ca;
        rpd.depthStencilAttachment = &da;
        const wgpu::RenderPassEncoder pass = encoder.BeginRenderPass(&rpd);
        pass.SetPipeline(pipeline);
        pass.SetBindGroup(0, groups[0]);
        pass.SetBindGroup(1, groups[1]);
        pass.SetBindGroup(2, textures);
        pass.SetImmediates(0, in.imm.data(), 64);
        // Pipeline, groups and immediates are already set here, so record just has to draw and
        // must not end the pass.
        record(pass);
        pass.End();
        const wgpu::CommandBuffer commands = encoder.Finish();
        webgpu::g_queue.Submit(1, &commands);
        pop_errors(errors);
        EXPECT_EQ(errors, "");
        if (!errors.empty()) return {};
        return kiln::test::read_texture_4bpp(color, width, height);
    }

    // Draws the program's vs_main and fs_main over `vertices` vertices into an RGBA8 target of the given size
    // (with a depth buffer, for programs that write depth); returns its pixels row by row, or nothing when the
    // program or its pipeline fails, which is reported. Texture maps are sampled nearest and repeat.
    std::vector<uint8_t> draw(const std::string& text, const Inputs& in, const TextureMaps& maps, uint32_t width,
                              uint32_t height, uint32_t vertices = 3, wgpu::Color clear = {}) {
        // Stops at the first failing step, so a bad module does not cause follow-up errors from
        // the pipeline. The WGSL is printed with the failure.
        const Compiled compiled = compile(text);
        EXPECT_EQ(compiled.errors, "") << text;
        if (!compiled.errors.empty()) return {};
        std::string errors;
        // This scope covers the pipeline and the texture group, and is closed before render opens
        // its own.
        device().PushErrorScope(wgpu::ErrorFilter::Validation);
        const wgpu::RenderPipeline pipeline = textured_pipeline(compiled.module);
        const wgpu::BindGroup textures = texture_group(maps);
        pop_errors(errors);
        EXPECT_EQ(errors, "") << text;
        if (!errors.empty()) return {};
        // The pipeline keeps the default triangle list topology, so 3 vertices draw one triangle
        // and 6 draw two.
        return render(pipeline, in, textures, width, height, clear,
                      [&](const wgpu::RenderPassEncoder& pass) { pass.Draw(vertices); });
    }

    std::string m_dir;
    wgpu::PipelineLayout m_layout;
    wgpu::PipelineLayout m_textureLayout;
    wgpu::PipelineLayout m_probeLayout;
    wgpu::PipelineLayout m_drawProbeLayout;
    wgpu::BindGroup m_emptyGroup;
    // Indexed by group number, 0 to 3; bind groups are created from these same layout objects.
    std::vector<wgpu::BindGroupLayout> m_groups;
    // Vertex bytes, arrays and uniform block of the latest bind_inputs call, in that order.
    std::array<wgpu::Buffer, 3> m_keep;
    wgpu::Texture m_dummyTexture;
};

inline void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    // The most significant byte goes first, so 0x11223344 appends 11 22 33 44. The counter must be
    // signed: it reaches -8 to end the loop.
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}
// Keeps the low 16 bits and drops the rest without notice: 0x12345 appends 23 45.
inline void put_be16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

}  // namespace kiln::gx::test
