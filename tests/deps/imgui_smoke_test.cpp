// Dear ImGui (docking) builds a frame with its FreeType font loader, and its SDL 3 and WebGPU back ends link.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_impl_sdl3.h>
#include <imgui_impl_wgpu.h>

#include <string>

TEST(ImguiSmoke, BuildsAFrameWithFreeTypeFontsAndDocking) {
    IMGUI_CHECKVERSION();
    ImGuiContext* ctx = ImGui::CreateContext();
    ASSERT_NE(ctx, nullptr);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // a test writes no imgui.ini
    io.ConfigFlags |= ImGuiConfigFlags_DockingEnable;
    io.DisplaySize = ImVec2(640, 480);
    io.DeltaTime = 1.0f / 60.0f;
    // Our renderer uploads font textures as ImGui asks (the 1.92 texture protocol); here the upload is pretended.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    io.Fonts->SetFontLoader(ImGuiFreeType::GetFontLoader());
    ASSERT_NE(io.Fonts->AddFontDefault(), nullptr);

    for (int frame = 0; frame < 2; ++frame) {
        ImGui::NewFrame();
        ImGui::DockSpaceOverViewport();
        ImGui::Begin("Settings");
        ImGui::Text("frame %d", frame);
        ImGui::Button("Resume");
        ImGui::End();
        ImGui::Render();
        int uploads = 0;
        for (ImTextureData* tex : *ImGui::GetDrawData()->Textures) {
            if (tex->Status == ImTextureStatus_WantCreate || tex->Status == ImTextureStatus_WantUpdates) {
                EXPECT_GT(tex->Width * tex->Height, 0);
                tex->SetTexID(ImTextureID(1));
                tex->SetStatus(ImTextureStatus_OK);
                ++uploads;
            }
        }
        if (frame == 0) {
            EXPECT_GT(uploads, 0) << "the font atlas was never handed to the renderer";
        }
    }
    const ImDrawData* draw = ImGui::GetDrawData();
    ASSERT_NE(draw, nullptr);
    EXPECT_TRUE(draw->Valid);
    EXPECT_GT(draw->TotalVtxCount, 0);
    EXPECT_GT(draw->TotalIdxCount, 0);
    EXPECT_EQ(std::string(ImGui::GetVersion()), IMGUI_VERSION);

    // The back ends are linked in (they need a window and a device to start, which other tests provide).
    EXPECT_NE(reinterpret_cast<void*>(&ImGui_ImplSDL3_NewFrame), nullptr);
    EXPECT_NE(reinterpret_cast<void*>(&ImGui_ImplWGPU_NewFrame), nullptr);
    ImGui::DestroyContext(ctx);
}
