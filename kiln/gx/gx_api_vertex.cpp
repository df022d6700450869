// The GX C interface: vertex descriptor, attribute formats, arrays, texture-coordinate generation and the matrix
// index registers.
#include "kiln/gx/gx_api_internal.h"

namespace {

using namespace kiln::gx::api;

// Edits the stored descriptor only. The normal field waits for finish_vcd, so a caller must run
// that after its last attribute.
void set_vcd_attr(uint32_t attr, uint32_t type) {
    GXData& d = sGXData;
    if (attr <= GX_VA_TEX7MTXIDX) {
        d.vcdLo = set_field(d.vcdLo, attr, 1, type & 1);
    } else if (attr == GX_VA_POS) {
        d.vcdLo = set_field(d.vcdLo, 9, 2, type);
    } else if (attr == GX_VA_NRM || attr == GX_VA_NBT) {
        // The two flags share one two-bit field; the index type of whichever was set last applies.
        (attr == GX_VA_NRM ? d.hasNrms : d.hasBiNrms) = type != 0;
        // Turning one of the two off leaves nrmType alone, so the other keeps an index type:
        // normals cleared after GX_VA_NBT was set to GX_INDEX8 still leave 2 in the field.
        if (type != 0) d.nrmType = type;
    } else if (attr == GX_VA_CLR0) {
        d.vcdLo = set_field(d.vcdLo, 13, 2, type);
    } else if (attr == GX_VA_CLR1) {
        d.vcdLo = set_field(d.vcdLo, 15, 2, type);
    } else if (attr >= GX_VA_TEX0 && attr <= GX_VA_TEX7) {
        d.vcdHi = set_field(d.vcdHi, 2 * (attr - GX_VA_TEX0), 2, type);
    }
}

// Folds the two normal flags into bits 11-12 and marks the descriptor for a later write;
// __GXSetVCD does the writing.
void finish_vcd() {
    GXData& d = sGXData;
    d.vcdLo = set_field(d.vcdLo, 11, 2, (d.hasNrms || d.hasBiNrms) ? d.nrmType & 3 : 0);
    d.dirtyState |= DirtyVcd;
}

// Where the fields of one texture coordinate lie in a format's three words. The fraction has its
// own word because GX_VA_TEX4 is split: count and type at bits 27 and 28 of B, fraction at bit 0
// of C.
struct AttrBits {
    uint8_t word;  // 0 A, 1 B, 2 C
    uint8_t cnt;
    uint8_t type;
    uint8_t fracWord;
    uint8_t frac;
};

// Per GX_VA_TEX0 .. GX_VA_TEX7 and the colours; 0xFF marks "no fraction field".
constexpr AttrBits kTexBits[8] = {{0, 21, 22, 0, 25}, {1, 0, 1, 1, 4},    {1, 9, 10, 1, 13},  {1, 18, 19, 1, 22},
                                  {1, 27, 28, 2, 0},  {2, 5, 6, 2, 9},    {2, 14, 15, 2, 18}, {2, 23, 24, 2, 27}};

uint32_t& vat_word(uint32_t fmt, uint8_t word) {
    GXData& d = sGXData;
    return word == 0 ? d.vatA[fmt] : word == 1 ? d.vatB[fmt] : d.vatC[fmt];
}

// Changes the stored words only; callers mark the format dirty and check fmt, which indexes the
// arrays here. An attribute without a format field is ignored.
void set_vat(uint32_t fmt, uint32_t attr, uint32_t cnt, uint32_t type, uint8_t frac) {
    uint32_t& a = sGXData.vatA[fmt];
    switch (attr) {
    case GX_VA_POS:
        a = set_field(a, 0, 1, cnt);
        a = set_field(a, 1, 3, type);
        a = set_field(a, 4, 5, frac);
        return;
    case GX_VA_NRM:
    case GX_VA_NBT:
        // The count has one bit, so GX_NRM_NBT3 (2) is stored as 1 with bit 31 set; another count
        // clears bit 31 again.
        a = set_field(a, 9, 1, cnt == GX_NRM_NBT3 ? 1 : cnt);
        a = set_field(a, 10, 3, type);
        a = set_field(a, 31, 1, cnt == GX_NRM_NBT3 ? 1 : 0);
        return;
    case GX_VA_CLR0:
    case GX_VA_CLR1: {
        const unsigned base = attr == GX_VA_CLR0 ? 13 : 17;
        a = set_field(a, base, 1, cnt);
        a = set_field(a, base + 1, 3, type);
        return;
    }
    default: break;
    }
    if (attr < GX_VA_TEX0 || attr > GX_VA_TEX7) return;
    const AttrBits& b = kTexBits[attr - GX_VA_TEX0];
    uint32_t& w = vat_word(fmt, b.word);
    w = set_field(w, b.cnt, 1, cnt);
    w = set_field(w, b.type, 3, type);
    // w and f may be the same word. As both are references, the fraction then goes into the value
    // just written.
    uint32_t& f = vat_word(fmt, b.fracWord);
    f = set_field(f, b.frac, 5, frac);
}

// Generation-word row and input-form bit per source (position .. colour 1).
constexpr uint32_t kSourceRow[21] = {0x000, 0x080, 0x180, 0x200, 0x280, 0x300, 0x380, 0x400, 0x480, 0x500, 0x580,
                                     0x600, 0x280, 0x280, 0x280, 0x280, 0x280, 0x280, 0x280, 0x100, 0x100};

uint32_t source_row(uint32_t src) { return src < 21 ? kSourceRow[src] : 0x280; }
uint32_t source_form(uint32_t src) { return src <= 3 ? 4 : 0; }

}  // namespace

extern "C" {

void GXSetVtxDesc(GXAttr attr, GXAttrType type) {
    set_vcd_attr(attr, type);
    finish_vcd();
}

void GXSetVtxDescv(const GXVtxDescList* list) {
    for (; list->attr != GX_VA_NULL; ++list) set_vcd_attr(list->attr, list->type);
    finish_vcd();
}

void GXClearVtxDesc(void) {
    GXData& d = sGXData;
    d.vcdLo = 0x200;
    d.vcdHi = 0;
    d.hasNrms = 0;
    d.hasBiNrms = 0;
    d.dirtyState |= DirtyVcd;
}

void GXSetVtxAttrFmt(GXVtxFmt fmt, GXAttr attr, GXCompCnt cnt, GXCompType type, uint8_t frac) {
    if (fmt >= GX_MAX_VTXFMT) return;
    set_vat(fmt, attr, cnt, type, frac);
    sGXData.dirtyState |= DirtyVat;
    sGXData.dirtyVat |= static_cast<uint8_t>(1u << fmt);
}

void GXSetVtxAttrFmtv(GXVtxFmt fmt, const GXVtxAttrFmtList* list) {
    if (fmt >= GX_MAX_VTXFMT) return;
    for (; list->attr != GX_VA_NULL; ++list) set_vat(fmt, list->attr, list->cnt, list->compType, list->frac);
    sGXData.dirtyState |= DirtyVat;
    sGXData.dirtyVat |= static_cast<uint8_t>(1u << fmt);
}

void GXSetArray(GXAttr attr, const void* data, uint32_t size, uint8_t stride, uint8_t flag) {
    // GX_VA_NBT is numbered after the arrays but shares slot 1 with GX_VA_NRM. GX_VA_TEX0 gives
    // slot 4, hence extension 0x0014 and stride register 0xB4.
    const uint32_t slot = attr == GX_VA_NBT ? 1 : attr - GX_VA_POS;
    // Slots cover the vertex attributes and the four matrix and light arrays after them.
    if (attr < GX_VA_POS || slot > 15) return;
    emit(extension(static_cast<uint16_t>(0x0010 + slot)).ptr(data).u32(size).u8(flag));
    write_cp(static_cast<uint8_t>(0xB0 + slot), stride);
}

void GXInvalidateVtxCache(void) { emit(Command(0x48)); }

void GXSetTexCoordGen2(GXTexCoordID dst, GXTexGenType type, GXTexGenSrc src, uint32_t mtx, GXBool normalize,
                       uint32_t postMtx) {
    if (dst > 7) return;
    const uint32_t row = source_row(src);
    const uint32_t form = source_form(src);
    uint32_t word = 0;
    if (type == 0) {
        word = row + form + 2;
    } else if (type == 1) {
        word = row | form;
    } else if (type >= 2 && type <= 9) {
        // The exclusive or sets bit 4 and flips the top bit of the source number at bits 12-14, so
        // source 12 becomes 0 there: type 2 with source 12 gives 0x290.
        word = (form | row | (((type - 2) & 7) << 15) | ((src & 7) << 12)) ^ 0x4010;
    } else if (type == 10) {
        word = 0x120 | form | (src == 19 ? 0 : 0x10);
    }
    write_xf(static_cast<uint16_t>(0x1040 + dst), word);
    // Post matrix numbers start at 64, so the mask turns 64 into 0 and 125 into 61.
    write_xf(static_cast<uint16_t>(0x1050 + dst), (postMtx & 63) | ((normalize & 255u) << 8));
    GXData& d = sGXData;
    // The lowest six bits of matIdxA belong to GXSetCurrentMtx, so coordinates 0-3 start at bit 6
    // and 4-7 go to matIdxB.
    if (dst < 4) d.matIdxA = set_field(d.matIdxA, 6 + 6 * dst, 6, mtx & 63);
    else d.matIdxB = set_field(d.matIdxB, 6 * (dst - 4), 6, mtx & 63);
    // dst + 1 is the matrix index attribute of this coordinate; it picks the register that was
    // just changed.
    __GXSetMatrixIndex(static_cast<GXAttr>(dst + 1));
}

void GXSetNumTexGens(uint8_t count) {
    GXData& d = sGXData;
    d.genMode = set_field(d.genMode, 0, 4, count & 15u);
    write_xf(0x103F, count);
    d.dirtyState |= DirtyGenMode;
}

void GXSetCurrentMtx(uint32_t id) {
    sGXData.matIdxA = set_field(sGXData.matIdxA, 0, 6, id & 63);
    __GXSetMatrixIndex(GX_VA_PNMTXIDX);
}

void __GXSetVCD(void) {
    const GXData& d = sGXData;
    write_cp(0x50, d.vcdLo);
    write_cp(0x60, d.vcdHi);
    uint32_t colours = 0;
    if (((d.vcdLo >> 13) & 3) != 0) ++colours;
    if (((d.vcdLo >> 15) & 3) != 0) ++colours;
    // Binormals count as 2 and take precedence over plain normals. One colour, plain normals and
    // two coordinates give 1 | 4 | 0x20 below, which is 0x25.
    const uint32_t normals = d.hasBiNrms ? 2 : d.hasNrms ? 1 : 0;
    uint32_t coords = 0;
    for (unsigned i = 0; i < 8; ++i) {
        if (((d.vcdHi >> (2 * i)) & 3) != 0) ++coords;
    }
    write_xf(0x1008, colours | (normals << 2) | (coords << 4));
}

// Writes the formats marked since the last call and then clears the marks, so a second call writes
// nothing.
void __GXSetVAT(void) {
    GXData& d = sGXData;
    for (uint8_t n = 0; n < 8; ++n) {
        if ((d.dirtyVat & (1u << n)) == 0) continue;
        write_cp(0x70 + n, d.vatA[n]);
        write_cp(0x80 + n, d.vatB[n]);
        write_cp(0x90 + n, d.vatC[n]);
    }
    d.dirtyVat = 0;
}

void __GXSetMatrixIndex(GXAttr index) {
    const GXData& d = sGXData;
    if (index > 4) {
        write_cp(0x40, d.matIdxB);
        write_xf(0x1019, d.matIdxB);
    } else {
        write_cp(0x30, d.matIdxA);
        write_xf(0x1018, d.matIdxA);
    }
}

}  // extern "C"
