// The GX texture caches: textures decoded from guest memory (found again by texture object, by replacement and by
// content), palettes as small textures, EFB copies used as textures and their palette conversions, the bindings of
// each draw's texture maps, the invalidations the decoder and the replacement layer ask for, and the per-frame
// ageing and statistics. Everything but the two atomic requests runs on the thread that decodes the GX stream.
#pragma once

#include "kiln/gx/gx.h"
#include "kiln/gx/gx_types.h"
#include "kiln/texture/texture.h"

#include <cstdint>
#include <memory>

namespace kiln::gx {

struct ShaderInfo;

struct TextureStats {
    // Counted over the frame since the last end_frame.
    uint64_t createdBytes = 0;
    uint64_t hashedBytes = 0;
    uint64_t objectHits = 0;
    uint64_t contentHits = 0;
    uint64_t replacementHits = 0;
    uint64_t createdTextures = 0;
    uint64_t contentEvictions = 0;
    // Gauges of the two caches, unpinned entries only but for the last.
    uint64_t contentBytes = 0;
    uint64_t contentEntries = 0;
    uint64_t copyBytes = 0;
    uint64_t copyEntries = 0;
    uint64_t copyHits = 0;
    uint64_t copiesCreated = 0;
    uint64_t copiesRetired = 0;
    uint64_t copyPinnedBytes = 0;
    // From the replacement layer at the frame's end.
    uint64_t replacementsLoading = 0;
    uint64_t replacementsLoaded = 0;
    uint64_t replacementBytesLoaded = 0;
};

const TextureStats* texture_stats();

// Any thread: the object caches are dropped at the next binding resolution.
void clear_static_texture_cache();
// The game no longer vouches for that object or copy.
void evict_texture_object(uint32_t id);
void evict_tlut_object(uint32_t id);
void evict_copy_texture(const void* address);
void clear_copy_texture_cache();

// The textures of every map the shader samples, into the GX state's texture bindings.
void resolve_sampled_textures(const ShaderInfo& info);

namespace texture {

uint64_t frame_count();
// Any thread: every binding resolves again at the next draw.
void invalidate_bindings();
uint64_t current_bind_generation();
// Drops what was resolved through that replacement registration.
void invalidate_replacement(uint64_t registrationId);
void end_frame();
void shutdown();
void set_content_cache_budget_for_testing(uint64_t bytes);
void set_copy_cache_budget_for_testing(uint64_t bytes);

// Guest texel bytes of all levels; 0 for an empty size or a format without a known layout.
uint64_t texture_source_size(uint32_t format, uint32_t width, uint32_t height, uint32_t levels);
inline uint64_t tlut_source_size(uint16_t entries) { return uint64_t{entries} * 2; }

std::shared_ptr<gfx::TextureRef> resolve_static_texture(const GXTexObj_& tex);
// Null when the palette conversion produced nothing.
std::shared_ptr<gfx::TextureRef> resolve_static_palette_texture(const GXTexObj_& tex, const GXTlutObj_& tlut);
// Called by the texture-copy command before it records the copy into the returned texture.
GXState::CopyTextureRef resolve_copy_texture(const GXState::CopyTextureKey& key);

}  // namespace texture
}  // namespace kiln::gx
