// Microseconds per menu frame: drawMenu with a page of 40 rows made of the row widgets (toggles, percentages,
// choices, buttons and text rows), ImGui without a renderer at 1920 x 1080. For developers; run by hand.
#include "rt/menu/menu_internal.h"
#include "rt/settings.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <string>

// The GAME tab's page, for the bench: ten rows of each kind.
namespace rt::gfx {
void pageGame() {
    static bool toggles[10] = {};
    static int percents[10] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    static int choices[10] = {};
    static std::string texts[10] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india",
                                    "juliett"};
    heading("BENCH");
    for (int i = 0; i < 10; ++i) {
        toggleRow("TOGGLE", toggles[i], "A toggle row of the bench.");
        percentRow("PERCENT", percents[i], "A percentage row of the bench.", 0, 100, 5);
        const bool selected = rowBegin("CHOICE", "A choice row of the bench.");
        choices[i] += selector("##choice", "CHOICE VALUE", choices[i] > 0, choices[i] < 4, selected);
        textRow("TEXT", texts[i], i % 2 == 1, "A text row of the bench.");
    }
}
}  // namespace rt::gfx

namespace {

void menuFrame(benchmark::State& state) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1920, 1080);
    const KilnWindowSize size{1920, 1080, 640, 480, 1920, 1080, 1.0f};
    rt::gfx::menuImGuiInit(&size);
    io.Fonts->Build();
    rt::gfx::setOpen(true);
    rt::settings::Settings& settings = rt::settings::get();
    float t = 0;
    // The first frames size the page and its rows.
    for (int i = 0; i < 3; ++i) {
        io.DeltaTime = 1.0f / 60;
        ImGui::NewFrame();
        rt::gfx::drawMenu(settings, t);
        ImGui::Render();
    }
    for (auto _ : state) {
        io.DeltaTime = 1.0f / 60;
        t += 1.0f / 60;
        ImGui::NewFrame();
        benchmark::DoNotOptimize(rt::gfx::drawMenu(settings, t));
        ImGui::Render();
    }
    state.counters["rows"] = double(rt::gfx::s_rowCount[0]);
    ImGui::DestroyContext();
}
BENCHMARK(menuFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
