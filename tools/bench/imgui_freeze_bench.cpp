// The cost of freezing one frame's Dear ImGui draw data (ImGui's render plus the copy the render worker draws
// later), for a frame of 10,000 vertices, on the first Vulkan adapter (lavapipe here) without a window. For
// developers; run by hand (build/tools/bench/imgui_freeze_bench; CVN_BENCH_QUICK=1 for its smallest run).
#include "kiln/core/imgui.h"
#include "tools/bench/bench_size.h"
#include "tools/bench/kiln_bench_layer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRects = 2500;  // 4 vertices each

void build_frame() {
    kiln::imgui::new_frame(KilnWindowSize{1280, 960, 0, 0, 1280, 960, 1.0f});
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    for (int i = 0; i < kRects; ++i) {
        const float x = static_cast<float>(i % 50) * 25.0f, y = static_cast<float>(i / 50) * 19.0f;
        list->AddRectFilled({x, y}, {x + 20.0f, y + 15.0f}, IM_COL32(i & 255, 128, 64, 255));
    }
}

}  // namespace

int main() {
    kiln_bench::Layer layer("imgui_freeze_bench");
    if (!layer.up()) return 1;
    kiln::imgui::create_context();
    ImGui::GetIO().IniFilename = nullptr;
    kiln::imgui::initialize();
    build_frame();
    kiln::imgui::freeze();  // the font atlas's first upload is not part of a frame's cost

    std::vector<double> micros;
    int vertices = 0;
    for (int i = 0, frames = bench::sized(300, 3); i < frames; ++i) {
        build_frame();
        const Clock::time_point start = Clock::now();
        const kiln::imgui::DrawData frozen = kiln::imgui::freeze();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        vertices = frozen.get()->TotalVtxCount;
    }
    std::sort(micros.begin(), micros.end());
    std::printf("imgui_freeze_bench: %d vertices a frame, freeze median %.1f us, 90th percentile %.1f us\n", vertices,
                micros[micros.size() / 2], micros[micros.size() * 9 / 10]);
    kiln::imgui::shutdown();
    return 0;
}
