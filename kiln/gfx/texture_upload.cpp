/*
 * Texture uploads and copies are recorded into the open frame packet and turned into GPU commands
 * later. queue_texture_upload_data() places the rows in the packet's upload area through
 * push_texture_data(), or in a buffer of their own when the area is too full, and
 * queue_texture_upload() records where they are. encode_texture_uploads() reads such records and
 * issues the buffer-to-texture copies. Texture copies become frame operations, and palette
 * conversions go to the current pass.
 */
#include "kiln/gfx/texture_upload.h"

#include "kiln/core/log.h"
#include "kiln/gfx/frame.h"
#include "kiln/gfx/gpu.h"
#include "kiln/gfx/recorder_internal.h"
#include "kiln/webgpu/gpu.h"

#include <cstring>

namespace kiln::gfx {
namespace {

constexpr Module Log{"kiln::gfx"};

// The index of the current pass when it is sealed: nothing may be appended to it any more.
bool current_pass_sealed(uint32_t& index) {
    const detail::RenderPass* pass = detail::current_pass();
    if (pass == nullptr || !pass->sealed) return false;
    index = detail::recorder_state().currentPass;
    return true;
}

void copy_rows(uint8_t* dst, const uint8_t* src, uint32_t bytesPerRow, uint32_t rows, uint32_t pitch) {
    // Source rows are tight and destination rows lie pitch bytes apart: with 100 bytes per row and
    // a pitch of 256, row 2 is read at 200 and written at 512. The gap after a row is not written,
    // and a pitch below bytesPerRow would make rows overlap.
    for (uint32_t i = 0; i < rows; ++i) std::memcpy(dst + uint64_t(i) * pitch, src + uint64_t(i) * bytesPerRow, bytesPerRow);
}

}  // namespace

namespace detail {

void encode_texture_uploads(const wgpu::CommandEncoder& encoder, const wgpu::Buffer& staging,
                            std::span<const TextureUpload* const> uploads, uint64_t from) {
    for (uint64_t i = from; i < uploads.size(); ++i) {
        const TextureUpload& upload = *uploads[i];
        wgpu::TexelCopyBufferInfo source{};
        source.buffer = upload.buffer ? upload.buffer : staging;
        // An offset in an upload's own buffer counts from that buffer's start; one in the upload
        // area counts from the area's start, so the area's place in the staging buffer is added.
        source.layout.offset = upload.buffer ? upload.offset : kStagingUploads.offset + upload.offset;
        // Must equal the pitch the rows were written with, so it comes from the same function; the
        // record keeps the unpadded width.
        source.layout.bytesPerRow = upload_pitch(upload.bytesPerRow);
        source.layout.rowsPerImage = upload.rowsPerImage;
        encoder.CopyBufferToTexture(&source, &upload.destination, &upload.extent);
    }
}

}  // namespace detail

void queue_texture_upload_data(const uint8_t* data, uint32_t bytesPerRow, uint32_t rows,
                               wgpu::TexelCopyTextureInfo dst, wgpu::Extent3D size) {
    detail::FramePacket* packet = detail::open_packet();
    if (packet == nullptr) {
        // WriteTexture takes its copy of the data before it returns and, unlike a
        // buffer-to-texture copy, needs no 256-byte row alignment, so the tight rows go as they
        // are.
        wgpu::TexelCopyBufferLayout layout{};
        layout.bytesPerRow = bytesPerRow;
        layout.rowsPerImage = rows;
        webgpu::g_queue.WriteTexture(&dst, data, size_t(bytesPerRow) * rows * size.depthOrArrayLayers, &layout,
                                     &size);
        return;
    }
    const uint32_t pitch = detail::upload_pitch(bytesPerRow);
    const uint64_t total = uint64_t(pitch) * rows;
    // Tested here because push_texture_data() treats a full area as fatal.
    if (packet->uploads.size() + total > detail::kUploadAreaSize) {
        wgpu::BufferDescriptor desc{};
        desc.label = "Overflow Texture Upload Buffer";
        desc.usage = wgpu::BufferUsage::MapWrite | wgpu::BufferUsage::CopySrc;
        desc.size = total;
        desc.mappedAtCreation = true;
        wgpu::Buffer buffer = webgpu::g_device.CreateBuffer(&desc);
        copy_rows(static_cast<uint8_t*>(buffer.GetMappedRange(0, total)), data, bytesPerRow, rows, pitch);
        // The buffer has to be unmapped before the GPU may use it; the upload record then takes
        // over the handle.
        buffer.Unmap();
        queue_texture_upload({0, bytesPerRow, rows, dst, size, std::move(buffer)});
        return;
    }
    const Range range = push_texture_data(data, bytesPerRow, rows);
    queue_texture_upload({range.offset, bytesPerRow, rows, dst, size, {}});
}

Range push_texture_data(const uint8_t* data, uint32_t bytesPerRow, uint32_t rows) {
    detail::FramePacket* packet = detail::open_packet();
    if (packet == nullptr) {
        Log.warn("push_texture_data: called outside an active frame");
        return {};
    }
    const uint32_t pitch = detail::upload_pitch(bytesPerRow);
    const uint64_t total = uint64_t(pitch) * rows;
    ByteBuffer& area = packet->uploads;
    if (area.size() + total > area.capacity()) {
        Log.fatal("texture upload area overflow pushing {} bytes: {}/{}", total, area.size(), area.capacity());
    }
    // Read before extend(), as this is where the new rows begin. The returned size includes the
    // padding: 4 rows at a pitch of 256 give 1024.
    const auto offset = static_cast<uint32_t>(area.size());
    copy_rows(area.extend(total), data, bytesPerRow, rows, pitch);
    return {offset, static_cast<uint32_t>(total)};
}

void queue_texture_upload(TextureUpload upload) {
    detail::FramePacket* packet = detail::open_packet();
    if (packet == nullptr) {
        Log.warn("queue_texture_upload: called outside an active frame");
        return;
    }
    if (uint32_t index = 0; current_pass_sealed(index)) {
        Log.fatal("Attempted to append texture upload to sealed render pass {}", index);
    }
    packet->textureUploads.push_back(std::move(upload));
}

void queue_texture_copy(wgpu::TexelCopyTextureInfo src, wgpu::TexelCopyTextureInfo dst, wgpu::Extent3D size) {
    detail::FramePacket* packet = detail::open_packet();
    if (packet == nullptr) {
        Log.warn("queue_texture_copy: called outside an active frame");
        return;
    }
    // The copy runs after the GPU work recorded before it, so the open pass ends here; the caller opens the next.
    end_color_pass();
    packet->textureCopies.push_back({src, dst, size});
    // The operation refers to its copy by position in the packet, so the copy is pushed first; the
    // third one gets index 2.
    const auto index = static_cast<uint32_t>(packet->textureCopies.size() - 1);
    detail::enqueue_op(*packet, detail::capture_frame_op(*packet, detail::FrameOpType::TextureCopy, index));
}

void queue_palette_conv(tex_palette_conv::ConvRequest request) {
    detail::RenderPass* pass = detail::current_pass();
    // A conversion is stored in the pass itself, so an open packet is not enough.
    if (detail::open_packet() == nullptr || pass == nullptr) {
        Log.warn("queue_palette_conv: called outside an active render pass");
        return;
    }
    if (uint32_t index = 0; current_pass_sealed(index)) {
        Log.fatal("Attempted to append palette conversion to sealed render pass {}", index);
    }
    pass->paletteConversions.push_back(std::move(request));
}

}  // namespace kiln::gfx
