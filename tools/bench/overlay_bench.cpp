// Microseconds of the overlay pass over one game frame with every overlay shown (frame counter, movie time bar,
// skip prompt with its arc and glyph, commentary banner, toast, "SKIPPING"), the menu closed, ImGui without a
// renderer at 1920 x 1080. For developers; run by hand.
#include "rt/menu/menu_internal.h"
#include "rt/menu/menu_pending.h"
#include "rt/settings.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

// The game hooks' snapshots, all showing.
namespace rt {
MovieOverlay movieOverlay() { return {true, true, 0, 65.0, 120.0, 0}; }
void moviePauseMouse(int, bool) {}
CommentaryOverlay commentaryOverlay() { return {true, true, 1.0}; }
SkipOverlay cutsceneSkipOverlay() { return {true, true, 0.6f, 1.0f}; }
bool skipShown() { return true; }
void setGameAspect(double) {}
}  // namespace rt

namespace {

void overlayPass(benchmark::State& state) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1920, 1080);
    const KilnWindowSize size{1920, 1080, 640, 480, 1920, 1080, 1.0f};
    rt::gfx::menuImGuiInit(&size);
    io.Fonts->Build();
    rt::settings::get().show_fps = true;
    for (auto _ : state) {
        // The toast kept young, so it is drawn every frame.
        rt::gfx::s_toast = "STATE SAVED";
        rt::gfx::s_toastTb = rt::gfx::detail::nowTb();
        io.DeltaTime = 1.0f / 60;
        ImGui::NewFrame();
        rt::gfx::menuDraw();
        ImGui::Render();
    }
    ImGui::DestroyContext();
}
BENCHMARK(overlayPass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
