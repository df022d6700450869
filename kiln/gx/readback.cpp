/*
 * Captures EFB points and copied textures so that the CPU can read them back later by key. The
 * capture functions check their arguments and write a command into the fifo; the handlers decode
 * that command, check it against the state of that moment and record a job for the GPU. Finished
 * results are looked up by stream in get, which copies them out. Writers and handlers share a byte
 * layout that must change on both sides together. A true from a capture function means only that
 * the command was written, since the handler can still drop it with a warning.
 */
#include "kiln/gx/readback.h"

#include "kiln/core/byte_reader.h"
#include "kiln/core/log.h"
#include "kiln/core/vi.h"
#include "kiln/gfx/readback.h"
#include "kiln/gfx/recorder.h"
#include "kiln/gx/fifo.h"
#include "kiln/gx/gx.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kiln::gx::readback {
namespace {

constexpr Module Log{"kiln::gx::readback"};

// Opens the command, followed by one of the two subcommands below. The handlers start reading at
// the stream, so both must have been consumed by then.
constexpr uint8_t kOpExtension = 0x50;
constexpr uint16_t kCapturePeeks = 0x0050;
constexpr uint16_t kCaptureCopies = 0x0051;
constexpr uint32_t kReadNone = 2;
constexpr int32_t kPixelRgba6Z24 = 1;
// One peek as written by capture_peeks: key 8, kind 1, x 2 and y 2 bytes.
constexpr size_t kPeekItemBytes = 13;
// Two 64-bit values, the key and the copy's destination address.
constexpr size_t kCopyItemBytes = 16;

// The high half goes first: 0x1122334455667788 is written as 0x11223344, then 0x55667788.
void write_u64(uint64_t value) {
    fifo::write_u32(static_cast<uint32_t>(value >> 32));
    fifo::write_u32(static_cast<uint32_t>(value));
}

// Takes the stream's next sequence number, so it is called only once every check has passed; a
// rejected capture uses up none. With opcode and subcommand the header is 1 + 2 + 8 + 8 + 4 = 23
// bytes.
void write_header(uint16_t subcommand, uint64_t stream, uint32_t count) {
    fifo::write_u8(kOpExtension);
    fifo::write_u16(subcommand);
    write_u64(stream);
    write_u64(gfx::readback::next_sequence(stream));
    fifo::write_u32(count);
}

struct Header {
    uint64_t stream;
    uint64_t sequence;
    uint32_t count;
};

// Separate statements fix the order of the reads, which has to match write_header.
Header read_header(ByteReader& reader) {
    Header h;
    h.stream = reader.read_u64();
    h.sequence = reader.read_u64();
    h.count = reader.read_u32();
    return h;
}

// The checks both captures share, in order; false with the warning already given.
template <typename Item>
bool check_common(uint64_t stream, const Item* items, uint32_t count) {
    // Comes first because the key check below reads through items.
    if (!gfx::readback::valid_stream(stream) || count == 0 || items == nullptr) {
        Log.warn("capture rejected: {}", "invalid capture arguments");
        return false;
    }
    // Bounds the count before a vector is sized by it.
    if (count > kMaxItems) {
        Log.warn("capture rejected: {}", "capture exceeds the item limit");
        return false;
    }
    if (fifo::in_display_list()) {
        Log.warn("capture rejected: {}", "captures cannot be recorded into display lists");
        return false;
    }
    // Sorting a copy brings equal keys together and leaves the caller's order alone: 7, 3, 7
    // becomes 3, 7, 7 and 7 is reported. Keys must be unique because get finds a result by key
    // alone.
    std::vector<uint64_t> keys(count);
    for (uint32_t i = 0; i < count; ++i) keys[i] = items[i].key;
    std::sort(keys.begin(), keys.end());
    const auto dup = std::adjacent_find(keys.begin(), keys.end());
    if (dup != keys.end()) {
        Log.warn("capture rejected: {}", fmt::format("duplicate key {:#x}", *dup));
        return false;
    }
    return true;
}

// Accepts null because get also calls it when its arguments have been found invalid.
void clear_flags(KilnReadbackDest* destinations, uint32_t count) {
    if (destinations == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) destinations[i].filled = 0;
}

}  // namespace

// Every request is checked before the first byte is written, so a rejected capture leaves no
// partial command in the fifo. Three peeks take 23 + 1 + 3 * 13 = 63 bytes.
bool capture_peeks(uint64_t stream, const KilnReadbackPeekRequest* requests, uint32_t count, uint32_t alphaMode) {
    if (!gfx::readback::supported()) return false;
    if (!check_common(stream, requests, count)) return false;
    const vi::FbSize efb = vi::configured_fb_size();
    for (uint32_t i = 0; i < count; ++i) {
        const KilnReadbackPeekRequest& r = requests[i];
        // Only 0 and 1 pass, so narrowing the kind to a byte below loses nothing.
        if (r.kind > 1) {
            Log.warn("capture rejected: {}", fmt::format("invalid peek kind {}", r.kind));
            return false;
        }
        if (r.x >= efb.width || r.y >= efb.height) {
            Log.warn("capture rejected: {}", fmt::format("EFB point ({}, {}) is outside the {}x{} EFB", r.x, r.y,
                                                         efb.width, efb.height));
            return false;
        }
    }
    write_header(kCapturePeeks, stream, count);
    // One mode serves the whole command, placed between the header and the items, where the
    // handler expects it.
    fifo::write_u8(static_cast<uint8_t>(alphaMode));
    for (uint32_t i = 0; i < count; ++i) {
        const KilnReadbackPeekRequest& r = requests[i];
        write_u64(r.key);
        fifo::write_u8(static_cast<uint8_t>(r.kind));
        fifo::write_u16(r.x);
        fifo::write_u16(r.y);
    }
    return true;
}

// The destination address is sent as a number and not read through here. The handler looks it up
// when it reaches the command, so the texture captured is the one registered for that address
// then.
bool capture_copies(uint64_t stream, const KilnReadbackCopySrc* sources, uint32_t count) {
    if (!gfx::readback::supported()) return false;
    if (!check_common(stream, sources, count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (sources[i].dest == nullptr) {
            Log.warn("capture rejected: {}", "null copy source");
            return false;
        }
    }
    write_header(kCaptureCopies, stream, count);
    for (uint32_t i = 0; i < count; ++i) {
        write_u64(sources[i].key);
        write_u64(reinterpret_cast<uintptr_t>(sources[i].dest));
    }
    return true;
}

// True means at least one destination was filled, not all of them, so callers check each filled
// flag. The flags are cleared on the failing paths too, so an old result is not mistaken for a new
// one.
bool get(uint64_t stream, KilnReadbackDest* destinations, uint32_t count) {
    if (!gfx::readback::supported()) {
        if (count != 0) clear_flags(destinations, count);
        return false;
    }
    bool valid = gfx::readback::valid_stream(stream) && count != 0 && destinations != nullptr;
    // Stops at the first null data pointer, and does not start if destinations itself is null.
    for (uint32_t i = 0; valid && i < count; ++i) valid = destinations[i].data != nullptr;
    if (!valid) {
        Log.warn("invalid read arguments");
        clear_flags(destinations, count);
        return false;
    }
    // The shared pointer keeps this packet alive through the copying below, whatever becomes the
    // latest meanwhile.
    const std::shared_ptr<const gfx::readback::Packet> packet = gfx::readback::latest(stream);
    clear_flags(destinations, count);
    if (!packet) return false;
    bool any = false;
    for (uint32_t i = 0; i < count; ++i) {
        KilnReadbackDest& d = destinations[i];
        const gfx::readback::Output* out = packet->find(d.key);
        if (out == nullptr) continue;
        // The size must match exactly. A mismatch skips this key and leaves it unfilled, while the
        // rest are still served.
        if (out->size != d.size) {
            Log.warn("invalid read: key {:#x} has a {}-byte result, not {}", d.key, out->size, d.size);
            continue;
        }
        // An empty result copies nothing but still counts as filled.
        if (out->size != 0) std::memcpy(d.data, packet->data.data() + out->offset, out->size);
        d.filled = 1;
        any = true;
    }
    return any;
}

// Reads all items before judging any, so that a dropped capture still leaves the reader at the end
// of its command, ready for the next one.
void handle_capture_peeks(ByteReader& reader) {
    using namespace gfx::readback;
    const Header h = read_header(reader);
    const uint32_t alphaMode = reader.read_u8();
    const auto pixelFormat = static_cast<uint32_t>(g_gxState.pixelFormat);
    // The count is only trusted as far as the command's bytes go: a short command is the reader's overrun.
    const size_t room = std::min<size_t>(h.count, reader.remaining() / kPeekItemBytes);
    std::vector<Output> outputs;
    std::vector<GatherRequest> requests;
    outputs.reserve(room);
    requests.reserve(room);
    bool readNoneColour = false;
    for (uint32_t i = 0; i < h.count; ++i) {
        const uint64_t key = reader.read_u64();
        const uint8_t kind = reader.read_u8();
        const uint16_t x = reader.read_u16();
        const uint16_t y = reader.read_u16();
        // Each peek yields one 32-bit word, at byte 4 * i of the payload: the third one, i = 2,
        // lands at byte 8.
        outputs.push_back({key, 4 * i, 4});
        requests.push_back({x, y, 1, 1, i, kind == 1 ? 1u : 0u, alphaMode, pixelFormat});
        readNoneColour |= kind == 1 && alphaMode == kReadNone;
    }

    const gfx::ReadbackCapture pass = gfx::readback_capture();
    const vi::FbSize logical = vi::configured_fb_size();
    // The first reason found wins. The size tests also keep zero out of the divisors taken from
    // the logical size below.
    const char* failure = nullptr;
    if (!pass.valid) {
        failure = "no active frame to capture";
    } else if (pass.offscreen) {
        failure = "EFB capture inside an offscreen framebuffer is unsupported";
    } else if (pass.width == 0 || pass.height == 0 || logical.width == 0 || logical.height == 0) {
        failure = "EFB size is unknown";
    } else if (readNoneColour && g_gxState.pixelFormat != kPixelRgba6Z24) {
        failure = "GX_READ_NONE alpha requires an EFB format with alpha";
    }
    if (failure != nullptr) {
        Log.warn("capture failed: {}", failure);
        return;
    }
    GatherParams params;
    params.requestCount = h.count;
    params.totalWords = h.count;
    // Policy 2 leaves the ratio as GatherParams sets it up; otherwise it scales from logical to
    // actual size.
    if (g_gxState.viewportPolicy != 2) {
        params.numeratorX = pass.width;
        params.denominatorX = logical.width;
        params.numeratorY = pass.height;
        params.denominatorY = logical.height;
    }
    params.targetWidth = pass.width;
    params.targetHeight = pass.height;
    // Maps the centre of pixel v, (v + 0.5) * num / den, in whole numbers. From 640 to 1920 wide,
    // x = 0 gives 1920 / 1280 = 1, the middle of the three pixels it covers.
    const auto mapped = [](uint64_t v, uint64_t num, uint64_t den) { return ((2 * v + 1) * num) / (2 * den); };
    for (const GatherRequest& r : requests) {
        // The points passed a check when captured, but the configured size is read afresh here and
        // may have changed since.
        if (r.x >= logical.width || r.y >= logical.height ||
            mapped(r.x, params.numeratorX, params.denominatorX) >= pass.width ||
            mapped(r.y, params.numeratorY, params.denominatorY) >= pass.height) {
            Log.warn("capture failed: {}", fmt::format("EFB point ({}, {}) is outside the render target", r.x, r.y));
            return;
        }
    }

    const std::shared_ptr<Job> job = create_job(h.stream, h.sequence, JobKind::EfbGather, std::move(outputs),
                                                4 * h.count);
    job->storage = gfx::push_storage(reinterpret_cast<const uint8_t*>(requests.data()),
                                     requests.size() * sizeof(GatherRequest));
    job->uniform = gfx::push_uniform(reinterpret_cast<const uint8_t*>(&params), sizeof(params));
    job->wordCount = h.count;
    // The job exists by now, so a failure is reported on it; the earlier returns come before there
    // is one.
    if (!gfx::push_readback_op(job, true)) fail_job(*job, "could not record the EFB capture");
}

void handle_capture_copies(ByteReader& reader) {
    using namespace gfx::readback;
    const Header h = read_header(reader);
    struct Item {
        uint64_t key;
        uint64_t dest;
    };
    std::vector<Item> items;
    // Limited by the bytes left, as for peeks; all items are read before the first one is looked
    // up.
    items.reserve(std::min<size_t>(h.count, reader.remaining() / kCopyItemBytes));
    for (uint32_t i = 0; i < h.count; ++i) {
        const uint64_t key = reader.read_u64();
        items.push_back({key, reader.read_u64()});
    }

    std::vector<Output> outputs;
    std::vector<CopyPackParams> params;
    std::vector<std::shared_ptr<gfx::TextureRef>> textures;
    outputs.reserve(items.size());
    params.reserve(items.size());
    textures.reserve(items.size());
    uint64_t totalWords = 0;
    // One unusable source drops the whole capture, since the job is created only after this loop.
    for (const Item& item : items) {
        const auto it = g_gxState.copyTextures.find(item.dest);
        if (it == g_gxState.copyTextures.end() || !it->second.texture) {
            Log.warn("capture failed: {}", fmt::format("{:#x} is not a texture copy destination", item.dest));
            return;
        }
        const GXState::CopyTextureRef& copy = it->second;
        const FormatInfo info = format_info(copy.key.format);
        // Rounds up to whole tiles: a copy 10 wide in tiles of 4 takes (10 + 3) / 4 = 3.
        // Unsupported formats skip the division, and 64 bits keep the sum from wrapping.
        const uint64_t tilesX = info.supported ? (uint64_t{copy.copyWidth} + info.tileWidth - 1) / info.tileWidth : 0;
        const uint64_t tilesY =
            info.supported ? (uint64_t{copy.copyHeight} + info.tileHeight - 1) / info.tileHeight : 0;
        const uint64_t bytes = tilesX * tilesY * info.tileBytes;
        // The upper bound makes the narrowing of bytes to 32 bits below lossless.
        if (!info.supported || copy.copyWidth == 0 || copy.copyHeight == 0 || bytes == 0 || bytes > UINT32_MAX) {
            Log.warn("capture failed: {}",
                     fmt::format("native readback of copy format {:#x} is unsupported", copy.key.format));
            return;
        }
        CopyPackParams p;
        p.family = info.family;
        p.encoding = info.encoding;
        p.tileWidth = info.tileWidth;
        p.tileHeight = info.tileHeight;
        p.tileBytes = info.tileBytes;
        p.tilesPerRow = static_cast<uint32_t>(tilesX);
        p.width = copy.copyWidth;
        p.height = copy.copyHeight;
        // The texture's own size, passed separately because it may differ from the size of the
        // copy.
        p.sourceWidth = copy.texture->size.width;
        p.sourceHeight = copy.texture->size.height;
        p.wordCount = static_cast<uint32_t>(bytes / 4);
        // Sources are packed end to end, positioned in words here and in bytes in the Output.
        // After a first source of 96 bytes, the second starts at word 24, byte 96.
        p.outputWord = static_cast<uint32_t>(totalWords);
        // Uses the pixel format stored with the copy, not the one set now.
        p.quantise = info.quantisable && copy.pixelFormat == kPixelRgba6Z24 ? 1 : 0;
        outputs.push_back({item.key, static_cast<uint32_t>(4 * totalWords), static_cast<uint32_t>(bytes)});
        totalWords += bytes / 4;
        // Tested after each source is added; a payload exactly at the limit passes.
        if (4 * totalWords > kMaxPayloadBytes) {
            Log.warn("capture failed: {}", "capture payload limit reached");
            return;
        }
        params.push_back(p);
        textures.push_back(copy.texture);
    }

    const std::shared_ptr<Job> job = create_job(h.stream, h.sequence, JobKind::CopyPack, std::move(outputs),
                                                static_cast<uint32_t>(4 * totalWords));
    // The two vectors run in step, so index i is the same source in both. Moving the texture
    // reference into the job keeps it alive even if the copy's entry is replaced.
    for (size_t i = 0; i < params.size(); ++i) {
        const gfx::Range uniform = gfx::push_uniform(reinterpret_cast<const uint8_t*>(&params[i]), sizeof(params[i]));
        job->copySources.push_back({std::move(textures[i]), uniform, params[i].wordCount});
    }
    if (!gfx::push_readback_op(job, false)) fail_job(*job, "could not record the copy readback");
}

}  // namespace kiln::gx::readback
