// Menu-background tiling. The menus draw a 4:3 background of many small compressed tiles in screen space; with
// tiling on, runs of such tile draws are recognised and every tile draw is repeated shifted whole picture widths
// to the left and right, so a window wider than 4:3 has no empty sides; the seams where the copies meet are then
// blended (gx_seams.cpp). One decorative element is repeated mirrored on the other side.
#include "rt/gfx/gx_tiling.h"

#include "kiln/gx/extensions.h"
#include "rt/gfx/gx_bridge_internal.h"
#include "rt/gfx/gx_seams.h"
#include "rt/settings.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>

namespace rt::gfx {

namespace tiling {

// Each side needs (ratio - 1) / 2 picture widths, and truncating then adding 1 covers the
// fraction: 16:9 has ratio 1.333, needs 0.167 and gets 1; an aspect of 5 has ratio 3.75, needs
// 1.375 and gets 2.
int tileCopies(double aspect) {
    const double ratio = aspect / (4.0 / 3.0);
    // The negated test makes a NaN aspect give 0 as well.
    if (!(ratio >= 1.01)) return 0;
    return static_cast<int>((ratio - 1) * 0.5) + 1;
}

double renderAspect(int32_t width, int32_t height) {
    return height == 0 ? 4.0 / 3.0 : static_cast<double>(width) / height;
}

// A run grows while each new address lies above the last by at most 0x10000. The eighth tile
// accepts the whole run, and later tiles of it are accepted at once. The first seven new tiles are
// thus not repeated the first time, but are in later frames, when their keys are known. The same
// address drawn again leaves the run as it is.
bool TileRuns::draw(uint32_t address, uint64_t key, uint64_t frame) {
    if (m_run.empty() || address != m_last) {
        bool append = true;
        if (m_run.empty()) {
            m_ok = false;
        } else if (address <= m_last || address - m_last > 0x10000) {
            // append stays true, so the tile that broke the run starts the next one.
            m_run.clear();
            m_ok = false;
        } else if (m_ok) {
            m_tiles[key] = frame;
            append = false;
        }
        if (append) {
            m_run.push_back(key);
            if (m_run.size() >= 8) {
                for (uint64_t k : m_run) m_tiles[k] = frame;
                m_ok = true;
            }
        }
    }
    m_last = address;
    // A known key is enough, even outside an accepted run, and each such draw refreshes the frame
    // that keeps the tile from being forgotten.
    const auto it = m_tiles.find(key);
    if (it == m_tiles.end()) return false;
    it->second = frame;
    return true;
}

void TileRuns::frameEnd(uint64_t frame) {
    m_run.clear();
    m_last = 0;
    m_ok = false;
    if (frame % 64 != 0) return;
    // The first test keeps the unsigned subtraction from wrapping if the frame number went back. A
    // tile last drawn in frame 10 survives the sweep at 128 (118 frames) and goes at 192.
    std::erase_if(m_tiles, [frame](const auto& t) { return frame >= t.second && frame - t.second >= 121; });
}

void TileRuns::clear() {
    m_tiles.clear();
    m_run.clear();
    m_last = 0;
    m_ok = false;
}

}  // namespace tiling

namespace {

using namespace tiling;

bool s_menuTiling = false;
TileRuns s_runs;
bool s_seamPending = false;
bool s_wingSeen = false, s_wingOffsetKnown = false;
float s_wingCenter = 0, s_wingOffset = 0;

// A chosen aspect without a positive value falls back to the shape of the render size.
int copiesNow() {
    const settings::Aspect chosen = std::atomic_ref(settings::get().aspect).load(std::memory_order_relaxed);
    double aspect = settings::aspectValue(chosen);
    if (!(aspect > 0)) {
        int32_t w = 0, h = 0;
        KilnGetRenderSize(&w, &h);
        aspect = renderAspect(w, h);
    }
    return tileCopies(aspect);
}

bool orthoKnown() { return s_projKnown && s_xfProj[6] != 0; }

// Map 0 in CMPR (format 14).
bool map0Cmpr() { return ((s_bp[0x88] >> 20) & 0xF) == 14; }

// A draw that may be a background tile: key set when it is.
bool candidate(uint64_t& key) {
    if (!s_menuTiling || !orthoKnown() || (s_vcdHi & 3) == 0 || (s_bp[0x00] & 0xF) == 0 || !map0Cmpr()) return false;
    const uint32_t w = (s_bp[0x88] & 0x3FF) + 1, h = ((s_bp[0x88] >> 10) & 0x3FF) + 1;
    if (w < 16 || w > 512 || h < 16 || h > 512) return false;
    key = tileKey(s_bp[0x88], s_bp[0x94]);
    return true;
}

void redraw(const uint8_t* bytes, uint32_t length) {
    putData(bytes, length);
    kiln::gx::fifo::finish_draw();
}

SeamLayer s_seamLayer = realSeamLayer();
uint64_t s_seamType = 0;
bool s_bandRead = false;
float s_band = 0.08f;

// The environment is read once. A missing or non-numeric value gives 0.08, and 0 or less makes
// seamBlend draw nothing.
float seamBand() {
    if (!s_bandRead) {
        s_bandRead = true;
        const char* v = std::getenv("CVN_SEAM_BAND");
        char* end = nullptr;
        const float f = v != nullptr ? std::strtof(v, &end) : 0.0f;
        s_band = v == nullptr || end == v ? 0.08f : f;
    }
    return s_band;
}

uint32_t be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

// The horizontal screen centre of a draw's positions (direct or through array 0); false when they cannot be read.
bool drawCentre(const uint8_t* bytes, uint32_t length, float& centre) {
    // The header is a command byte and a 16-bit count. Draws with a matrix index per vertex are
    // refused, because one matrix row, chosen by s_cpMtxA, is used below for all vertices.
    if (length < 3 || (s_vcdLo & 1) != 0) return false;
    const uint32_t count = be16(bytes + 1);
    const uint32_t a = s_vatA[bytes[0] & 7];
    const uint32_t posType = (s_vcdLo >> 9) & 3, format = (a >> 1) & 7;
    if (count == 0 || posType == 0 || format > 4) return false;
    const uint32_t comps = (a & 1) ? 3 : 2;
    static constexpr uint32_t kBytes[5] = {1, 1, 2, 2, 4};
    const uint32_t size = vertexSize(bytes[0]);
    // Matrix indices come first in a vertex; the position follows them.
    uint32_t at = 0;
    for (int i = 1; i <= 8; ++i) at += (s_vcdLo >> i) & 1;
    if (size == 0 || uint64_t{size} * count > length - 3) return false;
    const uint32_t index = s_cpMtxA & 0x3F;
    if (4 * index + 4 > 256) return false;
    const float* row = s_xfMtx + 4 * index;
    // The scale applies to the integer formats: 4 fraction bits give 1/16, so a raw 40 becomes
    // 2.5. Floats are taken as they are.
    const float scale = std::ldexp(1.0f, -static_cast<int>((a >> 4) & 0x1F));
    float lo = INFINITY, hi = -INFINITY;
    for (uint32_t v = 0; v < count; ++v) {
        const uint8_t* p = bytes + 3 + v * size + at;
        if (posType != 1) {
            const uint32_t element = posType == 2 ? p[0] : be16(p);
            p = arrayElement(0, element, comps * kBytes[format]);
            if (p == nullptr) return false;
        }
        float c[3] = {0, 0, 0};
        for (uint32_t k = 0; k < comps; ++k) {
            const uint8_t* q = p + k * kBytes[format];
            switch (format) {
            case 0: c[k] = q[0] * scale; break;
            case 1: c[k] = static_cast<int8_t>(q[0]) * scale; break;
            case 2: c[k] = be16(q) * scale; break;
            case 3: c[k] = static_cast<int16_t>(be16(q)) * scale; break;
            default: c[k] = std::bit_cast<float>(be16(q) << 16 | be16(q + 2)); break;
            }
        }
        // Only x is needed, and there is no divide by w because the caller has checked with
        // orthoKnown that the projection is orthographic.
        const float x = std::bit_cast<float>(s_xfProj[1]) +
                        std::bit_cast<float>(s_xfProj[0]) * (row[0] * c[0] + row[1] * c[1] + row[2] * c[2] + row[3]);
        lo = std::fmin(lo, x);
        hi = std::fmax(hi, x);
    }
    centre = (lo + hi) / 2;
    return true;
}

// Map 0 sizes pick out two elements: 560 x 160 (0x27E2F) is repeated, and 224 x 256 (0x3FCDF) only
// serves to measure. The second centre minus the first is the offset, so nothing is repeated until
// both were drawn in one frame, in that order. Centres of -0.5 and 0.1 give 0.6; a later first
// centre of -0.4 then passes 0.2 to sendProjection.
void mirroredElement(const uint8_t* bytes, uint32_t length) {
    if (!s_menuTiling || !orthoKnown() || !map0Cmpr()) return;
    const uint32_t id = s_bp[0x88] & 0xFFFFF;
    if (id != 0x27E2F && id != 0x3FCDF) return;
    float centre = 0;
    if (!drawCentre(bytes, length, centre)) return;
    if (id == 0x3FCDF) {
        if (s_wingSeen) {
            s_wingOffset = centre - s_wingCenter;
            s_wingOffsetKnown = true;
        }
        return;
    }
    s_wingSeen = true;
    s_wingCenter = centre;
    if (!s_wingOffsetKnown || copiesNow() == 0) return;
    const uint32_t gen = s_bp[0x00], cull = (gen >> 14) & 3;
    const bool flip = cull == 1 || cull == 2;
    // Mirroring reverses the winding, so cull modes 1 and 2 are swapped by flipping both bits; 0
    // and 3 do not depend on winding.
    if (flip) bpFull(0x00u << 24 | (gen ^ (3u << 14)));
    sendProjection(0, true, centre + s_wingOffset);
    redraw(bytes, length);
    sendProjection(0, false, 0);
    if (flip) bpFull(0x00u << 24 | gen);
}

}  // namespace

void seamBlend() {
    // Cleared before the early returns, so a blend that cannot run is dropped instead of being
    // tried again at each later draw.
    s_seamPending = false;
    if (s_seamLayer.offscreen()) return;
    if (s_seamType == 0) s_seamType = s_seamLayer.registerType({"menu seams", seamDraw, nullptr});
    const float band = seamBand();
    if (!(band > 0)) return;
    const int n = copiesNow();
    if (n == 0) return;
    kiln::gfx::ResolvedTargets targets;
    if (!s_seamLayer.resolve({.color = true}, targets) || !targets.colorView) return;
    const SeamRecord record{targets.colorView.Get(), band, static_cast<uint32_t>(n)};
    // The record holds a reference of its own until the draw has used it.
    wgpuTextureViewAddRef(record.view);
    if (!s_seamLayer.push(s_seamType, &record, sizeof record)) wgpuTextureViewRelease(record.view);
}

void setSeamLayerForTests(const SeamLayer& layer) {
    s_seamLayer = layer;
    s_seamType = 0;
    s_bandRead = false;
}

void setMenuTiling(bool on) {
    if (on == s_menuTiling) return;
    // Drained before the flag and the run change, since the draw functions here read both.
    workerDrain();
    s_menuTiling = on;
    s_runs.clear();
    s_seamPending = false;
    s_wingOffsetKnown = false;
}

bool menuTiling() { return s_menuTiling; }

// The blend waits while known tiles keep coming, so it covers the finished background and comes
// before other things are drawn over it. beforeCopy ends the wait, so that the copy includes the
// blended seams.
void seamTrigger(bool beforeCopy) {
    if (!s_seamPending) return;
    uint64_t key = 0;
    if (!beforeCopy && candidate(key) && s_runs.known(key)) return;
    seamBlend();
}

void tilingAfterDraw(const uint8_t* bytes, uint32_t length) {
    uint64_t key = 0;
    if (candidate(key) && s_runs.draw(s_bp[0x94] << 5 & 0x1FFFFFE0, key, s_frames)) {
        const int n = copiesNow();
        if (n > 0) {
            // The picture spans -1 to 1 in projected x, so 2r moves it by r widths: n = 2 sends
            // +2, -2, +4 and -4. The plain projection must follow, or later draws would be
            // shifted.
            for (int r = 1; r <= n; ++r) {
                sendProjection(2.0f * r, false, 0);
                redraw(bytes, length);
                sendProjection(-2.0f * r, false, 0);
                redraw(bytes, length);
            }
            sendProjection(0, false, 0);
            s_seamPending = true;
        }
    }
    mirroredElement(bytes, length);
}

void tilingFrameEnd(uint64_t frame) {
    s_runs.frameEnd(frame);
    s_seamPending = false;
    // Cleared so that an offset is measured only between elements of one frame; the offset already
    // found stays for the next.
    s_wingSeen = false;
}

void resetTilingForTests() {
    s_menuTiling = false;
    s_runs.clear();
    s_seamPending = false;
    s_wingSeen = s_wingOffsetKnown = false;
    s_wingCenter = s_wingOffset = 0;
    setSeamLayerForTests(realSeamLayer());
}

}  // namespace rt::gfx
