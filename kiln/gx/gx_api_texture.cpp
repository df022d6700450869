// The GX C interface: texture and palette objects, and loading them into texture maps and palette slots.
#include "kiln/gx/gx_api_internal.h"

#include "kiln/core/log.h"

#include <algorithm>
#include <cmath>

namespace {

using namespace kiln::gx::api;

// Keeps texture and palette objects in the form of register words and loads them into the
// hardware. Init calls build the words and hand out an id, and later setters change single fields
// in the object without touching the hardware. A load stamps the register numbers of the chosen
// map into the object's words and writes them. It then emits an extension record with the data
// pointer, size, id and generation. GXLoadTexObj also leaves its image and mode words in sGXData,
// from which the texture-coordinate scales are derived.
constexpr kiln::Module Log{"kiln::gx"};

// The two tables undo each other: filter 3 becomes code 5, and code 5 reads back as 3. Codes 3 and
// 7 are not produced here and read back as 0.
constexpr uint32_t kGX2HWFiltConv[6] = {0, 4, 1, 5, 2, 6};
constexpr uint32_t kHW2GXFiltConv[8] = {0, 2, 4, 0, 1, 3, 5, 0};

// The BP register numbers of one texture map.
struct MapRegs {
    uint8_t mode, lod, image, image1, image2, address, tlut;
};

// Maps 0-3 and 4-7 sit in separate blocks, 0x80 and 0xA0, so the numbers come from a table and not
// from one formula.
constexpr MapRegs kMapRegs[8] = {
    {0x80, 0x84, 0x88, 0x8C, 0x90, 0x94, 0x98}, {0x81, 0x85, 0x89, 0x8D, 0x91, 0x95, 0x99},
    {0x82, 0x86, 0x8A, 0x8E, 0x92, 0x96, 0x9A}, {0x83, 0x87, 0x8B, 0x8F, 0x93, 0x97, 0x9B},
    {0xA0, 0xA4, 0xA8, 0xAC, 0xB0, 0xB4, 0xB8}, {0xA1, 0xA5, 0xA9, 0xAD, 0xB1, 0xB5, 0xB9},
    {0xA2, 0xA6, 0xAA, 0xAE, 0xB2, 0xB6, 0xBA}, {0xA3, 0xA7, 0xAB, 0xAF, 0xB3, 0xB7, 0xBB},
};

// Ids start at 1 because 0 is what the counter shows once it has run out.
uint32_t sNextTexObjId = 1;
uint32_t sNextTlutObjId = 1;

uint32_t take_id(uint32_t& counter, const char* overflow) {
    // After 0xFFFFFFFF is handed out the counter wraps to 0, and the next request is fatal, so an
    // id is not given to a second object.
    if (counter == 0) Log.fatal("{}", overflow);
    return counter++;
}

// Filters outside the console's six have no hardware code; they leave the object as it was.
bool valid_filter(GXTexFilter filter) {
    if (filter < 6) return true;
    Log.warn("GX texture filter {} does not exist", filter);
    return false;
}

// Level of detail in sixteenths: 2.5 becomes 40, and the upper limit of 10 becomes 160, which fits
// the byte.
uint32_t lod_byte(float lod) { return static_cast<uint32_t>(std::clamp(lod, 0.0f, 10.0f) * 16.0f); }
uint32_t bias_bits(float bias) {
    // Bias in thirty-seconds as a signed byte. -1.5 becomes -48, stored as 0xD0. The limit of 3.99
    // gives 127, where 4 would give 128 and turn negative.
    return static_cast<uint32_t>(static_cast<int32_t>(std::clamp(bias, -4.0f, 3.99f) * 32.0f)) & 0xFF;
}

// Resets the whole description, including user data and palette, so those have to be set after it.
// Each call takes a new id, even for an object used before.
void init_texobj_common(GXTexObj* obj, const void* data, uint16_t width, uint16_t height, GXTexFmt format,
                        GXTexWrapMode wrapS, GXTexWrapMode wrapT, GXBool mipmap) {
    obj->mode0 = 0;
    obj->mode1 = 0;
    obj->image3 = 0;
    obj->userData = 0;
    obj->tlut = 0;
    obj->image0 = 0xFFFFFFFF;
    obj->width = width;
    obj->height = height;
    obj->format = format;
    // Bit 1 marks a texture without a palette and bit 0 one with mipmaps. GXLoadTexObj reads both.
    obj->flags = 2;
    obj->id = take_id(sNextTexObjId, "texObj ID overflow");
    obj->generation = 1;
    // Sets the default filters: bit 4 is magnification filter 1, and the minification code in bits
    // 5-7 is 4 without mipmaps and 6 with them, which read back as filters 1 and 5.
    obj->mode0 = (wrapS & 3) | ((wrapT & 3) << 2) | (mipmap ? 0xD0 : 0x90);
    if (mipmap) {
        obj->flags |= 1;
        const uint32_t larger = std::max<uint32_t>(std::max(width, height), 1);
        // The largest level follows from the longer side: 256 gives 8 levels, stored as 128 in
        // sixteenths. The rounding down happens before the scaling, so 640 gives 9 whole levels,
        // or 144.
        const auto maxLod = static_cast<uint32_t>(std::floor(std::log2(static_cast<double>(larger))) * 16) & 0xFF;
        obj->mode1 = set_field(obj->mode1, 8, 8, maxLod);
    }
    obj->image0 = ((width - 1u) & 0x3FF) | (((height - 1u) & 0x3FF) << 10) | (format << 20) | 0xFF000000;
    obj->data = data;
}

}  // namespace

extern "C" {

void GXInitTexObj(GXTexObj* obj, const void* data, uint16_t width, uint16_t height, GXTexFmt format,
                  GXTexWrapMode wrapS, GXTexWrapMode wrapT, GXBool mipmap) {
    init_texobj_common(obj, data, width, height, format, wrapS, wrapT, mipmap);
}

void GXInitTexObjCI(GXTexObj* obj, const void* data, uint16_t width, uint16_t height, GXTexFmt format,
                    GXTexWrapMode wrapS, GXTexWrapMode wrapT, GXBool mipmap, uint32_t tlut) {
    init_texobj_common(obj, data, width, height, format, wrapS, wrapT, mipmap);
    // Must follow the common setup, which clears the palette name and sets the no-palette flag.
    obj->tlut = tlut;
    obj->flags &= ~2u;
}

// An unknown minification filter leaves the whole object alone, level limits included. The
// magnification filter is not checked; any value but 1 counts as 0.
void GXInitTexObjLOD(GXTexObj* obj, GXTexFilter minFilt, GXTexFilter magFilt, float minLod, float maxLod,
                     float lodBias, GXBool biasClamp, GXBool edgeLod, GXAnisotropy maxAniso) {
    if (!valid_filter(minFilt)) return;
    // Clears bits 4-21, which are all rebuilt below, and keeps the wrap modes in bits 0-3.
    uint32_t mode = obj->mode0 & ~0x3FFFF0u;
    mode |= kGX2HWFiltConv[minFilt] << 5;
    mode |= uint32_t{magFilt == 1} << 4;
    // The hardware bit is the reverse of the argument, as also in GXInitTexObjEdgeLOD and
    // GXGetTexObjEdgeLOD.
    mode |= uint32_t{edgeLod == 0} << 8;
    mode |= bias_bits(lodBias) << 9;
    mode |= (maxAniso & 3) << 19;
    mode |= uint32_t{biasClamp != 0} << 21;
    obj->mode0 = mode;
    obj->mode1 = set_field(obj->mode1, 0, 16, lod_byte(minLod) | (lod_byte(maxLod) << 8));
}

void GXInitTexObjData(GXTexObj* obj, const void* data) {
    obj->data = data;
    // The id stays the same and the generation rises, so the next load record shows that the
    // object has other data. Changing the contents behind the same pointer needs this call too if
    // the record is to show it.
    ++obj->generation;
}

void GXInitTexObjWrapMode(GXTexObj* obj, GXTexWrapMode s, GXTexWrapMode t) {
    obj->mode0 = set_field(set_field(obj->mode0, 0, 2, s), 2, 2, t);
}

// Leaves the flags alone, so on an object from GXInitTexObj the name goes into the load record but
// not into a palette register.
void GXInitTexObjTlut(GXTexObj* obj, uint32_t tlut) { obj->tlut = tlut; }

void GXInitTexObjFilter(GXTexObj* obj, GXTexFilter minFilt, GXTexFilter magFilt) {
    if (!valid_filter(minFilt)) return;
    obj->mode0 = set_field(obj->mode0, 5, 3, kGX2HWFiltConv[minFilt]);
    obj->mode0 = set_field(obj->mode0, 4, 1, magFilt == 1);
}

void GXInitTexObjMinLOD(GXTexObj* obj, float lod) { obj->mode1 = set_field(obj->mode1, 0, 8, lod_byte(lod)); }
void GXInitTexObjMaxLOD(GXTexObj* obj, float lod) { obj->mode1 = set_field(obj->mode1, 8, 8, lod_byte(lod)); }
void GXInitTexObjLODBias(GXTexObj* obj, float bias) { obj->mode0 = set_field(obj->mode0, 9, 8, bias_bits(bias)); }
void GXInitTexObjBiasClamp(GXTexObj* obj, GXBool clamp) { obj->mode0 = set_field(obj->mode0, 21, 1, clamp != 0); }
void GXInitTexObjEdgeLOD(GXTexObj* obj, GXBool edgeLod) { obj->mode0 = set_field(obj->mode0, 8, 1, edgeLod == 0); }
void GXInitTexObjMaxAniso(GXTexObj* obj, GXAnisotropy maxAniso) {
    obj->mode0 = set_field(obj->mode0, 19, 2, maxAniso & 3);
}

void GXInitTexObjUserData(GXTexObj* obj, void* userData) { obj->userData = reinterpret_cast<uintptr_t>(userData); }
void* GXGetTexObjUserData(const GXTexObj* obj) { return reinterpret_cast<void*>(static_cast<uintptr_t>(obj->userData)); }

GXTexFilter GXGetTexObjMinFilt(const GXTexObj* obj) { return kHW2GXFiltConv[(obj->mode0 >> 5) & 7]; }
GXTexFilter GXGetTexObjMagFilt(const GXTexObj* obj) { return (obj->mode0 >> 4) & 1; }
float GXGetTexObjMinLOD(const GXTexObj* obj) { return static_cast<float>(obj->mode1 & 0xFF) * 0.0625f; }
float GXGetTexObjMaxLOD(const GXTexObj* obj) { return static_cast<float>((obj->mode1 >> 8) & 0xFF) * 0.0625f; }
float GXGetTexObjLODBias(const GXTexObj* obj) {
    // The cast to a signed byte restores negative values: 0xD0 is -48, and times 1/32 gives -1.5.
    return static_cast<float>(static_cast<int8_t>((obj->mode0 >> 9) & 0xFF)) * 0.03125f;
}
GXBool GXGetTexObjBiasClamp(const GXTexObj* obj) { return (obj->mode0 >> 21) & 1; }
GXBool GXGetTexObjEdgeLOD(const GXTexObj* obj) { return ((obj->mode0 >> 8) & 1) == 0; }
GXAnisotropy GXGetTexObjMaxAniso(const GXTexObj* obj) { return (obj->mode0 >> 19) & 3; }

void GXGetTexObjLODAll(const GXTexObj* obj, GXTexFilter* minFilt, GXTexFilter* magFilt, float* minLod,
                       float* maxLod, float* lodBias, GXBool* biasClamp, GXBool* edgeLod, GXAnisotropy* maxAniso) {
    *minFilt = GXGetTexObjMinFilt(obj);
    *magFilt = GXGetTexObjMagFilt(obj);
    *minLod = GXGetTexObjMinLOD(obj);
    *maxLod = GXGetTexObjMaxLOD(obj);
    *lodBias = GXGetTexObjLODBias(obj);
    *biasClamp = GXGetTexObjBiasClamp(obj);
    *edgeLod = GXGetTexObjEdgeLOD(obj);
    *maxAniso = GXGetTexObjMaxAniso(obj);
}

// The object is not const because the map's register numbers are written into its words. The same
// object can be loaded into several maps in turn, since each load stamps them again.
void GXLoadTexObj(GXTexObj* obj, GXTexMapID map) {
    if (map > 7) {
        Log.warn("GXLoadTexObj: texture map {} does not exist", map);
        return;
    }
    const MapRegs& regs = kMapRegs[map];
    // Taken before the stamping below. The marker for an unset image word is 0xFFFFFFFF, and once
    // the register number replaced its top byte the comparisons would no longer match.
    const uint32_t image = obj->image0;
    // The record's plain size and format come from the fields, or from the image word the caller filled in.
    const uint32_t width = obj->width != 0 ? obj->width : image == 0xFFFFFFFF ? 0 : (image & 0x3FF) + 1;
    const uint32_t height = obj->height != 0 ? obj->height : image == 0xFFFFFFFF ? 0 : ((image >> 10) & 0x3FF) + 1;
    const uint32_t format = obj->format != 0xFFFFFFFF ? obj->format : (image >> 20) & 0xF;

    obj->mode0 = set_field(obj->mode0, 24, 8, regs.mode);
    obj->mode1 = set_field(obj->mode1, 24, 8, regs.lod);
    obj->image0 = set_field(obj->image0, 24, 8, regs.image);
    obj->image3 = set_field(obj->image3, 24, 8, regs.address);
    write_bp(obj->mode0);
    write_bp(obj->mode1);
    write_bp(obj->image0);
    write_bp(regs.image1, 0);
    write_bp(regs.image2, 0);
    // The init calls leave image3 at 0, so the real pointer travels in the extension record.
    write_bp(obj->image3);
    if ((obj->flags & 2) == 0) write_bp(regs.tlut, obj->tlut & 0x3FF);

    GXData& d = sGXData;
    // __GXSetSUTexRegs reads these copies, so size or wrap changes made to the object later have
    // no effect on the scales until it is loaded again.
    d.texImage0[map] = obj->image0;
    d.texMode0[map] = obj->mode0;
    d.dirtyState |= DirtySuTex;

    emit(extension(0x0030)
             .u8(static_cast<uint8_t>(map))
             .ptr(obj->data)
             .u32(width)
             .u32(height)
             .u32(format)
             .u32(obj->tlut)
             .u8(obj->flags & 1)
             .u32(obj->id)
             .u32(obj->generation));
}

void GXInitTlutObj(GXTlutObj* obj, const void* data, GXTlutFmt format, uint16_t entries) {
    *obj = GXTlutObj{};
    obj->data = data;
    obj->format = format;
    obj->entries = entries;
    obj->id = take_id(sNextTlutObjId, "tlutObj ID overflow");
    obj->generation = 1;
    obj->word0 = (format & 3) << 10;
    // The top byte is register number 0x64, so GXLoadTlut can send the word as it stands.
    obj->tmemAddr = 0x64000000;
}

void GXInitTlutObjData(GXTlutObj* obj, const void* data) {
    obj->data = data;
    // Works as in GXInitTexObjData: same id, higher generation.
    ++obj->generation;
}

// The mask word is sent before and after the two palette registers. The entry count is stored less
// one, so 256 entries are sent as 255.
void GXLoadTlut(GXTlutObj* obj, uint32_t name) {
    __GXFlushTextureState();
    write_bp(obj->tmemAddr);
    write_bp(0x65, (name & 0x3FF) | (((obj->entries - 1u) & 0x3FF) << 10));
    __GXFlushTextureState();
    emit(extension(0x0031)
             .u8(static_cast<uint8_t>(name))
             .ptr(obj->data)
             .u32(obj->format)
             .u16(obj->entries)
             .u32(obj->id)
             .u32(obj->generation));
}

void GXInitTexCacheRegion(GXTexRegion*, GXBool, uint32_t, GXTexCacheSize, uint32_t, GXTexCacheSize) {}

void GXInvalidateTexAll(void) {}

}  // extern "C"

namespace kiln::gx::api {
// For tests: the next object ids, so that exhausting a counter can be shown without four billion calls.
void set_next_object_ids(uint32_t texObj, uint32_t tlutObj) {
    // Setting a counter to 0xFFFFFFFF allows one more object before the overflow; setting it to 0
    // makes the next init fatal.
    sNextTexObjId = texObj;
    sNextTlutObjId = tlutObj;
}
}  // namespace kiln::gx::api
