// The achievement popups over the game: the client's queue is aged here, three entries at most a frame, each popup
// living five seconds from its first draw.
#include "rt/events.h"
#include "rt/menu/menu_internal.h"
#include "rt/menu/menu_pending.h"
#include "rt/services/achievements.h"

#include <algorithm>

namespace rt::gfx {
namespace {

constexpr double kLifeSeconds = 5.0;
constexpr size_t kLooksPerFrame = 3;

// The body's lines; an empty piece (two line feeds in a row, or a trailing one) is an empty line.
std::vector<std::string> bodyLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

// An alpha of opacity a (0..1) times the full value, truncated.
uint32_t alphaOf(float a, float full) { return uint32_t(std::max(a, 0.0f) * full); }

}  // namespace

void drawAchievementPopups(float ui) {
    std::vector<ra::Popup>& queue = ra::popups();
    if (queue.empty()) return;
    const double now = double(detail::nowTb()) / double(kTbPerSecond);
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    const float width = ImGui::GetIO().DisplaySize.x;
    float y = 18 * ui;
    size_t i = 0;
    // An expired entry erased counts as a look, so a frame never does more than three entries' work.
    for (size_t looks = 0; looks < kLooksPerFrame && i < queue.size(); ++looks) {
        ra::Popup& p = queue[i];
        if (p.shownAt < 0) p.shownAt = now;
        const double age = now - p.shownAt;
        if (age > kLifeSeconds) {
            queue.erase(queue.begin() + std::ptrdiff_t(i));
            continue;
        }
        ++i;
        const float slide = std::min(float(age) * 4, 1.0f);
        const float a = std::min(float(kLifeSeconds - age) * 2, slide);

        const float titleSize = 16 * ui, titleSpacing = 2 * ui, bodySize = 19 * ui, lineHeight = 23 * ui;
        const float titleBlock = 22 * ui, pad = 12 * ui, badgeSize = 64 * ui;
        const std::vector<std::string> lines = bodyLines(p.text);
        // The text keeps its place whether or not the badge has arrived, so it never jumps when it does.
        const float textX = p.badge.empty() ? pad : pad + badgeSize + pad;
        float tw = textWidth(s_font, titleSize, p.title.c_str(), titleSpacing);
        for (const std::string& line : lines) tw = std::max(tw, textWidth(s_font, bodySize, line.c_str()));

        const float pw = std::min(0.6f * width, textX + tw + 18 * ui);
        const float ch = std::max(float(lines.size()) * lineHeight + titleBlock, badgeSize) + 2 * pad;
        const float x = width - pw - 18 * ui + (1 - slide) * 40 * ui;
        panel(dl, ImVec2(x, y), ImVec2(x + pw, y + ch), 10 * ui, rgba(8, 18, 38, alphaOf(a, 230)),
              rgba(2, 6, 14, alphaOf(a, 240)), withAlpha(kGold, alphaOf(a, 200)), 1.5f * ui);
        if (!p.badge.empty()) {
            if (const uint64_t texture = ra::image(p.badge); texture != 0)
                dl->AddImage(ImTextureRef(ImTextureID(texture)), ImVec2(x + pad, y + pad),
                             ImVec2(x + pad + badgeSize, y + pad + badgeSize), ImVec2(0, 0), ImVec2(1, 1),
                             rgba(255, 255, 255, alphaOf(a, 255)));
        }
        drawText(dl, s_font, titleSize, ImVec2(x + textX, y + pad), withAlpha(kOrange, alphaOf(a, 255)),
                 p.title.c_str(), titleSpacing);
        for (size_t k = 0; k < lines.size(); ++k)
            drawText(dl, s_font, bodySize, ImVec2(x + textX, y + pad + titleBlock + float(k) * lineHeight),
                     withAlpha(k == 0 ? kGold : kLight, alphaOf(a, 255)), lines[k].c_str());
        y += ch + 10 * ui;
    }
}

}  // namespace rt::gfx
