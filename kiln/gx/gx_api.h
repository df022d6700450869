// The console's GX library as a C interface: every setter turns its arguments into GX command bytes, as the
// console library writes them into the hardware FIFO, and appends them to the host FIFO (or to the display list
// being recorded). Nothing here touches the GX state; the bytes take effect when the FIFO is decoded.
//
// Call it from the one thread that writes the FIFO. Enumeration arguments keep the console's numbers; their
// families are plain integer types here.
#pragma once

#include "kiln/core/vi.h"
#include "kiln/gx/gx_types.h"
#include "kiln/gx/readback_types.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t GXBool;
#define GX_FALSE ((GXBool)0)
#define GX_TRUE ((GXBool)1)

// Aliases of one type, so the compiler accepts arguments in the wrong order: swapping coord and
// map in GXSetTevOrder still builds.
typedef uint32_t GXTevStageID, GXTexCoordID, GXTexMapID, GXTevRegID, GXTevKColorID, GXTevKColorSel,
    GXTevKAlphaSel, GXTevSwapSel, GXTevColorChan, GXTevColorArg, GXTevAlphaArg, GXTevOp, GXTevBias, GXTevScale,
    GXTevMode, GXCompare, GXAlphaOp, GXZTexOp, GXIndTexStageID, GXIndTexScale, GXIndTexMtxID, GXIndTexFormat,
    GXIndTexBiasSel, GXIndTexWrap, GXIndTexAlphaSel, GXFogType, GXBlendMode, GXBlendFactor, GXLogicOp,
    GXPixelFmt, GXZFmt16, GXAlphaReadMode, GXTexOffset, GXCullMode, GXClipMode, GXLightID, GXColorSrc,
    GXDiffuseFn, GXAttnFn, GXSpotFn, GXDistAttnFn, GXTexGenType, GXTexGenSrc, GXTexMtxType, GXProjectionType,
    GXTexFmt, GXTlutFmt, GXTexWrapMode, GXTexFilter, GXAnisotropy, GXTlut, GXCopyMode, GXFBClamp, GXGamma,
    GXMiscToken, GXTexCacheSize;

typedef struct GXColorS10 {
    int16_t r;
    int16_t g;
    int16_t b;
    int16_t a;
} GXColorS10;

typedef GXTexObj_ GXTexObj;
typedef GXTlutObj_ GXTlutObj;

// An opaque FIFO object; the interface hands out one that stays zero.
typedef struct GXFifoObj {
    uint8_t pad[128];
} GXFifoObj;

// A light, filled by the initialisers and sent whole by GXLoadLightObjImm.
typedef struct GXLightObj {
    GXColor color;
    float a0, a1, a2;
    float k0, k1, k2;
    float px, py, pz;
    float dx, dy, dz;
} GXLightObj;

typedef struct GXVtxDescList {
    uint32_t attr;  // GX_VA_NULL ends the list
    uint32_t type;
} GXVtxDescList;

typedef struct GXVtxAttrFmtList {
    uint32_t attr;  // GX_VA_NULL ends the list
    uint32_t cnt;
    uint32_t compType;
    uint8_t frac;
} GXVtxAttrFmtList;

typedef struct GXFogAdjTable {
    uint16_t r[10];
} GXFogAdjTable;

typedef struct GXTexRegion {
    uint32_t dummy[4];
} GXTexRegion;

extern const GXRenderModeObj GXNtsc480IntDf;
extern const GXRenderModeObj GXNtsc480Int;
extern const GXRenderModeObj GXPal528IntDf;
extern const GXRenderModeObj GXMpal480IntDf;

// Has the signature of fifo::DrawDoneCallback and runs on the decoding thread, which in Threaded
// mode is not the thread that issued the commands, so data shared with the game needs
// synchronising.
typedef void (*GXDrawDoneCallback)(void);

// ---- core --------------------------------------------------------------------------------------------------
GXFifoObj* GXInit(void* base, uint32_t size);
void GXDrawDone(void);
void GXSetDrawDone(void);
void GXFlush(void);
GXDrawDoneCallback GXSetDrawDoneCallback(GXDrawDoneCallback cb);
void GXPixModeSync(void);
void GXTexModeSync(void);
void GXGetGPStatus(GXBool* overhi, GXBool* underlow, GXBool* readIdle, GXBool* cmdIdle, GXBool* brkpt);
void GXGetFifoPtrs(GXFifoObj* fifo, void** readPtr, void** writePtr);
void GXSetCPUFifo(GXFifoObj* fifo);
void GXSetGPFifo(GXFifoObj* fifo);
GXFifoObj* GXGetCPUFifo(void);
GXFifoObj* GXGetGPFifo(void);
void GXInitFifoBase(GXFifoObj* fifo, void* base, uint32_t size);
void GXInitFifoPtrs(GXFifoObj* fifo, void* readPtr, void* writePtr);
void GXSaveCPUFifo(GXFifoObj* fifo);
void GXEnableBreakPt(void* breakPt);
void GXDisableBreakPt(void);
void GXSetDrawSync(uint16_t token);
void GXSetMisc(GXMiscToken token, uint32_t value);
uint16_t GXReadDrawSync(void);
void __GXSetDirtyState(void);
void __GXSetGenMode(void);
void __GXSendFlushPrim(void);

// ---- vertex formats, arrays, texture-coordinate generation -------------------------------------------------
void GXSetVtxDesc(GXAttr attr, GXAttrType type);
void GXSetVtxDescv(const GXVtxDescList* list);
void GXClearVtxDesc(void);
// frac counts the fraction bits of fixed-point components: with frac 8, a stored 384 stands for
// 384 / 256 = 1.5. It has no effect on float components.
void GXSetVtxAttrFmt(GXVtxFmt fmt, GXAttr attr, GXCompCnt cnt, GXCompType type, uint8_t frac);
void GXSetVtxAttrFmtv(GXVtxFmt fmt, const GXVtxAttrFmtList* list);
// The state keeps the array as a plain pointer with its size and stride, so the memory must stay
// alive until the draws that index it are decoded, which in Deferred mode is as late as drain().
// Element n begins at n * stride: index 5 with stride 12 is byte 60.
void GXSetArray(GXAttr attr, const void* data, uint32_t size, uint8_t stride, uint8_t flag);
void GXInvalidateVtxCache(void);
// Matrix ids count rows, three to a matrix: texture matrices run 30, 33, up to 57 and post
// matrices 64, 67, up to 121, matching the ten and twenty slots of the state. The ids 60 and 125
// stand for identity and are the defaults.
void GXSetTexCoordGen2(GXTexCoordID dst, GXTexGenType type, GXTexGenSrc src, uint32_t mtx, GXBool normalize,
                       uint32_t postMtx);
void GXSetNumTexGens(uint8_t count);
void GXSetCurrentMtx(uint32_t id);
void __GXSetVCD(void);
void __GXSetVAT(void);
void __GXSetMatrixIndex(GXAttr index);

// ---- rasterisation, lighting, colour channels --------------------------------------------------------------
void GXSetLineWidth(uint8_t width, GXTexOffset texOffsets);
// size is in sixths of a pixel, as is the line width: 6 gives one pixel and the largest value,
// 255, gives 42.5.
void GXSetPointSize(uint8_t size, GXTexOffset texOffsets);
void GXEnableTexOffsets(GXTexCoordID coord, GXBool line, GXBool point);
// The rectangle is in logical pixels and is scaled to the target with its edges rounded outwards,
// so partly covered pixels stay inside. On a 1000-pixel target for a 640-pixel frame the scale is
// 1.5625: left 10 becomes 15, right 110 becomes 172, a width of 157.
void GXSetScissor(uint32_t left, uint32_t top, uint32_t width, uint32_t height);
void GXSetScissorBoxOffset(int32_t x, int32_t y);
void GXSetCullMode(GXCullMode mode);
void GXSetClipMode(GXClipMode mode);
void GXSetCoPlanar(GXBool enable);
void GXSetFieldMask(GXBool odd, GXBool even);
void GXSetFieldMode(GXBool field, GXBool halfAspect);
void GXSetTexCoordScaleManually(GXTexCoordID coord, GXBool enable, uint16_t ss, uint16_t ts);
void GXSetTexCoordCylWrap(GXTexCoordID coord, GXBool s, GXBool t);
void GXSetTexCoordBias(GXTexCoordID coord, GXBool s, GXBool t);
void __GXSetSUTexRegs(void);
void GXInitLightColor(GXLightObj* light, GXColor color);
void GXInitLightPos(GXLightObj* light, float x, float y, float z);
void GXInitLightDir(GXLightObj* light, float x, float y, float z);
void GXInitSpecularDir(GXLightObj* light, float x, float y, float z);
void GXInitSpecularDirHA(GXLightObj* light, float x, float y, float z, float hx, float hy, float hz);
void GXInitLightAttn(GXLightObj* light, float a0, float a1, float a2, float k0, float k1, float k2);
void GXInitLightAttnA(GXLightObj* light, float a0, float a1, float a2);
void GXInitLightAttnK(GXLightObj* light, float k0, float k1, float k2);
void GXInitLightSpot(GXLightObj* light, float cutoff, GXSpotFn fn);
void GXInitLightDistAttn(GXLightObj* light, float refDistance, float refBrightness, GXDistAttnFn fn);
// mask is a single light bit and not an index: light 3 is 8. The state has room for eight lights,
// so the bits run from 1 to 128.
void GXLoadLightObjImm(const GXLightObj* light, GXLightID mask);
void GXSetNumChans(uint8_t count);
void GXSetChanAmbColor(GXChannelID channel, GXColor color);
void GXSetChanMatColor(GXChannelID channel, GXColor color);
// lightMask ORs light bits together: lights 0 and 3 give 1 | 8 = 9. ambSrc comes before matSrc
// here, the reverse of ColorChannelConfig.
void GXSetChanCtrl(GXChannelID channel, GXBool enable, GXColorSrc ambSrc, GXColorSrc matSrc, uint32_t lightMask,
                   GXDiffuseFn diffFn, GXAttnFn attnFn);

// ---- indirect texturing, TEV, fog, pixel state -------------------------------------------------------------
void GXSetNumTevStages(uint8_t count);
// 255 as coord, map or channel means the stage takes none, which is also how TevStage starts out.
void GXSetTevOrder(GXTevStageID stage, GXTexCoordID coord, GXTexMapID map, GXChannelID channel);
// The stage adds d to a blend from a to b weighted by c, so a = 0, b = texture, c = rasterised
// colour, d = 0 multiplies the two. The default 15 is the zero input; for alpha inputs that number
// is 7.
void GXSetTevColorIn(GXTevStageID stage, GXTevColorArg a, GXTevColorArg b, GXTevColorArg c, GXTevColorArg d);
void GXSetTevAlphaIn(GXTevStageID stage, GXTevAlphaArg a, GXTevAlphaArg b, GXTevAlphaArg c, GXTevAlphaArg d);
void GXSetTevColorOp(GXTevStageID stage, GXTevOp op, GXTevBias bias, GXTevScale scale, GXBool clamp,
                     GXTevRegID out);
void GXSetTevAlphaOp(GXTevStageID stage, GXTevOp op, GXTevBias bias, GXTevScale scale, GXBool clamp,
                     GXTevRegID out);
void GXSetTevOp(GXTevStageID stage, GXTevMode mode);
void GXSetTevColor(GXTevRegID reg, GXColor color);
void GXSetTevColorS10(GXTevRegID reg, GXColorS10 color);
void GXSetTevKColor(GXTevKColorID reg, GXColor color);
void GXSetTevKColorSel(GXTevStageID stage, GXTevKColorSel sel);
void GXSetTevKAlphaSel(GXTevStageID stage, GXTevKAlphaSel sel);
void GXSetTevSwapMode(GXTevStageID stage, GXTevSwapSel rasSel, GXTevSwapSel texSel);
// Each channel argument names the source component for that output. Red, red, red, alpha gives {0,
// 0, 0, 3}, the start value of table 1, which spreads red over the three colours; table 0 starts
// as the identity. GXSetTevSwapMode picks a table for raster and texture input separately.
void GXSetTevSwapModeTable(GXTevSwapSel table, GXTevColorChan red, GXTevColorChan green, GXTevColorChan blue,
                           GXTevColorChan alpha);
// The pixel passes when (alpha comp0 ref0) op (alpha comp1 ref1) holds: greater than 127, and,
// always keeps alpha 128 and up. The state starts with always (7) on both sides, so nothing is
// rejected.
void GXSetAlphaCompare(GXCompare comp0, uint8_t ref0, GXAlphaOp op, GXCompare comp1, uint8_t ref1);
void GXSetZTexture(GXZTexOp op, GXTexFmt fmt, uint32_t bias);
void GXSetNumIndStages(uint8_t count);
void GXSetIndTexOrder(GXIndTexStageID stage, GXTexCoordID coord, GXTexMapID map);
void GXSetIndTexCoordScale(GXIndTexStageID stage, GXIndTexScale s, GXIndTexScale t);
// The entries are signed fractions below 1 in magnitude, multiplied by 2 to the power scaleExp: an
// effective 8.0 is 0.5 with scaleExp 4. offset is two rows of three, while IndMtx is indexed by
// column first, because a register holds one column.
void GXSetIndTexMtx(GXIndTexMtxID id, const float offset[2][3], int8_t scaleExp);
void GXSetTevIndirect(GXTevStageID stage, GXIndTexStageID indStage, GXIndTexFormat format, GXIndTexBiasSel bias,
                      GXIndTexMtxID matrix, GXIndTexWrap wrapS, GXIndTexWrap wrapT, GXBool addPrev, GXBool utcLod,
                      GXIndTexAlphaSel alphaSel);
void GXSetTevDirect(GXTevStageID stage);
void GXSetTevIndWarp(GXTevStageID stage, GXIndTexStageID indStage, GXBool signedOffset, GXBool replaceMode,
                     GXIndTexMtxID matrix);
void GXSetTevIndRepeat(GXTevStageID stage);
void GXSetTevIndBumpXYZ(GXTevStageID stage, GXIndTexStageID indStage, GXIndTexMtxID matrix);
// Uses three consecutive stages beginning with stage, as on the console, so the last usable start
// is 13.
void GXSetTevIndBumpST(GXTevStageID stage, GXIndTexStageID indStage, GXIndTexMtxID matrix);
void GXSetTevIndTile(GXTevStageID stage, GXIndTexStageID indStage, uint16_t tileSizeS, uint16_t tileSizeT,
                     uint16_t tileSpacingS, uint16_t tileSpacingT, GXIndTexFormat format, GXIndTexMtxID matrix,
                     GXIndTexBiasSel bias, GXIndTexAlphaSel alphaSel);
void __GXUpdateBPMask(void);
void __GXFlushTextureState(void);
// nearz and farz must be those of the projection, since fog is worked out from screen depth by
// undoing it; startz and endz are eye-space distances.
void GXSetFog(GXFogType type, float startz, float endz, float nearz, float farz, GXColor color);
void GXSetFogColor(GXColor color);
void GXSetFogRangeAdj(GXBool enable, uint16_t center, const GXFogAdjTable* table);
// The factors matter in blend mode and op in logic mode. The state starts with factors 4 and 5,
// source alpha and its inverse: alpha 0.25 gives a quarter of the source plus three quarters of
// the destination.
void GXSetBlendMode(GXBlendMode type, GXBlendFactor src, GXBlendFactor dst, GXLogicOp op);
void GXSetColorUpdate(GXBool enable);
void GXSetAlphaUpdate(GXBool enable);
void GXSetDither(GXBool enable);
// With compare off, the console writes no depth either, even if update is set; to write depth
// unconditionally, turn compare on with the always function.
void GXSetZMode(GXBool compare, GXCompare func, GXBool update);
// Testing depth before texturing lets a pixel that the alpha compare later rejects still write its
// depth, so cut-out textures need beforeTex false.
void GXSetZCompLoc(GXBool beforeTex);
void GXSetDstAlpha(GXBool enable, uint8_t alpha);
void GXSetPixelFmt(GXPixelFmt pixelFmt, GXZFmt16 zFmt);
void GXPokeAlphaRead(GXAlphaReadMode mode);

// ---- texture and palette objects ---------------------------------------------------------------------------
void GXInitTexObj(GXTexObj* obj, const void* data, uint16_t width, uint16_t height, GXTexFmt format,
                  GXTexWrapMode wrapS, GXTexWrapMode wrapT, GXBool mipmap);
void GXInitTexObjCI(GXTexObj* obj, const void* data, uint16_t width, uint16_t height, GXTexFmt format,
                    GXTexWrapMode wrapS, GXTexWrapMode wrapT, GXBool mipmap, uint32_t tlut);
void GXInitTexObjLOD(GXTexObj* obj, GXTexFilter minFilt, GXTexFilter magFilt, float minLod, float maxLod,
                     float lodBias, GXBool biasClamp, GXBool edgeLod, GXAnisotropy maxAniso);
void GXInitTexObjData(GXTexObj* obj, const void* data);
void GXInitTexObjWrapMode(GXTexObj* obj, GXTexWrapMode s, GXTexWrapMode t);
void GXInitTexObjTlut(GXTexObj* obj, uint32_t tlut);
void GXInitTexObjFilter(GXTexObj* obj, GXTexFilter minFilt, GXTexFilter magFilt);
void GXInitTexObjMinLOD(GXTexObj* obj, float lod);
void GXInitTexObjMaxLOD(GXTexObj* obj, float lod);
void GXInitTexObjLODBias(GXTexObj* obj, float bias);
void GXInitTexObjBiasClamp(GXTexObj* obj, GXBool clamp);
void GXInitTexObjEdgeLOD(GXTexObj* obj, GXBool edgeLod);
void GXInitTexObjMaxAniso(GXTexObj* obj, GXAnisotropy maxAniso);
void GXInitTexObjUserData(GXTexObj* obj, void* userData);
void* GXGetTexObjUserData(const GXTexObj* obj);
GXTexFilter GXGetTexObjMinFilt(const GXTexObj* obj);
GXTexFilter GXGetTexObjMagFilt(const GXTexObj* obj);
float GXGetTexObjMinLOD(const GXTexObj* obj);
float GXGetTexObjMaxLOD(const GXTexObj* obj);
float GXGetTexObjLODBias(const GXTexObj* obj);
GXBool GXGetTexObjBiasClamp(const GXTexObj* obj);
GXBool GXGetTexObjEdgeLOD(const GXTexObj* obj);
GXAnisotropy GXGetTexObjMaxAniso(const GXTexObj* obj);
void GXGetTexObjLODAll(const GXTexObj* obj, GXTexFilter* minFilt, GXTexFilter* magFilt, float* minLod,
                       float* maxLod, float* lodBias, GXBool* biasClamp, GXBool* edgeLod, GXAnisotropy* maxAniso);
void GXLoadTexObj(GXTexObj* obj, GXTexMapID map);
void GXInitTlutObj(GXTlutObj* obj, const void* data, GXTlutFmt format, uint16_t entries);
void GXInitTlutObjData(GXTlutObj* obj, const void* data);
void GXLoadTlut(GXTlutObj* obj, uint32_t name);
void GXInitTexCacheRegion(GXTexRegion* region, GXBool is32bMipmap, uint32_t tmemEven, GXTexCacheSize sizeEven,
                          uint32_t tmemOdd, GXTexCacheSize sizeOdd);
void GXInvalidateTexAll(void);

// ---- matrices, projection, viewport, debug markers ---------------------------------------------------------
void GXLoadPosMtxImm(const float mtx[3][4], uint32_t id);
void GXLoadPosMtxIndx(uint16_t index, uint32_t id);
// The argument is 3x4 but its 3x3 part is what counts. The id is shared with the position matrix,
// because the state stores the two as one PnMtx.
void GXLoadNrmMtxImm(const float mtx[3][4], uint32_t id);
void GXLoadNrmMtxIndx3x3(uint16_t index, uint32_t id);
// mtx has no row count, so type decides how many rows are read: three for 3x4, two for 2x4. A
// two-row array passed with the 3x4 type is read past its end.
void GXLoadTexMtxImm(const float mtx[][4], uint32_t id, GXTexMtxType type);
// The console form keeps six entries of the matrix plus the type, so skewed or otherwise unusual
// matrices need GXSetProjectionFull.
void GXSetProjection(const float mtx[4][4], GXProjectionType type);
void GXSetProjectionv(const float params[7]);
// Logical pixels, scaled by target size over logical size but, unlike the scissor, not rounded:
// left 10 on a 1920-pixel target for a 640-pixel frame becomes 30. nearz and farz pass through
// that mapping unchanged.
void GXSetViewport(float left, float top, float width, float height, float nearz, float farz);
void GXSetViewportJitter(float left, float top, float width, float height, float nearz, float farz,
                         uint32_t field);
void GXSetZScaleOffset(float scale, float offset);
void GXProject(float x, float y, float z, const float mtx[3][4], const float* projection, const float* viewport,
               float* sx, float* sy, float* sz);
void GXPushDebugGroup(const char* label);
void GXPopDebugGroup(void);
void GXInsertDebugMarker(const char* label);

// ---- copies and render-target extensions -------------------------------------------------------------------
void GXSetDispCopySrc(uint16_t left, uint16_t top, uint16_t width, uint16_t height);
void GXSetTexCopySrc(uint16_t left, uint16_t top, uint16_t width, uint16_t height);
// These are the destination's sizes; with mipmap set the copy halves the source, so a 640x480
// source goes with 320x240 here.
void GXSetTexCopyDst(uint16_t width, uint16_t height, GXTexFmt format, GXBool mipmap);
void GXCopyDisp(void* dest, GXBool clear);
void GXCopyTex(void* dest, GXBool clear);
// depth is 24 bits and is reversed for the renderer: 0xFFFFFF, the far value, clears to 0, and 0
// clears to 1. A frame also opens with these values.
void GXSetCopyClear(GXColor color, uint32_t depth);
void GXSetDispCopyDst(uint16_t width, uint16_t height);
void GXSetDispCopyFrame2Field(GXCopyMode mode);
void GXSetCopyClamp(GXFBClamp clamp);
void GXSetCopyFilter(GXBool aa, const uint8_t samplePattern[12][2], GXBool vf, const uint8_t vfilter[7]);
void GXSetDispCopyGamma(GXGamma gamma);
uint32_t GXSetDispCopyYScale(float scale);
// 0 when the scale gives no valid vertical step (for example 0.5, or not a positive number).
uint32_t GXGetNumXfbLines(uint16_t efbHeight, float scale);
// 0 when no scale reaches the XFB height with a valid vertical step (for example half the EFB height).
float GXGetYScaleFactor(uint16_t efbHeight, uint16_t xfbHeight);
void GXAdjustForOverscan(const GXRenderModeObj* in, GXRenderModeObj* out, uint16_t hor, uint16_t ver);
void GXSetViewportRender(float left, float top, float width, float height, float nearz, float farz);
// Takes render-target pixels as they are. While it is in force, draw placement does not move the
// scissor, since apply_draw_scissor places just a logical one; the next GXSetScissor brings the
// mapping back.
void GXSetScissorRender(int32_t left, int32_t top, int32_t width, int32_t height);
void GXSetProjectionFull(const float mtx[4][4]);
void GX2SetPolygonOffset(float frontConstant, float frontSlope, float backConstant, float backSlope, float clamp);
// While rendering offscreen, the logical size is that of the render target, so logical viewports
// and scissors map at scale 1.
void GXCreateFrameBuffer(uint32_t width, uint32_t height);
void GXRestoreFrameBuffer(void);
void GXClear(GXBool clearColor, GXBool clearAlpha, GXBool clearDepth, GXColor color, uint32_t depth);
void GXClearSubrect(GXBool clearColor, GXBool clearAlpha, GXBool clearDepth, GXColor color, uint32_t depth,
                    uint32_t left, uint32_t top, uint32_t width, uint32_t height);
void GXWriteClear(GXBool wholeTarget, GXBool clearColor, GXBool clearAlpha, GXBool clearDepth, GXColor color,
                  uint32_t depth, uint32_t left, uint32_t top, uint32_t width, uint32_t height);

// Readback: EFB peeks and packed EFB copies carried out at their place in the command stream, and colour captures
// of the current pass; results arrive one or more frames later and are read by key (records in readback_types.h).
uint64_t KilnReadbackCreateStream(void);
void KilnReadbackDestroyStream(uint64_t stream);
// The peeks run when decoding reaches this place in the stream, so they see the draws issued
// before the call and not those after it.
bool KilnReadbackCapturePeeks(uint64_t stream, const KilnReadbackPeekRequest* requests, uint32_t count);
bool KilnReadbackCaptureColor(uint64_t stream, uint64_t key, uint32_t* width, uint32_t* height);
bool KilnReadbackCaptureCopies(uint64_t stream, const KilnReadbackCopySrc* sources, uint32_t count);
bool KilnReadbackGet(uint64_t stream, KilnReadbackDest* destinations, uint32_t count);

#ifdef __cplusplus
}

namespace kiln::gx::api {
// The alpha-read mode last set by GXPokeAlphaRead (1 after GXInit, 0 before); what pixel peeks are read with.
GXAlphaReadMode alpha_read_mode();
}  // namespace kiln::gx::api
#endif
