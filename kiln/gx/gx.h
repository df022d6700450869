// The decoded GX state: every register write of the command stream lands here in decoded form next to the raw
// register words, with dirty bits for the draw path; and the mapping of the game's viewport and scissor (logical
// frame-buffer pixels) to the render target.
#pragma once

#include "kiln/gfx/recorder_types.h"
#include "kiln/gx/draw_types.h"
#include "kiln/gx/gx_types.h"
#include "kiln/texture/texture.h"
#include "kiln/webgpu/viewport.h"

#include <absl/container/flat_hash_map.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>

namespace kiln::gx {

// Dirty bits of GXState::dirtyFlags.
enum DirtyFlag : uint8_t {
    DirtyPipeline = 1,
    DirtyTextures = 2,
    DirtyUniforms = 4,
    DirtyImmediates = 8,
    DirtyAll = 15,
};

struct ColorChannelConfig {
    int32_t matSrc = 0;
    int32_t ambSrc = 0;
    int32_t diffFn = 0;
    int32_t attnFn = 2;
    uint8_t lightingEnabled = 0;
    uint8_t pad[3]{};
};
static_assert(sizeof(ColorChannelConfig) == 20);

struct TevOp {
    int32_t op = 0;
    int32_t bias = 0;
    int32_t scale = 0;
    int32_t outReg = 0;
    uint8_t clamp = 1;
    uint8_t pad[3]{};
};

struct TevStage {
    int32_t colorA = 15;
    int32_t colorB = 15;
    int32_t colorC = 15;
    int32_t colorD = 15;
    int32_t alphaA = 7;
    int32_t alphaB = 7;
    int32_t alphaC = 7;
    int32_t alphaD = 7;
    TevOp colorOp;
    TevOp alphaOp;
    int32_t kcSel = 0;
    int32_t kaSel = 0;
    int32_t texCoordId = 255;
    int32_t texMapId = 255;
    int32_t channelId = 255;
    int32_t rasSwap = 0;
    int32_t texSwap = 0;
    int32_t indStage = 0;
    int32_t indFormat = 0;
    int32_t indBias = 0;
    int32_t indAlphaSel = 0;
    int32_t indMtx = 0;
    int32_t indWrapS = 0;
    int32_t indWrapT = 0;
    uint8_t indUtcLod = 0;
    uint8_t indAddPrev = 0;
    uint8_t pad[2]{};
};
static_assert(sizeof(TevStage) == 132);

struct PnMtx {
    Mtx34 pos{};
    Mtx34 nrm{};  // 3x3, rows padded to four floats
};

struct ChannelColor {
    Vec4 matColor{};
    Vec4 ambColor{};
    std::bitset<8> lightMask;
};

struct Light {
    Vec4 pos{};
    Vec4 dir{};
    Vec4 color{};
    Vec4 cosAtt{};
    Vec4 distAtt{};
};

struct AlphaCompare {
    int32_t comp0 = 7;
    int32_t ref0 = 0;
    int32_t op = 0;
    int32_t comp1 = 7;
    int32_t ref1 = 0;
};

struct TexGen {
    int32_t type = 1;
    int32_t src = 21;
    int32_t mtx = 60;
    int32_t postMtx = 125;
    uint8_t normalize = 0;
    uint8_t embossCoord = 0;
    uint8_t pad[2]{};  // the pipeline key stores texgens byte for byte
};
static_assert(sizeof(TexGen) == 20);

struct TexCoordScale {
    uint16_t scaleS = 0;
    uint16_t scaleT = 0;
    uint8_t biasS = 0;
    uint8_t biasT = 0;
    uint8_t cylWrapS = 0;
    uint8_t cylWrapT = 0;
    uint8_t lineOffset = 0;
    uint8_t pointOffset = 0;
};

struct VtxAttrFmt {
    int32_t cnt = 0;
    int32_t type = 0;
    uint8_t frac = 0;
};

struct SwapTable {
    int32_t red;
    int32_t green;
    int32_t blue;
    int32_t alpha;
};

struct IndStage {
    int32_t texCoordId = 0;
    int32_t texMapId = 0;
    int32_t scaleS = 0;
    int32_t scaleT = 0;
};

struct IndMtx {
    std::array<std::array<float, 2>, 3> mtx{};  // mtx[column][row]: one register per column
    int8_t scaleExp = 0;
    uint8_t scaleBits = 0;
};

struct VtxArray {
    const void* data = nullptr;
    uint32_t size = 0;
    uint8_t stride = 0;
    uint8_t littleEndian = 1;
    gfx::Range cachedRange;
};

struct DepthBias {
    float frontConstant = 0.0f;
    float frontSlope = 0.0f;
    float backConstant = 0.0f;
    float backSlope = 0.0f;
    float clamp = 0.0f;

    bool operator==(const DepthBias&) const = default;
};

struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;

    bool operator==(const Rect&) const = default;
};

struct CopyParams {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t format = 0;
};

struct GXState {
    struct CopyTextureKey {
        const void* address = nullptr;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t format = 0;

        bool operator==(const CopyTextureKey&) const = default;
        template <typename H>
        friend H AbslHashValue(H h, const CopyTextureKey& key) {
            return H::combine(std::move(h), key.address, key.width, key.height, key.format);
        }
    };
    struct CopyTextureRef {
        std::shared_ptr<gfx::TextureRef> texture;
        uint32_t useCount = 0;
        CopyTextureKey key;
        uint32_t copyWidth = 0;
        uint32_t copyHeight = 0;
        uint32_t pixelFormat = 0;
        uint64_t frame = 0;
    };

    std::array<PnMtx, 10> pnMtx{};
    uint32_t currentPnMtx = 0;
    std::array<std::array<float, 4>, 4> proj{};
    uint32_t projType = 0;
    int32_t fogType = 0;
    float fogA = 0.0f;
    float fogB = 0.5f;
    float fogC = 0.0f;
    Vec4 fogColor{};
    std::array<uint16_t, 10> fogRangeK{};
    int16_t fogRangeCenter = 0;
    uint8_t fogRangeEnabled = 0;
    uint32_t fogParam0 = 0;
    uint32_t fogParam1 = 0;
    uint32_t fogParam2 = 0;
    int32_t cullMode = 2;
    uint8_t lineWidth = 0;
    uint8_t pointSize = 0;
    uint32_t lineTexOffset = 0;
    uint32_t pointTexOffset = 0;
    uint8_t lineHalfAspect = 0;
    int32_t blendMode = 0;
    int32_t blendSrcFactor = 4;
    int32_t blendDstFactor = 5;
    int32_t logicOp = 0;
    int32_t depthFunc = 3;
    Vec4 clearColor{0.0f, 0.0f, 0.0f, 1.0f};
    uint32_t clearDepth = 0xFFFFFF;
    int32_t pixelFormat = 0;
    int32_t zFormat = 0;
    uint8_t zCompLoc = 0;
    int32_t dstAlpha = 0;
    AlphaCompare alphaCompare;
    std::array<Vec4, 4> colorRegs{};
    std::array<Vec4, 4> kColors{};
    std::array<ColorChannelConfig, 4> colorChannels{};
    std::array<ChannelColor, 4> channelColors{};
    std::array<Light, 8> lights{};
    std::array<TevStage, 16> tevStages{};
    std::array<GXTexObj_, 8> texMaps = default_tex_maps();
    std::array<GXTlutObj_, 20> tluts{};
    std::array<Mtx34, 10> texMtxs{};
    std::array<Mtx34, 20> postMtxs{};
    std::array<TexGen, 8> texGens{};
    std::array<TexCoordScale, 8> texCoordScales{};
    std::array<int32_t, GX_VA_MAX_ATTR> vtxDesc{};
    std::array<std::array<VtxAttrFmt, GX_VA_MAX_ATTR>, GX_MAX_VTXFMT> vtxFmts{};
    std::array<SwapTable, 4> tevSwapTable{{{0, 1, 2, 3}, {0, 0, 0, 3}, {1, 1, 1, 3}, {2, 2, 2, 3}}};
    std::array<IndStage, 4> indStages{};
    std::array<IndMtx, 3> indMtxs{};
    std::array<VtxArray, GX_VA_MAX_ATTR> arrays{};
    std::array<float, 5> drawTransform{1.0f, 1.0f, 1.0f, 0.0f, 0.0f};
    uint8_t hudAnchoring = 0;
    float hudAnchorWidth = 0.0f;
    uint8_t screenSpace2D = 0;
    uint8_t drawOffsetEnabled = 0;
    float drawOffsetX = 0.0f;
    float drawOffsetY = 0.0f;
    std::array<float, 8> widenedAspects{};
    uint32_t widenedAspectCount = 0;
    uint8_t letterboxFill = 0;
    uint8_t depthFreeze = 0;
    Vec4 depthFreezePlane{};
    uint32_t depthFreezeGeneration = 0;
    Vec4 nbtBinormal{};
    Vec4 nbtTangent{};
    uint32_t nbtGeneration = 0;
    uint8_t depthTest = 1;
    uint8_t depthWrite = 1;
    uint8_t colorUpdate = 1;
    uint8_t alphaUpdate = 1;
    uint8_t numChans = 0;
    uint8_t numIndStages = 0;
    uint8_t numTevStages = 0;
    uint8_t numTexGens = 0;
    DepthBias depthBias;
    int32_t viewportPolicy = 0;
    webgpu::Viewport logicalViewport{0.0f, 0.0f, 640.0f, 480.0f, 0.0f, 1.0f};
    webgpu::Viewport renderViewport{0.0f, 0.0f, 640.0f, 480.0f, 0.0f, 1.0f};
    gfx::ClipRect logicalScissor{0, 0, 640, 480};
    gfx::ClipRect renderScissor{0, 0, 640, 480};
    Rect copySrcRect;
    std::array<Rect, 8> recentCopyRects{};
    uint32_t recentCopyRectIndex = 0;
    CopyParams copyParams;
    uint8_t copyParamsSet = 0;
    uint64_t copyDest = 0;
    absl::flat_hash_map<uint64_t, CopyTextureRef> copyTextures;
    Rect displayCopyRect{0, 0, 640, 480};
    int32_t displayCopyDest = 0;
    uint32_t displayCopyLines = 0;
    uint8_t drawsBlocking = 0;
    std::array<gfx::TextureBind, 8> textureBinds{};
    uint16_t vtxSizeCache = 0;
    int32_t vtxSizeCacheFmt = GX_MAX_VTXFMT;
    uint8_t dirtyFlags = DirtyAll;
    std::array<uint32_t, 256> bpRegs = default_bp_regs();
    std::bitset<256> bpWritten;
    std::array<uint32_t, 256> cpRegs{};
    std::bitset<256> cpWritten;
    std::array<uint32_t, 88> xfRegs{};
    std::bitset<128> xfWritten;

    GXState() = default;
    GXState(const GXState&) = delete;
    GXState& operator=(const GXState&) = delete;

    static constexpr std::array<GXTexObj_, 8> default_tex_maps() {
        std::array<GXTexObj_, 8> maps{};
        for (GXTexObj_& map : maps) {
            map.image0 = 0xFFFFFFFF;
            map.format = 0xFFFFFFFF;
        }
        return maps;
    }
    static constexpr std::array<uint32_t, 256> default_bp_regs() {
        std::array<uint32_t, 256> regs{};
        regs[0xFE] = 0xFFFFFF;
        return regs;
    }
};

// Written and read only by the thread that decodes the command stream (see fifo.h).
extern GXState g_gxState;

// The viewport policy waits in an atomic slot until the next update(); 2 stops the logical-to-render mapping.
void set_viewport_policy(int32_t policy);
// Once per frame at frame start.
void update();

struct FbSize {
    uint32_t width;
    uint32_t height;
};
// The render target's size while rendering offscreen, else the frame buffer the game configured.
FbSize logical_fb_size();
webgpu::Viewport map_logical_viewport(const webgpu::Viewport& viewport);
gfx::ClipRect map_logical_scissor(const gfx::ClipRect& rect);

// Where a draw's placement moves render-target pixels on each axis: x' = scaleX x + offsetX, likewise for y.
struct ScreenPlacement {
    float scaleX = 1.0f;
    float offsetX = 0.0f;
    float scaleY = 1.0f;
    float offsetY = 0.0f;

    bool moves_x() const { return scaleX != 1.0f || offsetX != 0.0f; }
    bool operator==(const ScreenPlacement&) const = default;
};
// True when the logical rectangle leaves out a part of the frame buffer's width.
bool narrower_than_width(const gfx::ClipRect& rect);
// map_logical_scissor, then the edges moved as the placement moves the pixels of a placed draw.
gfx::ClipRect map_placed_scissor(const gfx::ClipRect& rect, const ScreenPlacement& placement);
// The scissor in render pixels as it stands before any placement: the game's mapped now, or a render scissor.
gfx::ClipRect unplaced_scissor();
// Before each draw: a scissor narrower than the width clips a draw whose placement moves it horizontally where
// the placement put the draw; every other draw gets the scissor as mapped.
void apply_draw_scissor(const ScreenPlacement& placement);
void set_logical_viewport(const webgpu::Viewport& viewport);
void set_render_viewport(const webgpu::Viewport& viewport);
void set_logical_scissor(const gfx::ClipRect& rect);
void set_render_scissor(const gfx::ClipRect& rect);
const gfx::TextureBind& get_texture(uint32_t texMap);

void initialize();
void shutdown();

// Back to the values of process start, keeping the copy-texture map's storage; for tests and resets.
void reset_state();

}  // namespace kiln::gx
