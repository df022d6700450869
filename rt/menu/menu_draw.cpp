// The menu's drawing primitives on any draw list: letter-spaced text, cut-corner panels and key caps. The menu
// frame, the rows and the overlays draw with them.
#include "rt/menu/menu_internal.h"

#include <algorithm>
#include <cmath>

namespace rt::gfx {
namespace {

ImFont* fontOr(ImFont* font) { return font != nullptr ? font : ImGui::GetFont(); }

// The length of the UTF-8 sequence that starts at p (1 for a stray byte), never past end.
size_t sequenceLength(const char* p, const char* end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    n = std::min(n, size_t(end - p));
    for (size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) return i;
    return n;
}

void drawSpaced(ImDrawList* dl, ImFont* font, float size, ImVec2 pos, ImU32 colour, const char* text, float spacing) {
    const char* end = text + strlen(text);
    for (const char* p = text; p < end;) {
        const size_t n = sequenceLength(p, end);
        dl->AddText(font, size, pos, colour, p, p + n);
        pos.x += font->CalcTextSizeA(size, FLT_MAX, 0, p, p + n).x + spacing;
        p += n;
    }
}

ImU32 lerpColour(ImU32 a, ImU32 b, float t) {
    ImU32 out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const float ca = float((a >> shift) & 0xFF), cb = float((b >> shift) & 0xFF);
        out |= ImU32(std::lround(ca + (cb - ca) * t)) << shift;
    }
    return out;
}

}  // namespace

// Letters are placed a whole UTF-8 character at a time, so spacing never splits one.
void drawText(ImDrawList* dl, ImFont* font, float size, ImVec2 pos, ImU32 colour, const char* text, float spacing,
              ImU32 outline) {
    if (text == nullptr) return;
    font = fontOr(font);
    detail::record({detail::DrawCall::Text, text, pos, {}, colour, outline, 0, size});
    if (outline != 0) {
        const float o = std::max(size * 0.05f, 1.0f);
        for (int k = 0; k < 8; ++k) {
            const float a = float(k) * 0.785398163f;
            drawSpaced(dl, font, size, ImVec2(pos.x + o * std::cos(a), pos.y + o * std::sin(a)), outline, text, spacing);
        }
    }
    drawSpaced(dl, font, size, pos, colour, text, spacing);
}

float textWidth(ImFont* font, float size, const char* text, float spacing) {
    if (text == nullptr || *text == 0) return 0;
    font = fontOr(font);
    const char* end = text + strlen(text);
    float width = font->CalcTextSizeA(size, FLT_MAX, 0, text, end).x;
    int letters = 0;
    for (const char* p = text; p < end; p += sequenceLength(p, end)) ++letters;
    return width + spacing * float(letters - 1);
}

void panel(ImDrawList* dl, ImVec2 a, ImVec2 b, float cut, ImU32 top, ImU32 bottom, ImU32 border, float thickness) {
    detail::record({detail::DrawCall::Panel, {}, a, b, top, bottom, border, cut});
    const ImVec2 pts[6] = {{a.x + cut, a.y}, {b.x, a.y}, {b.x, b.y - cut}, {b.x - cut, b.y}, {a.x, b.y}, {a.x, a.y + cut}};
    // Filled white, then each vertex takes the gradient's colour at its height, its own coverage scaling the alpha.
    const int first = dl->VtxBuffer.Size;
    dl->AddConvexPolyFilled(pts, 6, IM_COL32_WHITE);
    const float h = b.y - a.y;
    for (int i = first; i < dl->VtxBuffer.Size; ++i) {
        ImDrawVert& v = dl->VtxBuffer[i];
        const float t = h > 0 ? std::clamp((v.pos.y - a.y) / h, 0.0f, 1.0f) : 0.0f;
        const ImU32 c = lerpColour(top, bottom, t);
        const uint32_t coverage = (v.col >> 24) & 0xFF;
        v.col = withAlpha(c, ((c >> 24) & 0xFF) * coverage / 255);
    }
    if (border != 0) {
        dl->AddPolyline(pts, 6, withAlpha(border, 40), ImDrawFlags_Closed, 5 * thickness);
        dl->AddPolyline(pts, 6, withAlpha(border, 70), ImDrawFlags_Closed, 2.5f * thickness);
        dl->AddPolyline(pts, 6, border, ImDrawFlags_Closed, thickness);
    }
}

void keyCap(ImDrawList* dl, ImVec2 centre, const char* label, bool lit) {
    detail::record({detail::DrawCall::KeyCap, label != nullptr ? label : "", centre, {}, lit ? 1u : 0u, 0, 0, 0});
    const float ui = s_ui, size = 17 * ui, spacing = 1 * ui;
    const float w = textWidth(s_font, size, label, spacing);
    const float hw = std::max(20 * ui, 10 * ui + w / 2), hh = 15 * ui;
    const ImVec2 a(centre.x - hw, centre.y - hh), b(centre.x + hw, centre.y + hh);
    dl->AddRectFilled(a, b, lit ? withAlpha(kOrange, 200) : kKeycap, 6 * ui);
    dl->AddRect(a, b, lit ? kGold : withAlpha(kGold, 140), 6 * ui, 0, 1.5f * ui);
    const ImVec2 pen(centre.x - w / 2, centre.y - 0.55f * size);
    // The cap's own label is part of the cap: not reported again as a text.
    ImFont* font = fontOr(s_font);
    const char* end = label != nullptr ? label + strlen(label) : nullptr;
    ImVec2 p = pen;
    for (const char* c = label; c != nullptr && c < end;) {
        const size_t n = sequenceLength(c, end);
        dl->AddText(font, size, p, lit ? kInk : kGold, c, c + n);
        p.x += font->CalcTextSizeA(size, FLT_MAX, 0, c, c + n).x + spacing;
        c += n;
    }
}

}  // namespace rt::gfx
